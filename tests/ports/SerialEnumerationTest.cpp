#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "SerialEnumeration.h"

namespace qtravix {
namespace {

namespace fs = std::filesystem;

// A sysfs look-alike in a temporary folder: class/tty/NAME entries, some
// with a device behind them, some serial-core ports with a UART type.
class SysfsTree {
 public:
  SysfsTree() {
    root_ = fs::temp_directory_path() / ("qtravix-sysfs-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "devices/platform/serial8250");
    fs::create_directories(root_ / "class/tty");
  }
  ~SysfsTree() { fs::remove_all(root_); }

  // device: "none", "dir" (a plain folder) or "link" (a symlink, as sysfs has)
  void Add(const std::string& name, const std::string& device, const char* uart_type = nullptr) {
    const fs::path entry = root_ / "class/tty" / name;
    fs::create_directories(entry);
    if (device == "dir") fs::create_directories(entry / "device");
    if (device == "link") fs::create_directory_symlink(root_ / "devices/platform/serial8250", entry / "device");
    if (uart_type) std::ofstream(entry / "type") << uart_type << "\n";
  }

  std::string Root() const { return root_.string(); }

 private:
  fs::path root_;
};

class ExtraPorts {
 public:
  explicit ExtraPorts(const char* value) {
    if (value) {
      setenv(kExtraPortsVariable, value, 1);
    } else {
      unsetenv(kExtraPortsVariable);
    }
  }
  ~ExtraPorts() { unsetenv(kExtraPortsVariable); }
};

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(SerialEnumerationTest, ListsTtysWithADeviceBehindThemAndBluetoothLinks) {
  ExtraPorts none(nullptr);
  SysfsTree tree;
  tree.Add("ttyUSB0", "link");
  tree.Add("ttyACM3", "dir");
  tree.Add("rfcomm0", "none");        // bound but not connected: no device yet
  tree.Add("ttyS0", "link", "4");     // a 16550A answered
  tree.Add("ttyS1", "link", "0");     // nothing answered the probe
  tree.Add("ttyS2", "link", "junk");  // unreadable type: not trusted
  tree.Add("tty7", "none");           // virtual consoles
  tree.Add("console", "none");
  tree.Add("ptmx", "none");

  // The order is the directory's own, so only the set is fixed here.
  EXPECT_EQ(Sorted(EnumerateSerialPorts(tree.Root())),
            (std::vector<std::string>{"/dev/rfcomm0", "/dev/ttyACM3", "/dev/ttyS0", "/dev/ttyUSB0"}));
}

TEST(SerialEnumerationTest, ExtraPortsAreAppendedInTheirOrderWithDuplicates) {
  SysfsTree tree;
  tree.Add("ttyUSB0", "link");
  struct Case {
    const char* variable;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {nullptr, {}},
      {"", {}},
      {"   ", {}},
      {"/dev/pts/7", {"/dev/pts/7"}},
      {"  /dev/pts/9 /tmp/sim\t/dev/pts/9  /dev/ttyUSB0 ", {"/dev/pts/9", "/tmp/sim", "/dev/pts/9", "/dev/ttyUSB0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable ? c.variable : "(unset)");
    ExtraPorts extra(c.variable);
    std::vector<std::string> expected{"/dev/ttyUSB0"};
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(EnumerateSerialPorts(tree.Root()), expected);
  }
}

TEST(SerialEnumerationTest, MissingTreeGivesOnlyTheExtraPorts) {
  ExtraPorts extra("/dev/pts/3");
  EXPECT_EQ(EnumerateSerialPorts("/nonexistent/qtravix-sysfs"), (std::vector<std::string>{"/dev/pts/3"}));
}

}  // namespace
}  // namespace qtravix
