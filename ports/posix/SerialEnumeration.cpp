#include "SerialEnumeration.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string_view>

namespace qtravix {

namespace {

constexpr char kSysfsRoot[] = "/sys";
constexpr char kTtyClass[] = "/class/tty";
constexpr char kDeviceDirectory[] = "/dev/";
// Bound Bluetooth serial links are virtual ttys: no device behind them
// until a connection is up, yet they are what a BT adapter is opened by.
constexpr std::string_view kBluetoothPrefix = "rfcomm";
// Serial-core ports report their UART type here; 0 means no UART answered
// when the port was probed (most ttyS lines of a PC).
constexpr char kUartTypeAttribute[] = "/type";
constexpr int kUnknownUartType = 0;

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool UartAnswers(const std::string& entry) {
  const std::string attribute = entry + kUartTypeAttribute;
  if (!Exists(attribute)) return true;  // not a serial-core port
  std::ifstream in(attribute);
  int type = kUnknownUartType;
  in >> type;
  return in && type != kUnknownUartType;
}

bool IsSerialDevice(const std::string& entry, std::string_view name) {
  if (name.starts_with(kBluetoothPrefix)) return true;
  return Exists(entry + "/device") && UartAnswers(entry);
}

}  // namespace

std::vector<std::string> EnumerateSerialPorts() { return EnumerateSerialPorts(kSysfsRoot); }

std::vector<std::string> EnumerateSerialPorts(const std::string& system_root) {
  std::vector<std::string> ports;
  const std::string tty_class = system_root + kTtyClass;
  if (DIR* dir = opendir(tty_class.c_str())) {
    while (const dirent* item = readdir(dir)) {
      const std::string_view name(item->d_name);
      if (name == "." || name == "..") continue;
      if (IsSerialDevice(tty_class + "/" + item->d_name, name)) {
        ports.push_back(kDeviceDirectory + std::string(name));
      }
    }
    closedir(dir);
  }
  AppendExtraPorts(ports);
  return ports;
}

}  // namespace qtravix
