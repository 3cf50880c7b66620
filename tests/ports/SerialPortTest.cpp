/*
 * Drives SerialPort against a pseudo-terminal: the test holds the master end and the port opens
 * the slave by path, in "direct" and "worker" modes through a parameterised fixture. Pty writes
 * and reads the master with poll-bounded loops capped by kSafetyNet, while helpers build byte
 * patterns, compare long strings and wait for Available() to reach a count. The mode tests cover
 * untranslated transfer, exact-length reads, parked timeouts, purge, exclusive opening and
 * hang-up. Plain tests cover counts, baud parsing and SetBaud per mode. The log fixture points the
 * traffic log at a fresh temporary directory and checks its lines with stamps stripped.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "SerialPort.h"
#include "ThreadProbe.h"
#include "TrafficLog.h"
#include "posix/LineSettings.h"

namespace qtravix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Only a safety net for a test that would otherwise hang: nothing waits
// this long when the port works.
constexpr auto kSafetyNet = 60s;
// Budget for transfers expected to finish promptly; it is half of kSafetyNet, so a stuck port
// shows up as a failed transfer before the test would hang.
constexpr int32_t kGenerousMs = 30000;
// Speed a new pseudo-terminal reports before anything sets it; cases that must not touch the line
// expect the master to still read this.
constexpr int32_t kOpeningBaud = 38400;

// A pseudo-terminal pair; the test holds the master, the port opens the
// slave by path. The test's own slave descriptor stays open so the slave
// side survives the port's closing.
class Pty {
 public:
  // On openpty failure the test is marked failed, but construction goes on with both descriptors
  // at -1 and an empty path.
  Pty() {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return;
    }
    path_ = name;
  }
  // The test's own slave descriptor is closed last, keeping the slave side usable through every
  // close and reopen of the port.
  ~Pty() {
    CloseMaster();
    if (slave_ >= 0) ::close(slave_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& Path() const { return path_; }
  int Master() const { return master_; }

  // Resetting master_ to -1 lets the destructor call this again after a test has already hung up
  // the line.
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  // Loops over short writes; EINTR retries, and a failed or zero write records a fatal failure and
  // returns from Send.
  void Send(const std::string& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << std::strerror(errno);
      done += static_cast<size_t>(n);
    }
  }

  // What arrives at the master, up to `count` bytes.
  std::string Receive(size_t count) const {
    // Polls in 200 ms slices so the kSafetyNet deadline is checked regularly; a poll timeout or
    // EINTR just loops again.
    std::string got;
    const auto give_up = Clock::now() + kSafetyNet;
    char buffer[4096];
    while (got.size() < count && Clock::now() < give_up) {
      pollfd p{master_, POLLIN, 0};
      const int ready = ::poll(&p, 1, 200);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      // Reads no more than is still missing, so bytes beyond count stay in the pty for a later
      // Receive.
      const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, count - got.size()));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // End of file or a hard error ends the loop early, and the caller sees a short string.
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

  // Waits until bytes sent by the master can be read on the slave side.
  bool WaitSlaveReadable() const {
    pollfd p{slave_, POLLIN, 0};
    // poll returns 1 only when the slave has data; 0 after the full safety net means nothing
    // arrived.
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kSafetyNet).count())) == 1;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// Builds the three settings SerialPort is given here: mode, device name, and baud as text.
PortSettings Settings(const std::string& mode, const std::string& name, const std::string& baud) {
  return {{"mode", mode}, {"name", name}, {"baud", baud}};
}

std::string Pattern(size_t size) {
  // Adding i / 256 shifts each 256-byte block by one, so blocks do not repeat: byte 256 is (1792 +
  // 1) & 0xFF = 1, not 0.
  std::string bytes(size, '\0');
  // 7 is odd, so every byte value turns up, CR, LF, XON, XOFF and ^C included.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return bytes;
}

// Compares long byte strings without printing them whole.
::testing::AssertionResult SameBytes(const std::string& got, const std::string& expected) {
  if (got == expected) return ::testing::AssertionSuccess();
  // i ends at the first mismatching index, or at the shorter length when one string is a prefix of
  // the other.
  size_t i = 0;
  while (i < got.size() && i < expected.size() && got[i] == expected[i]) ++i;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, expected " << expected.size()
                                       << ", first difference at " << i;
}

std::string ReadString(SerialPort& port, int32_t count, int32_t timeout_ms = kGenerousMs) {
  std::string buffer(static_cast<size_t>(count), '\0');
  // A failed read returns a marker instead of the zero-filled buffer, so comparisons show the
  // failure plainly.
  if (!port.Read(buffer.data(), count, timeout_ms)) return "<read failed>";
  return buffer;
}

// Polls Available() every millisecond and returns false only once kSafetyNet has passed.
bool WaitForAvailable(SerialPort& port, int32_t count) {
  const auto give_up = Clock::now() + kSafetyNet;
  while (port.Available() < count) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// User plus system CPU time of the whole process in seconds, used to tell a parked read from one
// that spins.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class SerialPortModeTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Opens on this test's pty in the mode under test; a failure is recorded, but the port is still
  // returned so later checks report too.
  std::unique_ptr<SerialPort> OpenPort(const std::string& baud = std::to_string(kOpeningBaud)) {
    bool ok = false;
    auto port = std::make_unique<SerialPort>(Settings(GetParam(), pty_.Path(), baud), ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(port->IsOpen());
    return port;
  }
  // Direct mode reads the device itself and worker mode reads from its queue, so tests wait for
  // readiness differently per mode.
  bool Direct() const { return std::string(GetParam()) == "direct"; }

  Pty pty_;
};

// The name generator appends "direct" or "worker" to each test name.
INSTANTIATE_TEST_SUITE_P(Modes, SerialPortModeTest, ::testing::Values("direct", "worker"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(SerialPortModeTest, MovesEveryByteValueBothWaysUntranslated) {
  auto port = OpenPort();
  // More than the worker's 2048-byte buffer, so several passes each way.
  const std::string payload = Pattern(5000);

  // Receiving starts first and runs concurrently, so a full pty buffer cannot stall the 5000-byte
  // write.
  auto received = std::async(std::launch::async, [&] { return pty_.Receive(payload.size()); });
  EXPECT_TRUE(port->Write(payload.data(), static_cast<int32_t>(payload.size()), kGenerousMs));
  EXPECT_TRUE(SameBytes(received.get(), payload));

  // Opposite direction: the test writes from another thread while the port reads the same bytes.
  auto sent = std::async(std::launch::async, [&] { pty_.Send(payload); });
  EXPECT_TRUE(SameBytes(ReadString(*port, static_cast<int32_t>(payload.size())), payload));
  // Waiting on the sender keeps its failures inside this test.
  sent.get();
}

TEST_P(SerialPortModeTest, ReadTakesNoMoreThanAsked) {
  auto port = OpenPort();
  pty_.Send("OK\r>EXTRA");
  std::string reply;
  // Four single-byte reads must stop exactly after '>' and leave EXTRA unread.
  for (int i = 0; i < 4; ++i) reply += ReadString(*port, 1);
  EXPECT_EQ(reply, "OK\r>");
  EXPECT_EQ(ReadString(*port, 5), "EXTRA");
}

TEST_P(SerialPortModeTest, SilentLineTimesOutAfterTheBudgetWithoutBurningCpu) {
  auto port = OpenPort();
  constexpr int32_t kBudgetMs = 1000;
  // A port that polls in a loop spends most of the wait on the CPU.
  constexpr double kCpuAllowanceSeconds = 0.2;
  const double cpu_before = CpuSeconds();
  const auto start = Clock::now();
  std::atomic<probe::ThreadId> reader{0};
  std::atomic<bool> returned{false};
  auto read = std::async(std::launch::async, [&] {
    reader = probe::ThisThread();
    char byte = 0;
    // One-second budget on a line that never delivers.
    const bool got = port->Read(&byte, 1, kBudgetMs);
    returned = true;
    return got;
  });
  while (reader == 0) std::this_thread::yield();
  // The read gets parked: in poll on the device (direct mode), on its
  // queue (worker mode).
  const auto gave_up = [&] { return returned.load(); };
  // Passes when the reader is seen blocked in the expected calls before its read returns, showing
  // it parked rather than looped.
  EXPECT_TRUE(Direct() ? probe::WaitUntilBlockedIn(reader, probe::kPollCalls, gave_up)
                       : probe::WaitUntilBlockedIn(reader, {probe::kFutex}, gave_up));
  EXPECT_FALSE(read.get());
  const auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu_before;
  // The tick counter counts whole milliseconds.
  EXPECT_GE(elapsed, kBudgetMs - 1);
  // Under 0.2 s of CPU over a one-second wait, which is under 20% of it.
  EXPECT_LT(cpu, kCpuAllowanceSeconds);
}

// A read waits for input before it reads; with no budget at all it still
// takes what has already come, and nothing more.
TEST_P(SerialPortModeTest, ReadWithoutBudgetTakesWhatHasCome) {
  auto port = OpenPort();
  char byte = 0;
  // With budget 0 and nothing received, the read fails instead of waiting.
  EXPECT_FALSE(port->Read(&byte, 1, 0));
  pty_.Send("OK");
  // The bytes must be readable on the slave in direct mode, or already counted by the port in
  // worker mode, before the zero-budget read.
  if (Direct())
    ASSERT_TRUE(pty_.WaitSlaveReadable());
  else
    ASSERT_TRUE(WaitForAvailable(*port, 2));
  EXPECT_EQ(ReadString(*port, 2, 0), "OK");
  // Both bytes were consumed, so the next zero-budget read fails again.
  EXPECT_FALSE(port->Read(&byte, 1, 0));
}

TEST_P(SerialPortModeTest, PurgeDiscardsUnreadBytes) {
  auto port = OpenPort();
  pty_.Send("old");
  if (Direct())
    ASSERT_TRUE(pty_.WaitSlaveReadable());
  else
    ASSERT_TRUE(WaitForAvailable(*port, 3));
  // The three bytes wait in the device buffer in direct mode and are counted by Available() in
  // worker mode; Purge must drop them in both.
  port->Purge();
  EXPECT_EQ(port->Available(), 0);
  pty_.Send("new");
  EXPECT_EQ(ReadString(*port, 3), "new");
}

// Here EXTRA came in the same burst as the consumed reply, so Purge must drop the rest of a partly
// read input.
TEST_P(SerialPortModeTest, PurgeDiscardsBytesLeftAfterAReply) {
  auto port = OpenPort();
  pty_.Send("OK\r>EXTRA");
  std::string reply;
  for (int i = 0; i < 4; ++i) reply += ReadString(*port, 1);
  ASSERT_EQ(reply, "OK\r>");
  port->Purge();
  EXPECT_EQ(port->Available(), 0);
  pty_.Send("new");
  EXPECT_EQ(ReadString(*port, 3), "new");
}

TEST_P(SerialPortModeTest, SecondOpeningOfTheSameDeviceIsRefused) {
  auto first = OpenPort();
  bool ok = true;
  SerialPort second(Settings(GetParam(), pty_.Path(), "38400"), ok);
  // While first holds the device, the second opening fails and clears ok.
  EXPECT_FALSE(ok);
  EXPECT_FALSE(second.IsOpen());

  first->Close();
  EXPECT_FALSE(first->IsOpen());
  // Once first is closed, the refused port reopens with its stored settings, and first then cannot
  // reopen while second holds the device.
  EXPECT_TRUE(second.Reopen());
  EXPECT_FALSE(first->Reopen());
}

TEST_P(SerialPortModeTest, HangUpOfTheOtherEndFailsTransfersAtOnce) {
  auto port = OpenPort();
  // Far beyond the safety net: only a hang-up can end these in time.
  constexpr int32_t kLongBudgetMs = 10 * 60 * 1000;
  auto pending = std::async(std::launch::async, [&] {
    char byte = 0;
    return port->Read(&byte, 1, kLongBudgetMs);
  });
  // Closing the test's master hangs up the slave; the pending 10-minute read must end within
  // kSafetyNet and report failure.
  pty_.CloseMaster();
  ASSERT_EQ(pending.wait_for(kSafetyNet), std::future_status::ready);
  EXPECT_FALSE(pending.get());

  // After the hang-up a write fails promptly too.
  auto write = std::async(std::launch::async, [&] { return port->Write("ATZ\r", 4, kLongBudgetMs); });
  ASSERT_EQ(write.wait_for(kSafetyNet), std::future_status::ready);
  EXPECT_FALSE(write.get());
}

// One row: mode, whether the port is closed before the call, read or write, the count passed, and
// the expected result.
struct CountCase {
  const char* mode;
  bool closed;
  bool write;
  int32_t count;
  bool expected;
};

TEST(SerialPortTest, ZeroAndNegativeCounts) {
  // Zero counts succeed on an open port in both modes, and negative counts fail. On a closed port,
  // a zero count fails in direct mode but succeeds in worker mode.
  const CountCase cases[] = {
      {"direct", false, false, 0, true},  {"direct", false, true, 0, true},
      {"direct", false, false, -1, false}, {"direct", false, true, -1, false},
      {"direct", true, false, 0, false},  {"direct", true, true, 0, false},
      {"worker", false, false, 0, true},  {"worker", false, true, 0, true},
      {"worker", false, false, -1, false}, {"worker", false, true, -1, false},
      {"worker", true, false, 0, true},   {"worker", true, true, 0, true},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.closed ? " closed" : " open") + (c.write ? " write " : " read ") +
                 std::to_string(c.count));
    // Each row gets its own pty and port, so closing in one row leaves the next untouched.
    Pty pty;
    bool ok = false;
    SerialPort port(Settings(c.mode, pty.Path(), "38400"), ok);
    ASSERT_TRUE(ok);
    if (c.closed) port.Close();
    char byte = 'x';
    EXPECT_EQ(c.write ? port.Write(&byte, c.count, 100) : port.Read(&byte, c.count, 100), c.expected);
  }
}

TEST(SerialPortTest, DirectTransfersOnAClosedPortFailAtOnce) {
  Pty pty;
  bool ok = false;
  SerialPort port(Settings("direct", pty.Path(), "38400"), ok);
  ASSERT_TRUE(ok);
  port.Close();
  port.Close();  // closing twice does nothing
  // A byte waits on the line, so only the closed state can make the read fail.
  pty.Send("x");
  constexpr int32_t kLongBudgetMs = 10 * 60 * 1000;
  auto read = std::async(std::launch::async, [&] {
    char byte = 0;
    // The write runs only if the read fails; the task returns false only when both fail, and must
    // do so within kSafetyNet, not the 10-minute budget.
    return port.Read(&byte, 1, kLongBudgetMs) || port.Write("x", 1, kLongBudgetMs);
  });
  ASSERT_EQ(read.wait_for(kSafetyNet), std::future_status::ready);
  EXPECT_FALSE(read.get());
}

struct OpeningCase {
  const char* what;
  std::string name;  // "%pty" stands for the pseudo-terminal's path, "%bare" for it without "/dev/"
  std::string baud;
  bool opens;
  int32_t speed;  // what the other end sees afterwards
};

TEST(SerialPortTest, OpeningByNameAndSpeed) {
  // Rows show the baud read like atoi: leading blanks are skipped, and zero, negative, empty or
  // non-numeric values refuse to open and leave the line at 38400.
  const OpeningCase cases[] = {
      {"full path", "%pty", "115200", true, 115200},
      {"name looked up under /dev/", "%bare", "9600", true, 9600},
      {"leading blanks in the baud, as atoi reads it", "%pty", " 57600", true, 57600},
      {"rate without a standard constant", "%pty", "256000", true, 256000},
      {"highest rate of the window's list", "%pty", "8000000", true, 8000000},
      {"baud 0 never reaches the device", "%pty", "0", false, kOpeningBaud},
      {"negative baud", "%pty", "-9600", false, kOpeningBaud},
      {"absent baud", "%pty", "", false, kOpeningBaud},
      {"baud that is not a number", "%pty", "abc", false, kOpeningBaud},
      {"no such device", "/dev/qtravix-no-such-device", "38400", false, kOpeningBaud},
      {"no such bare name", "ttyQTRAVIXNONE", "38400", false, kOpeningBaud},
      {"not a terminal", "/dev/null", "38400", false, kOpeningBaud},
      {"a directory", "/dev", "38400", false, kOpeningBaud},
      {"empty name", "", "38400", false, kOpeningBaud},
  };
  for (const OpeningCase& c : cases) {
    SCOPED_TRACE(c.what);
    Pty pty;
    // A fresh pseudo-terminal starts at 38400.
    ASSERT_EQ(posix::LineSpeed(pty.Master()), kOpeningBaud);
    std::string name = c.name;
    if (name == "%pty") name = pty.Path();
    if (name == "%bare") name = pty.Path().substr(std::string("/dev/").size());
    // ok starts as the opposite of the expected outcome, so a constructor that never sets ok is
    // caught.
    bool ok = !c.opens;
    SerialPort port(Settings("direct", name, c.baud), ok);
    EXPECT_EQ(ok, c.opens);
    EXPECT_EQ(port.IsOpen(), c.opens);
    // The master shows the requested speed after an opening and the untouched 38400 after a
    // failure.
    EXPECT_EQ(posix::LineSpeed(pty.Master()), c.speed);
    // Only an opened port is checked end to end with a three-byte write.
    if (c.opens) {
      EXPECT_TRUE(port.Write("AT\r", 3, kGenerousMs));
      EXPECT_EQ(pty.Receive(3), "AT\r");
    }
  }
}

TEST(SerialPortTest, DirectSetBaudChangesTheLineAtOnce) {
  const int32_t rates[] = {9600, 115200, 256000, 921600, 2000000, 8000000};
  Pty pty;
  bool ok = false;
  SerialPort port(Settings("direct", pty.Path(), "38400"), ok);
  ASSERT_TRUE(ok);
  for (int32_t rate : rates) {
    SCOPED_TRACE(rate);
    // In direct mode SetBaud returns 1, and the new speed is visible on the master at once.
    EXPECT_EQ(port.SetBaud(rate), 1);
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(posix::LineSpeed(pty.Master()), rate);
    EXPECT_TRUE(port.Write("Z", 1, kGenerousMs));
    EXPECT_EQ(pty.Receive(1), "Z");
  }
}

TEST(SerialPortTest, DirectSetBaudThatFailsClosesThePort) {
  for (int32_t rate : {0, -115200}) {
    SCOPED_TRACE(rate);
    Pty pty;
    bool ok = false;
    SerialPort port(Settings("direct", pty.Path(), "38400"), ok);
    ASSERT_TRUE(ok);
    // A refused rate returns -1 and closes the port without changing the line speed.
    EXPECT_EQ(port.SetBaud(rate), -1);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(posix::LineSpeed(pty.Master()), kOpeningBaud);
    char byte = 0;
    EXPECT_FALSE(port.Read(&byte, 1, 100));
    // The refused speed is kept, so reopening fails too.
    EXPECT_FALSE(port.Reopen());
    EXPECT_EQ(port.SetBaud(115200), -1);  // closed: nothing to change
    // Although SetBaud returned -1 on the closed port, its 115200 is kept and applied by this
    // reopen.
    EXPECT_TRUE(port.Reopen());
    EXPECT_EQ(posix::LineSpeed(pty.Master()), 115200);
  }
}

TEST(SerialPortTest, WorkerSetBaudAppliesAtTheNextReopen) {
  Pty pty;
  bool ok = false;
  SerialPort port(Settings("worker", pty.Path(), "38400"), ok);
  ASSERT_TRUE(ok);
  // In worker mode SetBaud returns -1 and leaves the port open at its old speed; the rate only
  // takes effect at the next reopen.
  EXPECT_EQ(port.SetBaud(2000000), -1);
  EXPECT_TRUE(port.IsOpen());
  EXPECT_EQ(posix::LineSpeed(pty.Master()), kOpeningBaud);

  // Reopen applies the stored 2000000, and the port then works both ways.
  EXPECT_TRUE(port.Reopen());
  EXPECT_EQ(posix::LineSpeed(pty.Master()), 2000000);
  EXPECT_TRUE(port.Write("ATZ\r", 4, kGenerousMs));
  EXPECT_EQ(pty.Receive(4), "ATZ\r");
  pty.Send("OK>");
  EXPECT_EQ(ReadString(port, 3), "OK>");
}

TEST(SerialPortTest, WorkerWriteThatTimesOutStillReachesTheOtherEnd) {
  Pty pty;
  bool ok = false;
  SerialPort port(Settings("worker", pty.Path(), "38400"), ok);
  ASSERT_TRUE(ok);
  // Far more than the pseudo-terminal buffers while nobody reads the master,
  // so the send queue cannot empty within the budget.
  const std::string payload = Pattern(256 * 1024);
  // The 200 ms write reports failure because the queue has not emptied, yet every byte still
  // arrives once the master is read.
  EXPECT_FALSE(port.Write(payload.data(), static_cast<int32_t>(payload.size()), 200));
  EXPECT_TRUE(SameBytes(pty.Receive(payload.size()), payload));
}

TEST(SerialPortTest, WorkerReadOnAClosedPortRunsOutItsBudgetAndPurgeStillEmptiesTheQueue) {
  Pty pty;
  bool ok = false;
  SerialPort port(Settings("worker", pty.Path(), "38400"), ok);
  ASSERT_TRUE(ok);
  pty.Send("abc");
  ASSERT_TRUE(WaitForAvailable(port, 3));
  port.Close();
  // Closing keeps the three received bytes; Available still counts them.
  EXPECT_EQ(port.Available(), 3);
  char bytes[4] = {};
  constexpr int32_t kBudgetMs = 200;
  const auto start = Clock::now();
  // Asking for four bytes when three are queued waits the whole budget and fails.
  EXPECT_FALSE(port.Read(bytes, 4, kBudgetMs));
  const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  EXPECT_GE(elapsed, kBudgetMs - 1);
  // Bytes that arrived before the closing are still there to read.
  EXPECT_TRUE(port.Read(bytes, 2, kBudgetMs));
  // The failed read consumed nothing: the first two bytes are still "ab".
  EXPECT_EQ(std::string(bytes, 2), "ab");
  port.Purge();
  EXPECT_EQ(port.Available(), 0);
  // A closed worker port refuses SetBaud and Accept returns no connection.
  EXPECT_EQ(port.SetBaud(9600), -1);
  EXPECT_EQ(port.Accept(PortSettings{}, 100), nullptr);
}

// The traffic log as a serial port writes it.
class SerialPortLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qtravix-serial-log-XXXXXX").string();
    // mkdtemp fills the XXXXXX in place, giving each run its own base directory.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
  }
  void TearDown() override {
    // Logging is turned off and the base directory cleared before the folder is removed, so later
    // tests log nowhere stale.
    SetTrafficLogLevel(0);
    SetLogBaseDirectory("");
    std::filesystem::remove_all(base_);
  }

  std::filesystem::path LogDirectory() const { return base_ / "ZizivazozIvudavlog"; }

  // The lines of the one log file, with their time stamps checked and cut off.
  std::vector<std::string> LogLines() const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(LogDirectory())) files.push_back(entry.path());
    // Exactly one file is expected, named "port", eight digits and ".log".
    EXPECT_EQ(files.size(), 1u);
    if (files.empty()) return {};
    EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(port\d{8}\.log)")))
        << files[0];
    std::ifstream in(files[0]);
    std::vector<std::string> lines;
    // Every line must start with a millisecond time stamp; the capture group keeps the text after
    // it.
    const std::regex stamped(R"(\[time:\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\](.*))");
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, stamped)) << line;
      // A line that failed the pattern is kept whole, so it also shows up in the comparison.
      lines.push_back(m.size() > 1 ? m[1].str() : line);
    }
    return lines;
  }

  std::filesystem::path base_;
};

TEST_F(SerialPortLogTest, RecordsOpeningsClosingsAndEveryTransfer) {
  // Logging is configured before the port exists, so the opening event is recorded.
  SetTrafficLogLevel(3);
  SetLogBaseDirectory(base_.string() + "/");
  Pty pty;
  {
    bool ok = false;
    // The event shows the baud as a number.
    SerialPort port(Settings("direct", pty.Path(), "038400"), ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(port.Write("ATZ\r", 4, kGenerousMs));
    EXPECT_EQ(pty.Receive(4), "ATZ\r");
    pty.Send("OK>");
    EXPECT_EQ(ReadString(port, 3), "OK>");
    // Zero-length transfers succeed, and in direct mode each still writes a data line of length 0.
    EXPECT_TRUE(port.Write("", 0, kGenerousMs));
    EXPECT_TRUE(port.Read(nullptr, 0, kGenerousMs));
    char byte = 0;
    EXPECT_FALSE(port.Read(&byte, 1, 50));  // failures leave no line
    // Reopen logs a closing and an opening; the end of the scope then logs the final closing.
    EXPECT_TRUE(port.Reopen());
  }
  // Event lines carry the length of path plus ':' plus baud; the baud shows as 38400 although
  // "038400" was given.
  const std::string event = pty.Path() + ":38400";
  const std::string length = "[len:" + std::to_string(event.size()) + "]";
  // Data bytes are written as upper-case hex, so "ATZ\r" is 41 54 5A 0D.
  const std::vector<std::string> expected = {
      "ComPort:" + length + event + " Is Opened!",
      "  Data[out]:[len:4]41545A0D",
      "  Data[in]:[len:3]4F4B3E",
      "  Data[out]:[len:0]",
      "  Data[in]:[len:0]",
      "ComPort:" + length + event + " Is Closed!",
      "ComPort:" + length + event + " Is Opened!",
      "ComPort:" + length + event + " Is Closed!",
  };
  EXPECT_EQ(LogLines(), expected);
}

TEST_F(SerialPortLogTest, WorkerModeLogsDataButNotEmptyTransfers) {
  SetTrafficLogLevel(3);
  SetLogBaseDirectory(base_.string() + "/");
  Pty pty;
  {
    bool ok = false;
    SerialPort port(Settings("worker", pty.Path(), "9600"), ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(port.Write("\x01\xFE", 2, kGenerousMs));
    EXPECT_EQ(pty.Receive(2), "\x01\xFE");
    // In worker mode the empty write leaves no data line.
    EXPECT_TRUE(port.Write("", 0, kGenerousMs));
  }
  const std::string event = pty.Path() + ":9600";
  const std::string length = "[len:" + std::to_string(event.size()) + "]";
  const std::vector<std::string> expected = {
      "ComPort:" + length + event + " Is Opened!",
      "  Data[out]:[len:2]01FE",
      "ComPort:" + length + event + " Is Closed!",
  };
  EXPECT_EQ(LogLines(), expected);
}

TEST_F(SerialPortLogTest, LevelZeroMakesNoDirectoryAndNoFile) {
  SetTrafficLogLevel(0);
  SetLogBaseDirectory(base_.string() + "/");
  Pty pty;
  {
    bool ok = false;
    SerialPort port(Settings("direct", pty.Path(), "38400"), ok);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(port.Write("ATZ\r", 4, kGenerousMs));
  }
  // At level 0 the base directory stays empty, so not even the log folder is created.
  EXPECT_TRUE(std::filesystem::is_empty(base_));
}

}  // namespace
}  // namespace qtravix
