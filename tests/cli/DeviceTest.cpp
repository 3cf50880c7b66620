#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "FirmwareUpdater.h"
#include "ReportSink.h"
#include "TestFiles.h"
#include "UpdateCommand.h"
#include "UpdateTarget.h"

namespace qtravix::cli {
namespace {

UpdateOptions Serial(const std::string& device, const std::string& baud = "38400") {
  UpdateOptions options;
  options.device = device;
  options.baud = baud;
  return options;
}

TEST(UpdateTarget, BuildsThePortSpecAsTheWindowDoes) {
  struct Case {
    UpdateOptions options;
    std::string port_spec;
  };
  UpdateOptions tcp;
  tcp.tcp = TcpTarget("127.0.0.1", "35000");
  UpdateOptions bluetooth;
  bluetooth.bt_target = "00:1D:A5:68:98:8B";
  UpdateOptions channel;
  channel.bt_target = "00:1D:A5:68:98:8B:1";
  const std::vector<Case> cases = {
      {Serial("/dev/ttyUSB0", "115200"), "com|/dev/ttyUSB0:115200"},
      {Serial("rfcomm0"), "com|rfcomm0:38400"},  // the serial port looks it up under /dev/
      {tcp, "tcp|127.0.0.1:35000"},
      {bluetooth, "bt|00:1D:A5:68:98:8B"},
      {channel, "bt|00:1D:A5:68:98:8B:1"},
  };
  for (const auto& c : cases) {
    PortTarget target;
    std::string error;
    ASSERT_TRUE(MakeUpdateTarget(c.options, target, error)) << error;
    EXPECT_EQ(target.Spec(), c.port_spec);
  }
}

TEST(UpdateTarget, NamesWithSeparatorsAreResolvedToTheRealDevice) {
  TempDir dir;
  PtyPair pty;
  ASSERT_FALSE(pty.Device().empty());
  // As under /dev/serial/by-path: a link whose name holds ':'.
  const std::string link = dir.File("pci-0000:00:14.0-usb-0:1:1.0-port0");
  std::filesystem::create_symlink(pty.Device(), link);
  PortTarget target;
  std::string error;
  ASSERT_TRUE(MakeUpdateTarget(Serial(link, "2000000"), target, error)) << error;
  EXPECT_EQ(target.Spec(), "com|" + pty.Device() + ":2000000");

  // A link to nothing, and a real device whose own name holds a separator.
  const std::string dangling = dir.File("usb-0:9:9.0");
  std::filesystem::create_symlink(dir.File("gone"), dangling);
  const std::string real = dir.Write("tty|odd", "");
  for (const auto& name : {dangling, real, std::string("no|such:name")}) {
    target = {};
    error.clear();
    EXPECT_FALSE(MakeUpdateTarget(Serial(name), target, error)) << name;
    EXPECT_NE(error.find(name.substr(name.rfind('/') + 1)), std::string::npos) << error;
    EXPECT_TRUE(target.kind.empty());
  }
}

// What the command line says besides the engine's reports.
class KeptNotices : public ReportSink {
 public:
  void OnText(const TextReport&) override {}
  void OnProgress(int) override {}
  void Notice(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    notices_.push_back(text);
  }
  void Summary(bool, bool, int64_t) override {}

  std::vector<std::string> Notices() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> notices_;
};

// Runs in `path` until destroyed.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& path) {
    if (getcwd(before_, sizeof before_) == nullptr) before_[0] = '\0';
    changed_ = chdir(path.c_str()) == 0;
  }
  ~WorkingDirectory() {
    if (changed_ && before_[0] != '\0' && chdir(before_) != 0) ADD_FAILURE() << "cannot go back to " << before_;
  }
  bool Changed() const { return changed_; }

 private:
  char before_[PATH_MAX] = {};
  bool changed_ = false;
};

// The hint after a failed opening names the device the serial port opened,
// by its one path rule, with the reason that opening gave.
TEST(UpdateHint, NamesTheDeviceThePortOpenedAndWhy) {
  TempDir dir;
  PtyPair busy;
  ASSERT_EQ(busy.Device().rfind("/dev/", 0), 0u) << busy.Device();
  const int holder = open(busy.Device().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);  // as another program holding the device
  dir.Write("plain", "text");
  std::filesystem::create_directory(dir.File("folder"));
  const std::string firmware = dir.Write("fw.txt", "");
  const WorkingDirectory here(dir.Path());
  ASSERT_TRUE(here.Changed());

  const std::string pts = busy.Device().substr(5);  // "pts/N"
  // `advice`: how doctor's line for the same reason begins, when it says
  // more than the reason's words.
  struct Case {
    std::string port;
    std::string hint;
    std::string advice;
  };
  const std::vector<Case> cases = {
      {pts, "cannot open " + busy.Device() + ": device busy: another program is using it", ""},
      {busy.Device(), "cannot open " + busy.Device() + ": device busy: another program is using it", ""},
      {"./plain", "cannot open ./plain: not a serial device", ""},
      {"./x", "cannot open ./x: no such device", "./x was never there: no such device; "},
      {"./folder", "cannot open ./folder: not a device but a directory", ""},
      {"pts/x", "cannot open /dev/pts/x: no such device", "/dev/pts/x was never there: no such device; "},
      // a bare name is never taken from here
      {"plain", "cannot open /dev/plain: no such device", "/dev/plain was never there: no such device; "},
  };
  for (const auto& c : cases) {
    FirmwareUpdater updater;
    KeptNotices sink;
    UpdateOptions options = Serial(c.port, "115200");
    options.firmware = firmware;
    EXPECT_EQ(RunUpdateCommand(updater, options, sink), Outcome::kFailed) << c.port;
    const std::vector<std::string> notices = sink.Notices();
    ASSERT_EQ(notices.size(), c.advice.empty() ? 1u : 2u) << c.port;
    EXPECT_EQ(notices[0], c.hint) << c.port;
    if (!c.advice.empty()) {
      EXPECT_EQ(notices[1].rfind(c.advice, 0), 0u) << notices[1];
    }
  }
  close(holder);
}

}  // namespace
}  // namespace qtravix::cli
