/*
 * Runs the station command of the flash program as a separate process against simulator processes,
 * each serving an adapter on a pseudo-terminal, a named link or a TCP port. ChildProcess starts
 * both programs, gathers their stdout and stderr, and waits on predicates over that output;
 * StationProcess starts each station in a process group of its own, so a signal to the group
 * stands in for a terminal's Ctrl-C. Each test then reads the JSON-lines record the station
 * appends to, the events it prints and the images the simulators received. Together they check
 * outcomes per port, the loop across unplug and power cycle, verification, Ctrl-C, a killed
 * station, port patterns and usage errors.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <sstream>

#include "ChildProcess.h"
#include "TestFiles.h"

namespace qtravix::cli {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Safety nets only: every wait ends on an event long before.
constexpr auto kStartNet = 60s;
// Bound for waits on a whole run; kStartNet bounds only the wait for a simulator to print its
// device.
constexpr auto kRunNet = 300s;

// Paths of the two programs, given as macros that the build must define.
constexpr char kFlash[] = QTRAVIX_FLASH;
constexpr char kSim[] = QTRAVIX_SIM;

// Folds a wait result into one int: -1000 when Wait gave no status, the negated signal number when
// the process was killed by a signal, else its exit code, so a SIGKILL gives -9 and a usage error
// 2.
int ExitStatus(const std::optional<int>& status) {
  if (!status) return -1000;
  if (WIFSIGNALED(*status)) return -WTERMSIG(*status);
  return WEXITSTATUS(*status);
}

// getline drops each newline, so a text ending in one gives no empty last line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The JSON objects of a stream of lines; a line that does not parse fails the test.
std::vector<Json> Objects(const std::string& text) {
  std::vector<Json> objects;
  for (const auto& line : Lines(text)) {
    // Parsing with exceptions off returns a discarded value instead of throwing, so a bad line is
    // reported and the rest is still read.
    Json object = Json::parse(line, nullptr, false);
    EXPECT_FALSE(object.is_discarded()) << line;
    if (!object.is_discarded()) objects.push_back(object);
  }
  return objects;
}

// Counts lines whose type field equals type; unlike Objects, lines that are not JSON objects are
// skipped without failing the test.
size_t CountOfType(const std::string& out, const std::string& type) {
  size_t count = 0;
  for (const auto& line : Lines(out)) {
    const Json object = Json::parse(line, nullptr, false);
    if (object.is_object() && object.value("type", "") == type) ++count;
  }
  return count;
}

// Runs a program to the end and checks its exit status; the second argument and the program's
// stderr go into the failure message.
std::string RunProgram(std::vector<std::string> args, int expected_status = 0) {
  ChildProcess::Options options;
  options.args = std::move(args);
  ChildProcess child(options);
  EXPECT_EQ(ExitStatus(child.Wait(kRunNet)), expected_status) << options.args[1] << child.Stderr();
  return child.Stdout();
}

// `qtravix-sim serve` on a pseudo-terminal; Stop() takes it away as an unplug does.
class Simulator {
 public:
  // Starts the simulator with the adapter2 profile plus the given options, then waits for its
  // first stdout line: the device path, or with --tcp the port number; if no line comes, Device
  // stays empty, which each test asserts against.
  explicit Simulator(std::vector<std::string> options) {
    ChildProcess::Options child;
    child.args = {kSim, "serve", "--profile", "adapter2"};
    child.args.insert(child.args.end(), options.begin(), options.end());
    process_ = std::make_unique<ChildProcess>(child);
    process_->WaitForOutput([](const std::string& out, const std::string&) { return FirstLine(out).has_value(); },
                            kStartNet);
    device_ = FirstLine(process_->Stdout()).value_or("");
  }
  const std::string& Device() const { return device_; }
  std::string Stderr() const { return process_->Stderr(); }
  // Ends it and waits until it has written its files and taken its link away.
  void Stop() {
    // SIGTERM followed by Wait, so the received image and the link are settled before the test
    // reads them.
    process_->Signal(SIGTERM);
    process_->Wait(kRunNet);
  }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string device_;
};

// The station in a process group of its own, as a shell runs a foreground
// job: a signal to the group is what Ctrl-C on a terminal sends.
int OwnGroup() { return setpgid(0, 0); }

class StationProcess : public ::testing::Test {
 protected:
  std::string MakeImage(const std::string& name, int records) {
    // The simulator writes an adapter image with the given record count into the test's directory.
    RunProgram({kSim, "make-image", "adapter", "-o", dir_.File(name), "--records", std::to_string(records)});
    return dir_.File(name);
  }

  std::unique_ptr<ChildProcess> StartStation(std::vector<std::string> args, bool terminal = false) {
    ChildProcess::Options options;
    options.args = {kFlash, "station"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    // OwnGroup is passed as in_child, so the station starts in its own process group.
    options.in_child = OwnGroup;
    options.terminal = terminal;
    return std::make_unique<ChildProcess>(options);
  }

  // The record's lines by port.
  std::map<std::string, Json> RecordByPort(const std::string& path, size_t expected_lines) {
    std::map<std::string, Json> units;
    const auto objects = Objects(ReadFile(path));
    EXPECT_EQ(objects.size(), expected_lines) << ReadFile(path);
    // Keyed by each line's port field: a second line for one port would replace the first, so the
    // line count checked above is what catches extras.
    for (const auto& unit : objects) units[unit["port"]] = unit;
    return units;
  }

  TempDir dir_;
};

// True once any progress event exceeds 5, so the download is under way before a signal is sent;
// stderr is not looked at.
bool DownloadRunning(const std::string& out, const std::string&) {
  for (const auto& line : Lines(out)) {
    const Json object = Json::parse(line, nullptr, false);
    if (object.is_object() && object.value("type", "") == "progress" && object.value("value", 0) > 5) return true;
  }
  return false;
}

TEST_F(StationProcess, FourAdaptersAtOnceEachWithItsOwnRecordLine) {
  constexpr int kRecords = 40;
  const std::string image = MakeImage("adapter.txt", kRecords);
  // Drops the line in the middle of the download.
  const std::string hang_up = dir_.Write("hang-up.json", R"({"hang_up_after_records": 10})");
  std::vector<std::unique_ptr<Simulator>> sims;
  for (int i = 0; i < 4; ++i) {
    std::vector<std::string> options = {"--image-out", dir_.File("received" + std::to_string(i) + ".hex")};
    // Only the simulator at index 2 gets the hang-up scenario; the other three serve normally.
    if (i == 2) options.insert(options.end(), {"--scenario", hang_up});
    sims.push_back(std::make_unique<Simulator>(options));
    ASSERT_FALSE(sims.back()->Device().empty()) << sims.back()->Stderr();
  }
  // The same fault alone, for the failure text the record must carry.
  std::string failure_alone;
  {
    Simulator alone({"--scenario", hang_up});
    // The same fault under the update command alone, which exits 1, gives the text the station's
    // record must carry for the failed unit.
    for (const Json& event : Objects(RunProgram({kFlash, "update", "--json", "--port", alone.Device(), "--baud", "115200",
                                          image}, 1))) {
      if (event.value("failure", false) && failure_alone.empty()) failure_alone = event["text"];
    }
    ASSERT_FALSE(failure_alone.empty());
    // Trailing CR and LF are cut, since the record keeps the failure text without its line end.
    failure_alone.erase(failure_alone.find_last_not_of("\r\n") + 1);
  }
  // The first 64 characters of the digest tool's output are the hex SHA-256 the record must hold
  // for each unit.
  const std::string digest = RunProgram({"/usr/bin/sha256sum", image}).substr(0, 64);
  const Json info = Json::parse(RunProgram({kFlash, "info", "--json", image}));

  const std::string record = dir_.File("units.jsonl");
  std::vector<std::string> args = {"--baud", "115200", "--record", record, image};
  for (const auto& sim : sims) args.insert(args.end(), {"--port", sim->Device()});
  // On a terminal the station redraws its rows in place, checked through the cursor-up sequence
  // below; exit status 1 because one unit failed.
  auto station = StartStation(args, /*terminal=*/true);
  EXPECT_EQ(ExitStatus(station->Wait(kRunNet)), 1) << station->Stdout();

  const auto units = RecordByPort(record, 4);
  for (int i = 0; i < 4; ++i) {
    const std::string& port = sims[i]->Device();
    ASSERT_EQ(units.count(port), 1u) << port;
    const Json& unit = units.at(port);
    EXPECT_EQ(unit["outcome"], i == 2 ? "failed" : "finished") << port;
    EXPECT_EQ(unit["failure"], i == 2 ? Json(failure_alone) : Json()) << port;
    EXPECT_EQ(unit["path"], port);
    EXPECT_EQ(unit["image"], "adapter.txt");
    EXPECT_EQ(unit["sha256"], digest);
    EXPECT_EQ(unit["image_version"], info["versionText"]);
    // The identity field may be null; when present it must have answered true.
    EXPECT_TRUE(unit["identity"].is_null() || unit["identity"]["answered"] == true) << unit.dump();
    EXPECT_EQ(unit["host"].get<std::string>().empty(), false);
    EXPECT_LE(unit["start"].get<std::string>(), unit["end"].get<std::string>());
    EXPECT_GT(unit["seconds"].get<double>(), 0.0);
  }

  // The three good ones took the whole image, every record.
  for (auto& sim : sims) sim->Stop();
  const std::string whole = ReadFile(dir_.File("received0.hex"));
  // The received file has one line per record, 40 in all; the two other good simulators got
  // identical bytes and the hung-up one fewer.
  EXPECT_EQ(Lines(whole).size(), static_cast<size_t>(kRecords));
  EXPECT_EQ(ReadFile(dir_.File("received1.hex")), whole);
  EXPECT_EQ(ReadFile(dir_.File("received3.hex")), whole);
  EXPECT_LT(Lines(ReadFile(dir_.File("received2.hex"))).size(), static_cast<size_t>(kRecords));

  // One row per port, drawn again in place, each ending in its outcome.
  const std::string shown = station->Stdout();
  // ESC [4A moves the cursor up four rows, one per port, to draw the table again.
  EXPECT_NE(shown.find("\033[4A"), std::string::npos) << shown;
  EXPECT_NE(shown.find("units: 3 finished, 1 failed, 0 not verified"), std::string::npos) << shown;
}

TEST_F(StationProcess, LoopFlashesAgainEachTimeTheAdapterComesBack) {
  const std::string image = MakeImage("adapter.txt", 20);
  const std::string link = dir_.File("ttyPLUG");
  const std::string record = dir_.File("units.jsonl");
  auto first = std::make_unique<Simulator>(std::vector<std::string>{"--link", link});
  ASSERT_FALSE(first->Device().empty()) << first->Stderr();

  auto station = StartStation({"--loop", "--json", "--port", link, "--baud", "115200", "--record", record, image});
  // ends(n) builds a predicate that holds once at least n unit_end events have been printed.
  const auto ends = [](size_t n) {
    return [n](const std::string& out, const std::string&) { return CountOfType(out, "unit_end") >= n; };
  };
  ASSERT_TRUE(station->WaitForOutput(ends(1), kRunNet)) << station->Stdout() << station->Stderr();
  first->Stop();  // unplugged: the link is gone
  // Waiting again once it has noticed, and not flashing while nothing is there.
  ASSERT_TRUE(station->WaitForOutput(
      [](const std::string& out, const std::string&) { return CountOfType(out, "waiting") >= 2; }, kRunNet))
      << station->Stdout();
  // Still one unit_start: no unit starts while the link is missing.
  EXPECT_EQ(CountOfType(station->Stdout(), "unit_start"), 1u);

  Simulator second({"--link", link});
  ASSERT_FALSE(second.Device().empty()) << second.Stderr();
  ASSERT_TRUE(station->WaitForOutput(ends(2), kRunNet)) << station->Stdout() << station->Stderr();
  // SIGINT to the whole group; in loop mode the station then ends with status 0.
  kill(-station->Pid(), SIGINT);
  EXPECT_EQ(ExitStatus(station->Wait(kRunNet)), 0) << station->Stderr();

  const auto objects = Objects(ReadFile(record));
  ASSERT_EQ(objects.size(), 2u);
  for (const auto& unit : objects) {
    EXPECT_EQ(unit["port"], link);
    EXPECT_EQ(unit["outcome"], "finished");
  }
  // Every event of the children carries the port it came from.
  for (const auto& event : Objects(station->Stdout())) {
    if (event["type"] != "summary") {
      // Each event but the summary carries the port it came from.
      EXPECT_EQ(event["port"], link) << event.dump();
    }
  }
  // The summary is the last event printed and counts both units as finished.
  const Json summary = Objects(station->Stdout()).back();
  EXPECT_EQ(summary["type"], "summary");
  EXPECT_EQ(summary["finished"], 2);
}

// A WIFI adapter counts as there while it takes connections: after each
// update the simulator power-cycles (its port closed for a while, then
// open again on the same number), and the loop flashes it again.
TEST_F(StationProcess, LoopOverTcpFlashesAgainAfterThePowerCycle) {
  const std::string image = MakeImage("adapter.txt", 20);
  const std::string record = dir_.File("units.jsonl");
  // Away far longer than the station's look for it (every 250 ms).
  Simulator adapter({"--tcp", "--restart", "new", "--restart-down-ms", "3000"});
  ASSERT_FALSE(adapter.Device().empty()) << adapter.Stderr();
  // For TCP the simulator prints its port number, so the target is the loopback address and that
  // port.
  const std::string target = "127.0.0.1:" + adapter.Device();

  auto station = StartStation({"--loop", "--json", "--tcp", target, "--record", record, image});
  ASSERT_TRUE(station->WaitForOutput(
      [](const std::string& out, const std::string&) { return CountOfType(out, "unit_end") >= 2; }, kRunNet))
      << station->Stdout() << station->Stderr();
  kill(-station->Pid(), SIGINT);
  EXPECT_EQ(ExitStatus(station->Wait(kRunNet)), 0) << station->Stderr();

  const auto objects = Objects(ReadFile(record));
  // At least two: the loop may finish another unit before the SIGINT reaches it.
  ASSERT_GE(objects.size(), 2u);
  for (const auto& unit : objects) {
    EXPECT_EQ(unit["port"], target);
    EXPECT_EQ(unit["outcome"], "finished") << unit.dump();
  }
  // Between the two: waiting, not flashing, while the adapter was away.
  EXPECT_GE(CountOfType(station->Stdout(), "waiting"), 2u) << station->Stdout();
}

// Each unit waits for its own adapter's power cycle: one comes back with
// the image's version, the other with the one it had.
TEST_F(StationProcess, VerifyJudgesEachAdapterThatCameBack) {
  const std::string image = MakeImage("adapter.txt", 20);
  const std::string version = Json::parse(RunProgram({kFlash, "info", "--json", image}))["versionText"];
  const std::string new_link = dir_.File("ttyNEW");
  const std::string old_link = dir_.File("ttyOLD");
  // A short 300 ms down time keeps the wait for each power cycle brief; one adapter comes back
  // with the new image and one with its old version.
  Simulator comes_new({"--link", new_link, "--restart", "new", "--restart-down-ms", "300"});
  Simulator comes_old({"--link", old_link, "--restart", "old", "--restart-down-ms", "300"});
  ASSERT_FALSE(comes_new.Device().empty()) << comes_new.Stderr();
  ASSERT_FALSE(comes_old.Device().empty()) << comes_old.Stderr();

  const std::string record = dir_.File("units.jsonl");
  auto station = StartStation({"--verify", "--json", "--baud", "115200", "--record", record, "--port", new_link,
                               "--port", old_link, image});
  EXPECT_EQ(ExitStatus(station->Wait(kRunNet)), 1) << station->Stdout() << station->Stderr();

  const auto units = RecordByPort(record, 2);
  ASSERT_EQ(units.count(new_link), 1u);
  ASSERT_EQ(units.count(old_link), 1u);
  EXPECT_EQ(units.at(new_link)["outcome"], "verified") << units.at(new_link).dump();
  EXPECT_EQ(units.at(new_link)["failure"], Json());
  // version_after holds the text after the first V of the image's versionText.
  EXPECT_EQ(units.at(new_link)["version_after"], version.substr(version.find('V') + 1));
  EXPECT_EQ(units.at(old_link)["outcome"], "not verified") << units.at(old_link).dump();
  // The adapter that came back old reports its earlier version, so the outcome is "not verified"
  // and the failure names that version.
  EXPECT_EQ(units.at(old_link)["failure"], "not verified: the adapter still reports 2.2.29");
  EXPECT_EQ(units.at(old_link)["version_after"], "2.2.29");
  const Json summary = Objects(station->Stdout()).back();
  EXPECT_EQ(summary["type"], "summary");
  EXPECT_EQ(summary["not_verified"], 1) << summary.dump();
}

// Ctrl-C once lets the running unit finish; twice cancels it with its own
// report. The children must not see the terminal's first Ctrl-C.
TEST_F(StationProcess, CtrlCOnceFinishesTheUnitsTwiceCancelsThem) {
  // 200 records with a 20 ms processing delay keep the download running long enough to send one or
  // two SIGINTs partway through.
  const std::string image = MakeImage("big.txt", 200);
  const std::string slow = dir_.Write("slow.json", R"({"processing_delay_ms": 20})");
  for (const int presses : {1, 2}) {
    Simulator sim({"--scenario", slow});
    ASSERT_FALSE(sim.Device().empty()) << sim.Stderr();
    const std::string record = dir_.File("units" + std::to_string(presses) + ".jsonl");
    auto station = StartStation({"--json", "--port", sim.Device(), "--baud", "115200", "--record", record, image});
    ASSERT_TRUE(station->WaitForOutput(DownloadRunning, kRunNet)) << station->Stdout() << station->Stderr();
    kill(-station->Pid(), SIGINT);
    if (presses == 2) {
      // The second SIGINT waits for the station's "Ctrl-C again" prompt on stderr, so the first
      // has been handled before it is sent.
      ASSERT_TRUE(station->WaitForOutput(
          [](const std::string&, const std::string& err) { return err.find("Ctrl-C again") != std::string::npos; },
          kRunNet));
      kill(-station->Pid(), SIGINT);
    }
    // One press lets the unit finish and gives 0; two cancel it and give 1, with the engine's stop
    // text as the failure.
    EXPECT_EQ(ExitStatus(station->Wait(kRunNet)), presses == 1 ? 0 : 1) << station->Stderr();
    const auto objects = Objects(ReadFile(record));
    ASSERT_EQ(objects.size(), 1u) << presses;
    if (presses == 1) {
      EXPECT_EQ(objects[0]["outcome"], "finished");
      EXPECT_TRUE(objects[0]["failure"].is_null());
    } else {
      EXPECT_EQ(objects[0]["outcome"], "failed");
      EXPECT_EQ(objects[0]["failure"], "**Failed** Request stop download fail,Upgrade again after power on!");
    }
  }
}

TEST_F(StationProcess, AKilledStationLeavesOnlyWholeLines) {
  const std::string fast = MakeImage("fast.txt", 20);
  const std::string slow = dir_.Write("slow.json", R"({"processing_delay_ms": 20})");
  // The record starts with an earlier line, which must stay first, so the station appends and does
  // not truncate.
  const std::string record = dir_.Write("units.jsonl", "{\"earlier\":true}\n");
  Simulator one({}), two({}), three({"--scenario", slow});
  for (const auto* sim : {&one, &two, &three}) ASSERT_FALSE(sim->Device().empty()) << sim->Stderr();

  // Plain lines when the output is no terminal.
  auto station = StartStation({"--baud", "115200", "--record", record, "--port", one.Device(), "--port", two.Device(),
                               "--port", three.Device(), fast});
  // Waits for the first finished line in the plain text output, then kills with SIGKILL, which
  // allows the station no cleanup.
  ASSERT_TRUE(station->WaitForOutput(
      [](const std::string& out, const std::string&) { return out.find(": finished in ") != std::string::npos; },
      kRunNet))
      << station->Stdout() << station->Stderr();
  station->Signal(SIGKILL);
  EXPECT_EQ(ExitStatus(station->Wait(kRunNet)), -SIGKILL);

  const std::string text = ReadFile(record);
  ASSERT_FALSE(text.empty());
  // The file ends in a newline and every line parses, so no half-written line was left behind.
  EXPECT_EQ(text.back(), '\n');
  const auto objects = Objects(text);
  ASSERT_GE(objects.size(), 2u);
  EXPECT_EQ(objects[0]["earlier"], true);
  for (size_t i = 1; i < objects.size(); ++i) EXPECT_EQ(objects[i]["outcome"], "finished");
}

TEST_F(StationProcess, APatternServesEveryDeviceThatMatchesIt) {
  const std::string image = MakeImage("adapter.txt", 20);
  Simulator one({"--link", dir_.File("ttyQT-1")}), two({"--link", dir_.File("ttyQT-2")});
  Simulator other({"--link", dir_.File("ttyOTHER")});
  for (const auto* sim : {&one, &two, &other}) ASSERT_FALSE(sim->Device().empty()) << sim->Stderr();
  const std::string record = dir_.File("units.jsonl");
  // --ports takes a pattern; ttyQT-* matches the two ttyQT links and not ttyOTHER, so the record
  // has exactly two lines.
  auto station = StartStation({"--ports", dir_.File("ttyQT-*"), "--baud", "115200", "--record", record, image});
  EXPECT_EQ(ExitStatus(station->Wait(kRunNet)), 0) << station->Stdout() << station->Stderr();
  const auto units = RecordByPort(record, 2);
  EXPECT_EQ(units.count(dir_.File("ttyQT-1")), 1u);
  EXPECT_EQ(units.count(dir_.File("ttyQT-2")), 1u);
}

TEST_F(StationProcess, UsageErrors) {
  // No port; no image; a TCP target without a port; a baud that is not a number: each must exit
  // with status 2.
  const std::vector<std::vector<std::string>> cases = {
      {"station", "fw.txt"},
      {"station", "--port", "/dev/ttyUSB0"},
      {"station", "--tcp", "127.0.0.1", "fw.txt"},
      {"station", "--port", "/dev/ttyUSB0", "--baud", "fast", "fw.txt"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> full = {kFlash};
    full.insert(full.end(), args.begin(), args.end());
    RunProgram(full, 2);
  }
}

}  // namespace
}  // namespace qtravix::cli
