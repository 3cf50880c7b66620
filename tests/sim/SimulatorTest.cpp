#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "AdapterSimulator.h"
#include "FirmwareUpdater.h"
#include "ImageBuilder.h"
#include "ReportLog.h"

namespace qtravix::sim {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Only a safety net for a broken simulator: every wait ends on an event.
constexpr int kSafetyMs = 20000;

// The test's own reading of hex: the simulator's decoder is what is under
// test.
Bytes Decode(const std::string& hex) {
  Bytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string TempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          ("qtravix-simtest-" + std::to_string(getpid()) + "-" + name))
      .string();
}

// The other end of the line: the raw slave of the pty, or a TCP client.
class Client {
 public:
  static std::unique_ptr<Client> Pty(const std::string& path, speed_t speed = B115200) {
    auto c = std::unique_ptr<Client>(new Client);
    c->path_ = path;
    c->speed_ = speed;
    c->OpenPty();
    return c;
  }
  static std::unique_ptr<Client> Tcp(int port) {
    auto c = std::unique_ptr<Client>(new Client);
    c->fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(c->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return c;
  }
  ~Client() { Close(); }

  void OpenPty() {
    fd_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd_, 0) << path_;
    termios t{};
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetspeed(&t, speed_);
    tcsetattr(fd_, TCSANOW, &t);
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  void SetSpeed(speed_t speed) {
    termios t{};
    tcgetattr(fd_, &t);
    cfsetspeed(&t, speed);
    ASSERT_EQ(tcsetattr(fd_, TCSANOW, &t), 0);
  }

  void Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else {
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, 10);
      }
    }
  }

  // Everything up to and including the first `end`; the rest stays.
  std::string ReadThrough(const std::string& end) {
    return ReadWhile([&] { return buffer_.find(end) == std::string::npos; }, [&] { return buffer_.find(end) + end.size(); });
  }
  std::string ReadBytes(size_t count) {
    return ReadWhile([&] { return buffer_.size() < count; }, [&] { return count; });
  }
  // True once the line is gone (EOF or error) within the safety net.
  bool SeesHangUp() {
    const Clock::time_point give_up = Clock::now() + std::chrono::milliseconds(kSafetyMs);
    while (Clock::now() < give_up) {
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, 50);
      char b[256];
      const ssize_t n = read(fd_, b, sizeof b);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
    }
    return false;
  }

 private:
  Client() = default;

  template <typename Waiting, typename Cut>
  std::string ReadWhile(Waiting waiting, Cut cut) {
    const Clock::time_point give_up = Clock::now() + std::chrono::milliseconds(kSafetyMs);
    while (waiting()) {
      if (Clock::now() > give_up) {
        ADD_FAILURE() << "nothing more came; so far: " << ::testing::PrintToString(buffer_);
        return std::exchange(buffer_, {});
      }
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, 50);
      char b[4096];
      const ssize_t n = read(fd_, b, sizeof b);
      if (n > 0) buffer_.append(b, static_cast<size_t>(n));
    }
    const size_t at = cut();
    std::string out = buffer_.substr(0, at);
    buffer_.erase(0, at);
    return out;
  }

  int fd_ = -1;
  std::string path_;
  speed_t speed_ = B115200;
  std::string buffer_;
};

enum class Line { kPty, kTcp };

std::unique_ptr<AdapterSimulator> Start(Line line, const SimulatorOptions& options) {
  std::string error;
  auto sim = line == Line::kPty ? AdapterSimulator::StartPty(options, &error) : AdapterSimulator::StartTcp(options, &error);
  EXPECT_TRUE(sim) << error;
  return sim;
}

std::unique_ptr<Client> Connect(Line line, const AdapterSimulator& sim) {
  return line == Line::kPty ? Client::Pty(sim.DevicePath()) : Client::Tcp(sim.Port());
}

// Sends a command and gives what came after its echo, up to the prompt.
std::string Ask(Client& client, const std::string& command) {
  client.Send(command);
  const std::string reply = client.ReadThrough(">");
  EXPECT_EQ(reply.substr(0, command.size()), command) << "no echo";
  return reply.substr(std::min(command.size(), reply.size()));
}

std::string RecordCommand(const std::string& line) { return "ZQBL" + line.substr(2) + "\r"; }

std::vector<Bytes> DecodeAll(const std::vector<std::string>& lines, size_t count) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < count; ++i) out.push_back(Decode(lines[i]));
  return out;
}

// The JSON log holds every command and the reply it got, exact bytes.
void ExpectLogMatches(const std::string& path, const std::vector<std::string>& commands) {
  std::istringstream lines(Slurp(path));
  std::vector<std::string> logged;
  std::string line;
  while (std::getline(lines, line)) {
    const auto object = nlohmann::json::parse(line);
    ASSERT_TRUE(object.contains("ms"));
    if (object["event"] == "command") {
      logged.push_back(object["text"].get<std::string>());
      EXPECT_EQ(Decode(object["hex"].get<std::string>()), Bytes(logged.back().begin(), logged.back().end()));
    }
  }
  EXPECT_EQ(logged, commands);
}

class SimulatorOnLine : public ::testing::TestWithParam<Line> {};

TEST_P(SimulatorOnLine, AnswersTheAdapterCommandsLikeTheAdapter) {
  SimulatorOptions options;
  options.profile = Profile::Adapter(3);
  options.log_path = TempPath("answers.jsonl");
  auto sim = Start(GetParam(), options);
  ASSERT_TRUE(sim);
  auto client = Connect(GetParam(), *sim);

  // Echo is off until ATE1: the answer alone comes back.
  client->Send("ATE1\r");
  EXPECT_EQ(client->ReadThrough(">"), "OK\r\r>");

  struct Case {
    std::string command;
    std::string answer;  // after the echo
  } const cases[] = {
      {"ATI\r", "ELM327 v2.2\r\r>"},
      {"ZQVERS\r", "V2.2\r\r>"},
      {"ZQI\r", "qTravix RA v2.2.29\r\r>"},
      {"ZQPROI\r", "QT-RA-0001\r\r>"},
      {"ATXYZ\r", "?\r\r>"},
      {"ZQDLKRS518\r", "?\r\r>"},  // an adapter takes no module download
      {"ZQBL00\r", "?\r\r>"},      // no record before "ZQUPDT03\r"
      {"ZQVADJ v2.3\r", "ELM327 v2.3\r\r>"},
      {"ATI\r", "ELM327 v2.3\r\r>"},
      {"ZQ UCS_ATI ELM327 v2.1\r", "OK\r\r>"},
      {"ATI\r", "ELM327 v2.1\r\r>"},
      {"ATE0\r", "OK\r\r>"},
  };
  std::vector<std::string> sent = {"ATE1\r"};
  for (const Case& c : cases) {
    EXPECT_EQ(Ask(*client, c.command), c.answer) << c.command;
    sent.push_back(c.command);
  }
  client->Send("ATI\r");
  EXPECT_EQ(client->ReadThrough(">"), "ELM327 v2.1\r\r>") << "echo still on after ATE0";
  sent.push_back("ATI\r");

  if (GetParam() == Line::kPty) {
    // The engine closes and reopens the device between runs.
    client->Close();
    client->OpenPty();
    client->Send("ZQVERS\r");
    EXPECT_EQ(client->ReadThrough(">"), "V2.2\r\r>");
    sent.push_back("ZQVERS\r");
  }
  EXPECT_EQ(sim->Commands(), sent);
  EXPECT_EQ(sim->ReportedElmVersion(), "2.1");
  sim->Stop();
  ExpectLogMatches(options.log_path, sent);
  std::filesystem::remove(options.log_path);
}

TEST_P(SimulatorOnLine, TakesAnAdapterImageRecordForRecord) {
  AdapterImageOptions image;
  image.recordCount = 7;  // odd: the last record never travels
  image.headerIndex = 2;
  image.deviceType = 0x01;
  const BuiltImage built = BuildAdapterImage(image);

  SimulatorOptions options;
  options.profile = Profile::Adapter(2);
  options.profile.restart_banner = "ELM327 v2.3";
  options.image_out_path = TempPath("image.hex");
  auto sim = Start(GetParam(), options);
  ASSERT_TRUE(sim);
  auto client = Connect(GetParam(), *sim);

  client->Send("ATE1\r");
  client->ReadThrough(">");
  EXPECT_EQ(Ask(*client, "ZQUPDT03\r"), "OK\r\r>");

  // A record whose check byte is off, and one of another device type
  // (its check byte right), are asked for again.
  std::string broken = RecordCommand(built.lines[0]);
  broken[broken.size() - 2] = broken[broken.size() - 2] == '0' ? '1' : '0';
  EXPECT_EQ(Ask(*client, broken), "RepPack\r\r>");
  Bytes other = Decode(built.lines[0]);
  other[0] = 0x02;
  other[67] = static_cast<uint8_t>(other[67] - 1);
  std::string other_hex;
  for (uint8_t b : other) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02X", b);
    other_hex += pair;
  }
  EXPECT_EQ(Ask(*client, RecordCommand(other_hex)), "RepPack\r\r>");

  for (size_t i = 0; i + 1 < built.lines.size(); i += 2) {
    EXPECT_EQ(Ask(*client, RecordCommand(built.lines[i])), "...\r\r>") << i;
    EXPECT_EQ(Ask(*client, RecordCommand(built.lines[i + 1])), "OK\r\r>") << i + 1;
  }
  EXPECT_EQ(Ask(*client, "ZQFL\r"), "OK\r\r>");
  ASSERT_TRUE(sim->WaitFor([&] { return sim->DownloadsFinished() == 1; }, kSafetyMs));
  // Stopped again the other way (as an engine does that reads the echoed
  // "ZQFL" in front of the "OK"): both taken, nothing counted twice.
  EXPECT_EQ(Ask(*client, "ZQBLFFF1" + std::string(128, '0') + "0F\r"), "OK\r\r>");
  EXPECT_EQ(Ask(*client, "ZQFL\r"), "OK\r\r>");
  EXPECT_EQ(sim->DownloadsFinished(), 1);
  // Then it has started again: the banner, and the echo is off.
  client->Send("ZQVERS\r");
  EXPECT_EQ(client->ReadThrough(">"), "\r\rELM327 v2.3\r\r>");
  client->Send("ATE1\r");
  EXPECT_EQ(client->ReadThrough(">"), "OK\r\r>");

  const std::vector<Bytes> expected = DecodeAll(built.lines, 6);
  EXPECT_EQ(sim->ReceivedRecords(), expected);
  Bytes joined;
  for (const Bytes& r : expected) joined.insert(joined.end(), r.begin(), r.end());
  EXPECT_EQ(sim->ReceivedImage(), joined);
  // The adapter now runs the image's firmware.
  EXPECT_EQ(sim->Identity(), "qTravix TE v2.2.31");
  EXPECT_EQ(Ask(*client, "ZQI\r"), "qTravix TE v2.2.31\r\r>");

  sim->Stop();
  std::string expected_file;
  for (size_t i = 0; i < 6; ++i) expected_file += built.lines[i] + "\r\n";
  EXPECT_EQ(Slurp(options.image_out_path), expected_file);
  std::filesystem::remove(options.image_out_path);
}

INSTANTIATE_TEST_SUITE_P(PtyAndTcp, SimulatorOnLine, ::testing::Values(Line::kPty, Line::kTcp),
                         [](const auto& info) { return info.param == Line::kPty ? "Pty" : "Tcp"; });

// Replies to ZQBL as scripted, and the records in the order an engine that
// keeps the retry rules sends them: whatever the faults, every block is
// taken once.
TEST(SimulatorBlocks, TakesEachBlockOnceWhateverTheRetries) {
  const BuiltImage built = BuildAdapterImage(AdapterImageOptions{});
  struct Case {
    const char* name;
    const char* actions;  // JSON: the rule's actions for ZQBL from the first record on
    std::vector<int> sends;  // record numbers in sending order; -1 the end record
  } const cases[] = {
      {"repeat pack 1 twice", R"(["RepPack\r", "RepPack\r"])", {0, 0, 0, 1}},
      {"pack 2 silent once", R"([{"natural": true}, {"silence": true}])", {0, 1, 1}},
      {"pack 2 silent three times", R"([{"natural": true}, {"silence": true}, {"silence": true}, {"silence": true}])",
       {0, 1, 1, 1, 0, 1}},
      {"block asked again", R"([{"natural": true}, "RepBlock\r"])", {0, 1, 0, 1}},
      {"unexpected reply to pack 2", R"([{"natural": true}, "ERR02"])", {0, 1, 0, 1}},
      {"pack 1 taken too late", R"(["RepPack\r", "RepPack\r", "RepPack\r", "RepPack\r"])", {0, 0, 0, 0, 0, 0, 1}},
      {"pack 2 taken too late", R"([{"natural": true}, "RepPack\r", "RepPack\r", "RepPack\r", "RepPack\r"])",
       {0, 1, 1, 1, 1, 1, 0, 1}},
      {"reply without prompt", R"([{"natural": true, "prompt": false}])", {0, 0, 1}},
      {"NULs inside the replies", R"([{"natural": true, "nul_every": 1}, {"natural": true, "nul_every": 2}])", {0, 1}},
      {"end record in between", R"([])", {0, 1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatorOptions options;
    const std::string json = std::string(R"({"rules": [{"command": "ZQBL", "actions": )") +
                             (std::string(c.actions) == "[]" ? R"([{"natural": true}])" : c.actions) + "}]}";
    std::string error;
    ASSERT_TRUE(Scenario::FromJson(json, &options.scenario, &error)) << error;
    auto sim = Start(Line::kPty, options);
    ASSERT_TRUE(sim);
    auto client = Client::Pty(sim->DevicePath());
    client->Send("ATE1\r");
    client->Send("ZQUPDT03\r");
    size_t commands = 2;
    for (int record : c.sends) {
      client->Send(record < 0 ? "ZQBLFFF1" + std::string(128, '0') + "0F\r" : RecordCommand(built.lines[record]));
      // Silent answers give nothing to read: wait for the command instead.
      ASSERT_TRUE(sim->WaitForCommands(++commands, kSafetyMs));
    }
    client->Send("ZQFL\r");
    client->Send("ATI\r");
    client->ReadThrough("ATI\rELM327 v2.2\r\r>");
    EXPECT_EQ(sim->DownloadsFinished(), 1);
    EXPECT_EQ(sim->ReceivedRecords(), DecodeAll(built.lines, 2));
  }
}

TEST(SimulatorScenario, ScriptsFaultsPerCommand) {
  SimulatorOptions options;
  options.log_path = TempPath("faults.jsonl");
  std::string error;
  ASSERT_TRUE(Scenario::FromJson(R"({"rules": [
      {"command": "ZQI", "exact": true, "after": 1, "actions": [
         "ERR02",
         {"natural": true, "nul_every": 3},
         {"garbage": 40},
         {"silence": true},
         {"flood_ms": 30},
         {"reply": "OK\r", "prompt": false, "delay_ms": 5},
         {"hang_up": true}]}]})",
                                 &options.scenario, &error))
      << error;
  auto sim = Start(Line::kPty, options);
  ASSERT_TRUE(sim);
  auto client = Client::Pty(sim->DevicePath());
  client->Send("ATE1\r");
  client->ReadThrough(">");

  const std::string marker = "ATI\rELM327 v2.2\r\r>";
  // What a scripted ZQI gives, up to the answer of an ATI sent after it.
  auto fault = [&] {
    client->Send("ZQI\r");
    client->Send("ATI\r");
    std::string got = client->ReadThrough(marker);
    return got.substr(0, got.size() - marker.size());
  };
  EXPECT_EQ(fault(), "ZQI\rqTravix TE v2.2.29\r\r>");  // the first is left alone
  EXPECT_EQ(fault(), "ZQI\rERR02\r>");
  EXPECT_EQ(fault(), std::string("ZQI\rqTr\0avi\0x T\0E v\0", 20) + std::string("2.2\0.29\0\r\r>\0", 12));
  const std::string garbage = fault();
  ASSERT_EQ(garbage.size(), 4u + 40u);
  EXPECT_EQ(garbage.substr(4).find_first_of(">\r"), std::string::npos);
  EXPECT_EQ(fault(), "");  // not even the echo
  const std::string flood = fault();
  EXPECT_EQ(flood.substr(0, 4), "ZQI\r");
  EXPECT_GT(flood.size(), 4u);
  EXPECT_EQ(flood.find('>'), std::string::npos);
  EXPECT_EQ(fault(), "ZQI\rOK\r");

  client->Send("ZQI\r");
  EXPECT_TRUE(client->SeesHangUp());
  EXPECT_TRUE(sim->WaitStopped(kSafetyMs));
  sim->Stop();
  std::filesystem::remove(options.log_path);
}

TEST(SimulatorScenario, RefusesWhatItDoesNotUnderstand) {
  struct Case {
    const char* json;
    bool ok;
  } const cases[] = {
      {R"({"throttle": true, "wire_baud": 115200, "hang_up_after_records": 4, "processing_delay_ms": 1,
           "rules": [{"command": "ZQFL", "exact": true, "actions": ["ERR\r", {"natural": true}], "repeat_last": true}]})",
       true},
      {R"({"rules": [{"command": "ZQFL"}]})", false},                                       // no actions
      {R"({"rules": [{"actions": ["OK"]}]})", false},                                       // no command
      {R"({"rules": [{"command": "ZQFL", "actions": [{"silence": true, "reply": "x"}]}]})", false},  // two kinds
      {R"({"rules": [{"command": "ZQFL", "actions": [{"garbage": -1}]}]})", false},
      {R"({"reply_delay_ms": 16})", true},
      {R"({"reply_delay_ms": -1})", false},
      {R"({"throttel": true})", false},                                                    // misspelt key
      {R"({"rules": [)", false},                                                            // not JSON
      {R"([1, 2])", false},
      {R"({"restart": {"comes_back": "later"}})", false},
      {R"({"restart": {"down_ms": -1}})", false},
      {R"({"restart": {"after": true}})", false},
      {R"({"restart": true})", false},
  };
  for (const auto& c : cases) {
    Scenario scenario;
    std::string error;
    EXPECT_EQ(Scenario::FromJson(c.json, &scenario, &error), c.ok) << c.json;
    EXPECT_EQ(error.empty(), c.ok) << c.json;
  }
  Scenario scenario;
  std::string error;
  ASSERT_TRUE(Scenario::FromJson(cases[0].json, &scenario, &error));
  EXPECT_TRUE(scenario.throttle);
  EXPECT_EQ(scenario.wire_baud, 115200);
  EXPECT_EQ(scenario.hang_up_after_records, 4);
  ASSERT_EQ(scenario.rules.size(), 1u);
  EXPECT_TRUE(scenario.rules[0].exact && scenario.rules[0].repeat_last);
  ASSERT_EQ(scenario.rules[0].actions.size(), 2u);
  EXPECT_EQ(scenario.rules[0].actions[0].kind, Action::Kind::kReply);
  EXPECT_EQ(scenario.rules[0].actions[0].text, "ERR\r");
  EXPECT_EQ(scenario.rules[0].actions[1].kind, Action::Kind::kNatural);
  EXPECT_FALSE(scenario.restart.after_download);

  // The object alone asks for a restart; its keys change how.
  ASSERT_TRUE(Scenario::FromJson(R"({"restart": {"down_ms": 1500, "comes_back": "never"}})", &scenario, &error));
  EXPECT_TRUE(scenario.restart.after_download);
  EXPECT_EQ(scenario.restart.down_ms, 1500);
  EXPECT_EQ(scenario.restart.comes_back, RestartPlan::ComesBack::kNever);
  ASSERT_TRUE(Scenario::FromJson(R"({"restart": {"after_download": false, "comes_back": "old"}})", &scenario, &error));
  EXPECT_FALSE(scenario.restart.after_download);
  EXPECT_EQ(scenario.restart.comes_back, RestartPlan::ComesBack::kOld);
}

// Throttled to 38400 baud, the simulator spends each byte's wire time
// (10 bits) and no less; it drops the line when a third record comes.
TEST(SimulatorScenario, ThrottlesToTheWireAndHangsUpAfterRecords) {
  const BuiltImage built = BuildAdapterImage(AdapterImageOptions{});
  SimulatorOptions options;
  options.scenario.throttle = true;
  options.scenario.hang_up_after_records = 2;
  auto sim = Start(Line::kPty, options);
  ASSERT_TRUE(sim);
  auto client = Client::Pty(sim->DevicePath(), B38400);
  ASSERT_TRUE(sim->WaitFor([&] { return sim->CurrentBaud() == 38400; }, kSafetyMs));

  const Clock::time_point start = Clock::now();
  client->Send("ZQUPDT03\r");
  EXPECT_EQ(client->ReadThrough(">"), "OK\r\r>");
  client->Send(RecordCommand(built.lines[0]));
  EXPECT_EQ(client->ReadThrough(">"), "...\r\r>");
  client->Send(RecordCommand(built.lines[1]));
  EXPECT_EQ(client->ReadThrough(">"), "OK\r\r>");
  client->Send(RecordCommand(built.lines[2]));
  EXPECT_TRUE(client->SeesHangUp());
  const int64_t elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  ASSERT_TRUE(sim->WaitStopped(kSafetyMs));

  const SimulatorStats stats = sim->Stats();
  EXPECT_EQ(stats.commands, 4);
  EXPECT_EQ(stats.bytes_in, 9 + 3 * 139);
  EXPECT_EQ(stats.bytes_out, 5 + 6 + 5);
  // Each command and each reply rounds down to a whole microsecond.
  const int64_t wire_us = (stats.bytes_in + stats.bytes_out) * 10 * 1000000 / 38400;
  EXPECT_LE(stats.wire_us_total, wire_us);
  EXPECT_GE(stats.wire_us_total, wire_us - 7);
  EXPECT_GE(elapsed_us, stats.wire_us_total);
  EXPECT_EQ(sim->ReceivedRecords(), DecodeAll(built.lines, 2));
}

// A reply held back as a USB serial chip holds it: never sooner, and
// echo included; the simulator's own figures leave the wait out.
TEST(SimulatorScenario, HoldsEveryReplyBackByTheReplyDelay) {
  SimulatorOptions options;
  options.scenario.reply_delay_ms = 40;
  auto sim = Start(Line::kPty, options);
  ASSERT_TRUE(sim);
  auto client = Client::Pty(sim->DevicePath(), B38400);
  for (const char* command : {"ATE1\r", "ATI\r"}) {
    const Clock::time_point start = Clock::now();
    client->Send(command);
    const std::string reply = client->ReadThrough(">");
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(40)) << command;
    EXPECT_FALSE(reply.empty()) << command;
  }
  ASSERT_TRUE(sim->WaitFor([&] { return sim->Stats().commands == 2; }, kSafetyMs));
  EXPECT_LT(sim->Stats().processing_us_total, 2 * 40000);
}

// A command that comes right after the other end set its speed travels at
// that speed, not at the one the simulator saw last while idle.
TEST(SimulatorScenario, ThrottlesAtTheSpeedSetJustBeforeTheFirstCommand) {
  SimulatorOptions options;
  options.scenario.throttle = true;
  auto sim = Start(Line::kPty, options);
  ASSERT_TRUE(sim);
  // A fresh pty runs at 38400 baud; this end opens at 9600 and speaks at once.
  auto client = Client::Pty(sim->DevicePath(), B9600);
  client->Send("ATE1\r");
  EXPECT_EQ(client->ReadThrough(">"), "OK\r\r>");  // no echo at power-up
  ASSERT_TRUE(sim->WaitFor([&] { return sim->Stats().bytes_out == 5; }, kSafetyMs));

  const SimulatorStats stats = sim->Stats();
  ASSERT_EQ(stats.bytes_in, 5);
  // The command and the reply each round down to a whole microsecond.
  const int64_t wire_us = (5 + 5) * 10 * 1000000 / 9600;
  EXPECT_LE(stats.wire_us_total, wire_us);
  EXPECT_GE(stats.wire_us_total, wire_us - 2);
}

// The module over a pty: the speed switch, the lines and their checks.
TEST(SimulatorModule, SwitchesToTwoMegabaudAndTakesTheLines) {
  ModuleImageOptions image;
  image.lineCount = 3;
  image.dataBytes = 20;
  const BuiltImage built = BuildModuleImage(image);

  SimulatorOptions options;
  options.profile = Profile::Module();
  options.image_out_path = TempPath("module.hex");
  auto sim = Start(Line::kPty, options);
  ASSERT_TRUE(sim);
  auto client = Client::Pty(sim->DevicePath());
  ASSERT_TRUE(sim->WaitFor([&] { return sim->CurrentBaud() == 115200; }, kSafetyMs));

  client->Send("ATE1\r");
  client->ReadThrough(">");
  EXPECT_EQ(Ask(*client, "ZQVERS\r"), "KRS518 V1.0\r\r>");
  EXPECT_EQ(Ask(*client, "ZQI\r"), "qTravix LQ v2.2.05\r\r>");
  EXPECT_EQ(Ask(*client, "ZQDLKRS518\r"), "OK\r\r>");

  // "OK\r" and no prompt; the announcement only once this end follows.
  client->Send("ZQ DLBD 02\r");
  EXPECT_EQ(client->ReadThrough("OK\r"), "ZQ DLBD 02\rOK\r");
  ASSERT_TRUE(sim->WaitFor([&] { return sim->CurrentBaud() == 2000000; }, kSafetyMs));
  client->SetSpeed(B2000000);
  EXPECT_EQ(client->ReadThrough("\r"), "KRS518 Update\r");
  EXPECT_EQ(Ask(*client, "\r"), "OK\r\r>");

  for (const std::string& line : {built.lines[0], built.lines[1]}) {
    EXPECT_EQ(Ask(*client, "ZQDLDT" + line + "\r"), "OK\r\r>");
  }
  std::string bad = built.lines[2];
  bad[bad.size() - 1] = bad[bad.size() - 1] == '0' ? '1' : '0';  // check byte off
  EXPECT_EQ(Ask(*client, "ZQDLDT" + bad + "\r"), "ERR02\r\r>");
  EXPECT_EQ(Ask(*client, "ZQDLDT" + built.lines[2] + "\r"), "OK\r\r>");
  EXPECT_EQ(Ask(*client, "ZQDLED\r"), "OK\r\r>");

  EXPECT_EQ(sim->ReceivedRecords(), DecodeAll(built.lines, 3));
  EXPECT_EQ(sim->DownloadsFinished(), 1);
  sim->Stop();
  EXPECT_EQ(Slurp(options.image_out_path), built.lines[0] + "\r\n" + built.lines[1] + "\r\n" + built.lines[2] + "\r\n");
  std::filesystem::remove(options.image_out_path);
}

TEST(SimulatorModule, GarblesWhileTheSpeedsDisagree) {
  SimulatorOptions options;
  options.profile = Profile::Module();
  auto sim = Start(Line::kPty, options);
  ASSERT_TRUE(sim);
  auto client = Client::Pty(sim->DevicePath());
  client->Send("ZQDLKRS518\r");
  client->ReadThrough(">");
  client->Send("ZQ DLBD 02\r");
  client->ReadThrough("OK\r");

  // This end stays at 115200: the announcement comes, but garbled.
  const std::string announcement = client->ReadBytes(14);
  for (char c : announcement) EXPECT_GE(static_cast<uint8_t>(c), 0x80);
  // And what this end sends reaches the module garbled too.
  client->Send("ZQDLED\r");
  ASSERT_TRUE(sim->WaitFor([&] { return sim->Stats().bytes_in >= 11 + 11 + 7; }, kSafetyMs));
  client->SetSpeed(B2000000);
  client->Send("\r");
  ASSERT_TRUE(sim->WaitForCommands(3, kSafetyMs));
  const std::string garbled = sim->Commands()[2];
  ASSERT_EQ(garbled.size(), 8u);
  EXPECT_GE(static_cast<uint8_t>(garbled[0]), 0x80);
  EXPECT_EQ(client->ReadThrough(">"), "?\r\r>");
  EXPECT_EQ(sim->DownloadsFinished(), 0);
}

TEST(SimulatorModule, SaysOkWithoutSwitchingWhenScriptedSo) {
  SimulatorOptions options;
  options.profile = Profile::Module();
  std::string error;
  ASSERT_TRUE(Scenario::FromJson(R"({"rules": [{"command": "ZQ DLBD 02", "actions": [{"reply": "OK\r", "prompt": false}]}]})",
                                 &options.scenario, &error));
  auto sim = Start(Line::kPty, options);
  ASSERT_TRUE(sim);
  auto client = Client::Pty(sim->DevicePath());
  client->Send("ZQDLKRS518\r");
  client->ReadThrough(">");
  client->Send("ZQ DLBD 02\r");
  EXPECT_EQ(client->ReadThrough("\r"), "OK\r");
  // Lines still go through at the old speed, and nothing was announced.
  const BuiltImage built = BuildModuleImage(ModuleImageOptions{});
  client->Send("ZQDLDT" + built.lines[0] + "\r");
  EXPECT_EQ(client->ReadThrough(">"), "OK\r\r>");
  EXPECT_EQ(sim->CurrentBaud(), 115200);
}

// The command: prints the path, makes the link, logs, writes the image,
// stops on SIGTERM and on its idle time-out.
TEST(SimulatorServe, ServesAPtyUntilSignalledOrIdle) {
  const std::string link = TempPath("link");
  const std::string log = TempPath("serve.jsonl");
  const std::string out = TempPath("serve.hex");
  const std::string stdout_path = TempPath("serve.out");
  struct Case {
    bool by_signal;
  } const cases[] = {{true}, {false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.by_signal ? "SIGTERM" : "idle");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int fd = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      execl(QTRAVIX_SIM, QTRAVIX_SIM, "serve", "--profile", "adapter1", "--link", link.c_str(), "--log", log.c_str(),
            "--image-out", out.c_str(), "--idle-timeout", c.by_signal ? "0" : "300", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The path line, once the link is there.
    std::string printed;
    const Clock::time_point give_up = Clock::now() + std::chrono::milliseconds(kSafetyMs);
    while (printed.find('\n') == std::string::npos && Clock::now() < give_up) {
      usleep(10000);
      printed = Slurp(stdout_path);
    }
    ASSERT_NE(printed.find('\n'), std::string::npos);
    const std::string path = printed.substr(0, printed.find('\n'));
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), path);
    std::vector<std::string> sent;
    if (c.by_signal) {
      auto client = Client::Pty(link);
      client->Send("ZQI\r");
      EXPECT_EQ(client->ReadThrough(">"), "qTravix SN v2.2.29\r\r>");
      sent.push_back("ZQI\r");
      kill(pid, SIGTERM);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    ExpectLogMatches(log, sent);
    EXPECT_TRUE(std::filesystem::exists(out));
  }
  for (const std::string& p : {log, out, stdout_path}) std::filesystem::remove(p);
}

// The command's restart: the link follows the device to its new pty.
TEST(SimulatorServe, RestartsBehindItsLink) {
  const std::string link = TempPath("restart-link");
  const std::string log = TempPath("restart-serve.jsonl");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = open("/dev/null", O_WRONLY);
    dup2(fd, 1);
    execl(QTRAVIX_SIM, QTRAVIX_SIM, "serve", "--link", link.c_str(), "--log", log.c_str(), "--restart", "old",
          "--restart-down-ms", "100", "--idle-timeout", "0", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Waits, with a safety net, until the log holds `event`.
  auto logged = [&](const std::string& event) {
    const Clock::time_point give_up = Clock::now() + std::chrono::milliseconds(kSafetyMs);
    while (Slurp(log).find("\"event\":\"" + event + "\"") == std::string::npos) {
      if (Clock::now() > give_up) return false;
      usleep(10000);
    }
    return true;
  };
  const Clock::time_point give_up = Clock::now() + std::chrono::milliseconds(kSafetyMs);
  while (!std::filesystem::exists(link) && Clock::now() < give_up) usleep(10000);

  const BuiltImage built = BuildAdapterImage(AdapterImageOptions{});
  {
    auto client = Client::Pty(link);
    client->Send("ZQUPDT03\r");
    EXPECT_EQ(client->ReadThrough(">"), "OK\r\r>");
    for (const std::string& line : built.lines) {
      client->Send(RecordCommand(line));
      client->ReadThrough(">");
    }
    client->Send("ZQFL\r");
    EXPECT_EQ(client->ReadThrough(">"), "OK\r\r>");
    client->Send("ZQI\r");
    EXPECT_EQ(client->ReadThrough(">"), "qTravix TE v2.2.31\r\r>");
  }
  ASSERT_TRUE(logged("restart_up"));
  auto client = Client::Pty(link);
  client->Send("ZQI\r");
  EXPECT_EQ(client->ReadThrough(">"), "qTravix TE v2.2.29\r\r>");
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  std::filesystem::remove(log);
}

// A power cycle after a finished download, driven by the engine: its
// update goes exactly as without one, the device goes away only once the
// engine has closed the line, and comes back on the same stable name (pty
// symlink, TCP port) answering as the scenario says.
struct RestartRow {
  const char* name;
  Line line;
  RestartPlan::ComesBack comes_back;
  const char* identity;  // the ZQI answer after the restart; empty: it never comes back
};

void PrintTo(const RestartRow& row, std::ostream* out) { *out << row.name; }

class SimulatorRestart : public ::testing::TestWithParam<RestartRow> {};

struct UpdateResult {
  int result = 0;
  std::vector<std::string> reports;
  std::vector<std::string> commands;
  int restarts_before_close = -1;
};

// One whole update through the engine, on the simulator's stable name.
UpdateResult RunUpdate(AdapterSimulator& sim, const std::string& port_spec, const std::string& image_path) {
  UpdateResult out;
  FirmwareUpdater updater;
  ReportLog log;
  log.Attach(updater);
  const int slot = updater.Open(port_spec, image_path);
  EXPECT_EQ(slot, 0) << (log.entries.empty() ? "" : log.entries.back());
  if (slot < 0) return out;
  out.result = updater.Run(slot);
  out.commands = sim.Commands();  // the engine has its last reply: nothing is under way
  out.restarts_before_close = sim.Restarts();
  updater.Close(slot);
  out.reports = log.entries;
  return out;
}

// A test that must see the device gone holds it away; it comes back on release.
TEST(SimulatorServe, RestartHeldAwayUntilReleased) {
  const std::string image_path = TempPath("held.hex");
  ASSERT_TRUE(WriteImageFile(image_path, BuildAdapterImage(AdapterImageOptions{}).bytes));
  SimulatorOptions options;
  options.link_path = TempPath("held-by-id");
  options.scenario.restart.after_download = true;
  options.scenario.restart.down_ms = 20;
  auto sim = Start(Line::kPty, options);
  ASSERT_TRUE(sim);
  sim->HoldAway(true);
  EXPECT_EQ(RunUpdate(*sim, "com|" + sim->LinkPath() + ":115200", image_path).result, kRunFinished);
  ASSERT_TRUE(sim->WaitFor([&] { return sim->Restarts() == 1; }, kSafetyMs));
  // Many times its down time, and still away.
  EXPECT_FALSE(sim->WaitFor([&] { return sim->DeviceUp(); }, 500));
  sim->HoldAway(false);
  EXPECT_TRUE(sim->WaitFor([&] { return sim->DeviceUp(); }, kSafetyMs));
  EXPECT_FALSE(sim->DevicePath().empty());
}

TEST_P(SimulatorRestart, ComesBackAfterTheEngineClosed) {
  const RestartRow& row = GetParam();
  const std::string image_path = TempPath(std::string(row.name) + ".hex");
  ASSERT_TRUE(WriteImageFile(image_path, BuildAdapterImage(AdapterImageOptions{}).bytes));
  auto options_for = [&](bool restart) {
    SimulatorOptions options;
    options.profile = Profile::Adapter(2);
    options.link_path = row.line == Line::kPty ? TempPath(std::string(row.name) + "-by-id") : "";
    options.scenario.restart.after_download = restart;
    options.scenario.restart.down_ms = 200;
    options.scenario.restart.comes_back = row.comes_back;
    return options;
  };
  auto spec_of = [&](const AdapterSimulator& sim) {
    return row.line == Line::kPty ? "com|" + sim.LinkPath() + ":115200" : sim.PortSpec();
  };

  // The same update without a restart, as the reference.
  UpdateResult reference;
  {
    auto sim = Start(row.line, options_for(false));
    ASSERT_TRUE(sim);
    reference = RunUpdate(*sim, spec_of(*sim), image_path);
    ASSERT_EQ(reference.result, kRunFinished);
  }

  SimulatorOptions options = options_for(true);
  options.log_path = TempPath(std::string(row.name) + ".jsonl");
  auto sim = Start(row.line, options);
  ASSERT_TRUE(sim);
  const UpdateResult update = RunUpdate(*sim, spec_of(*sim), image_path);
  EXPECT_EQ(update.result, kRunFinished);
  EXPECT_EQ(update.reports, reference.reports);
  EXPECT_EQ(update.commands, reference.commands);
  EXPECT_EQ(update.restarts_before_close, 0) << "went away while the engine still had the line";

  if (*row.identity == '\0') {
    ASSERT_TRUE(sim->WaitFor([&] { return sim->Restarts() == 1; }, kSafetyMs));
    EXPECT_FALSE(sim->DeviceUp());
    EXPECT_TRUE(sim->Running());
    EXPECT_EQ(sim->DevicePath(), "");
    if (row.line == Line::kPty) {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(options.link_path)));
    } else {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(sim->Port()));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      EXPECT_EQ(errno, ECONNREFUSED);
      close(fd);
    }
  } else {
    ASSERT_TRUE(sim->WaitFor([&] { return sim->Restarts() == 1 && sim->DeviceUp(); }, kSafetyMs));
    std::unique_ptr<Client> client;
    if (row.line == Line::kPty) {
      EXPECT_EQ(std::filesystem::read_symlink(options.link_path).string(), sim->DevicePath());
      client = Client::Pty(options.link_path);
    } else {
      client = Client::Tcp(sim->Port());
    }
    // Fresh from power-up: no echo, no banner, the version as it now is.
    client->Send("ZQI\r");
    EXPECT_EQ(client->ReadThrough(">"), std::string(row.identity) + "\r\r>");
    client->Send("ATE1\r");
    EXPECT_EQ(client->ReadThrough(">"), "OK\r\r>");
    EXPECT_EQ(Ask(*client, "ATI\r"), "ELM327 v2.2\r\r>");  // as the engine set it
    EXPECT_EQ(sim->Identity(), row.identity);
  }
  sim->Stop();
  EXPECT_EQ(sim->Restarts(), 1);

  // The log: down for the scenario's time, then up as the new identity.
  std::istringstream lines(Slurp(options.log_path));
  std::string line;
  std::vector<nlohmann::json> restart_events;
  while (std::getline(lines, line)) {
    const auto object = nlohmann::json::parse(line);
    if (object["event"].get<std::string>().rfind("restart", 0) == 0) restart_events.push_back(object);
  }
  if (*row.identity == '\0') {
    ASSERT_EQ(restart_events.size(), 1u);
    EXPECT_EQ(restart_events[0]["down_ms"], -1);
  } else {
    ASSERT_EQ(restart_events.size(), 2u);
    EXPECT_EQ(restart_events[0]["event"], "restart_down");
    EXPECT_EQ(restart_events[0]["down_ms"], 200);
    EXPECT_EQ(restart_events[1]["event"], "restart_up");
    EXPECT_EQ(restart_events[1]["text"], row.identity);
    EXPECT_GE(restart_events[1]["ms"].get<int64_t>() - restart_events[0]["ms"].get<int64_t>(), 200);
  }
  if (row.line == Line::kPty) {
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(options.link_path)));
  }
  for (const std::string& p : {image_path, options.log_path}) std::filesystem::remove(p);
}

INSTANTIATE_TEST_SUITE_P(
    NewOldNever, SimulatorRestart,
    ::testing::Values(RestartRow{"PtyNew", Line::kPty, RestartPlan::ComesBack::kNew, "qTravix TE v2.2.31"},
                      RestartRow{"TcpNew", Line::kTcp, RestartPlan::ComesBack::kNew, "qTravix TE v2.2.31"},
                      RestartRow{"PtyOld", Line::kPty, RestartPlan::ComesBack::kOld, "qTravix TE v2.2.29"},
                      RestartRow{"TcpOld", Line::kTcp, RestartPlan::ComesBack::kOld, "qTravix TE v2.2.29"},
                      RestartRow{"PtyNever", Line::kPty, RestartPlan::ComesBack::kNever, ""},
                      RestartRow{"TcpNever", Line::kTcp, RestartPlan::ComesBack::kNever, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qtravix::sim
