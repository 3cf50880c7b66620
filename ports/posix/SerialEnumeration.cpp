#include "SerialEnumeration.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#ifdef QTRAVIX_HAVE_LIBUDEV
#include <libudev.h>
#endif

namespace qtravix {

namespace {

constexpr char kSysfsRoot[] = "/sys";
constexpr char kTtyClass[] = "/class/tty";
constexpr char kDeviceDirectory[] = "/dev/";
constexpr std::string_view kByIdDirectory = "/dev/serial/by-id/";
// Bound Bluetooth serial links are virtual ttys: no device behind them
// until a connection is up, yet they are what a BT adapter is opened by.
constexpr std::string_view kBluetoothPrefix = "rfcomm";
constexpr std::string_view kModemPrefix = "ttyACM";
constexpr char kModemDriver[] = "cdc_acm";
// Serial-core ports report their UART type here; 0 means no UART answered
// when the port was probed (most ttyS lines of a PC).
constexpr char kUartTypeAttribute[] = "/type";
constexpr int kUnknownUartType = 0;
// Symbolic links followed at most when resolving a sysfs entry.
constexpr int kMaxLinks = 8;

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

// The first line of a sysfs attribute, without its line end; empty when
// there is none.
std::string ReadAttribute(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::string ReadLink(const std::string& path) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Follows the links of the last component, as sysfs has them; readlink
// rather than realpath, which not every emulated tree answers.
std::string ResolveEntry(std::string path) {
  for (int i = 0; i < kMaxLinks; ++i) {
    const std::string target = ReadLink(path);
    if (target.empty()) break;
    const std::filesystem::path next = target[0] == '/' ? std::filesystem::path(target)
                                                        : std::filesystem::path(path).parent_path() / target;
    path = next.lexically_normal().string();
  }
  return path;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Parent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// The driver bound to a sysfs device: its "driver" link, or the DRIVER the
// kernel announced for it.
std::string DriverOf(const std::string& device) {
  const std::string link = ReadLink(device + "/driver");
  if (!link.empty()) return BaseName(link);
  std::ifstream in(device + "/uevent");
  constexpr std::string_view kKey = "DRIVER=";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(kKey)) return line.substr(kKey.size());
  }
  return {};
}

// The USB device a tty hangs below (the one with idVendor), or empty.
std::string UsbDeviceAbove(const std::string& device, const std::string& system_root) {
  for (std::string dir = device; dir.size() > system_root.size(); dir = Parent(dir)) {
    if (Exists(dir + "/idVendor")) return dir;
  }
  return {};
}

int ReadLatencyTimer(const std::string& device) {
  const std::string text = ReadAttribute(device + "/latency_timer");
  if (text.empty()) return -1;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  return end != text.c_str() && value >= 0 && value <= 255 ? static_cast<int>(value) : -1;
}

// What sysfs holds about the tty `name` whose class entry is `entry`.
SerialPortDetails SysfsDetails(const std::string& entry, const std::string& name, const std::string& system_root) {
  SerialPortDetails port;
  port.path = kDeviceDirectory + name;
  const std::string tty = ResolveEntry(entry);
  if (name.starts_with(kBluetoothPrefix)) {
    port.kind = SerialPortKind::kBluetooth;
    port.remote_address = ReadAttribute(tty + "/address");
    port.connected = Exists(tty + "/device");
    return port;
  }
  const std::string device = ResolveEntry(tty + "/device");
  port.driver = DriverOf(device);
  port.latency_timer_ms = ReadLatencyTimer(device);
  const std::string usb = UsbDeviceAbove(device, system_root);
  if (usb.empty()) {
    port.kind = SerialPortKind::kUart;
    return port;
  }
  port.kind = name.starts_with(kModemPrefix) || port.driver == kModemDriver ? SerialPortKind::kUsbModem
                                                                             : SerialPortKind::kUsbSerial;
  port.vendor_id = ReadAttribute(usb + "/idVendor");
  port.product_id = ReadAttribute(usb + "/idProduct");
  port.manufacturer = ReadAttribute(usb + "/manufacturer");
  port.product = ReadAttribute(usb + "/product");
  port.serial = ReadAttribute(usb + "/serial");
  return port;
}

#ifdef QTRAVIX_HAVE_LIBUDEV
// udev's encoded texts carry blanks and the like as "\x20".
std::string DecodeUdevText(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    if (p[0] == '\\' && p[1] == 'x' && std::isxdigit(static_cast<unsigned char>(p[2])) &&
        std::isxdigit(static_cast<unsigned char>(p[3]))) {
      out += static_cast<char>(std::strtol(std::string(p + 2, 2).c_str(), nullptr, 16));
      p += 3;
    } else {
      out += *p;
    }
  }
  return out;
}

// Fills what sysfs left empty from udev's database, and the by-id link,
// which only udev makes. Without a database (no udevd) this adds nothing.
class UdevProperties {
 public:
  UdevProperties() : udev_(udev_new()) {}
  ~UdevProperties() {
    if (udev_) udev_unref(udev_);
  }
  UdevProperties(const UdevProperties&) = delete;
  UdevProperties& operator=(const UdevProperties&) = delete;

  void AddTo(const std::string& name, SerialPortDetails& port) const {
    if (!udev_) return;
    udev_device* device = udev_device_new_from_subsystem_sysname(udev_, "tty", name.c_str());
    if (!device) return;
    const auto fill = [device](std::string& field, std::initializer_list<const char*> keys) {
      for (const char* key : keys) {
        if (!field.empty()) return;
        if (const char* value = udev_device_get_property_value(device, key)) field = DecodeUdevText(value);
      }
    };
    if (port.kind != SerialPortKind::kBluetooth) {
      fill(port.vendor_id, {"ID_VENDOR_ID", "ID_USB_VENDOR_ID"});
      fill(port.product_id, {"ID_MODEL_ID", "ID_USB_MODEL_ID"});
      fill(port.manufacturer, {"ID_VENDOR_ENC", "ID_USB_VENDOR_ENC", "ID_VENDOR_FROM_DATABASE"});
      fill(port.product, {"ID_MODEL_ENC", "ID_USB_MODEL_ENC", "ID_MODEL_FROM_DATABASE"});
      fill(port.serial, {"ID_SERIAL_SHORT", "ID_USB_SERIAL_SHORT"});
      fill(port.driver, {"ID_USB_DRIVER"});
    }
    // DEVLINKS holds the links space-separated, as udev's database has them.
    if (const char* links = udev_device_get_property_value(device, "DEVLINKS")) {
      std::istringstream words(links);
      for (std::string link; words >> link;) {
        if (link.starts_with(kByIdDirectory)) {
          port.by_id = link;
          break;
        }
      }
    }
    udev_device_unref(device);
  }

 private:
  udev* udev_;
};
#endif

}  // namespace

std::vector<SerialPortDetails> EnumerateSerialPortDetails() { return EnumerateSerialPortDetails(kSysfsRoot); }

std::vector<SerialPortDetails> EnumerateSerialPortDetails(const std::string& system_root) {
  std::vector<SerialPortDetails> ports;
#ifdef QTRAVIX_HAVE_LIBUDEV
  // udev knows only the real tree.
  std::optional<UdevProperties> udev;
  if (system_root == kSysfsRoot) udev.emplace();
#endif
  const std::string tty_class = system_root + kTtyClass;
  if (DIR* dir = opendir(tty_class.c_str())) {
    while (const dirent* item = readdir(dir)) {
      const std::string name(item->d_name);
      if (name == "." || name == "..") continue;
      const std::string entry = tty_class + "/" + name;
      if (!IsSerialDevice(entry, name)) continue;
      ports.push_back(SysfsDetails(entry, name, system_root));
#ifdef QTRAVIX_HAVE_LIBUDEV
      if (udev) udev->AddTo(name, ports.back());
#endif
    }
    closedir(dir);
  }
  AppendExtraPorts(ports);
  return ports;
}

int LatencyTimerMs(const std::string& path) {
  const std::string tty_class = std::string(kSysfsRoot) + kTtyClass + "/";
  // The name as given ("/dev/ttyUSB0"), else what a link such as the
  // by-id one points at.
  std::string name = BaseName(path);
  char buffer[PATH_MAX];
  if (!Exists(tty_class + name) && ::realpath(path.c_str(), buffer)) name = BaseName(buffer);
  return ReadLatencyTimer(ResolveEntry(ResolveEntry(tty_class + name) + "/device"));
}

std::string LatencyAdvice(const std::string& path, int ms) {
  if (ms <= kLowLatencyTimerMs) return {};
  const std::string name = BaseName(path);
  return "the FTDI latency timer of " + path + " is " + std::to_string(ms) + " ms: every short reply waits up to " +
         std::to_string(ms) + " ms in the chip, which makes a fast update several times slower. Set it to 1 ms: " +
         "echo 1 | sudo tee /sys/bus/usb-serial/devices/" + name +
         "/latency_timer (until it is plugged in again), or install packaging/udev/60-qtravix-adapters.rules";
}

}  // namespace qtravix
