// The port list against emulated devices: umockdev's fake /sys and /dev,
// with and without what udev's database would add.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "SerialEnumeration.h"
#include "UmockdevTestbed.h"

namespace qtravix {
namespace {

using test::UmockdevTestbed;

// The sysfs path of the USB controller that all three USB adapters sit below; the udev properties
// in the second test are set on paths built from it, so both must stay in step.
constexpr char kUsb[] = "/devices/pci0000:00/0000:00:14.0/usb1";

// An FTDI adapter, a CH340 adapter, a CDC-ACM device, a bound rfcomm link
// that is not connected, a ttyS whose probe found no UART and one with a
// 16550A, as the kernel shows them.
std::string Devices() {
  // Returns umockdev's record text: each "P:" starts a device at a sysfs path, "E:" gives a
  // property, "A:" a sysfs attribute, "N:" the /dev node and "L:" a link, with a blank line ending
  // each device.
  const std::string usb = kUsb;
  return
      // FTDI: usb_device, interface, usb-serial port, tty.
      "P: " + usb + "/1-2\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
      "A: idVendor=0403\nA: idProduct=6001\nA: manufacturer=FTDI\nA: product=FT232R USB UART\nA: serial=A10K4ZQX\n\n"
      "P: " + usb + "/1-2/1-2:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=ftdi_sio\n\n"
      "P: " + usb + "/1-2/1-2:1.0/ttyUSB0\nE: SUBSYSTEM=usb-serial\nE: DRIVER=ftdi_sio\nA: latency_timer=16\n\n"
      "P: " + usb + "/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0\nN: ttyUSB0\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/ttyUSB0\n"
      "L: device=../../../ttyUSB0\n\n"
      // CH340: no manufacturer and no serial number in the chip.
      "P: " + usb + "/1-3\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
      "A: idVendor=1a86\nA: idProduct=7523\nA: product=USB Serial\n\n"
      "P: " + usb + "/1-3/1-3:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=ch341\n\n"
      "P: " + usb + "/1-3/1-3:1.0/ttyUSB1\nE: SUBSYSTEM=usb-serial\nE: DRIVER=ch341\n\n"
      "P: " + usb + "/1-3/1-3:1.0/ttyUSB1/tty/ttyUSB1\nN: ttyUSB1\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/ttyUSB1\n"
      "L: device=../../../ttyUSB1\n\n"
      // CDC-ACM: the tty hangs straight below the interface.
      "P: " + usb + "/1-4\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
      "A: idVendor=1209\nA: idProduct=0001\nA: manufacturer=Example\nA: product=CDC modem\nA: serial=0001\n\n"
      "P: " + usb + "/1-4/1-4:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=cdc_acm\n\n"
      "P: " + usb + "/1-4/1-4:1.0/tty/ttyACM0\nN: ttyACM0\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/ttyACM0\n"
      "L: device=../../../1-4:1.0\n\n"
      // rfcomm bound to an address, no connection: a virtual tty.
      "P: /devices/virtual/tty/rfcomm0\nN: rfcomm0\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/rfcomm0\n"
      "A: address=00:11:22:33:44:55\nA: channel=1\n\n"
      // Serial-core lines.
      "P: /devices/platform/serial8250\nE: SUBSYSTEM=platform\nE: DRIVER=serial8250\n\n"
      "P: /devices/platform/serial8250/tty/ttyS0\nN: ttyS0\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/ttyS0\nA: type=0\n"
      "L: device=../../../serial8250\n\n"
      "P: /devices/pnp0/00:05\nE: SUBSYSTEM=pnp\nE: DRIVER=serial\n\n"
      "P: /devices/pnp0/00:05/tty/ttyS4\nN: ttyS4\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/ttyS4\nA: type=4\n"
      "L: device=../../../00:05\n";
}

// One port's expected details, field by field as SerialPortDetails holds them; latency_timer_ms is
// -1 where the device has no latency_timer attribute, and label is what Label() must return. Only
// five of the six ttys are listed: ttyS0, with type=0, must not appear at all.
struct Expected {
  std::string path;
  SerialPortKind kind;
  std::string driver, vendor_id, product_id, manufacturer, product, serial, by_id, remote_address;
  bool connected;
  int latency_timer_ms;
  std::string label;
};

// What sysfs alone tells (no udevd: containers, minimal systems).
const std::vector<Expected> kSysfsOnly = {
    {"/dev/ttyUSB0", SerialPortKind::kUsbSerial, "ftdi_sio", "0403", "6001", "FTDI", "FT232R USB UART", "A10K4ZQX", "",
     "", true, 16, "ttyUSB0 - FT232R USB UART (0403:6001)"},
    {"/dev/ttyUSB1", SerialPortKind::kUsbSerial, "ch341", "1a86", "7523", "", "USB Serial", "", "", "", true, -1,
     "ttyUSB1 - USB Serial (1a86:7523)"},
    {"/dev/ttyACM0", SerialPortKind::kUsbModem, "cdc_acm", "1209", "0001", "Example", "CDC modem", "0001", "", "",
     true, -1, "ttyACM0 - CDC modem (1209:0001)"},
    {"/dev/rfcomm0", SerialPortKind::kBluetooth, "", "", "", "", "", "", "", "00:11:22:33:44:55", false, -1,
     "rfcomm0 - Bluetooth link to 00:11:22:33:44:55"},
    {"/dev/ttyS4", SerialPortKind::kUart, "serial", "", "", "", "", "", "", "", true, -1, "ttyS4 - serial port"},
};

// The order is the one sysfs delivers its class folder in: what the
// enumeration must keep, whatever it is.
std::vector<std::string> SystemOrder(const std::vector<Expected>& ports) {
  // Reads /sys/class/tty, which umockdev's preload redirects to the testbed, and keeps the
  // expected paths in readdir's order. Entries such as "." become "/dev/." and match nothing. If
  // the folder cannot be opened the list is empty, so ExpectPorts then demands no ports.
  std::vector<std::string> order;
  DIR* dir = opendir("/sys/class/tty");
  if (!dir) return order;
  // readdir gives no sorted order, which is why the expected order is read here rather than
  // written into the table.
  while (const dirent* item = readdir(dir)) {
    const std::string path = std::string("/dev/") + item->d_name;
    if (std::any_of(ports.begin(), ports.end(), [&](const Expected& e) { return e.path == path; })) {
      order.push_back(path);
    }
  }
  closedir(dir);
  return order;
}

// Checks the order first: any extra, missing or reordered port fails on the path list alone. Then
// it looks up each expected port by path and compares every field, so one mismatch names its port
// through SCOPED_TRACE.
void ExpectPorts(const std::vector<SerialPortDetails>& ports, const std::vector<Expected>& expected) {
  std::vector<std::string> paths;
  for (const auto& port : ports) paths.push_back(port.path);
  EXPECT_EQ(paths, SystemOrder(expected));
  for (const auto& e : expected) {
    SCOPED_TRACE(e.path);
    const auto found = std::find_if(ports.begin(), ports.end(), [&](const auto& p) { return p.path == e.path; });
    // ASSERT only returns from this helper, so the remaining expected ports are still checked by
    // the calling test.
    ASSERT_NE(found, ports.end());
    const SerialPortDetails& p = *found;
    // Kinds are compared by name so that a failure prints readable words instead of enum numbers.
    EXPECT_EQ(SerialPortKindName(p.kind), std::string(SerialPortKindName(e.kind)));
    EXPECT_EQ(p.driver, e.driver);
    EXPECT_EQ(p.vendor_id, e.vendor_id);
    EXPECT_EQ(p.product_id, e.product_id);
    EXPECT_EQ(p.manufacturer, e.manufacturer);
    EXPECT_EQ(p.product, e.product);
    EXPECT_EQ(p.serial, e.serial);
    EXPECT_EQ(p.by_id, e.by_id);
    EXPECT_EQ(p.remote_address, e.remote_address);
    EXPECT_EQ(p.connected, e.connected);
    EXPECT_EQ(p.latency_timer_ms, e.latency_timer_ms);
    EXPECT_EQ(p.Label(), e.label);
  }
}

class PortDetailsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared so that a value from the environment cannot add ports; the extra-ports test sets its
    // own.
    unsetenv(kExtraPortsVariable);
      // GTEST_SKIP in SetUp skips the test body too, so the remaining tests only run against the
      // testbed.
      if (!UmockdevTestbed::Active()) GTEST_SKIP() << "umockdev's preload library could not be loaded";
    std::string error;
    ASSERT_TRUE(testbed_.Add(Devices(), error)) << error;
  }
  UmockdevTestbed testbed_;
};

TEST_F(PortDetailsTest, WithoutUdevEveryPortHasWhatSysfsHoldsInTheSystemsOrder) {
  ExpectPorts(EnumerateSerialPortDetails(), kSysfsOnly);
  // ttyUSB0's usb-serial node carries latency_timer=16; ttyUSB1's has no such attribute, hence -1.
  EXPECT_EQ(LatencyTimerMs("/dev/ttyUSB0"), 16);
  EXPECT_EQ(LatencyTimerMs("/dev/ttyUSB1"), -1);
}

// DEVLINKS is a space-separated list; only the /dev/serial/by-id entry is taken, and the by-path
// link is ignored.
TEST_F(PortDetailsTest, UdevAddsTheByIdLinkAndFillsWhatSysfsLacks) {
  const std::string usb = kUsb;
  testbed_.SetProperty(usb + "/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0", "DEVLINKS",
                       "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0 "
                       "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K4ZQX-if00-port0");
  // udev's own texts lose to the chip's where both exist.
  testbed_.SetProperty(usb + "/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0", "ID_MODEL_ENC", "FT232R\\x20from\\x20udev");
  // ttyUSB1 has no manufacturer attribute, so udev's encoded vendor fills it, with each \x20
  // decoded to a space. ttyUSB0's ID_MODEL_ENC above loses to its sysfs product.
  testbed_.SetProperty(usb + "/1-3/1-3:1.0/ttyUSB1/tty/ttyUSB1", "ID_VENDOR_ENC", "Example\\x20Chips\\x20Ltd.");
  testbed_.SetProperty(usb + "/1-3/1-3:1.0/ttyUSB1/tty/ttyUSB1", "DEVLINKS",
                       "/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0");
  testbed_.SetProperty(usb + "/1-4/1-4:1.0/tty/ttyACM0", "DEVLINKS",
                       "/dev/serial/by-id/usb-Example_CDC_modem_0001-if00");
  // Starts from the sysfs-only table: only by_id and ttyUSB1's manufacturer change, and ttyUSB0's
  // product stays "FT232R USB UART".
  std::vector<Expected> expected = kSysfsOnly;
  expected[0].by_id = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K4ZQX-if00-port0";
  expected[1].by_id = "/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0";
  expected[1].manufacturer = "Example Chips Ltd.";
  expected[2].by_id = "/dev/serial/by-id/usb-Example_CDC_modem_0001-if00";
  ExpectPorts(EnumerateSerialPortDetails(), expected);
}

TEST_F(PortDetailsTest, ExtraPortsFollowAsTheyAreWithoutDetails) {
  // Two space-separated paths, appended after the enumerated ports in the given order. /dev/pts/9
  // need not exist, and /dev/ttyUSB0 is listed again although it was already enumerated.
  setenv(kExtraPortsVariable, "/dev/pts/9 /dev/ttyUSB0", 1);
  const auto ports = EnumerateSerialPortDetails();
  const auto paths = EnumerateSerialPorts();
  // Cleared before any ASSERT can return early, so the variable does not outlast the two calls
  // that read it.
  unsetenv(kExtraPortsVariable);
  ASSERT_EQ(ports.size(), kSysfsOnly.size() + 2);
  EXPECT_EQ(ports[kSysfsOnly.size()].path, "/dev/pts/9");
  EXPECT_EQ(ports[kSysfsOnly.size()].Label(), "/dev/pts/9");
  EXPECT_EQ(ports[kSysfsOnly.size() + 1].kind, SerialPortKind::kExtra);
  EXPECT_EQ(ports[kSysfsOnly.size() + 1].Label(), "/dev/ttyUSB0");
  // The plain path list must match the detailed list one for one, in the same order.
  ASSERT_EQ(paths.size(), ports.size());
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(paths[i], ports[i].path);
}

}  // namespace
}  // namespace qtravix

int main(int argc, char** argv) {
  // Runs before InitGoogleTest, so it sees argv before gtest removes its own flags from it.
  qtravix::test::RestartUnderUmockdev(argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
