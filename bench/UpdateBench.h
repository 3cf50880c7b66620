#pragma once
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "AdapterSimulator.h"

namespace qtravix::bench {

struct UpdateFigures {
  int result = 0;                        // of Run
  std::vector<std::string> failures;     // the failure reports' texts
  double run_s = 0.0;                    // Run, wall clock
  double cpu_s = 0.0;                    // CPU time of the thread that ran it
  // Every progress report in order: value and seconds from Run's start.
  std::vector<std::pair<int, double>> progress;
  sim::SimulatorStats stats;             // the simulator's, taken after the run
  size_t received = 0;                   // records or lines the simulator took

  // Seconds from the first report of `from` to the first of `to` after it;
  // negative when either is missing.
  double Between(int from, int to) const;
  // Seconds between consecutive reports from the first `from` up to the
  // last report before the first `to`: one per block of a download that
  // reports after every block.
  std::vector<double> Steps(int from, int to) const;
};

// One whole update through FirmwareUpdater (Init, Open, Run, Close) on the
// calling thread, against `simulator` at `baud`.
UpdateFigures RunUpdate(const sim::AdapterSimulator& simulator, int baud, const std::string& image_path);

}  // namespace qtravix::bench
