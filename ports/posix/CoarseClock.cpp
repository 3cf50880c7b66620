#include <time.h>

#include "Clock.h"

namespace qtravix {

// The same clock as TickCount's steady_clock, as of the last scheduler
// tick: read without touching the time-stamp counter.
uint32_t CoarseTickCount() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

}  // namespace qtravix
