// doctor's checks against real devices (pseudo-terminals), real processes
// and users, and prepared process tables, device trees and rules folders.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Doctor.h"
#include "SerialEnumeration.h"

namespace qtravix::cli {
namespace {

namespace fs = std::filesystem;
using Level = DoctorFinding::Level;

// Scratch gives each test process its own folder under the system temp directory, named by pid.
// The folder is wiped when a Scratch is made, so leftovers from an earlier run with the same pid
// cannot leak in, and wiped again when it is destroyed. Paths given to it are relative to that
// folder.
class Scratch {
 public:
  Scratch() : root_(fs::temp_directory_path() / ("qtravix-doctor-" + std::to_string(getpid()))) {
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~Scratch() { fs::remove_all(root_); }
  fs::path Path(const std::string& relative) const { return root_ / relative; }
  // Creates any missing parent folders first, so callers may name nested paths such as
  // "sys/bus/usb/devices/1-3/idVendor" without making the folders themselves.
  void Write(const std::string& relative, const std::string& text) const {
    fs::create_directories(Path(relative).parent_path());
    std::ofstream(Path(relative)) << text;
  }

 private:
  fs::path root_;
};

// Opens a pseudo-terminal pair and keeps both ends open for the object's lifetime, so the slave
// path stays a live device that the checks can stat, own and open. If openpty fails, path_ stays
// empty, and the tests assert against that before using it.
class Pty {
 public:
  Pty() {
    char name[256] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) == 0) path_ = name;
  }
  ~Pty() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  const std::string& Path() const { return path_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// Sets kExtraPortsVariable for one scope. A nullptr value clears it, so a case sees no extra ports
// even when the test's own environment had some. The destructor always clears it, so cases run in
// a loop never inherit each other's value.
class ExtraPorts {
 public:
  explicit ExtraPorts(const char* value) {
    if (value) setenv(kExtraPortsVariable, value, 1);
    else unsetenv(kExtraPortsVariable);
  }
  ~ExtraPorts() { unsetenv(kExtraPortsVariable); }
};

// The text of the finding whose text holds `part`, or "(none)" with all of them.
std::string Find(const std::vector<DoctorFinding>& findings, const std::string& part, Level level) {
  std::string all;
  for (const auto& f : findings) {
    // Both the text part and the level must match. A matching text found at another level is not
    // returned; it goes into the listing instead, with its level shown as an integer, so a failed
    // EXPECT_EQ shows every finding there was.
    if (f.text.find(part) != std::string::npos && f.level == level) return f.text;
    all += "\n  [" + std::to_string(static_cast<int>(f.level)) + "] " + f.text;
  }
  return "(none) of:" + all;
}

// Runs `work` in a child process as `user` with only the groups given and
// gives what it returned.
std::string AsUser(const char* user, const std::vector<const char*>& groups, const std::function<std::string()>& work) {
  // User and group names are resolved in the parent, before forking, so an unknown name comes back
  // as a message instead of being run.
  const passwd* account = getpwnam(user);
  if (!account) return "no user " + std::string(user);
  std::vector<gid_t> gids;
  for (const char* name : groups) {
    const group* g = getgrnam(name);
    if (!g) return "no group " + std::string(name);
    gids.push_back(g->gr_gid);
  }
  const uid_t uid = account->pw_uid;
  const gid_t gid = account->pw_gid;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    std::string text = "cannot become " + std::string(user);
    // The order matters: setgroups and setgid need the privilege that setuid gives away, so the
    // user changes last. If any step fails, the child writes the "cannot become" text instead of
    // running work.
    if (setgroups(gids.size(), gids.data()) == 0 && setgid(gid) == 0 && setuid(uid) == 0) text = work();
    [[maybe_unused]] ssize_t n = write(pipe_fds[1], text.data(), text.size());
    _exit(0);
  }
  // The parent closes its own write end before reading. Otherwise the read loop would never see
  // end of file once the child exits.
  close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  waitpid(child, nullptr, 0);
  return text;
}

// An absent path yields exactly one problem finding, and DoctorHintFor with ENOENT returns the
// same text. The cases cover a plain missing path, with extra ports and without, and a symlink
// whose target was never created.
TEST(Doctor, AMissingDeviceIsNamedWithThePortsThatDoExist) {
  Scratch scratch;
  DoctorPlaces places;
  places.sys = scratch.Path("sys").string();  // no serial devices of its own
  // "gone" is never created, so the link dangles. The doctor tells this apart from a path that
  // never existed.
  fs::create_symlink(scratch.Path("gone"), scratch.Path("by-id-link"));
  struct Case {
    std::string path;
    const char* extra;
    const char* expected;
  } const cases[] = {
      {scratch.Path("ttyUSB9").string(), "/dev/pts/77 /dev/ttyX", "was never there: no such device; the serial ports "
                                                                  "here: /dev/pts/77, /dev/ttyX"},
      {scratch.Path("ttyUSB9").string(), nullptr, "was never there: no such device; there are no serial ports here"},
      {scratch.Path("by-id-link").string(), nullptr, "vanished: the link is left but the device behind it is gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The variable's value is a space-separated list. The expected text shows the same ports
    // joined by ", ", in the order given.
    ExtraPorts extra(c.extra);
    const auto findings = CheckDevice(c.path, places);
    ASSERT_EQ(findings.size(), 1u);  // nothing more to check on a device that is not there
    EXPECT_EQ(findings[0].level, Level::kProblem);
    EXPECT_NE(findings[0].text.find(c.expected), std::string::npos) << findings[0].text;
    EXPECT_EQ(DoctorHintFor(c.path, ENOENT, places), findings[0].text);
  }
}

TEST(Doctor, AUserOutsideTheDevicesGroupIsToldToJoinIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the device to a group and become another user";
  const group* dialout = getgrnam("dialout");
  if (!dialout || !getpwnam("nobody")) GTEST_SKIP() << "no dialout group or nobody user here";
  Pty pty;
  ASSERT_FALSE(pty.Path().empty());
  // The device gets root as its owner and dialout as its group, with mode 0660, so only the owner
  // and members of dialout may open it.
  ASSERT_EQ(chown(pty.Path().c_str(), 0, dialout->gr_gid), 0);
  ASSERT_EQ(chmod(pty.Path().c_str(), 0660), 0);
  const DoctorPlaces places;
  const auto permission = [&] { return Find(CheckDevice(pty.Path(), places), pty.Path(), Level::kProblem); };
  const auto hint = [&] { return DoctorHintFor(pty.Path(), EACCES, places); };
  const std::string expected = pty.Path() + " belongs to the dialout group, which you are not in: add yourself to "
                                            "the dialout group and log in again (sudo usermod -aG dialout nobody)";
  // An empty group list leaves nobody with no supplementary groups at all. Both the full check and
  // the EACCES hint must then give the same advice, naming the user the command runs as.
  EXPECT_EQ(AsUser("nobody", {}, permission), expected);
  EXPECT_EQ(AsUser("nobody", {}, hint), expected);
  // In the group, or root: nothing in the way.
  EXPECT_EQ(AsUser("nobody", {"dialout"}, [&] { return Find(CheckDevice(pty.Path(), places), "you may open", Level::kOk); }),
            "you may open " + pty.Path());
  // Run in the test process itself, which is root here, so nothing is in the way.
  EXPECT_EQ(Find(CheckDevice(pty.Path(), places), "you may open", Level::kOk), "you may open " + pty.Path());
}

TEST(Doctor, AProcessHoldingTheDeviceIsNamedWithItsPid) {
  Pty pty;
  ASSERT_FALSE(pty.Path().empty());
  const DoctorPlaces places;
  // The Pty object in this process keeps the device open, and the check must not count that
  // against the device.
  EXPECT_EQ(Find(CheckDevice(pty.Path(), places), "holds", Level::kOk), "no other process holds " + pty.Path())
      << "this process holds it too, and does not count";

  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    // Only what it opens itself: the inherited descriptors go.
    for (int fd = 3; fd < 1024; ++fd) {
      // The child closes every inherited descriptor from 3 to 1023 except its two pipe ends. That
      // drops the copies of the Pty descriptors it got from the parent, so the only hold it has on
      // the device is the one it opens itself.
      if (fd != ready[1] && fd != release[0]) close(fd);
    }
    // The comm name set here is what the doctor reports as the holder in the expected text.
    prctl(PR_SET_NAME, "qtravix-holder");
    const int fd = open(pty.Path().c_str(), O_RDWR | O_NOCTTY);
    char byte = fd >= 0 ? 'y' : 'n';
    [[maybe_unused]] ssize_t n = write(ready[1], &byte, 1);
    // Blocks until the parent closes release[1], after its checks are done; then the read returns
    // 0 and the child exits.
    n = read(release[0], &byte, 1);  // until the test is done
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char byte = 0;
  // Waiting for the byte guarantees the child has opened the device before the checks run. A 'n'
  // would mean its open failed.
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  const std::string expected = pty.Path() + " is held by qtravix-holder (pid " + std::to_string(holder) +
                               "): close that program, or stop it, and try again";
  EXPECT_EQ(Find(CheckDevice(pty.Path(), places), "held by", Level::kProblem), expected);
  EXPECT_EQ(DoctorHintFor(pty.Path(), EBUSY, places), expected);
  close(release[1]);
  close(ready[0]);
  waitpid(holder, nullptr, 0);
}

TEST(Doctor, BrailleRulesAndModemManagerFromPreparedFolders) {
  struct UsbDevice {
    const char* name;
    const char* vendor;
    const char* product;
    bool has_tty;
  };
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> rules;  // "etc/NAME" or "lib/NAME", text ("@null": masked)
    std::vector<UsbDevice> usb;
    bool modem_manager;
    std::vector<std::pair<Level, std::string>> expected;
  };
  // The third rule line is only a comment. So although the case below plugs in 0403:6001, that
  // chip is never named as claimed; only 1a86:7523 and 10c4:ea60 are.
  const std::string brltty = "# braille displays\n"
                             "ENV{PRODUCT}==\"1a86/7523/*\", ENV{BRLTTY_BRAILLE_DRIVER}=\"bm\", GOTO=\"brltty_usb_run\"\n"
                             "SUBSYSTEMS==\"usb\", ATTRS{idVendor}==\"10c4\", ATTRS{idProduct}==\"ea60\", GOTO=\"x\"\n"
                             "# ENV{PRODUCT}==\"403/6001/*\" only a comment\n";
  const std::vector<Case> cases = {
      {"nothing in the way", {{"lib/99-other.rules", "KERNEL==\"ttyUSB*\"\n"}}, {{"1-2", "0403", "6001", false}}, false,
       {{Level::kOk, "no braille display rules claim USB serial chips"}, {Level::kOk, "ModemManager is not running"}}},
      {"the rules claim a chip that has no tty",
       {{"lib/85-brltty.rules", brltty}},
       {{"1-3", "1a86", "7523", false}, {"1-4", "0403", "6001", false}},
       false,
       {{Level::kProblem, "the USB device 1-3, a CH340 (1a86:7523), is plugged in but has no serial port: the braille "
                          "display service's udev rules (LIB/85-brltty.rules) claim it; if you use no braille display: "
                          "sudo apt remove brltty"}}},
      {"the rules claim chips, the device has its tty",
       {{"lib/85-brltty.rules", brltty}},
       {{"1-3", "1a86", "7523", true}},
       false,
       {{Level::kWarning, "the braille display service's udev rules (LIB/85-brltty.rules) claim the USB serial chips "
                          "CH340 (1a86:7523), CP210x (10c4:ea60): an adapter with one of them would show no serial "
                          "port"}}},
      {"the rules are masked", {{"lib/85-brltty.rules", brltty}, {"etc/85-brltty.rules", "@null"}},
       {{"1-3", "1a86", "7523", false}}, false,
       {{Level::kOk, "no braille display rules claim USB serial chips"}}},
      {"ModemManager runs", {}, {}, true,
       {{Level::kWarning, "ModemManager is running and may probe the adapter when it appears, which garbles the first "
                          "exchanges: install packaging/udev/60-qtravix-adapters.rules"}}},
      {"ModemManager runs, the adapter rules keep it away", {{"etc/60-qtravix-adapters.rules", "# rules\n"}}, {}, true,
       {{Level::kOk, "ModemManager is running; 60-qtravix-adapters.rules tells it to leave the adapters alone"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch scratch;
    DoctorPlaces places;
    places.proc = scratch.Path("proc").string();
    places.sys = scratch.Path("sys").string();
    // Two rules folders are given, etc first and lib second. A file in etc with the same name as
    // one in lib masks it, as the "masked" case shows.
    places.udev_rules = {scratch.Path("etc").string(), scratch.Path("lib").string()};
    fs::create_directories(scratch.Path("etc"));
    fs::create_directories(scratch.Path("lib"));
    for (const auto& [name, text] : c.rules) {
      if (text == "@null") {
        // A symlink to /dev/null stands for a masked rules file. With it in place, the brltty
        // rules in lib no longer count.
        fs::create_symlink("/dev/null", scratch.Path(name));
      } else {
        scratch.Write(name, text);
      }
    }
    for (const auto& device : c.usb) {
      const std::string dir = std::string("sys/bus/usb/devices/") + device.name;
      scratch.Write(dir + "/idVendor", std::string(device.vendor) + "\n");
      scratch.Write(dir + "/idProduct", std::string(device.product) + "\n");
      // The interface folder named "NAME:1.0", holding ttyUSB0/tty/ttyUSB0, is what marks a USB
      // device as having its serial port. Without it, a claimed chip is reported as plugged in but
      // portless.
      if (device.has_tty) fs::create_directories(scratch.Path(dir + "/" + device.name + ":1.0/ttyUSB0/tty/ttyUSB0"));
    }
    // Pid 1 is always present, so the process table is never empty. ModemManager appears as pid
    // 812 only in the cases that ask for it.
    scratch.Write("proc/1/comm", "init\n");
    if (c.modem_manager) scratch.Write("proc/812/comm", "ModemManager\n");
    const auto findings = CheckSystem(places);
    for (auto [level, text] : c.expected) {
      // Only "LIB" is replaced and the slash is kept. For example, "(LIB/85-brltty.rules)" becomes
      // "(<scratch>/lib/85-brltty.rules)".
      if (const size_t at = text.find("LIB/"); at != std::string::npos) text.replace(at, 3, scratch.Path("lib").string());
      // The finding is looked up by its first 40 characters. Only a prefix of the expected text's
      // length is then compared, so a finding may carry more text after the expected part. A miss
      // returns "(none) of:..." with every finding, which then fails the comparison in a readable
      // way.
      const std::string found = Find(findings, text.substr(0, 40), level);
      EXPECT_EQ(found.substr(0, text.size()), text);
    }
  }
}

}  // namespace
}  // namespace qtravix::cli
