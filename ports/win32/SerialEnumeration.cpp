#include "SerialEnumeration.h"

#include <windows.h>

#include <cstdlib>
#include <string_view>

#include "ComPortList.h"

namespace qtravix {

namespace {

constexpr char kSerialCommKey[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM\\";
// Both sizes include the terminating NUL; a value that does not fit ends
// the list.
constexpr DWORD kValueNameChars = 256;
constexpr DWORD kValueDataBytes = 256;

}  // namespace

std::vector<std::string> EnumerateSerialPorts() { return EnumerateSerialPorts(kSerialCommKey); }

// Here the "device tree" is the registry key below HKEY_LOCAL_MACHINE whose
// values name the ports.
std::vector<std::string> EnumerateSerialPorts(const std::string& system_root) {
  std::vector<std::string> ports;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, system_root.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    ports = ListComPorts([key](uint32_t index, std::string& data) {
      char name[kValueNameChars];
      DWORD name_chars = kValueNameChars;
      // One spare byte, so data stored without its NUL still ends in one.
      BYTE bytes[kValueDataBytes + 1] = {};
      DWORD data_bytes = kValueDataBytes;
      if (RegEnumValueA(key, index, name, &name_chars, nullptr, nullptr, bytes, &data_bytes) != ERROR_SUCCESS) {
        return false;
      }
      data.assign(reinterpret_cast<const char*>(bytes), data_bytes);
      return true;
    });
    RegCloseKey(key);
  }
  AppendExtraPorts(ports);
  return ports;
}

}  // namespace qtravix
