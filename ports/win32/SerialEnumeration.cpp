/*
 * Lists serial ports from the registry key whose values name them, and marks those owned by the
 * FTDI driver together with their latency timer. ReadFtdiLatencyTimers walks each device and then
 * each instance below the driver's key, collecting PortName and LatencyTimer.
 * EnumerateSerialPortDetails reads the port names through ListComPorts, joins them with that map
 * by exact name, then lets AppendExtraPorts add more. LatencyTimerMs and LatencyAdvice look up one
 * port and word advice for it. Nothing is cached: each call reads the registry again.
 */
#include "SerialEnumeration.h"

#include <windows.h>

#include <cstdlib>
#include <string_view>

#include "ComPortList.h"
#include "win32/FtdiLatency.h"

namespace qtravix {

namespace {

constexpr char kSerialCommKey[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM\\";
// Both sizes include the terminating NUL; a value that does not fit ends
// the list.
constexpr DWORD kValueNameChars = 256;
constexpr DWORD kValueDataBytes = 256;
// A subkey name that does not fit likewise ends SubkeyNames's list.
constexpr DWORD kKeyNameChars = 256;
constexpr char kDeviceParameters[] = "Device Parameters";
constexpr char kFtdiDriver[] = "ftdibus";

// Enumerates by index until RegEnumKeyExA fails, which also happens on a name too long, so the
// subkeys after such a failure are dropped.
std::vector<std::string> SubkeyNames(HKEY key) {
  std::vector<std::string> names;
  char name[kKeyNameChars];
  for (DWORD index = 0;; ++index) {
    DWORD chars = kKeyNameChars;
    // Reset on every pass: the call replaces it with the name's length, which excludes the NUL.
    if (RegEnumKeyExA(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, chars);
  }
  return names;
}

// "COM3" from "COM3", "\\.\COM3".
std::string PortNameOf(const std::string& path) {
  // For "\\.\COM3" the last backslash is at index 3, so the result is "COM3"; a name with no
  // backslash comes back unchanged.
  const size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace win32 {

std::map<std::string, int> ReadFtdiLatencyTimers(const std::string& bus_key) {
  std::map<std::string, int> timers;
  HKEY bus = nullptr;
  // Without the driver's key the map is empty, so no port is marked as FTDI.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, bus_key.c_str(), 0, KEY_READ, &bus) != ERROR_SUCCESS) return timers;
  for (const std::string& device : SubkeyNames(bus)) {
    HKEY device_key = nullptr;
    if (RegOpenKeyExA(bus, device.c_str(), 0, KEY_READ, &device_key) != ERROR_SUCCESS) continue;
    for (const std::string& instance : SubkeyNames(device_key)) {
      // A relative path below the device key, so each value is read without opening the instance
      // key.
      const std::string parameters = instance + "\\" + kDeviceParameters;
      // The spare zeroed byte keeps the name terminated even if the value was stored without a
      // NUL; `port_bytes` offers only kValueDataBytes.
      char port[kValueDataBytes + 1] = {};
      DWORD port_bytes = kValueDataBytes;
      DWORD latency = 0;
      DWORD latency_bytes = sizeof latency;
      // Both values must read with the required types; an instance missing either one is left out.
      if (RegGetValueA(device_key, parameters.c_str(), "PortName", RRF_RT_REG_SZ, nullptr, port, &port_bytes) ==
              ERROR_SUCCESS &&
          RegGetValueA(device_key, parameters.c_str(), "LatencyTimer", RRF_RT_REG_DWORD, nullptr, &latency,
                       &latency_bytes) == ERROR_SUCCESS) {
        // Two instances naming the same port leave the one enumerated last.
        timers[port] = static_cast<int>(latency);
      }
    }
    // Reached only for keys that opened, since a failed open takes `continue`.
    RegCloseKey(device_key);
  }
  RegCloseKey(bus);
  return timers;
}

}  // namespace win32

std::vector<SerialPortDetails> EnumerateSerialPortDetails() { return EnumerateSerialPortDetails(kSerialCommKey); }

// Here the "device tree" is the registry key below HKEY_LOCAL_MACHINE whose
// values name the ports.
std::vector<SerialPortDetails> EnumerateSerialPortDetails(const std::string& system_root) {
  std::vector<std::string> names;
  HKEY key = nullptr;
  // If the key cannot be opened, `names` stays empty and only AppendExtraPorts can add ports.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, system_root.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    // The lambda gives the data of value `index`, the port name, and returns false once
    // RegEnumValueA fails.
    names = ListComPorts([key](uint32_t index, std::string& data) {
      char name[kValueNameChars];
      DWORD name_chars = kValueNameChars;
      // One spare byte, so data stored without its NUL still ends in one.
      BYTE bytes[kValueDataBytes + 1] = {};
      DWORD data_bytes = kValueDataBytes;
      if (RegEnumValueA(key, index, name, &name_chars, nullptr, nullptr, bytes, &data_bytes) != ERROR_SUCCESS) {
        return false;
      }
      // `data_bytes` counts the bytes stored, including a terminating NUL when the value has one.
      data.assign(reinterpret_cast<const char*>(bytes), data_bytes);
      return true;
    });
    RegCloseKey(key);
  }
  const std::map<std::string, int> latency = win32::ReadFtdiLatencyTimers();
  std::vector<SerialPortDetails> ports;
  for (auto& name : names) {
    SerialPortDetails port;
    port.path = std::move(name);
    // Ports missing from the map keep the default kind, driver and timer.
    if (const auto found = latency.find(port.path); found != latency.end()) {
      port.kind = SerialPortKind::kUsbSerial;
      port.driver = kFtdiDriver;
      port.latency_timer_ms = found->second;
    }
    ports.push_back(std::move(port));
  }
  AppendExtraPorts(ports);
  return ports;
}

// Gives -1 when the port is not an FTDI port or has no LatencyTimer value.
int LatencyTimerMs(const std::string& path) {
  const std::map<std::string, int> latency = win32::ReadFtdiLatencyTimers();
  const auto found = latency.find(PortNameOf(path));
  return found == latency.end() ? -1 : found->second;
}

std::string LatencyAdvice(const std::string& path, int ms) {
  // A timer at or below kLowLatencyTimerMs gives no advice. For example, "COM3" at 16 ms, if 16
  // exceeds that limit, gives "the FTDI latency timer of COM3 is 16 ms: every short reply waits up
  // to 16 ms…".
  if (ms <= kLowLatencyTimerMs) return {};
  return "the FTDI latency timer of " + path + " is " + std::to_string(ms) + " ms: every short reply waits up to " +
         std::to_string(ms) + " ms in the chip, which makes a fast update several times slower. Set it to 1 in " +
         "Device Manager: the port's Properties, Port Settings, Advanced, Latency Timer (msec)";
}

}  // namespace qtravix
