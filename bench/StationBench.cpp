/*
 * Measures how much running several throttled adapter updates side by side in one `qtravix-flash
 * station` process slows them down, compared with running them one unit at a time. StationRun
 * starts one pty simulator per unit and spawns the flash tool with a --port for each. It times the
 * tool until it exits, then checks that each simulator received every record. StationParallelRow
 * does kUnits single-unit runs and one run with all units, and reports the ratio. Any failure ends
 * the program with status 2.
 */
#include "StationBench.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <memory>
#include <vector>

#include "AdapterSimulator.h"

extern char** environ;

namespace qtravix::bench {

namespace {

constexpr int kUnits = 4;
// The row is met when the shared run takes at most 1.3 times the slowest single run: 13 s against
// 10 s passes, 13.1 s does not.
constexpr double kMaxSlowdown = 1.3;
constexpr char kBaud[] = "115200";

[[noreturn]] void Fail(const std::string& message) {
  std::cerr << "qtravix-bench: station: " << message << '\n';
  std::exit(2);
}

// With throttling on, each download is bound by line speed. A simulator that cannot start ends the
// program.
std::unique_ptr<sim::AdapterSimulator> ThrottledSimulator() {
  sim::SimulatorOptions options;
  options.profile = sim::Profile::Adapter(2);
  options.scenario.throttle = true;
  std::string error;
  auto simulator = sim::AdapterSimulator::StartPty(options, &error);
  if (!simulator) Fail(error);
  return simulator;
}

// Wall seconds of one station run over fresh simulators, each of which
// must have taken the whole image.
double StationRun(const std::string& flash, const std::string& image_path, size_t records, int units) {
  std::vector<std::unique_ptr<sim::AdapterSimulator>> simulators;
  std::vector<std::string> args = {flash, "station", "--baud", kBaud};
  for (int i = 0; i < units; ++i) {
    simulators.push_back(ThrottledSimulator());
    args.insert(args.end(), {"--port", simulators.back()->DevicePath()});
  }
  args.push_back(image_path);
  std::vector<char*> argv;
  // These pointers point into the strings of `args`, so `args` must stay unchanged until
  // posix_spawn has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout goes to /dev/null so its reports stay out of the bench's own output; stderr
  // is left as it is.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The clock starts before the spawn, so the measured seconds include the tool's start-up.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) Fail("cannot start " + flash);
  int status = 0;
  // waitpid is retried whenever a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("a unit did not finish");
  for (auto& simulator : simulators) {
    // The record count must match exactly, so a simulator that got fewer or more records fails the
    // run.
    if (simulator->ReceivedRecords().size() != records) Fail("a simulator did not take the whole image");
    simulator->Stop();
  }
  return seconds;
}

}  // namespace

ResultTable::Row StationParallelRow(const std::string& flash, const std::string& image_path, size_t records) {
  double slowest_alone = 0.0;
  // Every single-unit run uses fresh simulators, and only the slowest of the kUnits runs is kept
  // as the baseline.
  for (int i = 0; i < kUnits; ++i) slowest_alone = std::max(slowest_alone, StationRun(flash, image_path, records, 1));
  const double together = StationRun(flash, image_path, records, kUnits);
  ResultTable::Row row;
  row.name = "station 4 at once/slowest alone";
  row.value = together / slowest_alone;
  row.unit = "ratio";
  row.goal = ResultTable::Goal::kAtMost;
  row.limit = kMaxSlowdown;
  row.details = {{"together s", together}, {"slowest alone s", slowest_alone}, {"records", static_cast<double>(records)}};
  return row;
}

}  // namespace qtravix::bench
