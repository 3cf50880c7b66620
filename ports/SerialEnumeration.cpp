/*
 * Adds to what platform enumeration finds: extra paths named in an environment variable, short
 * names for port kinds, and readable labels built from whatever product, vendor or Bluetooth
 * details a port carries. The path-only enumerators drop the details from
 * EnumerateSerialPortDetails and keep its order.
 */
#include "SerialEnumeration.h"

#include <cstdlib>
#include <string_view>

namespace qtravix {

// Splits on spaces, tabs and newlines, and runs of them make no empty entries: " /dev/a\t\t/dev/b
// " gives two paths.
void AppendExtraPorts(std::vector<std::string>& ports) {
  const char* value = std::getenv(kExtraPortsVariable);
  if (!value) return;
  std::string_view rest(value);
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \t\n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \t\n");
    ports.emplace_back(rest.substr(0, end));
    // A last token with no blank after it has end npos; removing the whole rest then ends the
    // loop.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
}

void AppendExtraPorts(std::vector<SerialPortDetails>& ports) {
  std::vector<std::string> paths;
  AppendExtraPorts(paths);
  for (auto& path : paths) {
    SerialPortDetails port;
    port.path = std::move(path);
    // Extra ports carry only a path and this kind; every other field keeps its default.
    port.kind = SerialPortKind::kExtra;
    ports.push_back(std::move(port));
  }
}

const char* SerialPortKindName(SerialPortKind kind) {
  switch (kind) {
    case SerialPortKind::kUsbSerial:
      return "usb-serial";
    case SerialPortKind::kUsbModem:
      return "usb-acm";
    case SerialPortKind::kBluetooth:
      return "rfcomm";
    case SerialPortKind::kUart:
      return "uart";
    case SerialPortKind::kExtra:
      return "extra";
    case SerialPortKind::kUnknown:
      break;
  }
  // Reached by kUnknown and by any value outside the listed enumerators.
  return "unknown";
}

std::string SerialPortDetails::Description() const {
  // The product name wins over the manufacturer; a generic text by kind is used only when both are
  // empty.
  std::string text = !product.empty() ? product : manufacturer;
  if (text.empty()) {
    switch (kind) {
      case SerialPortKind::kBluetooth:
        text = remote_address.empty() ? "Bluetooth link" : "Bluetooth link to " + remote_address;
        break;
      case SerialPortKind::kUart:
        text = "serial port";
        break;
      case SerialPortKind::kUsbSerial:
      case SerialPortKind::kUsbModem:
        text = "USB serial device";
        break;
      case SerialPortKind::kExtra:
      case SerialPortKind::kUnknown:
        break;
    }
  }
  if (!vendor_id.empty() && !product_id.empty()) {
    // The IDs are added only as a pair: "Widget" with 1234 and abcd gives "Widget (1234:abcd)",
    // and an empty text gives "(1234:abcd)".
    text += (text.empty() ? "(" : " (") + vendor_id + ":" + product_id + ")";
  }
  return text;
}

std::string SerialPortDetails::Label() const {
  const std::string description = Description();
  if (description.empty()) return path;
  const size_t slash = path.find_last_of("/\\");
  // Only the last path component is shown: "/dev/ttyS0" with "serial port" gives "ttyS0 - serial
  // port"; with no description the full path is returned.
  return (slash == std::string::npos ? path : path.substr(slash + 1)) + " - " + description;
}

std::vector<std::string> EnumerateSerialPorts() {
  std::vector<std::string> paths;
  for (const auto& port : EnumerateSerialPortDetails()) paths.push_back(port.path);
  return paths;
}

std::vector<std::string> EnumerateSerialPorts(const std::string& system_root) {
  std::vector<std::string> paths;
  for (const auto& port : EnumerateSerialPortDetails(system_root)) paths.push_back(port.path);
  return paths;
}

}  // namespace qtravix
