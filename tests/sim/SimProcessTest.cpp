// qtravix-sim as a process: what a mistyped command line or a missing file
// gives, exit status and message.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ChildProcess.h"

namespace qtravix::sim {
namespace {

using cli::ChildProcess;

// Bounds each child's wait so that a hung child fails the case instead of blocking the test.
constexpr auto kSafetyNet = std::chrono::seconds(30);

class SimProcess : public ::testing::Test {
 protected:
  // Each process gets its own directory, holding a plain file for the link cases and a scenario
  // whose "comes_back" value is refused.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("qtravix-sim-process-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "file") << "x";
    std::ofstream(dir_ / "bad.json") << R"({"restart": {"comes_back": "later"}})";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string In(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

// Each case needs a normal exit with the given status and stderr containing the given text.
TEST_F(SimProcess, SaysWhatIsWrongAndExitsTwo) {
  struct Case {
    std::vector<std::string> args;  // after the program
    int status;
    std::string message;  // a part of stderr
  } const cases[] = {
      {{}, 2, "Usage: qtravix-sim <command>"},
      {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
      {{"serve", "--scenario", "/missing.json"}, 2, "/missing.json"},
      {{"serve", "--scenario", In("bad.json")}, 2, "bad.json: \"comes_back\" must be \"new\", \"old\" or \"never\""},
      {{"serve", "--no-such-option"}, 2, "--no-such-option"},
      {{"serve", "--restart", "later"}, 2, "--restart"},
      {{"serve", "--idle-timeout", "-1"}, 2, "--idle-timeout: -1 is not a whole number of 0 or more"},
      {{"serve", "--restart-down-ms", "soon"}, 2, "soon is not a whole number of 0 or more"},
      {{"serve", "--tcp", "--link", In("link")}, 2, "--link is for a pseudo-terminal"},
      {{"serve", "--link", In("file")}, 2, "file exists and is not a symlink"},
      {{"serve", "--link", In("no-dir/link")}, 2, "cannot link"},
      {{"serve", "--log", In("no-dir/sim.jsonl")}, 2, "cannot write"},
      {{"serve", "--image-out", In("no-dir/recv.hex")}, 2, "cannot write"},
      {{"make-image", "adapter", "-o", In("fw.txt"), "--records", "0"}, 2,
       "--records: 0 is not a whole number of 1 or more"},
      {{"make-image", "module", "-o", In("fw.txt"), "--lines", "-3"}, 2,
       "--lines: -3 is not a whole number of 0 or more"},
      {{"make-image", "adapter", "-o", In("no-dir/fw.txt")}, 1, "cannot write"},
  };
  for (const Case& c : cases) {
    // The binary's path goes first, as argv[0].
    std::vector<std::string> args = {QTRAVIX_SIM};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    ChildProcess::Options run;
    run.args = args;
    ChildProcess child(run);
    ASSERT_TRUE(child.Started());
    // An empty result, a child still running when the wait ran out, fails the case.
    const std::optional<int> status = child.Wait(kSafetyNet);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), c.status);
    EXPECT_NE(child.Stderr().find(c.message), std::string::npos) << child.Stderr();
    EXPECT_EQ(child.Stderr().find("1797693"), std::string::npos) << child.Stderr();
  }
  // No case may leave its output file behind, nor the link; symlink_status counts a dangling link
  // too.
  EXPECT_FALSE(std::filesystem::exists(In("fw.txt")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(In("link"))));
}

// Top-level help and each command's help exit with 0 and print on stdout; "sage" matches "Usage"
// and "usage" alike.
TEST_F(SimProcess, HelpIsNoError) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{QTRAVIX_SIM, "--help"},
                                               std::vector<std::string>{QTRAVIX_SIM, "serve", "--help"},
                                               std::vector<std::string>{QTRAVIX_SIM, "make-image", "--help"}}) {
    SCOPED_TRACE(args.back());
    ChildProcess::Options run;
    run.args = args;
    ChildProcess child(run);
    const std::optional<int> status = child.Wait(kSafetyNet);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_NE(child.Stdout().find("sage"), std::string::npos) << child.Stdout();
  }
}

}  // namespace
}  // namespace qtravix::sim
