#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "DeviceDiagnosis.h"
#include "Platform.h"
#include "PortTarget.h"
#include "TestFiles.h"

namespace qtravix::cli {
namespace {

UpdateOptions Serial(const std::string& device, const std::string& baud = "38400") {
  UpdateOptions options;
  options.device = device;
  options.baud = baud;
  return options;
}

TEST(PortTarget, BuildsThePortSpecAsTheWindowDoes) {
  struct Case {
    UpdateOptions options;
    std::string port_spec;
    std::string device;
  };
  UpdateOptions tcp;
  tcp.tcp_host = "127.0.0.1";
  tcp.tcp_port = "35000";
  UpdateOptions bluetooth;
  bluetooth.bt_target = "00:1D:A5:68:98:8B";
  UpdateOptions channel;
  channel.bt_target = "00:1D:A5:68:98:8B:1";
  const std::vector<Case> cases = {
      {Serial("/dev/ttyUSB0", "115200"), "com|/dev/ttyUSB0:115200", "/dev/ttyUSB0"},
      {Serial("rfcomm0"), "com|rfcomm0:38400", "rfcomm0"},  // the serial port looks it up under /dev/
      {tcp, "tcp|127.0.0.1:35000", ""},
      {bluetooth, "bt|00:1D:A5:68:98:8B", ""},
      {channel, "bt|00:1D:A5:68:98:8B:1", ""},
  };
  for (const auto& c : cases) {
    PortTarget target;
    std::string error;
    ASSERT_TRUE(MakePortTarget(c.options, target, error)) << error;
    EXPECT_EQ(target.port_spec, c.port_spec);
    EXPECT_EQ(target.device, c.device);
  }
}

TEST(PortTarget, NamesWithSeparatorsAreResolvedToTheRealDevice) {
  TempDir dir;
  PtyPair pty;
  ASSERT_FALSE(pty.Device().empty());
  // As under /dev/serial/by-path: a link whose name holds ':'.
  const std::string link = dir.File("pci-0000:00:14.0-usb-0:1:1.0-port0");
  std::filesystem::create_symlink(pty.Device(), link);
  PortTarget target;
  std::string error;
  ASSERT_TRUE(MakePortTarget(Serial(link, "2000000"), target, error)) << error;
  EXPECT_EQ(target.port_spec, "com|" + pty.Device() + ":2000000");
  EXPECT_EQ(target.device, pty.Device());

  // A link to nothing, and a real device whose own name holds a separator.
  const std::string dangling = dir.File("usb-0:9:9.0");
  std::filesystem::create_symlink(dir.File("gone"), dangling);
  const std::string real = dir.Write("tty|odd", "");
  for (const auto& name : {dangling, real, std::string("no|such:name")}) {
    target = {};
    error.clear();
    EXPECT_FALSE(MakePortTarget(Serial(name), target, error)) << name;
    EXPECT_NE(error.find(name.substr(name.rfind('/') + 1)), std::string::npos) << error;
    EXPECT_TRUE(target.port_spec.empty());
  }
}

TEST(DeviceDiagnosis, FindsTheReasonTheDeviceDidNotOpen) {
  TempDir dir;
  PtyPair pty;
  ASSERT_FALSE(pty.Device().empty());
  const std::string plain = dir.Write("plain", "text");

  EXPECT_EQ(DiagnoseDevice(dir.File("missing")), "no such device");
  EXPECT_EQ(DiagnoseDevice(dir.Path()), "not a device but a directory");
  EXPECT_EQ(DiagnoseDevice(plain), "not a serial device");
  EXPECT_EQ(DiagnoseDevice(pty.Device()), "");  // opens: no reason to give

  // Another program holds the device's lock, as the serial port takes it.
  const int holder = open(pty.Device().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(DiagnoseDevice(pty.Device()), "device busy: another program is using it");
  close(holder);
  EXPECT_EQ(DiagnoseDevice(pty.Device()), "");
}

TEST(DeviceDiagnosis, WordsForEachError) {
  struct Case {
    int error;
    std::string group;
    std::string words;
  };
  // Permission cases cannot be made real for a test that may run as root.
  const std::vector<Case> cases = {
      {EACCES, "dialout", "permission denied: the user must be in the dialout group"},
      {EPERM, "uucp", "permission denied: the user must be in the uucp group"},
      {EACCES, "root", "permission denied"},
      {EACCES, "", "permission denied"},
      {EBUSY, "dialout", "device busy: another program is using it"},
      {EWOULDBLOCK, "dialout", "device busy: another program is using it"},
      {ENOENT, "", "no such device"},
      {ENXIO, "dialout", "no such device"},
      {ENODEV, "dialout", "no such device"},
      {ENOTTY, "dialout", "not a serial device"},
      {EIO, "dialout", "Input/output error"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeOpenError(c.error, c.group), c.words) << c.error;
}

TEST(Platform, BareDeviceNamesLiveUnderDev) {
  EXPECT_EQ(SerialDevicePath("ttyUSB0"), "/dev/ttyUSB0");
  EXPECT_EQ(SerialDevicePath("/dev/pts/3"), "/dev/pts/3");
  EXPECT_EQ(SerialDevicePath("./link"), "./link");
}

}  // namespace
}  // namespace qtravix::cli
