/*
 * Reads the steady clock in milliseconds, cut to 32 bits so ElapsedMs can subtract across a wrap;
 * SleepMs ignores zero and negative durations.
 */
#include "Clock.h"

#include <chrono>
#include <thread>

namespace qtravix {

uint32_t TickCount() {
  using namespace std::chrono;
  return static_cast<uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

int64_t ElapsedMs(uint32_t since) { return ElapsedMs(since, TickCount()); }

void SleepMs(int32_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace qtravix
