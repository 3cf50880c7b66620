/*
 * Checks addresses in the AA:BB:CC:DD:EE:FF form and builds the label people see for a device.
 */
#include "Bluetooth.h"

namespace qtravix {

bool IsBluetoothAddress(std::string_view text) {
  if (text.size() != kBluetoothAddressLength) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    // Indexes 2, 5, 8 and so on must be ':'; every other character is a hex digit of either case.
    if (i % 3 == 2 ? c != ':' : !hex) return false;
  }
  return true;
}

std::string BluetoothDeviceLabel(const BluetoothDevice& device) {
  if (device.name.empty()) return device.address;
  return device.name + " (" + device.address + ")";
}

}  // namespace qtravix
