#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "ChildProcess.h"
#include "TestFiles.h"

namespace qtravix::cli {
namespace {

using namespace std::chrono_literals;

// Safety nets only: every wait ends on an event long before.
constexpr auto kStartNet = 60s;
constexpr auto kRunNet = 300s;

constexpr char kFlash[] = QTRAVIX_FLASH;
constexpr char kSim[] = QTRAVIX_SIM;

int ExitStatus(const std::optional<int>& status) {
  if (!status) return -1000;
  if (WIFSIGNALED(*status)) return -WTERMSIG(*status);
  return WEXITSTATUS(*status);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string TextLine(const std::string& text) {
  return "{\"type\":\"text\",\"text\":\"" + text + "\\r\\n\"}";
}
// A failure's text line carries the failure flag after the text.
std::string FailureLine(const std::string& text) {
  return "{\"type\":\"text\",\"text\":\"" + text + "\\r\\n\",\"failure\":true}";
}
std::string ProgressLine(int value) { return "{\"type\":\"progress\",\"value\":" + std::to_string(value) + "}"; }

// Runs a program to its end.
struct Finished {
  int status;
  std::string out;
  std::string err;
};

Finished RunToEnd(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
  ChildProcess::Options options;
  options.args = std::move(args);
  options.extra_env = std::move(extra_env);
  ChildProcess child(options);
  const int status = ExitStatus(child.Wait(kRunNet));
  return {status, child.Stdout(), child.Stderr()};
}

std::vector<std::string> FlashArgs(std::vector<std::string> rest) {
  rest.insert(rest.begin(), kFlash);
  return rest;
}

// `qtravix-sim serve` on a pseudo-terminal, ready once it printed the device.
class Simulator {
 public:
  explicit Simulator(std::vector<std::string> options) {
    ChildProcess::Options child;
    child.args = {kSim, "serve"};
    child.args.insert(child.args.end(), options.begin(), options.end());
    process_ = std::make_unique<ChildProcess>(child);
    process_->WaitForOutput([](const std::string& out, const std::string&) { return FirstLine(out).has_value(); },
                            kStartNet);
    device_ = FirstLine(process_->Stdout()).value_or("");
  }
  const std::string& Device() const { return device_; }
  std::string Stderr() const { return process_->Stderr(); }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string device_;
};

class FlashProcess : public ::testing::Test {
 protected:
  std::string MakeImage(const std::string& layout, const std::string& name, std::vector<std::string> options) {
    std::vector<std::string> args = {kSim, "make-image", layout, "-o", dir_.File(name)};
    args.insert(args.end(), options.begin(), options.end());
    const Finished made = RunToEnd(args);
    EXPECT_EQ(made.status, 0) << made.err;
    return dir_.File(name);
  }

  TempDir dir_;
};

TEST_F(FlashProcess, AdapterUpdateWithJsonGivesExactlyTheReportStream) {
  constexpr int kRecords = 40;
  const std::string image = MakeImage("adapter", "adapter.txt", {"--records", std::to_string(kRecords)});

  // Two records per acknowledged block, each block one progress report.
  std::vector<std::string> expected = {TextLine("Port is opened!"), ProgressLine(1), ProgressLine(2),
                                       ProgressLine(3), TextLine("Device connection ok!"), ProgressLine(4),
                                       ProgressLine(5)};
  const double step = 90.0 / kRecords;
  for (int sent = 2; sent <= kRecords; sent += 2) expected.push_back(ProgressLine(static_cast<int>(sent * step + 5.0)));
  expected.insert(expected.end(), {ProgressLine(99), TextLine("File download finished!"), ProgressLine(100)});

  // The same stream over the serial device and over TCP.
  for (const bool tcp : {false, true}) {
    Simulator sim(tcp ? std::vector<std::string>{"--profile", "adapter2", "--tcp"}
                      : std::vector<std::string>{"--profile", "adapter2"});
    ASSERT_FALSE(sim.Device().empty()) << sim.Stderr();
    const auto target = tcp ? std::vector<std::string>{"--tcp", "127.0.0.1:" + sim.Device()}
                            : std::vector<std::string>{"--port", sim.Device(), "--baud", "115200"};
    std::vector<std::string> args = {"update", "--json"};
    args.insert(args.end(), target.begin(), target.end());
    args.push_back(image);

    const Finished run = RunToEnd(FlashArgs(args));
    EXPECT_EQ(Lines(run.out), expected) << (tcp ? "tcp" : "pty");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(FlashProcess, OnATerminalFailuresStandOutAndTheBarShows) {
  const std::string image = MakeImage("adapter", "sn.txt", {"--model-name", "KRS5183", "--product-id", "QT-SN-0001"});
  Simulator sim({"--profile", "adapter2"});
  ASSERT_FALSE(sim.Device().empty()) << sim.Stderr();
  const std::string failure = "**Failed** The upgrade file does not match the device model!";

  for (const bool no_color : {false, true}) {
    ChildProcess::Options options;
    options.args = FlashArgs({"update", "--port", sim.Device(), "--baud", "115200", image});
    options.extra_env = {"TERM=xterm"};
    if (no_color) options.extra_env.push_back("NO_COLOR=1");
    options.drop_env = {"NO_COLOR"};
    options.terminal = true;
    ChildProcess flash(options);
    EXPECT_EQ(ExitStatus(flash.Wait(kRunNet)), 1);
    const std::string shown = flash.Stdout();
    const std::string red = "\033[1;31m";
    EXPECT_EQ(shown.find(red + failure + "\033[0m\r\n") != std::string::npos, !no_color) << shown;
    EXPECT_EQ(shown.find(red) != std::string::npos, !no_color) << shown;
    EXPECT_NE(shown.find(failure + (no_color ? "\r\n" : "")), std::string::npos) << shown;
    // The bar reached 3 before the identification failed, and is erased at the end.
    EXPECT_NE(shown.find("\r\033[K[" + std::string(1, '#') + std::string(39, '.') + "]   3%  0:"),
              std::string::npos) << shown;
    EXPECT_NE(shown.find("\r\033[K" + (no_color ? "" : red) + "Update failed after "), std::string::npos) << shown;
  }
}

TEST_F(FlashProcess, ModuleUpdateForPeopleThroughALinkNamedLikeByPath) {
  const std::string image = MakeImage("module", "module.txt", {"--lines", "12"});
  const std::string link = dir_.File("pci-0000:00:14.0-usb-0:2:1.0-port0");
  const std::string log_dir = dir_.File("logs");
  std::filesystem::create_directory(log_dir);
  Simulator sim({"--profile", "module", "--link", link});
  ASSERT_FALSE(sim.Device().empty()) << sim.Stderr();

  const Finished run =
      RunToEnd(FlashArgs({"update", "--port", link, "--baud", "115200", "--traffic-log", log_dir, image}));

  const auto lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 4u) << run.out << run.err;
  EXPECT_EQ(lines[0], "Port is opened!");
  EXPECT_EQ(lines[1], "Change the baud rate to 2Mbps!");
  EXPECT_EQ(lines[2], "File download finished!");
  EXPECT_TRUE(std::regex_match(lines[3], std::regex("Update finished in [0-9]+\\.[0-9] s"))) << lines[3];
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");  // not a terminal: no bar, no colour

  // The port opened the real device, and the traffic log went under the directory given.
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(log_dir + "/ZizivazozIvudavlog")) {
    std::ifstream in(entry.path());
    log.append(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(log.find(sim.Device() + ":115200 Is Opened!"), std::string::npos) << log;
}

TEST_F(FlashProcess, AReaderThatGoesAwayDoesNotCutTheDownloadShort) {
  const std::string image = MakeImage("module", "module.txt", {"--lines", "12"});
  Simulator sim({"--profile", "module"});
  ASSERT_FALSE(sim.Device().empty()) << sim.Stderr();

  ChildProcess::Options options;
  options.args = FlashArgs({"update", "--json", "--port", sim.Device(), "--baud", "115200", image});
  options.abandon_stdout = true;  // as `qtravix-flash ... | head -1`
  ChildProcess flash(options);
  EXPECT_EQ(ExitStatus(flash.Wait(kRunNet)), 0) << flash.Stderr();
}

// Why the port did not open, in the hint on stderr: a missing device, one
// whose lock another program holds, one another process has open without
// the lock, one this user may not open; a name that does not resolve.
TEST_F(FlashProcess, OpenFailuresSayWhy) {
  const std::string good = MakeImage("adapter", "good.txt", {});
  // Readable by the unprivileged user too.
  std::filesystem::permissions(dir_.Path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                std::filesystem::perms::others_exec);
  std::filesystem::permissions(good, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  PtyPair locked;
  const int holder = open(locked.Device().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  PtyPair opened;
  ChildProcess::Options sleeper;
  sleeper.args = {"/bin/sh", "-c", "exec sleep 600 <" + opened.Device()};
  ChildProcess sleeping(sleeper);
  const std::string sleep_pid = std::to_string(sleeping.Pid());
  // Until the shell has become sleep with the device open.
  for (int i = 0; i < 20000; ++i) {
    std::ifstream comm("/proc/" + sleep_pid + "/comm");
    std::string name;
    comm >> name;
    std::error_code error;
    if (name == "sleep" && std::filesystem::read_symlink("/proc/" + sleep_pid + "/fd/0", error) == opened.Device()) {
      break;
    }
    usleep(1000);
  }
  PtyPair forbidden;  // owned by root, for the tty group only

  struct Case {
    std::string name;
    std::vector<std::string> wrapper;  // runs qtravix-flash
    std::vector<std::string> args;
    std::string hint;
  };
  std::vector<Case> cases = {
      {"missing", {}, {"--port", dir_.File("no-such-tty")}, "cannot open " + dir_.File("no-such-tty") + ": no such device"},
      {"locked", {}, {"--port", locked.Device()},
       "cannot open " + locked.Device() + ": device busy: another program is using it"},
      {"open elsewhere", {}, {"--port", opened.Device()},
       "cannot open " + opened.Device() + ": device busy: sleep (pid " + sleep_pid + ") has it open"},
  };
  if (geteuid() == 0 && std::filesystem::exists("/usr/bin/setpriv")) {
    cases.push_back({"not permitted",
                     {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"},
                     {"--port", forbidden.Device()},
                     // Followed by the device's group when it has one besides root.
                     "cannot open " + forbidden.Device() + ": permission denied"});
  }
  // Without a network of its own nothing leaves the machine to resolve it.
  if (std::filesystem::exists("/usr/bin/unshare") && RunToEnd({"/usr/bin/unshare", "-rn", "/bin/true"}).status == 0) {
    cases.push_back({"unresolved", {"/usr/bin/unshare", "-rn"}, {"--tcp", "nosuchhost.invalid:35000"},
                     "cannot resolve nosuchhost.invalid"});
  }
  for (const auto& c : cases) {
    std::vector<std::string> args = c.wrapper;
    args.push_back(kFlash);
    args.push_back("update");
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(good);
    const Finished run = RunToEnd(args);
    EXPECT_EQ(run.status, 1) << c.name << run.out << run.err;
    const auto lines = Lines(run.out);
    ASSERT_GE(lines.size(), 2u) << c.name << run.out << run.err;
    EXPECT_EQ(lines[lines.size() - 2], "**Failed** Port connection error!") << c.name;
    EXPECT_NE(run.err.find("qtravix-flash: " + c.hint), std::string::npos) << c.name << ": " << run.err;
  }
  close(holder);
}

TEST_F(FlashProcess, FailedUpdatesEndWithStatusOne) {
  const std::string other_model = MakeImage("adapter", "sn.txt", {"--model-name", "KRS5183", "--product-id", "QT-SN-0001"});
  const std::string short_file = dir_.Write("short.txt", std::string(137, '0'));
  const std::string good = MakeImage("adapter", "good.txt", {});
  Simulator sim({"--profile", "adapter2"});
  ASSERT_FALSE(sim.Device().empty()) << sim.Stderr();

  PtyPair busy;
  const int holder = open(busy.Device().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);  // as another program holding the device

  // A loopback port nobody listens on.
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string closed_port = std::to_string(ntohs(address.sin_port));
  close(probe);

  struct Case {
    std::vector<std::string> args;
    std::string last_report;
    std::string hint;  // on stderr
  };
  const std::vector<Case> cases = {
      {{"--port", sim.Device(), other_model}, "**Failed** The upgrade file does not match the device model!", ""},
      {{"--port", sim.Device(), short_file}, "**Failed** File is Invalid!", ""},
      {{"--port", dir_.File("no-such-tty"), good}, "**Failed** Port connection error!",
       "cannot open " + dir_.File("no-such-tty") + ": no such device"},
      {{"--port", busy.Device(), good}, "**Failed** Port connection error!",
       "cannot open " + busy.Device() + ": device busy"},
      {{"--tcp", "127.0.0.1:" + closed_port, good}, "**Failed** Port connection error!", ""},
      {{"--port", dir_.File("gone:1.0"), good}, "", "cannot find the device " + dir_.File("gone:1.0")},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"update", "--baud", "115200"};
    if (c.args[0] == "--tcp") args = {"update"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Finished run = RunToEnd(FlashArgs(args));
    EXPECT_EQ(run.status, 1) << c.args[1] << run.out << run.err;
    const auto lines = Lines(run.out);
    if (!c.last_report.empty()) {
      ASSERT_GE(lines.size(), 2u) << run.out;
      EXPECT_EQ(lines[lines.size() - 2], c.last_report) << c.args[1];
      EXPECT_EQ(lines.back().rfind("Update failed after ", 0), 0u) << lines.back();
    } else {
      EXPECT_TRUE(lines.empty()) << run.out;
    }
    if (c.hint.empty()) {
      EXPECT_EQ(run.err, "") << c.args[1];
    } else {
      EXPECT_NE(run.err.find("qtravix-flash: " + c.hint), std::string::npos) << run.err;
    }
  }
  close(holder);
}

TEST_F(FlashProcess, UsageErrorsEndWithStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"update", "fw.txt"},
      {"update", "--port", "/dev/ttyUSB0"},
      {"update", "--port", "/dev/ttyUSB0", "one.txt", "two.txt"},
      {"update", "--port", "/dev/ttyUSB0", "--baud", "fast", "fw.txt"},
      {"update", "--port", "/dev/ttyUSB0", "--parity", "even", "fw.txt"},
      {"update", "--tcp", "127.0.0.1", "fw.txt"},
      {"info"},
      {"ports", "--all"},
  };
  for (const auto& args : cases) {
    const Finished run = RunToEnd(FlashArgs(args));
    EXPECT_EQ(run.status, 2) << (args.empty() ? "" : args[0]) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("qtravix-flash: "), std::string::npos);
  }
  const Finished help = RunToEnd(FlashArgs({"update", "--help"}));
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: qtravix-flash update [OPTIONS] FIRMWARE"), std::string::npos);
  const Finished version = RunToEnd(FlashArgs({"--version"}));
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "qtravix-flash 3.1\n");
}

// Progress past 5 means the download loop is sending blocks.
bool DownloadRunning(const std::string& out, const std::string&) {
  static const std::regex progress("\\{\"type\":\"progress\",\"value\":([0-9]+)\\}");
  for (const auto& line : Lines(out)) {
    std::smatch match;
    if (std::regex_match(line, match, progress) && std::stoi(match[1]) > 5) return true;
  }
  return false;
}

TEST_F(FlashProcess, CtrlCStopsTheDownloadAtTheNextBlock) {
  constexpr int kRecords = 400;
  const std::string image = MakeImage("adapter", "big.txt", {"--records", std::to_string(kRecords)});
  // Slow answers keep the download going for seconds after the first block.
  const std::string scenario = dir_.Write("slow.json", "{\"processing_delay_ms\": 20}");
  Simulator sim({"--profile", "adapter2", "--scenario", scenario});
  ASSERT_FALSE(sim.Device().empty()) << sim.Stderr();

  ChildProcess::Options options;
  options.args = FlashArgs({"update", "--json", "--port", sim.Device(), "--baud", "115200", image});
  ChildProcess flash(options);
  ASSERT_TRUE(flash.WaitForOutput(DownloadRunning, kRunNet)) << flash.Stdout() << flash.Stderr();
  flash.Signal(SIGINT);
  const int status = ExitStatus(flash.Wait(kRunNet));

  EXPECT_EQ(status, 1) << flash.Stderr();
  const auto lines = Lines(flash.Stdout());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), FailureLine("**Failed** Request stop download fail,Upgrade again after power on!"));
  for (const auto& line : lines) EXPECT_NE(line, ProgressLine(99));  // the download never ended
  EXPECT_NE(flash.Stderr().find("stopping at the next block or line"), std::string::npos) << flash.Stderr();
}

TEST_F(FlashProcess, SecondCtrlCEndsAtOnce) {
  const std::string image = MakeImage("adapter", "adapter.txt", {});
  // A silent adapter: the run waits out its time-outs, with no block
  // boundary where a cancel would be seen.
  const std::string scenario = dir_.Write(
      "silent.json",
      "{\"rules\": [{\"command\": \"\", \"actions\": [{\"silence\": true}], \"repeat_last\": true}]}");
  Simulator sim({"--profile", "adapter2", "--scenario", scenario});
  ASSERT_FALSE(sim.Device().empty()) << sim.Stderr();

  ChildProcess::Options options;
  options.args = FlashArgs({"update", "--json", "--port", sim.Device(), "--baud", "115200", image});
  ChildProcess flash(options);
  ASSERT_TRUE(flash.WaitForOutput(
      [](const std::string& out, const std::string&) { return out.find(ProgressLine(2)) != std::string::npos; },
      kRunNet));
  flash.Signal(SIGINT);
  ASSERT_TRUE(flash.WaitForOutput(
      [](const std::string&, const std::string& err) { return err.find("Ctrl-C again") != std::string::npos; },
      kRunNet));
  flash.Signal(SIGINT);
  EXPECT_EQ(ExitStatus(flash.Wait(kRunNet)), -SIGINT);  // killed by it, as a shell expects
}

TEST_F(FlashProcess, InfoOnValidAndInvalidFiles) {
  const std::string good = MakeImage("adapter", "good.txt", {"--records", "10", "--version-text", "qTravix_TE_V2.2.31"});
  const std::string bad = MakeImage("module", "bad.txt", {"--fault", "no-trailer"});

  const Finished valid = RunToEnd(FlashArgs({"info", "--json", good}));
  EXPECT_EQ(valid.status, 0) << valid.err;
  ASSERT_EQ(valid.out.find('\n'), valid.out.size() - 1) << valid.out;  // one object, one line
  const auto facts = nlohmann::ordered_json::parse(valid.out);
  std::vector<std::string> keys;
  for (const auto& item : facts.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"file", "readable", "layout", "valid", "reason", "size", "adapterResult",
                                            "moduleResult", "productId", "modelName", "modelIndex", "versionText",
                                            "versionNumber", "lines", "lineEnds"}));
  EXPECT_EQ(facts["file"], good);
  EXPECT_EQ(facts["layout"], "adapter");
  EXPECT_EQ(facts["valid"], true);
  EXPECT_TRUE(facts["reason"].is_null());
  EXPECT_EQ(facts["size"], 10 * 138);  // 136 digits and CR LF a record
  EXPECT_EQ(facts["adapterResult"], 1);
  EXPECT_LT(facts["moduleResult"], 0);
  EXPECT_EQ(facts["productId"], "QT-TE-0001");
  EXPECT_EQ(facts["modelName"], "KRS5181");
  EXPECT_EQ(facts["modelIndex"], 2);
  EXPECT_EQ(facts["versionText"], "qTravix_TE_V2.2.31");
  EXPECT_EQ(facts["versionNumber"], 2231);
  EXPECT_EQ(facts["lines"], 10);
  EXPECT_EQ(facts["lineEnds"], 10);

  const Finished invalid = RunToEnd(FlashArgs({"info", bad}));
  EXPECT_EQ(invalid.status, 1);
  EXPECT_NE(invalid.out.find("layout:        module\n"), std::string::npos) << invalid.out;
  EXPECT_NE(invalid.out.find("valid:         no (ValidateModuleImage gave -1"), std::string::npos) << invalid.out;
}

// A mount namespace of the child's own with an empty /sys/class/tty: a
// machine without serial devices. Status 77 when the system allows none.
int WithoutSerialDevices() {
  if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 77;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (mount("tmpfs", "/sys/class/tty", "tmpfs", 0, nullptr) != 0) return 77;
  return 0;
}

TEST_F(FlashProcess, PortsWithNoSerialDevices) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"ports"}, {}, ""},
      {{"ports", "--json"}, {}, "{\"ports\":[]}\n"},
      // Extra devices come in their order, duplicates kept.
      {{"ports"}, {"QTRAVIX_EXTRA_PORTS=/dev/pts/7 /dev/ttyX /dev/pts/7"}, "/dev/pts/7\n/dev/ttyX\n/dev/pts/7\n"},
      {{"ports", "--json"}, {"QTRAVIX_EXTRA_PORTS=/dev/pts/7"}, "{\"ports\":[\"/dev/pts/7\"]}\n"},
  };
  for (const auto& c : cases) {
    ChildProcess::Options options;
    options.args = FlashArgs(c.args);
    options.extra_env = c.env;
    options.drop_env = {"QTRAVIX_EXTRA_PORTS"};
    options.in_child = WithoutSerialDevices;
    ChildProcess ports(options);
    const int status = ExitStatus(ports.Wait(kRunNet));
    if (status == 77) GTEST_SKIP() << "no mount namespace here to hide the serial devices";
    EXPECT_EQ(status, 0) << ports.Stderr();
    EXPECT_EQ(ports.Stdout(), c.out);
    EXPECT_EQ(ports.Stderr(), "");
  }
}

}  // namespace
}  // namespace qtravix::cli
