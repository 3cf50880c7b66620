/*
 * Checks PrintPorts against hand-built SerialPortDetails: a USB-serial port whose latency timer is
 * set, an rfcomm Bluetooth link that is not connected, and a bare extra path. Text output is a
 * table in the list's order, followed by one latency note for each device whose timer is above 1
 * ms. JSON output holds a ports array of paths and a details array with each field of each port,
 * but when no port has details both forms fall back to bare paths.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "PortsCommand.h"

namespace qtravix::cli {
namespace {

SerialPortDetails Ftdi(int latency_ms) {
  SerialPortDetails port;
  port.path = "/dev/ttyUSB0";
  port.kind = SerialPortKind::kUsbSerial;
  port.driver = "ftdi_sio";
  port.vendor_id = "0403";
  port.product_id = "6001";
  port.manufacturer = "FTDI";
  port.product = "FT232R USB UART";
  port.serial = "A10K4ZQX";
  port.by_id = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K4ZQX-if00-port0";
  // latency_ms becomes latency_timer_ms; 16 produces the slow-timer note after the table and 1
  // produces none.
  port.latency_timer_ms = latency_ms;
  return port;
}

SerialPortDetails Rfcomm() {
  SerialPortDetails port;
  port.path = "/dev/rfcomm0";
  port.kind = SerialPortKind::kBluetooth;
  port.remote_address = "00:11:22:33:44:55";
  port.connected = false;
  return port;
}

SerialPortDetails Extra(const char* path) {
  SerialPortDetails port;
  port.path = path;
  port.kind = SerialPortKind::kExtra;
  return port;
}

// Prints with an empty BluetoothListing and a null last argument, expects success and returns what
// was written.
std::string Print(const std::vector<SerialPortDetails>& ports, bool json) {
  std::ostringstream out;
  PortsOptions options;
  options.json = json;
  EXPECT_EQ(PrintPorts(options, ports, BluetoothListing{}, out, nullptr), Outcome::kSucceeded);
  return out.str();
}

TEST(PortsCommand, ATableInTheListsOrderWithOneLatencyNotePerDevice) {
  // The same USB device is listed twice, yet only one note follows the table, so notes are kept
  // per device path and not per row.
  const std::string table = Print({Ftdi(16), Rfcomm(), Extra("/dev/pts/7"), Ftdi(16)}, false);
  const std::string by_id = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K4ZQX-if00-port0";
  EXPECT_EQ(table,
            "PATH          DESCRIPTION                          VID:PID    SERIAL    BY-ID\n"
            "/dev/ttyUSB0  FT232R USB UART (0403:6001)          0403:6001  A10K4ZQX  " + by_id + "\n"
            "/dev/rfcomm0  Bluetooth link to 00:11:22:33:44:55\n"
            "/dev/pts/7\n"
            "/dev/ttyUSB0  FT232R USB UART (0403:6001)          0403:6001  A10K4ZQX  " + by_id + "\n"
            "note: the FTDI latency timer of /dev/ttyUSB0 is 16 ms: every short reply waits up to 16 ms in the "
            "chip, which makes a fast update several times slower. Set it to 1 ms: echo 1 | sudo tee "
            "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer (until it is plugged in again), or install "
            "packaging/udev/60-qtravix-adapters.rules\n");
  // A timer of 1 ms costs nothing: no note.
  EXPECT_EQ(Print({Ftdi(1)}, false).find("note:"), std::string::npos);
}

TEST(PortsCommand, JsonHasThePathsAndEveryField) {
  const auto object = nlohmann::json::parse(Print({Extra("/dev/pts/7"), Ftdi(16), Rfcomm()}, true));
  EXPECT_EQ(object["ports"], nlohmann::json({"/dev/pts/7", "/dev/ttyUSB0", "/dev/rfcomm0"}));
  ASSERT_EQ(object["details"].size(), 3u);
  // An extra port prints every string field empty, connected true and -1 as its latency timer,
  // since none was set.
  EXPECT_EQ(object["details"][0], nlohmann::json::parse(R"j({"path":"/dev/pts/7","kind":"extra","description":"",
      "driver":"","vendor_id":"","product_id":"","manufacturer":"","product":"","serial":"","by_id":"",
      "remote_address":"","connected":true,"latency_timer_ms":-1})j"));
  EXPECT_EQ(object["details"][1], nlohmann::json::parse(R"j({"path":"/dev/ttyUSB0","kind":"usb-serial",
      "description":"FT232R USB UART (0403:6001)","driver":"ftdi_sio","vendor_id":"0403","product_id":"6001",
      "manufacturer":"FTDI","product":"FT232R USB UART","serial":"A10K4ZQX",
      "by_id":"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K4ZQX-if00-port0","remote_address":"",
      "connected":true,"latency_timer_ms":16})j"));
  EXPECT_EQ(object["details"][2]["kind"], "rfcomm");
  EXPECT_EQ(object["details"][2]["remote_address"], "00:11:22:33:44:55");
  EXPECT_EQ(object["details"][2]["connected"], false);
  // Only ports nobody describes: the list as it always was.
  EXPECT_EQ(Print({Extra("/dev/pts/7")}, true), "{\"ports\":[\"/dev/pts/7\"]}\n");
  EXPECT_EQ(Print({Extra("/dev/pts/7"), Extra("/dev/pts/7")}, false), "/dev/pts/7\n/dev/pts/7\n");
}

}  // namespace
}  // namespace qtravix::cli
