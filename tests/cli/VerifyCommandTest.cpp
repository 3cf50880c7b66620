// `update --verify` in-process against the simulator that power-cycles
// after a finished download: over a pseudo-terminal behind a stable link
// (as a by-id name) and over loopback TCP. The adapter comes back with the
// new firmware, with the old one, or not at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "AdapterSimulator.h"
#include "FirmwareUpdater.h"
#include "ImageBuilder.h"
#include "TestFiles.h"
#include "UpdateCommand.h"

namespace qtravix::cli {
namespace {

enum class Link { kPty, kTcp };

// What the command line would print, kept.
class KeptOutput : public ReportSink {
 public:
  void OnText(const TextReport& report) override { Keep(texts, report.text); }
  // Progress and summaries are dropped, since none of these tests looks at them.
  void OnProgress(int) override {}
  void Notice(const std::string& text) override { Keep(notices, text); }
  void Summary(bool, bool, int64_t) override {}
  void Result(const std::string&, const std::string& json, bool) override { Keep(results, json); }
  void Waiting(int seconds_left) override {
    std::lock_guard<std::mutex> guard(mutex);
    waiting.push_back(seconds_left);
  }

  // Guards all four vectors while reports come in; the tests read them only after RunUpdateCommand
  // has returned.
  std::mutex mutex;
  std::vector<std::string> texts;
  std::vector<std::string> notices;
  std::vector<std::string> results;
  std::vector<int> waiting;

 private:
  void Keep(std::vector<std::string>& into, const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex);
    into.push_back(text);
  }
};

// One power-cycle case: how the simulator comes back, the verify wait in seconds, and the outcome
// and single result line the command must give.
struct Row {
  std::string name;
  Link link;
  sim::RestartPlan::ComesBack comes_back;
  int seconds;
  Outcome outcome;
  std::string result;
};

// Lets gtest print a row by its name instead of its raw bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class VerifyAfterUpdate : public ::testing::TestWithParam<Row> {};

TEST_P(VerifyAfterUpdate, JudgesTheAdapterThatCameBack) {
  const Row& row = GetParam();
  TempDir dir;
  sim::SimulatorOptions options;
  // After a finished download the simulator drops off for 300 ms, then returns as comes_back says.
  options.scenario.restart.after_download = true;
  options.scenario.restart.down_ms = 300;
  options.scenario.restart.comes_back = row.comes_back;
  // Over a pty the simulator also publishes a link named like a by-id path in the temp dir, and
  // the update opens that link.
  if (row.link == Link::kPty) options.link_path = dir.File("usb-qTravix_TE-if00-port0");
  std::string error;
  auto simulator = row.link == Link::kTcp ? sim::AdapterSimulator::StartTcp(options, &error)
                                          : sim::AdapterSimulator::StartPty(options, &error);
  ASSERT_TRUE(simulator) << error;
  const std::string image = dir.Write("fw.txt", sim::BuildAdapterImage({}).bytes);

  UpdateOptions update;
  if (row.link == Link::kPty) {
    update.device = options.link_path;
    update.baud = "115200";
  } else {
    update.tcp = TcpTarget("127.0.0.1", std::to_string(simulator->Port()));
  }
  update.firmware = image;
  update.verify_seconds = row.seconds;
  KeptOutput out;
  FirmwareUpdater updater;
  const Outcome outcome = RunUpdateCommand(updater, update, out);

  EXPECT_EQ(outcome, row.outcome);
  ASSERT_FALSE(out.texts.empty());
  // The verification adds no text report after the download's last line; its wait and verdict
  // arrive through Waiting and Result.
  EXPECT_EQ(out.texts.back(), "File download finished!\r\n");
  EXPECT_EQ(out.results, std::vector<std::string>{row.result});
  // The wait counted down from the time it was given, each second once
  // (a loaded machine may skip one).
  ASSERT_FALSE(out.waiting.empty());
  EXPECT_EQ(out.waiting.front(), row.seconds);
  // adjacent_find with less_equal finds the first pair that does not strictly fall. For example,
  // 60, 59, 57 passes, while 60, 60 or 59, 60 fails.
  EXPECT_TRUE(std::adjacent_find(out.waiting.begin(), out.waiting.end(), std::less_equal<int>()) ==
              out.waiting.end());
  // Judged only after the power cycle.
  EXPECT_EQ(simulator->Restarts(), 1);
}

// The exact JSON result lines the command must report. The not-back text echoes the 2 s wait given
// to the NeverBack rows.
const char kVerified[] = R"({"type":"verify","result":"verified","version":"2.2.31"})";
const char kStillOld[] =
    R"({"type":"verify","result":"not_verified","reason":"still_old","version":"2.2.29",)"
    R"("text":"not verified: the adapter still reports 2.2.29"})";
const char kNotBack[] =
    R"({"type":"verify","result":"not_verified","reason":"not_back","seconds":2,)"
    R"("text":"not verified: the adapter did not come back within 2 s"})";

// NeverBack rows wait only 2 s so the test ends quickly. Returning rows get 60 s, far beyond the
// 300 ms downtime.
INSTANTIATE_TEST_SUITE_P(
    PowerCycles, VerifyAfterUpdate,
    ::testing::Values(
        Row{"NewFirmwareOverPty", Link::kPty, sim::RestartPlan::ComesBack::kNew, 60, Outcome::kSucceeded, kVerified},
        Row{"NewFirmwareOverTcp", Link::kTcp, sim::RestartPlan::ComesBack::kNew, 60, Outcome::kSucceeded, kVerified},
        Row{"OldFirmwareOverPty", Link::kPty, sim::RestartPlan::ComesBack::kOld, 60, Outcome::kNotVerified, kStillOld},
        Row{"OldFirmwareOverTcp", Link::kTcp, sim::RestartPlan::ComesBack::kOld, 60, Outcome::kNotVerified, kStillOld},
        Row{"NeverBackOverPty", Link::kPty, sim::RestartPlan::ComesBack::kNever, 2, Outcome::kNotVerified, kNotBack},
        Row{"NeverBackOverTcp", Link::kTcp, sim::RestartPlan::ComesBack::kNever, 2, Outcome::kNotVerified,
            kNotBack}),
    [](const auto& info) { return info.param.name; });

// An adapter that never goes away is not judged, whatever it reports: the
// simulator without a restart still answers with the image's version.
TEST(VerifyWithoutPowerCycle, AnAdapterThatStaysIsNotJudged) {
  std::string error;
  // Default options set no restart, so the adapter simply stays up after the download.
  auto simulator = sim::AdapterSimulator::StartTcp({}, &error);
  ASSERT_TRUE(simulator) << error;
  TempDir dir;
  UpdateOptions update;
  update.tcp = TcpTarget("127.0.0.1", std::to_string(simulator->Port()));
  update.firmware = dir.Write("fw.txt", sim::BuildAdapterImage({}).bytes);
  update.verify_seconds = 2;
  KeptOutput out;
  FirmwareUpdater updater;
  EXPECT_EQ(RunUpdateCommand(updater, update, out), Outcome::kNotVerified);
  // The simulator still reports the image's version, yet with no power cycle the result is
  // not_back rather than verified.
  EXPECT_EQ(simulator->Identity(), "qTravix TE v2.2.31");
  EXPECT_EQ(out.results, (std::vector<std::string>{
                             R"({"type":"verify","result":"not_verified","reason":"not_back","seconds":2,)"
                             R"("text":"not verified: the adapter did not come back within 2 s"})"}));
}

TEST(VerifyModuleImage, HasNoVersionToCompare) {
  sim::SimulatorOptions options;
  options.profile = sim::Profile::Module();
  std::string error;
  auto simulator = sim::AdapterSimulator::StartTcp(options, &error);
  ASSERT_TRUE(simulator) << error;
  TempDir dir;
  sim::ModuleImageOptions module;
  module.lineCount = 3;
  UpdateOptions update;
  update.tcp = TcpTarget("127.0.0.1", std::to_string(simulator->Port()));
  update.firmware = dir.Write("module.txt", sim::BuildModuleImage(module).bytes);
  update.verify_seconds = 60;
  KeptOutput out;
  FirmwareUpdater updater;
  // A module image gives no version to compare, so no_version is reported and no countdown ever
  // starts.
  EXPECT_EQ(RunUpdateCommand(updater, update, out), Outcome::kNotVerified);
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_NE(out.results[0].find(R"("reason":"no_version")"), std::string::npos) << out.results[0];
  EXPECT_TRUE(out.waiting.empty());
}

}  // namespace
}  // namespace qtravix::cli
