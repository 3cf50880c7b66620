#pragma once
#include <cstdint>

#include "EngineClock.h"

namespace qtravix::fuzz {

// A clock that stands still except when the engine sleeps, and then only
// jumps: handed to the update, so its pauses cost no time (the reply port
// never waits either) and no budget runs out while an input is replayed.
class FuzzClock : public ClockSource {
 public:
  uint32_t TickCount() override { return now_ms_; }
  void SleepMs(int32_t ms) override {
    if (ms > 0) now_ms_ += static_cast<uint32_t>(ms);
  }

 private:
  uint32_t now_ms_ = 0;
};

}  // namespace qtravix::fuzz
