#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace qtravix {

// The serial port profile, which every Bluetooth OBD-II adapter offers.
inline constexpr char kSerialPortProfile[] = "00001101-0000-1000-8000-00805f9b34fb";

// Characters of an address in the form AA:BB:CC:DD:EE:FF.
inline constexpr size_t kBluetoothAddressLength = 17;

// A paired device that offers the serial port profile.
struct BluetoothDevice {
  std::string address;  // AA:BB:CC:DD:EE:FF, as the system gives it
  std::string name;     // the alias the user gave it, else its own name
  bool connected = false;

  bool operator==(const BluetoothDevice&) const = default;
};

struct BluetoothListing {
  std::vector<BluetoothDevice> devices;
  // Why the list is empty, in words for people; empty when it is not.
  std::string reason;
};

// The paired devices offering the serial port profile, on powered
// adapters, by adapter and then address. Never fails: no Bluetooth
// service, no adapter or an adapter switched off give an empty list with a
// reason. Bounded in time (a few seconds at most).
BluetoothListing ListBluetoothDevices();

// Six pairs of hex digits separated by ':'.
bool IsBluetoothAddress(std::string_view text);

// "OBDII (00:1D:A5:68:98:8B)": how people see a device in a list.
std::string BluetoothDeviceLabel(const BluetoothDevice& device);

}  // namespace qtravix
