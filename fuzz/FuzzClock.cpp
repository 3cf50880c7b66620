// A clock that stands still except when the engine sleeps, and then only
// jumps: linked into fuzz_update in place of the ports' clock, so the
// pauses the update makes cost no time (the reply port never waits either).
#include <atomic>

#include "Clock.h"

namespace qtravix {

namespace {
std::atomic<uint32_t> now_ms{0};
}  // namespace

uint32_t TickCount() { return now_ms.load(); }

int64_t ElapsedMs(uint32_t since) { return ElapsedMs(since, TickCount()); }

uint32_t CoarseTickCount() { return TickCount(); }

void SleepMs(int32_t ms) {
  if (ms > 0) now_ms += static_cast<uint32_t>(ms);
}

}  // namespace qtravix
