#pragma once
#include <cstdint>

namespace qtravix {

// Millisecond tick counter. It wraps every ~49.7 days; take differences
// with ElapsedMs, which works modulo 2^32, so a wrap is harmless.
uint32_t TickCount();

// Milliseconds from `since` (an earlier TickCount) to now.
inline int64_t ElapsedMs(uint32_t since, uint32_t now) {
  return static_cast<int64_t>(static_cast<uint32_t>(now - since));
}
int64_t ElapsedMs(uint32_t since);

// A far cheaper reading than TickCount, for checks made once per byte:
// never ahead of TickCount, at most one scheduler tick (a few
// milliseconds) behind it.
uint32_t CoarseTickCount();

// Whether `budget_ms` has passed since `since` (a TickCount), judged by
// CoarseTickCount: never early, at most a tick late.
inline bool CoarseBudgetSpent(uint32_t since, int32_t budget_ms) {
  // Negative while the coarse reading still lags behind `since`.
  return static_cast<int32_t>(CoarseTickCount() - since) >= budget_ms;
}

void SleepMs(int32_t ms);

}  // namespace qtravix
