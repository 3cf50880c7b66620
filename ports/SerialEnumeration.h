#pragma once
#include <string>
#include <vector>

namespace qtravix {

// Further device paths, separated by spaces, appended to every list (a
// simulator's pseudo-terminal, for example).
inline constexpr char kExtraPortsVariable[] = "QTRAVIX_EXTRA_PORTS";

// The serial devices the system knows, each as the path to open
// ("/dev/ttyUSB0"), in the order the system delivers them: not sorted,
// duplicates kept. Then the paths of QTRAVIX_EXTRA_PORTS, in their order.
// Empty when there are none; never fails.
std::vector<std::string> EnumerateSerialPorts();

// The same, with the system's device tree read below `system_root` instead
// of its usual place (the sysfs mount on Linux), so that tests can supply a
// tree of their own.
std::vector<std::string> EnumerateSerialPorts(const std::string& system_root);

// Appends the paths of QTRAVIX_EXTRA_PORTS; both platforms' lists end so.
void AppendExtraPorts(std::vector<std::string>& ports);

enum class SerialPortKind { kUnknown, kUsbSerial, kUsbModem, kBluetooth, kUart, kExtra };

// "usb-serial", "usb-acm", "rfcomm", "uart", "extra", "unknown".
const char* SerialPortKindName(SerialPortKind kind);

// What the system knows about one serial port; empty texts (and -1) where
// it knows nothing.
struct SerialPortDetails {
  std::string path;  // what to open: "/dev/ttyUSB0", "COM3"
  SerialPortKind kind = SerialPortKind::kUnknown;
  std::string driver;      // "ftdi_sio", "cdc_acm", "serial8250"
  std::string vendor_id;   // USB, four hex digits: "0403"
  std::string product_id;  // "6001"
  std::string manufacturer;
  std::string product;
  std::string serial;
  std::string by_id;           // the stable link under /dev/serial/by-id
  std::string remote_address;  // rfcomm: the Bluetooth address it is bound to
  // Bound rfcomm links only exist as a device once a connection is up.
  bool connected = true;
  // FTDI: milliseconds the chip holds back a short reply; -1 not known.
  int latency_timer_ms = -1;

  // "FT232R USB UART (0403:6001)"; empty when nothing is known.
  std::string Description() const;
  // The device's own name and the description: "ttyUSB0 - FT232R USB UART
  // (0403:6001)"; the path alone when there is no description.
  std::string Label() const;
  // The name that stays with the adapter when it comes back as another
  // device: the by-id link when it has one, else the path.
  std::string StableName() const { return by_id.empty() ? path : by_id; }
};

// The ports of EnumerateSerialPorts, in its order and with its duplicates,
// each with what the system knows about it. On Linux sysfs is read below
// `system_root` and, where a udev database has them, udev's properties
// are added (the by-id link among them).
std::vector<SerialPortDetails> EnumerateSerialPortDetails();
std::vector<SerialPortDetails> EnumerateSerialPortDetails(const std::string& system_root);

// Appends QTRAVIX_EXTRA_PORTS as ports of kind kExtra.
void AppendExtraPorts(std::vector<SerialPortDetails>& ports);

// The FTDI latency timer of the device at `path` as the system shows it
// now, in milliseconds; -1 where it shows none.
int LatencyTimerMs(const std::string& path);

// The latency timer above which a reply of a fast line waits on the chip
// rather than on the wire.
inline constexpr int kLowLatencyTimerMs = 1;

// What a latency timer of `ms` costs and what to do about it, for people;
// empty when it costs nothing.
std::string LatencyAdvice(const std::string& path, int ms);

}  // namespace qtravix
