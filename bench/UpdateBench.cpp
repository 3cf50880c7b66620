/*
 * Runs one firmware update through FirmwareUpdater on the calling thread, against a simulator, and
 * gathers its figures. These are the wall time and thread CPU time of Run, every progress report
 * with its time, the texts of failure reports, and the simulator's stats and received count
 * afterwards. Recorder is the listener that stamps each report relative to Run's start. Between
 * and Steps then read timings out of that recorded progress.
 */
#include "UpdateBench.h"

#include <time.h>

#include <algorithm>
#include <chrono>

#include "FirmwareUpdater.h"
#include "ReportListener.h"

namespace qtravix::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Only this thread's CPU time is counted, so work done on other threads does not show up.
double ThreadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Recorder : ReportListener {
  Clock::time_point start;
  UpdateFigures* figures = nullptr;

  // Times are measured from `start`, which RunUpdate sets just before Run.
  void OnProgress(int percent) override {
    figures->progress.emplace_back(percent, std::chrono::duration<double>(Clock::now() - start).count());
  }
  void OnText(const TextReport& report) override {
    if (report.failure) figures->failures.emplace_back(report.text);
  }
};

}  // namespace

namespace {

using Progress = std::vector<std::pair<int, double>>;

// First report of `value` at or after `from`, or end.
Progress::const_iterator Find(const Progress& progress, Progress::const_iterator from, int value) {
  return std::find_if(from, progress.end(), [value](const auto& report) { return report.first == value; });
}

}  // namespace

double UpdateFigures::Between(int from, int to) const {
  const auto a = Find(progress, progress.begin(), from);
  // The search for `to` begins at the first `from` report. A missing `from` leaves both iterators
  // at end, which gives -1.
  const auto b = Find(progress, a, to);
  if (b == progress.end()) return -1.0;
  return b->second - a->second;
}

std::vector<double> UpdateFigures::Steps(int from, int to) const {
  const auto a = Find(progress, progress.begin(), from);
  const auto b = Find(progress, a, to);
  std::vector<double> steps;
  if (b == progress.end()) return steps;
  // With reports 10 at 1.0 s, 11 at 1.5 s, 12 at 2.1 s and 20 at 3.0 s, Steps(10, 20) gives 0.5
  // and 0.6; the gap from 12 to 20 is not included.
  for (auto it = a; it + 1 != b; ++it) steps.push_back((it + 1)->second - it->second);
  return steps;
}

UpdateFigures RunUpdate(const sim::AdapterSimulator& simulator, int baud, const std::string& image_path) {
  UpdateFigures figures;
  Recorder recorder;
  recorder.figures = &figures;
  FirmwareUpdater updater;
  updater.Init(static_cast<ReportListener*>(&recorder), DecodeReport);
  const int slot = updater.Open(simulator.PortSpec(baud), image_path);
  // When Open fails, Run and Close are skipped, and the times and simulator figures stay at zero.
  if (slot < 0) {
    figures.result = kRunFailed;
    figures.failures.emplace_back("the port did not open");
    return figures;
  }
  // CPU time and the clock both start after Open, so opening the port is not counted.
  const double cpu_before = ThreadCpuSeconds();
  recorder.start = Clock::now();
  figures.result = updater.Run(slot);
  figures.run_s = std::chrono::duration<double>(Clock::now() - recorder.start).count();
  figures.cpu_s = ThreadCpuSeconds() - cpu_before;
  updater.Close(slot);
  // The simulator's figures are read after Close.
  figures.stats = simulator.Stats();
  figures.received = simulator.ReceivedRecords().size();
  return figures;
}

}  // namespace qtravix::bench
