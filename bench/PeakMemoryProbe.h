#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

namespace qtravix::bench {

// Runs programs and reports their peak resident memory (ru_maxrss). The
// kernel carries the peak of the process that forks into the child's
// figure at exec, so the programs are started by a helper forked while
// this process is still small: make the probe first thing in main.
class PeakMemoryProbe {
 public:
  struct Result {
    bool ok = false;
    int exit_code = -1;
    long peak_kib = 0;
    std::string error;
  };

  PeakMemoryProbe();
  ~PeakMemoryProbe();
  PeakMemoryProbe(const PeakMemoryProbe&) = delete;
  PeakMemoryProbe& operator=(const PeakMemoryProbe&) = delete;

  // `program` with `arguments`, its output thrown away.
  Result Run(const std::string& program, const std::vector<std::string>& arguments);

 private:
  pid_t helper_ = -1;
  int requests_ = -1;  // to the helper
  int replies_ = -1;   // from the helper
};

}  // namespace qtravix::bench
