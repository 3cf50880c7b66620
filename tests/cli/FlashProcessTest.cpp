/*
 * Runs the qtravix-flash and qtravix-sim executables as child processes and checks their exact
 * stdout, stderr and exit status across the update, check, verify, identify, info, ports and
 * doctor commands. Most tests first start a Simulator, which serves a device on a pseudo-terminal
 * or over TCP and is ready once it prints that device. They then run the flash tool against it,
 * either to its end through RunToEnd or as a ChildProcess they watch and signal. Expected JSON
 * lines are built with TextLine, FailureLine and ProgressLine so they match byte for byte. Cases
 * that need root, a mount namespace or unshare skip themselves where the system allows none, using
 * status 77 from a child hook.
 */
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

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "ChildProcess.h"
#include "MockBluez.h"
#include "TestFiles.h"

namespace qtravix::cli {
namespace {

using namespace std::chrono_literals;

// Safety nets only: every wait ends on an event long before.
constexpr auto kStartNet = 60s;
constexpr auto kRunNet = 300s;

// The executable paths come from the QTRAVIX_FLASH and QTRAVIX_SIM macros.
constexpr char kFlash[] = QTRAVIX_FLASH;
constexpr char kSim[] = QTRAVIX_SIM;

// Folds a wait result into one int. A normal exit gives its exit code, and death by a signal gives
// the signal's negative, so SIGINT gives -2. An empty optional gives -1000, which no exit code or
// negated signal can equal.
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

// The text is inserted without escaping, so callers pass none with quotes or backslashes. The
// "\\r\\n" is the CR LF as it appears escaped inside the JSON.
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

// Waits at most kRunNet. A child still running then gets status -1000 through ExitStatus, and the
// stdout and stderr captured so far.
Finished RunToEnd(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
  ChildProcess::Options options;
  options.args = std::move(args);
  options.extra_env = std::move(extra_env);
  ChildProcess child(options);
  const int status = ExitStatus(child.Wait(kRunNet));
  return {status, child.Stdout(), child.Stderr()};
}

// Puts the flash executable in front of the arguments, giving the full argv.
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
  // Builds a firmware image in dir_ with the simulator. The path is returned even when making
  // fails; the EXPECT records that failure, and the later run then fails on the missing file.
  std::string MakeImage(const std::string& layout, const std::string& name, std::vector<std::string> options) {
    std::vector<std::string> args = {kSim, "make-image", layout, "-o", dir_.File(name)};
    args.insert(args.end(), options.begin(), options.end());
    const Finished made = RunToEnd(args);
    EXPECT_EQ(made.status, 0) << made.err;
    return dir_.File(name);
  }

  TempDir dir_;
};

// Two records go into each acknowledged block, so 40 records make 20 download progress reports
// between the fixed opening and closing lines.
TEST_F(FlashProcess, AdapterUpdateWithJsonGivesExactlyTheReportStream) {
  constexpr int kRecords = 40;
  const std::string image = MakeImage("adapter", "adapter.txt", {"--records", std::to_string(kRecords)});

  // Two records per acknowledged block, each block one progress report.
  std::vector<std::string> expected = {TextLine("Port is opened!"), ProgressLine(1), ProgressLine(2),
                                       ProgressLine(3), TextLine("Device connection ok!"), ProgressLine(4),
                                       ProgressLine(5)};
  // The download spans progress 5 to 95. With 40 records the step is 2.25, so sent = 2 gives
  // int(4.5 + 5) = 9, sent = 4 gives 14, and sent = 40 gives 95.
  const double step = 90.0 / kRecords;
  for (int sent = 2; sent <= kRecords; sent += 2) expected.push_back(ProgressLine(static_cast<int>(sent * step + 5.0)));
  expected.insert(expected.end(), {ProgressLine(99), TextLine("File download finished!"), ProgressLine(100)});

  // The same stream over the serial device and over TCP.
  for (const bool tcp : {false, true}) {
    // The same adapter2 profile is used both times; with --tcp, the simulator's printed device is
    // a TCP port.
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
    // In JSON mode everything goes to stdout as objects, and stderr must stay empty.
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(FlashProcess, OnATerminalFailuresStandOutAndTheBarShows) {
  const std::string image = MakeImage("adapter", "sn.txt", {"--model-name", "KRS5183", "--product-id", "QT-SN-0001"});
  Simulator sim({"--profile", "adapter2"});
  ASSERT_FALSE(sim.Device().empty()) << sim.Stderr();
  const std::string failure = "**Failed** The upgrade file does not match the device model!";

  // Runs once in colour and once with NO_COLOR set. Failure text, bar and summary must appear
  // either way; the red escape appears only in the colour run.
  for (const bool no_color : {false, true}) {
    ChildProcess::Options options;
    options.args = FlashArgs({"update", "--port", sim.Device(), "--baud", "115200", image});
    options.extra_env = {"TERM=xterm"};
    if (no_color) options.extra_env.push_back("NO_COLOR=1");
    // Removes any NO_COLOR that the test process inherited, so only the no_color run has it set.
    options.drop_env = {"NO_COLOR"};
    options.terminal = true;
    ChildProcess flash(options);
    EXPECT_EQ(ExitStatus(flash.Wait(kRunNet)), 1);
    const std::string shown = flash.Stdout();
    const std::string red = "\033[1;31m";
    // In colour, the failure line is wrapped in bold red and a reset, and is followed by CR LF
    // from the terminal.
    EXPECT_EQ(shown.find(red + failure + "\033[0m\r\n") != std::string::npos, !no_color) << shown;
    EXPECT_EQ(shown.find(red) != std::string::npos, !no_color) << shown;
    EXPECT_NE(shown.find(failure + (no_color ? "\r\n" : "")), std::string::npos) << shown;
    // The bar reached 3 before the identification failed, and is erased at the end.
    EXPECT_NE(shown.find("\r\033[K[" + std::string(1, '#') + std::string(39, '.') + "]   3%  0:"),
              std::string::npos) << shown;
    // The bar checked above is 40 cells wide, so 3% shows as one '#' and 39 '.'. The closing
    // summary begins with a carriage return and an erase-line escape, which wipes the bar.
    EXPECT_NE(shown.find("\r\033[K" + (no_color ? "" : red) + "Update failed after "), std::string::npos) << shown;
  }
}

// On a narrow terminal the bar fits its line: each redraw overwrites the
// one before, so the only line ends are those of the report lines.
TEST_F(FlashProcess, TheBarFitsANarrowTerminal) {
  constexpr int kColumns = 30;
  const std::string image = MakeImage("adapter", "adapter.txt", {"--records", "40"});
  Simulator sim({"--profile", "adapter2"});
  ASSERT_FALSE(sim.Device().empty()) << sim.Stderr();

  ChildProcess::Options options;
  options.args = FlashArgs({"update", "--port", sim.Device(), "--baud", "115200", image});
  // COLUMNS asks for 200, but terminal_columns gives the terminal a real width of 30. The output
  // must follow the terminal.
  options.extra_env = {"TERM=xterm", "COLUMNS=200"};  // the terminal's own width wins
  options.terminal = true;
  options.terminal_columns = kColumns;
  ChildProcess flash(options);
  ASSERT_EQ(ExitStatus(flash.Wait(kRunNet)), 0) << flash.Stdout();
  const std::string shown = flash.Stdout();

  // Strips the control escapes, so row lengths count only the characters that show.
  const std::regex escape("\033\\[[0-9;]*[A-Za-z]");
  const std::string plain = std::regex_replace(shown, escape, "");
  int redraws = 0;
  size_t line_ends = 0;
  std::string row;
  // The extra "\n" flushes the last row, but it also adds one to line_ends, which the check below
  // subtracts.
  for (const char c : plain + "\n") {
    if (c == '\r' || c == '\n') {
      // Each row, whether ended by a carriage return (a bar redraw) or by a line feed, must be
      // narrower than the 30 columns.
      EXPECT_LT(row.size(), static_cast<size_t>(kColumns)) << "'" << row << "'";
      if (row.rfind("[", 0) == 0) ++redraws;
      row.clear();
      if (c == '\n') ++line_ends;
    } else {
      row += c;
    }
  }
  // "Port is opened!", "Device connection ok!", "File download finished!", the summary.
  EXPECT_EQ(line_ends - 1, 4u) << shown;
  // Rows starting with "[" are bar redraws. Forty records give 20 progress steps, so at least 20
  // redraws are expected.
  EXPECT_GE(redraws, 20) << shown;
  EXPECT_NE(plain.find("[###########") , std::string::npos) << shown;
}

TEST_F(FlashProcess, ModuleUpdateForPeopleThroughALinkNamedLikeByPath) {
  const std::string image = MakeImage("module", "module.txt", {"--lines", "12"});
  // The link's name copies the by-path style, colons included, to show that such a name is opened
  // as a plain path.
  const std::string link = dir_.File("pci-0000:00:14.0-usb-0:2:1.0-port0");
  const std::string log_dir = dir_.File("logs");
  std::filesystem::create_directory(log_dir);
  Simulator sim({"--profile", "module", "--link", link});
  ASSERT_FALSE(sim.Device().empty()) << sim.Stderr();

  const Finished run =
      RunToEnd(FlashArgs({"update", "--port", link, "--baud", "115200", "--traffic-log", log_dir, image}));

  const auto lines = Lines(run.out);
  // Four lines: three reports and the timing summary, and no progress or JSON, since this run is
  // not in JSON mode.
  ASSERT_EQ(lines.size(), 4u) << run.out << run.err;
  EXPECT_EQ(lines[0], "Port is opened!");
  EXPECT_EQ(lines[1], "Change the baud rate to 2Mbps!");
  EXPECT_EQ(lines[2], "File download finished!");
  EXPECT_TRUE(std::regex_match(lines[3], std::regex("Update finished in [0-9]+\\.[0-9] s"))) << lines[3];
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");  // not a terminal: no bar, no colour

  // The port opened the real device, and the traffic log went under the directory given.
  std::string log;
  // Every file under the log directory's "ZizivazozIvudavlog" folder is read and joined, so the
  // check need not know the log file's own name.
  for (const auto& entry : std::filesystem::directory_iterator(log_dir + "/ZizivazozIvudavlog")) {
    std::ifstream in(entry.path());
    log.append(std::istreambuf_iterator<char>(in), {});
  }
  // The opened line names the simulator's real device and not the link, which shows the link was
  // followed.
  EXPECT_NE(log.find(sim.Device() + ":115200 Is Opened!"), std::string::npos) << log;
}

TEST_F(FlashProcess, WaitOpensADeviceThatAppearsLaterAndGivesUpOnOneThatNeverDoes) {
  const std::string image = MakeImage("module", "module.txt", {"--lines", "12"});
  Simulator sim({"--profile", "module"});
  ASSERT_FALSE(sim.Device().empty()) << sim.Stderr();

  // Plugged in a second after the update started waiting for it.
  const std::string late = dir_.File("ttyLATE");
  ChildProcess::Options options;
  // Starts waiting for a path that does not exist yet. --wait 120 allows up to 120 seconds for it
  // to appear.
  options.args = FlashArgs({"update", "--wait", "120", "--port", late, "--baud", "115200", image});
  ChildProcess flash(options);
  std::this_thread::sleep_for(1s);
  // The symlink appears about a second after the start, while the tool is still waiting.
  std::filesystem::create_symlink(sim.Device(), late);
  EXPECT_EQ(ExitStatus(flash.Wait(kRunNet)), 0) << flash.Stderr();
  EXPECT_EQ(Lines(flash.Stdout()).at(0), "Port is opened!");

  const std::string never = dir_.File("ttyNEVER");
  // With --wait 1 and nothing ever appearing, the tool gives up with status 1, nothing on stdout
  // and one line on stderr.
  const Finished run = RunToEnd(FlashArgs({"update", "--wait", "1", "--port", never, image}));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "qtravix-flash: the device " + never + " did not appear within 1 s\n");
}

TEST_F(FlashProcess, DoctorNamesAMissingDeviceAndEndsWithStatusOne) {
  const std::string missing = dir_.File("ttyGONE");
  // The extra port makes the "serial ports here" list non-empty, whatever devices the machine has.
  const Finished run = RunToEnd(FlashArgs({"doctor", "--port", missing}), {"QTRAVIX_EXTRA_PORTS=/dev/pts/77"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const auto lines = Lines(run.out);
  ASSERT_FALSE(lines.empty());
  // rfind(prefix, 0) == 0 is a starts-with test. Level words are padded, so every line's text
  // starts at column 10.
  EXPECT_EQ(lines[0].rfind("problem  " + missing + " was never there: no such device; the serial ports here: ", 0), 0u)
      << lines[0];
  EXPECT_NE(lines[0].find("/dev/pts/77"), std::string::npos) << lines[0];
  // The system's checks follow, one line each.
  for (size_t i = 1; i < lines.size(); ++i) {
    // Every line after the device line is a system check, with one of the three padded level
    // words.
    EXPECT_TRUE(lines[i].rfind("ok       ", 0) == 0 || lines[i].rfind("warning  ", 0) == 0 ||
                lines[i].rfind("problem  ", 0) == 0)
        << lines[i];
  }
  EXPECT_EQ(run.err, "");
}

TEST_F(FlashProcess, AReaderThatGoesAwayDoesNotCutTheDownloadShort) {
  const std::string image = MakeImage("module", "module.txt", {"--lines", "12"});
  Simulator sim({"--profile", "module"});
  ASSERT_FALSE(sim.Device().empty()) << sim.Stderr();

  ChildProcess::Options options;
  options.args = FlashArgs({"update", "--json", "--port", sim.Device(), "--baud", "115200", image});
  options.abandon_stdout = true;  // as `qtravix-flash ... | head -1`
  ChildProcess flash(options);
  // The update must still end with status 0 after its reader has gone.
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
  // The directory is made traversable, and the image readable, by others, so the run as nobody
  // reaches the port before failing.
  std::filesystem::permissions(good, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  PtyPair locked;
  // This process takes an exclusive flock on the device without blocking, standing in for another
  // program that holds it.
  const int holder = open(locked.Device().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  PtyPair opened;
  ChildProcess::Options sleeper;
  // The shell runs sleep with the device as its stdin but takes no lock. The tool must still find
  // it busy, and name the process that has it open.
  sleeper.args = {"/bin/sh", "-c", "exec sleep 600 <" + opened.Device()};
  ChildProcess sleeping(sleeper);
  const std::string sleep_pid = std::to_string(sleeping.Pid());
  // Until the shell has become sleep with the device open.
  for (int i = 0; i < 20000; ++i) {
    // This is polled up to 20000 times, 1 ms apart, until comm reads "sleep" and fd 0 points at
    // the device. Before that, the process is still the shell, or has not opened the device yet,
    // and the expected hint would name the wrong program.
    std::ifstream comm("/proc/" + sleep_pid + "/comm");
    std::string name;
    comm >> name;
    std::error_code error;
    if (name == "sleep" && std::filesystem::read_symlink("/proc/" + sleep_pid + "/fd/0", error) == opened.Device()) {
      break;
    }
    usleep(1000);
  }
  // Unlike the other pairs, this one is never opened by the test.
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
    // setpriv drops to nobody and nogroup with no supplementary groups, so the device's
    // permissions refuse the open. This case runs only as root, where setpriv may switch users.
    cases.push_back({"not permitted",
                     {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"},
                     {"--port", forbidden.Device()},
                     // Followed by the device's group when it has one besides root.
                     "cannot open " + forbidden.Device() + ": permission denied"});
  }
  // Without a network of its own nothing leaves the machine to resolve it.
  if (std::filesystem::exists("/usr/bin/unshare") && RunToEnd({"/usr/bin/unshare", "-rn", "/bin/true"}).status == 0) {
    // unshare -rn gives a new user and network namespace with no network. It is tried once with
    // /bin/true first, and the case is added only where the system allows it.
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
    // The line before last is the failure report; the last is the summary line.
    EXPECT_EQ(lines[lines.size() - 2], "**Failed** Port connection error!") << c.name;
    EXPECT_NE(run.err.find("qtravix-flash: " + c.hint), std::string::npos) << c.name << ": " << run.err;
  }
  // Closing the descriptor releases the flock taken above.
  close(holder);
}

TEST_F(FlashProcess, FailedUpdatesEndWithStatusOne) {
  const std::string other_model = MakeImage("adapter", "sn.txt", {"--model-name", "KRS5183", "--product-id", "QT-SN-0001"});
  // 137 '0' characters and no line end, which the tool reports as an invalid file.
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
  // Binding to port 0 of loopback lets the kernel choose a free port; getsockname then reads which
  // one. The socket is closed without listening, so a connect to that port is refused.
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
    // TCP targets take no baud rate, so those args start with "update" alone.
    if (c.args[0] == "--tcp") args = {"update"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Finished run = RunToEnd(FlashArgs(args));
    EXPECT_EQ(run.status, 1) << c.args[1] << run.out << run.err;
    const auto lines = Lines(run.out);
    // A case with a last report expects the failure line and then the "Update failed after"
    // summary. A case without one, the unfindable "gone:1.0" path, expects nothing on stdout at
    // all.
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

// Run as root, a file without read permission is still readable: the
// child that reads it is an ordinary user.
int AsOrdinaryUser() {
  // Without root, the file's permissions already refuse the read, so nothing changes. As root, the
  // group changes first, since setgid needs the privilege that setuid gives up. A failure returns
  // 77, which the test turns into a skip.
  if (geteuid() != 0) return 0;
  return setgid(65534) == 0 && setuid(65534) == 0 ? 0 : 77;
}

// A firmware file that cannot be read is named before the port is opened.
TEST_F(FlashProcess, AnUnreadableFirmwareFileIsNamedBeforeThePortOpens) {
  Simulator sim({"--profile", "adapter2"});
  ASSERT_FALSE(sim.Device().empty()) << sim.Stderr();
  TempDir open_dir;
  // The scratch directory is opened to all users, so the ordinary user reaches the file and fails
  // only on the file's own mode of none.
  std::filesystem::permissions(open_dir.Path(), std::filesystem::perms::all);
  const std::string locked = open_dir.Write("locked.txt", "0123");
  std::filesystem::permissions(locked, std::filesystem::perms::none);

  struct Case {
    std::string file;
    std::string reason;
    bool ordinary_user;
  };
  const std::vector<Case> cases = {
      {dir_.File("missing.txt"), "no such file or directory", false},
      {dir_.Path(), "is a directory", false},
      {locked, "permission denied", true},
  };
  for (const auto& c : cases) {
    for (const bool json : {false, true}) {
      ChildProcess::Options options;
      options.args = FlashArgs({"update", "--port", sim.Device(), "--baud", "115200", c.file});
      // Inserts "--json" at index 2, just after "update": the executable path is at 0 and the
      // command at 1.
      if (json) options.args.insert(options.args.begin() + 2, "--json");
      if (c.ordinary_user) options.in_child = AsOrdinaryUser;
      ChildProcess flash(options);
      const int status = ExitStatus(flash.Wait(kRunNet));
      // Status 77 comes from AsOrdinaryUser's hook, not from the tool, and means the user switch
      // could not happen.
      if (status == 77) GTEST_SKIP() << "cannot run as an ordinary user here";
      EXPECT_EQ(status, 1) << c.file << flash.Stderr();
      EXPECT_EQ(flash.Stderr(), "qtravix-flash: cannot read " + c.file + ": " + c.reason + "\n") << c.file;
      EXPECT_EQ(flash.Stdout(), "") << c.file;  // no "Port is opened!", no "File is Invalid!"
    }
  }
}

// The log is a help: a directory it cannot write to is said, and the
// update goes on.
TEST_F(FlashProcess, ATrafficLogThatCannotBeWrittenIsWarnedAbout) {
  const std::string image = MakeImage("module", "module.txt", {"--lines", "12"});
  const std::string log_dir = dir_.File("logs");
  std::filesystem::create_directory(log_dir);
  // A regular file takes the name the log's directory would have. Making that directory fails with
  // "not a directory", while the update goes on and ends with 0.
  dir_.Write("logs/ZizivazozIvudavlog", "a file where the log's directory would be");
  Simulator sim({"--profile", "module"});
  ASSERT_FALSE(sim.Device().empty()) << sim.Stderr();

  const Finished run =
      RunToEnd(FlashArgs({"update", "--port", sim.Device(), "--baud", "115200", "--traffic-log", log_dir, image}));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("File download finished!\n"), std::string::npos) << run.out;
  // The warning must open stderr, and must name the log's path beneath that file.
  EXPECT_EQ(run.err.rfind("qtravix-flash: warning: cannot write the traffic log " + log_dir +
                              "/ZizivazozIvudavlog/port",
                          0),
            0u)
      << run.err;
  EXPECT_NE(run.err.find(": not a directory; the update goes on without it\n"), std::string::npos) << run.err;
}

TEST_F(FlashProcess, UsageErrorsEndWithStatusTwo) {
  // Each argv must fail with status 2, print nothing on stdout, and leave a message prefixed
  // "qtravix-flash: " on stderr. The first case is the bare executable with no arguments.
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
      {"update", "--port", "/dev/ttyUSB0", "--check", "--verify", "fw.txt"},
      {"update", "--port", "/dev/ttyUSB0", "--verify=0", "fw.txt"},
      {"update", "--port", "/dev/ttyUSB0", "--verify=soon", "fw.txt"},
      {"identify"},
      {"identify", "--port", "/dev/ttyUSB0", "fw.txt"},
  };
  for (const auto& args : cases) {
    const Finished run = RunToEnd(FlashArgs(args));
    EXPECT_EQ(run.status, 2) << (args.empty() ? "" : args[0]) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("qtravix-flash: "), std::string::npos);
  }
  // Help and version are not errors: both exit 0 and write to stdout.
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
    // Progress values up to 5 come before the download loop, as the expected stream in the JSON
    // adapter update test shows. So only a value above 5 proves blocks are being sent.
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
  // A single SIGINT asks for a stop at the next block. The run must then end with status 1, the
  // stop-failed report last, and no progress 99.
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
  // Progress 2 comes before "Device connection ok!", so by this point the silent adapter is
  // already being waited on.
  ASSERT_TRUE(flash.WaitForOutput(
      [](const std::string& out, const std::string&) { return out.find(ProgressLine(2)) != std::string::npos; },
      kRunNet));
  flash.Signal(SIGINT);
  // The first SIGINT only prompts for a second one on stderr. Waiting for that prompt makes sure
  // the second signal is not sent too early.
  ASSERT_TRUE(flash.WaitForOutput(
      [](const std::string&, const std::string& err) { return err.find("Ctrl-C again") != std::string::npos; },
      kRunNet));
  flash.Signal(SIGINT);
  // The second SIGINT ends the process by that signal, so ExitStatus gives its negative.
  EXPECT_EQ(ExitStatus(flash.Wait(kRunNet)), -SIGINT);  // killed by it, as a shell expects
}

TEST_F(FlashProcess, InfoOnValidAndInvalidFiles) {
  const std::string good = MakeImage("adapter", "good.txt", {"--records", "10", "--version-text", "qTravix_TE_V2.2.31"});
  const std::string bad = MakeImage("module", "bad.txt", {"--fault", "no-trailer"});

  const Finished valid = RunToEnd(FlashArgs({"info", "--json", good}));
  EXPECT_EQ(valid.status, 0) << valid.err;
  ASSERT_EQ(valid.out.find('\n'), valid.out.size() - 1) << valid.out;  // one object, one line
  // ordered_json keeps the keys in the order they were printed, so the key list below checks the
  // output's field order, not just its fields.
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
  // The version text "qTravix_TE_V2.2.31" gives the number 2231, the digits of 2.2.31 run
  // together.
  EXPECT_EQ(facts["versionNumber"], 2231);
  EXPECT_EQ(facts["lines"], 10);
  EXPECT_EQ(facts["lineEnds"], 10);

  // Without --json the facts are printed as aligned "name: value" lines, and an invalid file ends
  // with status 1.
  const Finished invalid = RunToEnd(FlashArgs({"info", bad}));
  EXPECT_EQ(invalid.status, 1);
  EXPECT_NE(invalid.out.find("layout:        module\n"), std::string::npos) << invalid.out;
  EXPECT_NE(invalid.out.find("valid:         no (not a firmware image: no trailer line"), std::string::npos) << invalid.out;
}

// A mount namespace of the child's own with an empty /sys/class/tty: a
// machine without serial devices. Status 77 when the system allows none.
int WithoutSerialDevices() {
  // The mount namespace is tried alone first, which works as root. If that fails, it is tried
  // together with a new user namespace, which an ordinary user may be allowed. Either way, failure
  // returns 77 for a skip.
  if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 77;
  // Makes every mount private in the new namespace, so the tmpfs mounted next is not propagated
  // back to the host.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  // An empty tmpfs over /sys/class/tty hides every serial device from the child only.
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
    // The inherited QTRAVIX_EXTRA_PORTS is dropped, so only each case's own value applies.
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

// A machine without Bluetooth: no system bus with BlueZ on it (and on a
// kernel without Bluetooth sockets, no RFCOMM either).
TEST_F(FlashProcess, UpdateOverBluetoothWithoutBluetoothSaysSo) {
  const std::string image = MakeImage("adapter", "adapter.txt", {});
  // The system bus address points at a socket path in dir_ that is never created, so no D-Bus
  // system bus can be reached.
  const std::string no_bus = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir_.File("no-bus");
  const Finished run = RunToEnd(FlashArgs({"update", "--bt", "00:1D:A5:68:98:8B", image}), {no_bus});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(Lines(run.out).at(0), "**Failed** Port connection error!") << run.out;
  EXPECT_NE(run.err.find("cannot connect to 00:1D:A5:68:98:8B: Bluetooth is not available"), std::string::npos)
      << run.err;
}

TEST_F(FlashProcess, IdentifyOverBluetoothWithoutBluetoothSaysSo) {
  const std::string no_bus = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir_.File("no-bus");
  const Finished run = RunToEnd(FlashArgs({"identify", "--json", "--bt", "00:1D:A5:68:98:8B"}), {no_bus});
  EXPECT_EQ(run.status, 1) << run.err;
  // Even when the connection fails, identify prints its one object, with every field null and
  // answered false.
  EXPECT_EQ(Lines(run.out), std::vector<std::string>{R"({"type":"identify","port":"00:1D:A5:68:98:8B",)"
                                                     R"("elm_version":null,"kind":null,"model_index":null,)"
                                                     R"("model_name":null,"firmware_version":null,)"
                                                     R"("product_id":null,"answered":false})"});
  EXPECT_NE(run.err.find("cannot connect to 00:1D:A5:68:98:8B: Bluetooth is not available"), std::string::npos)
      << run.err;
}

TEST_F(FlashProcess, PortsListsPairedBluetoothAdaptersBesideSerialDevices) {
  const std::string pts = "/dev/pts/7\n";
  struct Case {
    const char* scenario;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"devices", {"ports"},
       pts + "bluetooth 00:1D:A5:00:00:05 Refusing\nbluetooth 00:1D:A5:00:00:06 Away\n"
             "bluetooth 00:1D:A5:68:98:8B OBDII\nbluetooth 00:1D:A5:00:00:02 Second (connected)\n"},
      {"devices", {"ports", "--json"},
       "{\"ports\":[\"/dev/pts/7\"],\"bluetooth\":["
       "{\"kind\":\"bluetooth\",\"name\":\"Refusing\",\"address\":\"00:1D:A5:00:00:05\",\"connected\":false},"
       "{\"kind\":\"bluetooth\",\"name\":\"Away\",\"address\":\"00:1D:A5:00:00:06\",\"connected\":false},"
       "{\"kind\":\"bluetooth\",\"name\":\"OBDII\",\"address\":\"00:1D:A5:68:98:8B\",\"connected\":false},"
       "{\"kind\":\"bluetooth\",\"name\":\"Second\",\"address\":\"00:1D:A5:00:00:02\",\"connected\":true}]}\n"},
      // No Bluetooth to be had: the serial devices as ever.
      {"off", {"ports", "--json"}, "{\"ports\":[\"/dev/pts/7\"]}\n"},
      {"no-bluez", {"ports"}, pts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    // A fresh mock runs for each scenario. "off" and "no-bluez" leave only the serial device,
    // which the listing must give unchanged.
    test::MockBluez bluez(c.scenario);
    ASSERT_TRUE(bluez.Ready()) << bluez.Error();
    ChildProcess::Options options;
    options.args = FlashArgs(c.args);
    options.extra_env = {"QTRAVIX_EXTRA_PORTS=/dev/pts/7"};
    // Hiding the real serial devices leaves /dev/pts/7 from the extra ports as the only serial
    // entry, so the output is exact.
    options.in_child = WithoutSerialDevices;
    ChildProcess ports(options);
    const int status = ExitStatus(ports.Wait(kRunNet));
    if (status == 77) GTEST_SKIP() << "no mount namespace here to hide the serial devices";
    EXPECT_EQ(status, 0) << ports.Stderr();
    EXPECT_EQ(ports.Stdout(), c.out);
    EXPECT_EQ(ports.Stderr(), "");
  }
}


// The commands the simulator logged, in order.
std::vector<std::string> LoggedCommands(const std::string& log_path) {
  std::vector<std::string> commands;
  std::ifstream in(log_path);
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions turns a line that is not JSON into a discarded value, which the
    // is_object check skips.
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_object() && event.value("event", "") == "command") commands.push_back(event.value("text", ""));
  }
  return commands;
}

// None starts a download or sets a value.
void ExpectNothingWritten(const std::vector<std::string>& commands) {
  for (const std::string& command : commands) {
    // A command counts as writing if it starts with any of these prefixes. The checks compare only
    // starts of commands, never what the prefixes stand for.
    for (const char* writing : {"ZQUPDT03", "ZQDLKRS518", "ZQ DLBD", "ZQBL", "ZQDLDT", "ZQVADJ", "ZQ UCS_ATI"}) {
      EXPECT_NE(command.rfind(writing, 0), 0u) << "sent " << command;
    }
  }
}

TEST_F(FlashProcess, IdentifyPrintsOneObjectForAdapterAndModule) {
  struct Case {
    std::vector<std::string> sim;
    std::string expected;  // with the port filled in at "PORT"
  };
  const std::vector<Case> cases = {
      {{"--profile", "adapter3"},
       R"({"type":"identify","port":"PORT","elm_version":"ELM327 v2.2","kind":"adapter","model_index":3,)"
       R"("model_name":"qTravix RA","firmware_version":"2.2.29","product_id":"QT-RA-0001","answered":true})"},
      {{"--profile", "adapter2", "--tcp"},
       R"({"type":"identify","port":"PORT","elm_version":"ELM327 v2.2","kind":"adapter","model_index":2,)"
       R"("model_name":"qTravix TE","firmware_version":"2.2.29","product_id":"QT-TE-0001","answered":true})"},
      {{"--profile", "module", "--product-id", "QT-KRS518-0001"},
       R"({"type":"identify","port":"PORT","elm_version":"ELM327 v2.2","kind":"module","model_index":5,)"
       R"("model_name":"qTravix LQ","firmware_version":"2.2.05","product_id":"QT-KRS518-0001","answered":true})"},
      {{"--profile", "adapter1", "--identity", "OBDII", "--firmware-version", "1.5"},
       R"({"type":"identify","port":"PORT","elm_version":"ELM327 v2.2","kind":null,"model_index":null,)"
       R"("model_name":"OBDII","firmware_version":"1.5","product_id":"QT-SN-0001","answered":true})"},
  };
  for (const Case& c : cases) {
    const std::string log = dir_.File("identify.jsonl");
    // The log is removed before each case, so the commands read back are that case's alone.
    std::filesystem::remove(log);
    std::vector<std::string> sim_args = c.sim;
    sim_args.insert(sim_args.end(), {"--log", log});
    Simulator sim(sim_args);
    ASSERT_FALSE(sim.Device().empty()) << sim.Stderr();
    const bool tcp = std::find(c.sim.begin(), c.sim.end(), "--tcp") != c.sim.end();
    const std::string port = tcp ? "127.0.0.1:" + sim.Device() : sim.Device();
    const Finished run = RunToEnd(FlashArgs({"identify", "--json", tcp ? "--tcp" : "--port", port}));

    std::string expected = c.expected;
    // Only the first "PORT" is replaced, the single place where the port appears in each expected
    // object.
    expected.replace(expected.find("PORT"), 4, port);
    EXPECT_EQ(Lines(run.out), std::vector<std::string>{expected});
    EXPECT_EQ(run.status, 0) << run.err;
    const auto commands = LoggedCommands(log);
    // Identify sends exactly these five commands in this order, each ended by a carriage return,
    // and nothing else.
    EXPECT_EQ(commands, (std::vector<std::string>{"ATE1\r", "ATI\r", "ZQVERS\r", "ZQI\r", "ZQPROI\r"}));
    ExpectNothingWritten(commands);
  }

  // Nobody there: every answer missing, status 1, still one object.
  const Finished gone = RunToEnd(FlashArgs({"identify", "--json", "--port", dir_.File("no-such-tty")}));
  // A missing port gives the same object shape, with the path as port and every answer null, and
  // status 1.
  EXPECT_EQ(Lines(gone.out),
            std::vector<std::string>{R"({"type":"identify","port":")" + dir_.File("no-such-tty") +
                                     R"(","elm_version":null,"kind":null,"model_index":null,"model_name":null,)"
                                     R"("firmware_version":null,"product_id":null,"answered":false})"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("no such device"), std::string::npos) << gone.err;
}

TEST_F(FlashProcess, IdentifyForPeople) {
  Simulator sim({"--profile", "adapter2"});
  ASSERT_FALSE(sim.Device().empty()) << sim.Stderr();
  // The readable form prints five aligned "name: value" lines, the kind and model index sharing
  // one line.
  const Finished run = RunToEnd(FlashArgs({"identify", "--port", sim.Device(), "--baud", "115200"}));
  EXPECT_EQ(Lines(run.out), (std::vector<std::string>{"ELM327 version:   ELM327 v2.2",
                                                      "kind:             adapter, model index 2",
                                                      "model name:       qTravix TE",
                                                      "firmware version: 2.2.29",
                                                      "product id:       QT-TE-0001"}));
  EXPECT_EQ(run.status, 0) << run.err;
}

TEST_F(FlashProcess, CheckEndsWithWhatTheUpdateWouldDo) {
  const std::string good = MakeImage("adapter", "good.txt", {});
  const std::string other_model =
      MakeImage("adapter", "ra.txt", {"--model-name", "KRS5182", "--product-id", "QT-RA-0001", "--version-text",
                                      "qTravix_RA_V2.2.31"});
  const std::string module = MakeImage("module", "module.txt", {"--lines", "4"});
  // Every case starts with these three lines.
  const std::vector<std::string> head = {TextLine("Port is opened!"), ProgressLine(1), ProgressLine(2)};
  // These lines follow only for the adapter cases; the module case goes from the head straight to
  // its check object.
  const std::vector<std::string> gated = {ProgressLine(3), TextLine("Device connection ok!"), ProgressLine(4)};

  struct Case {
    std::string name;
    std::vector<std::string> sim;
    std::string image;
    std::vector<std::string> lines;  // after the head
    int status;
  };
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"accepted", {"--profile", "adapter2"}, good,
       join(gated, {R"({"type":"check","result":"accepted","model":"qTravix TE","from":"2.2.29","to":"2.2.31",)"
                    R"("text":"would update qTravix TE from 2.2.29 to 2.2.31"})"}),
       0},
      {"older", {"--profile", "adapter2", "--firmware-version", "2.2.28"}, good,
       join(gated, {FailureLine("Please upgrade to version qTravix_TE_V2.2.2X first!"),
                    R"({"type":"check","result":"refused","text":"Please upgrade to version qTravix_TE_V2.2.2X first!"})"}),
       1},
      {"wrong model", {"--profile", "adapter2", "--tcp"}, other_model,
       join(gated, {FailureLine("**Failed** The upgrade file does not match the device model!"),
                    R"({"type":"check","result":"refused",)"
                    R"("text":"**Failed** The upgrade file does not match the device model!"})"}),
       1},
      {"module", {"--profile", "module"}, module,
       {R"({"type":"check","result":"module","text":"would send the module image to the KRS518 module"})"}, 0},
  };
  for (const Case& c : cases) {
    const std::string log = dir_.File("check.jsonl");
    std::filesystem::remove(log);
    std::vector<std::string> sim_args = c.sim;
    sim_args.insert(sim_args.end(), {"--log", log});
    Simulator sim(sim_args);
    ASSERT_FALSE(sim.Device().empty()) << sim.Stderr();
    const bool tcp = std::find(c.sim.begin(), c.sim.end(), "--tcp") != c.sim.end();
    // --check runs the same opening as an update, but ends with a check object instead of sending
    // the image. Its status is 0 when accepted and 1 when refused.
    const Finished run = RunToEnd(FlashArgs({"update", "--json", "--check", tcp ? "--tcp" : "--port",
                                             tcp ? "127.0.0.1:" + sim.Device() : sim.Device(), c.image}));
    EXPECT_EQ(Lines(run.out), join(head, c.lines)) << c.name;
    EXPECT_EQ(run.status, c.status) << c.name << run.err;
    // Whatever the result, none of the logged commands may be a writing one.
    ExpectNothingWritten(LoggedCommands(log));
  }
}

bool Waiting(const std::string& out, const std::string&) {
  return out.find(R"({"type":"verify","state":"waiting")") != std::string::npos;
}

TEST_F(FlashProcess, VerifyEndsWithItsObjectAndStatus) {
  const std::string image = MakeImage("adapter", "adapter.txt", {});
  struct Case {
    std::string comes_back;
    std::string result;
    int status;
  };
  const std::vector<Case> cases = {
      {"new", R"({"type":"verify","result":"verified","version":"2.2.31"})", 0},
      {"old",
       R"({"type":"verify","result":"not_verified","reason":"still_old","version":"2.2.29",)"
       R"("text":"not verified: the adapter still reports 2.2.29"})",
       3},
  };
  for (const Case& c : cases) {
    const std::string link = dir_.File("usb-qTravix_TE-if00-port0");
    // The simulator goes away for 300 ms after the download, and comes back reporting either the
    // new version or the old one.
    Simulator sim({"--profile", "adapter2", "--link", link, "--restart", c.comes_back, "--restart-down-ms", "300"});
    ASSERT_FALSE(sim.Device().empty()) << sim.Stderr();
    const Finished run = RunToEnd(FlashArgs({"update", "--json", "--verify=60", "--port", link, image}));

    const auto lines = Lines(run.out);
    const auto finished = std::find(lines.begin(), lines.end(), TextLine("File download finished!"));
    ASSERT_NE(finished, lines.end()) << run.out;
    // After "File download finished!" there must be at least progress 100, the first waiting
    // object and the result.
    ASSERT_GE(lines.end() - finished, 4) << run.out;
    EXPECT_EQ(*(finished + 1), ProgressLine(100));
    EXPECT_EQ(*(finished + 2), R"({"type":"verify","state":"waiting","seconds_left":60})");
    // Every line from the first waiting object up to the last line must be a waiting object. The
    // final line is the result, with status 0 when verified and 3 when not.
    for (auto line = finished + 2; line + 1 != lines.end(); ++line) {
      EXPECT_EQ(line->rfind(R"({"type":"verify","state":"waiting","seconds_left":)", 0), 0u) << *line;
    }
    EXPECT_EQ(lines.back(), c.result);
    EXPECT_EQ(run.status, c.status) << c.comes_back << run.err;
    EXPECT_NE(run.err.find("power the adapter off and on again"), std::string::npos) << run.err;
  }
}

TEST_F(FlashProcess, CtrlCDuringTheVerifyWaitEndsWithThree) {
  const std::string image = MakeImage("adapter", "adapter.txt", {});
  // "--restart never" keeps the adapter from coming back, so the verify wait runs until it is
  // interrupted.
  Simulator sim({"--profile", "adapter2", "--tcp", "--restart", "never"});
  ASSERT_FALSE(sim.Device().empty()) << sim.Stderr();

  ChildProcess::Options options;
  // --verify with no value waits 120 seconds, as the first waiting object shows.
  options.args = FlashArgs({"update", "--json", "--verify", "--tcp", "127.0.0.1:" + sim.Device(), image});
  ChildProcess flash(options);
  ASSERT_TRUE(flash.WaitForOutput(Waiting, kRunNet)) << flash.Stdout() << flash.Stderr();
  EXPECT_NE(flash.Stdout().find(R"({"type":"verify","state":"waiting","seconds_left":120})"), std::string::npos);
  flash.Signal(SIGINT);
  // Interrupting the wait gives status 3, the same as a failed verify, since the update itself had
  // finished.
  EXPECT_EQ(ExitStatus(flash.Wait(kRunNet)), 3) << flash.Stderr();
  const auto lines = Lines(flash.Stdout());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"type":"verify","result":"not_verified","reason":"interrupted",)"
                          R"("text":"not verified: the wait was interrupted; the update itself finished"})");
}

TEST_F(FlashProcess, VerifyCountsDownOnATerminal) {
  const std::string image = MakeImage("adapter", "adapter.txt", {});
  Simulator sim({"--profile", "adapter2", "--tcp", "--restart", "never"});
  ASSERT_FALSE(sim.Device().empty()) << sim.Stderr();
  ChildProcess::Options options;
  // With --verify=2 and an adapter that never returns, the countdown starts at 2 and the run ends
  // with status 3.
  options.args = FlashArgs({"update", "--verify=2", "--tcp", "127.0.0.1:" + sim.Device(), image});
  options.extra_env = {"TERM=xterm", "NO_COLOR=1"};
  options.terminal = true;
  ChildProcess flash(options);
  EXPECT_EQ(ExitStatus(flash.Wait(kRunNet)), 3);
  const std::string shown = flash.Stdout();
  EXPECT_NE(shown.find("\r\033[Kwaiting for the adapter to come back: 2 s left"), std::string::npos) << shown;
  // The countdown redraws its line with a carriage return and an erase, and the final message ends
  // with CR LF from the terminal.
  EXPECT_NE(shown.find("not verified: the adapter did not come back within 2 s\r\n"), std::string::npos) << shown;
}

}  // namespace
}  // namespace qtravix::cli
