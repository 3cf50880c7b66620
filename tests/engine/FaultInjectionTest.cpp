// Faults of the line in the middle of whole updates through FirmwareUpdater
// against the simulator: the pseudo-terminal's other end hangs up, a TCP
// connection is reset, the adapter floods, sends NULs everywhere or a reply
// of 10000 bytes. Each run must end with its report stream, exactly, and
// within the time the engine's own time-outs and retries allow.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "AdapterSimulator.h"
#include "FirmwareUpdater.h"
#include "ImageBuilder.h"
#include "ReportLog.h"
#include "ReportTexts.h"

namespace qtravix {
namespace {

using Clock = std::chrono::steady_clock;

// The engine's budgets: a command and its reply 2000 ms each (5000 ms for
// a module line), three exchanges per record or line, four failed
// attempts per block. An exchange can take its send budget and twice its
// reply budget (the last byte's wait starts just before the reply budget
// ends).
constexpr int kExchangeMs = 2000 + 2 * 2000;
constexpr int kModuleExchangeMs = 5000 + 2 * 5000;
constexpr int kBlockFailuresMs = 4 * 3 * kExchangeMs;
// Everything before and after the step that fails, with room for a loaded
// machine and the sanitizers.
constexpr int kSlackMs = 30000;

std::vector<uint8_t> HexBytes(const std::string& digits) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}


// 8 records, 8 line ends: 90 / 8 per record.
const Texts kAdapterHead = {kOpened, P(1), P(2), P(3), kConnectionOk, P(4), P(5)};
const Texts kAdapterSuccess = kAdapterHead + Texts{P(27), P(50), P(72), P(95), P(99), kFinished, P(100)};
// The first block is taken, the second fails four times.
const Texts kSecondBlockFails = kAdapterHead + Texts{P(27)} + Times(4, {SendingError(2)}) + Texts{kStopFail};
// 3 lines and the trailer, 4 line ends: 90 / 4 per line.
const Texts kModuleHead = {kOpened, P(1), P(2), P(3), P(4), kBaudChanged};
const Texts kModuleSuccess = kModuleHead + Texts{P(27), P(50), P(72), kFinished, P(100)};

enum class Link {
  kPty,
  kTcpReset,  // over TCP through a relay that resets the engine's connection
};

struct Case {
  std::string name;
  Link link = Link::kPty;
  bool module = false;
  sim::Scenario scenario;
  int reset_at_record = 0;  // kTcpReset: the record command that is not passed on but answered with a reset
  int result = kRunFailed;
  Texts reports;
  int bound_ms = 0;  // what the engine's budgets allow for the failing part
};

// Every command after the first `after` that begin with `command` gets
// `action`.
sim::Rule Always(const std::string& command, int after, const sim::Action& action) {
  sim::Rule rule;
  rule.command = command;
  rule.after = after;
  rule.actions = {action};
  rule.repeat_last = true;
  return rule;
}

sim::Action Flood(int ms) {
  sim::Action action;
  action.kind = sim::Action::Kind::kFlood;
  action.flood_ms = ms;
  return action;
}

sim::Action Reply(const std::string& text) {
  sim::Action action;
  action.kind = sim::Action::Kind::kReply;
  action.text = text;
  return action;
}

sim::Action NulAfterEveryByte() {
  sim::Action action;  // the device's own answer
  action.nul_every = 1;
  return action;
}

// A TCP relay on 127.0.0.1 between the engine and the simulator. It
// passes bytes both ways until the engine's record command number
// `reset_at` (counted from 1) arrives; that one it drops and resets the
// engine's connection (SO_LINGER 0: an RST, not an orderly close).
class ResetRelay {
 public:
  ResetRelay(int simulator_port, int reset_at) : simulator_port_(simulator_port), reset_at_(reset_at) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Relay(); });
  }
  ~ResetRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  int Port() const { return port_; }
  bool ResetSent() const { return reset_sent_; }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
  }

  // Waits for `fd` to become readable, looking at the stop flag every
  // 50 ms; false once stopped.
  bool WaitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  static bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  void Relay() {
    if (!WaitReadable(listener_)) return;
    const int engine = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    const int device = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(simulator_port_);
    if (engine < 0 || device < 0 || ::connect(device, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (engine >= 0) ::close(engine);
      if (device >= 0) ::close(device);
      return;
    }
    std::string line;  // the engine's command being received
    int records = 0;
    char buffer[4096];
    bool open = true;
    while (open && !stop_) {
      pollfd fds[2] = {{engine, POLLIN, 0}, {device, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      if (fds[1].revents != 0) {
        const ssize_t n = ::recv(device, buffer, sizeof buffer, 0);
        open = n > 0 && SendAll(engine, buffer, static_cast<size_t>(n));
      }
      if (open && fds[0].revents != 0) {
        const ssize_t n = ::recv(engine, buffer, sizeof buffer, 0);
        open = n > 0;
        for (ssize_t i = 0; open && i < n; ++i) {
          line.push_back(buffer[i]);
          if (buffer[i] != '\r') continue;
          if (line.rfind("ZQBL", 0) == 0 && ++records == reset_at_) {
            const linger reset{1, 0};
            ::setsockopt(engine, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            reset_sent_ = true;
            open = false;
          } else {
            open = SendAll(device, line.data(), line.size());
          }
          line.clear();
        }
      }
    }
    ::close(engine);
    ::close(device);
  }

  int simulator_port_;
  int reset_at_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reset_sent_{false};
  std::thread thread_;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  {
    Case c;
    c.name = "PtyHangsUpInAdapterDownload";
    c.scenario.hang_up_after_records = 3;  // block 1 and pack 1 of block 2 answered
    c.reports = kSecondBlockFails;
    c.bound_ms = kBlockFailuresMs;
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "PtyHangsUpInModuleDownload";
    c.module = true;
    c.scenario.hang_up_after_records = 1;  // line 1 answered at 2000000 baud
    c.reports = kModuleHead + Texts{P(27), SendingError(2), P(100), kPowerOn};
    c.bound_ms = 3 * kModuleExchangeMs;
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "TcpResetInAdapterDownload";
    c.link = Link::kTcpReset;
    c.reset_at_record = 4;  // pack 2 of block 2
    c.reports = kSecondBlockFails;
    c.bound_ms = kBlockFailuresMs;
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "FloodWithoutPrompt";
    c.scenario.rules = {Always("ZQBL", 2, Flood(300))};
    c.reports = kSecondBlockFails;
    c.bound_ms = kBlockFailuresMs;
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "NulsEverywhereInAnAdapterUpdate";
    c.scenario.rules = {Always("", 0, NulAfterEveryByte())};
    c.result = kRunFinished;
    c.reports = kAdapterSuccess;
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "NulsEverywhereInAModuleUpdate";
    c.module = true;
    c.scenario.rules = {Always("", 0, NulAfterEveryByte())};
    c.result = kRunFinished;
    c.reports = kModuleSuccess;
    cases.push_back(c);
  }
  const std::string long_reply(10000, 'A');
  {
    Case c;
    c.name = "ReplyOf10000BytesToAti";
    c.scenario.rules = {Always("ATI", 0, Reply(long_reply))};
    c.reports = {kOpened, P(1), P(2), kPowerOn};
    c.bound_ms = kExchangeMs;
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "ReplyOf10000BytesToZqi";
    c.scenario.rules = {Always("ZQI", 0, Reply(long_reply))};
    c.reports = {kOpened, P(1), P(2), P(3), kConnectionOk, P(4), kMismatch};
    c.bound_ms = kExchangeMs;
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "ReplyOf10000BytesToRecords";
    c.scenario.rules = {Always("ZQBL", 2, Reply(long_reply))};
    c.reports = kSecondBlockFails;
    c.bound_ms = kBlockFailuresMs;
    cases.push_back(c);
  }
  return cases;
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class FaultInjection : public ::testing::TestWithParam<Case> {};

TEST_P(FaultInjection, EndsWithItsReportInTime) {
  const Case& c = GetParam();
  sim::SimulatorOptions options;
  options.profile = c.module ? sim::Profile::Module() : sim::Profile::Adapter(2);
  options.scenario = c.scenario;
  std::string error;
  auto simulator = c.link == Link::kPty ? sim::AdapterSimulator::StartPty(options, &error)
                                        : sim::AdapterSimulator::StartTcp(options, &error);
  ASSERT_TRUE(simulator) << error;
  std::unique_ptr<ResetRelay> relay;
  std::string port_spec = simulator->PortSpec();
  if (c.link == Link::kTcpReset) {
    relay = std::make_unique<ResetRelay>(simulator->Port(), c.reset_at_record);
    ASSERT_NE(relay->Port(), 0);
    port_spec = TcpTarget("127.0.0.1", std::to_string(relay->Port())).Spec();
  }

  sim::BuiltImage image;
  if (c.module) {
    sim::ModuleImageOptions module;
    module.lineCount = 3;
    image = sim::BuildModuleImage(module);
  } else {
    image = sim::BuildAdapterImage(sim::AdapterImageOptions{});
  }
  const std::string path = ::testing::TempDir() + "qtravix-faults-" + c.name + ".hex";
  ASSERT_TRUE(sim::WriteImageFile(path, image.bytes));

  FirmwareUpdater updater;
  ReportLog log;
  log.Attach(updater);
  const int slot = updater.Open(port_spec, path);
  ASSERT_EQ(slot, 0);
  const Clock::time_point start = Clock::now();
  const int result = updater.Run(slot);
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  updater.Close(slot);
  std::filesystem::remove(path);

  EXPECT_EQ(result, c.result);
  EXPECT_EQ(log.entries, c.reports);
  if (c.link == Link::kTcpReset) {
    EXPECT_TRUE(relay->ResetSent());
  }
  if (c.result == kRunFinished) {
    // The whole image arrived despite the NULs: every record, or every
    // line but the trailer.
    std::vector<std::vector<uint8_t>> expected;
    for (size_t i = 0; i < image.lines.size() - (c.module ? 1 : 0); ++i) expected.push_back(HexBytes(image.lines[i]));
    EXPECT_EQ(simulator->ReceivedRecords(), expected);
    EXPECT_EQ(simulator->DownloadsFinished(), 1);
  } else {
    // A safety net, not a speed goal: the budgets bound every failure.
    EXPECT_LT(elapsed_ms, c.bound_ms + kSlackMs);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultInjection, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace qtravix
