#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/file.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DeviceHolders.h"
#include "OpenFailure.h"
#include "SerialPort.h"
#include "TcpPort.h"

namespace qtravix {
namespace {

using Step = OpenFailure::Step;

// A pseudo-terminal whose slave the port opens by path.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string path;
  Pty() {
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) == 0) path = name;
  }
  ~Pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
};

struct TempDir {
  std::string path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qtravix-open-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// Each way a serial device can fail to open, made real: the step, the
// system's error, the path the port used, and the words for people.
TEST(OpenFailureTest, SerialPortKeepsWhyItDidNotOpen) {
  TempDir dir;
  Pty free_pty;
  Pty busy_pty;
  ASSERT_FALSE(free_pty.path.empty());
  ASSERT_FALSE(busy_pty.path.empty());
  const std::string plain = dir.path + "/plain";
  std::ofstream(plain) << "text";
  // Another program holds the device's lock, as the serial port takes it.
  const int holder = ::open(busy_pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

  struct Case {
    std::string name;
    std::string baud;
    Step step;
    int error;
    std::string target;
    std::string words;
  };
  const std::vector<Case> cases = {
      {dir.path + "/missing", "38400", Step::kOpen, ENOENT, dir.path + "/missing", "no such device"},
      {dir.path, "38400", Step::kOpen, EISDIR, dir.path, "not a device but a directory"},
      {plain, "38400", Step::kExclusive, ENOTTY, plain, "not a serial device"},
      {busy_pty.path, "38400", Step::kLock, EWOULDBLOCK, busy_pty.path, "device busy: another program is using it"},
      // A bare name lives under /dev/, one with a "/" inside too.
      {busy_pty.path.substr(5), "38400", Step::kLock, EWOULDBLOCK, busy_pty.path,
       "device busy: another program is using it"},
      {"", "38400", Step::kNoDevice, ENOENT, "/dev/", "no device named"},
      {free_pty.path, "0", Step::kLineSpeed, EINVAL, free_pty.path, "the line speed must be above 0"},
      {free_pty.path, "38400", Step::kNone, 0, free_pty.path, ""},
  };
  for (const auto& c : cases) {
    for (const char* mode : {"direct", "worker"}) {
      bool ok = false;
      SerialPort port({{"mode", mode}, {"name", c.name}, {"baud", c.baud}}, ok);
      const OpenFailure& failure = port.LastOpenFailure();
      EXPECT_EQ(ok, c.step == Step::kNone) << c.name << " " << mode;
      EXPECT_EQ(failure.step, c.step) << c.name << " " << mode;
      EXPECT_EQ(failure.error, c.error) << c.name << " " << mode;
      EXPECT_EQ(failure.target, c.target) << c.name << " " << mode;
      EXPECT_EQ(DescribeOpenFailure(failure), c.words) << c.name << " " << mode;
    }
  }

  // The reason is of the last opening: gone once the device is free.
  bool ok = false;
  SerialPort port({{"mode", "direct"}, {"name", busy_pty.path}, {"baud", "38400"}}, ok);
  EXPECT_EQ(port.LastOpenFailure().step, Step::kLock);
  ::close(holder);
  EXPECT_TRUE(port.Reopen());
  EXPECT_FALSE(port.LastOpenFailure().Failed());
}

// A program that has the device open without its lock (a terminal
// program, a modem service probing) is named with its pid; this process's
// own descriptors do not count.
TEST(OpenFailureTest, DeviceOpenInAnotherProcessIsBusy) {
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, pty.path.c_str(), O_RDWR | O_NOCTTY, 0);
  char sleep_name[] = "sleep";
  char seconds[] = "600";
  char* argv[] = {sleep_name, seconds, nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawnp(&child, "sleep", &actions, nullptr, argv, environ), 0);
  ::posix_spawn_file_actions_destroy(&actions);
  // Ended on every way out of the test, a failed check's included.
  struct Reaper {
    pid_t pid;
    ~Reaper() { End(); }
    void End() {
      if (pid > 0) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
      pid = 0;
    }
  } reaper{child};
  // Until the child has opened it.
  std::vector<DeviceHolder> holders;
  for (int i = 0; i < 20000 && holders.empty(); ++i) {
    holders = FindDeviceHolders(pty.path);
    if (holders.empty()) ::usleep(1000);
  }
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].pid, child);
  EXPECT_EQ(holders[0].name, "sleep");

  for (const char* mode : {"direct", "worker"}) {
    bool ok = true;
    SerialPort port({{"mode", mode}, {"name", pty.path}, {"baud", "38400"}}, ok);
    EXPECT_FALSE(ok) << mode;
    EXPECT_EQ(port.LastOpenFailure().step, Step::kInUse) << mode;
    EXPECT_EQ(port.LastOpenFailure().error, EBUSY) << mode;
    EXPECT_EQ(DescribeOpenFailure(port.LastOpenFailure()),
              "device busy: sleep (pid " + std::to_string(child) + ") has it open")
        << mode;
  }

  reaper.End();
  bool ok = false;
  SerialPort port({{"mode", "direct"}, {"name", pty.path}, {"baud", "38400"}}, ok);
  EXPECT_TRUE(ok) << DescribeOpenFailure(port.LastOpenFailure());
}

TEST(OpenFailureTest, TcpPortKeepsWhyItDidNotConnect) {
  // Bound but not listening: the address is ours and refuses connections.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port_number = std::to_string(ntohs(address.sin_port));

  bool ok = true;
  TcpPort port({{"mode", "client"}, {"remote_ip", "127.0.0.1"}, {"remote_port", port_number}}, ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(port.LastOpenFailure().step, Step::kConnect);
  EXPECT_EQ(port.LastOpenFailure().error, ECONNREFUSED);
  EXPECT_EQ(port.LastOpenFailure().target, "127.0.0.1:" + port_number);
  EXPECT_EQ(DescribeOpenFailure(port.LastOpenFailure()), "connection refused: nothing listens there");

  // The address is taken: a server cannot listen there.
  ASSERT_EQ(::listen(probe, 1), 0);
  TcpPort server({{"mode", "server"}, {"local_ip", "127.0.0.1"}, {"local_port", port_number}}, ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(server.LastOpenFailure().step, Step::kListen);
  EXPECT_EQ(server.LastOpenFailure().error, EADDRINUSE);
  ::close(probe);
}

TEST(OpenFailureTest, WordsForEachError) {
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

TEST(OpenFailureTest, BareDeviceNamesLiveUnderDev) {
  EXPECT_EQ(SerialDevicePath("ttyUSB0"), "/dev/ttyUSB0");
  EXPECT_EQ(SerialDevicePath("pts/3"), "/dev/pts/3");
  EXPECT_EQ(SerialDevicePath("/dev/pts/3"), "/dev/pts/3");
  EXPECT_EQ(SerialDevicePath("./link"), "./link");
  EXPECT_EQ(SerialDevicePath("../link"), "../link");
}

}  // namespace
}  // namespace qtravix
