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

void SleepMs(int32_t ms);

}  // namespace qtravix
