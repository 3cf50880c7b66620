// The low-latency request of a serial port's opening, through a pty and a
// stand-in for the driver's serial flags.
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "SerialPort.h"
#include "posix/LowLatency.h"

namespace qtravix {
namespace {

// A driver's serial flags, as the calls see them.
struct FakeDriver {
  int flags = 0;
  int refuse_errno = 0;  // get_flags and set_flags fail with it when set
  std::vector<int> set_calls;
  int fd = -1;  // the descriptor the calls came with
};
FakeDriver* driver = nullptr;

int FakeGet(int fd, int* flags) {
  driver->fd = fd;
  if (driver->refuse_errno != 0) {
    errno = driver->refuse_errno;
    return -1;
  }
  *flags = driver->flags;
  return 0;
}

int FakeSet(int fd, int flags) {
  if (driver->fd != fd) return -1;
  driver->set_calls.push_back(flags);
  driver->flags = flags;
  return 0;
}

class LowLatencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[256] = {};
    ASSERT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    path_ = name;
  }
  void TearDown() override {
    posix::SetSerialInfoCalls({});
    driver = nullptr;
    ::close(master_);
    ::close(slave_);
  }
  // Opens a port on the pty with `fake` standing in for the driver, in
  // both modes; `check` sees the calls made while open and after closing.
  template <typename Check>
  void OpenAndClose(FakeDriver& fake, Check check) {
    driver = &fake;
    posix::SetSerialInfoCalls({FakeGet, FakeSet});
    const int initial = fake.flags;
    for (const char* mode : {"direct", "worker"}) {
      SCOPED_TRACE(mode);
      fake.flags = initial;
      fake.set_calls.clear();
      bool ok = false;
      SerialPort port({{"mode", mode}, {"name", path_}, {"baud", "115200"}}, ok);
      ASSERT_TRUE(ok);
      const std::vector<int> while_open = fake.set_calls;
      port.Close();
      check(while_open);
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

TEST_F(LowLatencyTest, OpeningAsksForLowLatencyAndClosingPutsTheOldFlagsBack) {
  constexpr int kOld = ASYNC_SKIP_TEST | ASYNC_SPD_HI;
  FakeDriver fake;
  fake.flags = kOld;
  OpenAndClose(fake, [&](const std::vector<int>& while_open) {
    EXPECT_EQ(while_open, (std::vector<int>{kOld | ASYNC_LOW_LATENCY}));
    EXPECT_EQ(fake.set_calls, (std::vector<int>{kOld | ASYNC_LOW_LATENCY, kOld}));
    EXPECT_EQ(fake.flags, kOld);
  });
}

TEST_F(LowLatencyTest, ADriverWithoutTheFlagsOrAlreadyLowChangesNothing) {
  struct Case {
    const char* what;
    int flags;
    int refuse_errno;
  } const cases[] = {
      {"no serial flags (a pty)", 0, ENOTTY},
      {"refused", 0, EINVAL},
      {"not supported", 0, EOPNOTSUPP},
      {"low latency already", ASYNC_LOW_LATENCY, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDriver fake;
    fake.flags = c.flags;
    fake.refuse_errno = c.refuse_errno;
    OpenAndClose(fake, [&](const std::vector<int>&) {
      EXPECT_TRUE(fake.set_calls.empty());
      EXPECT_EQ(fake.flags, c.flags);
    });
  }
}

TEST_F(LowLatencyTest, APtyRefusesTheRealRequestAndStillOpens) {
  int previous = -1;
  EXPECT_FALSE(posix::RequestLowLatency(slave_, previous));
  EXPECT_EQ(previous, -1);
  bool ok = false;
  SerialPort port({{"mode", "direct"}, {"name", path_}, {"baud", "115200"}}, ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(port.Write("AT\r", 3, 1000));
  char got[3] = {};
  EXPECT_EQ(::read(master_, got, sizeof got), 3);
  EXPECT_EQ(std::string(got, 3), "AT\r");
}

}  // namespace
}  // namespace qtravix
