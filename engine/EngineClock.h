#pragma once
#include <cstdint>

#include "Clock.h"

namespace qtravix {

// A clock handed to an update in place of the system's (the fuzz target's
// stands still until the engine sleeps).
class ClockSource {
 public:
  virtual ~ClockSource() = default;
  virtual uint32_t TickCount() = 0;
  virtual void SleepMs(int32_t ms) = 0;
};

// The clock an update runs by: the system's unless a source is handed in.
// The exchange asks it once per byte, so the system's path is a plain
// call, not a virtual one.
class EngineClock {
 public:
  EngineClock() = default;
  explicit EngineClock(ClockSource& source) : source_(&source) {}

  uint32_t Now() const { return source_ ? source_->TickCount() : qtravix::TickCount(); }
  // Whether `budget_ms` has passed since `since` (a Now()); the system's
  // clock judges by its cheap coarse reading.
  bool BudgetSpent(uint32_t since, int32_t budget_ms) const {
    if (!source_) return CoarseBudgetSpent(since, budget_ms);
    return static_cast<int32_t>(source_->TickCount() - since) >= budget_ms;
  }
  void Sleep(int32_t ms) const {
    if (source_) {
      source_->SleepMs(ms);
    } else {
      SleepMs(ms);
    }
  }

 private:
  ClockSource* source_ = nullptr;
};

}  // namespace qtravix
