#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace qtravix {

// A first-in-first-out queue of bytes between a port's worker thread and
// its caller. Every operation takes the queue's own lock for its duration
// and nothing longer, so each is safe from any thread; a caller that moves
// several bytes as one unit holds its own outer lock around the sequence
// (outer lock first, then this one). No capacity limit.
class ByteQueue {
 public:
  void PushBack(uint8_t byte);
  uint8_t Front() const;  // the queue must not be empty
  void PopFront();        // the queue must not be empty
  void Clear();
  bool Empty() const;
  int32_t Size() const;

  // Bulk forms of PushBack and Front/PopFront, one lock for the whole run.
  void PushBack(const uint8_t* data, int32_t count);
  // Moves exactly `count` bytes to `dst`; false, and nothing moved, when
  // fewer are queued.
  bool PopFront(uint8_t* dst, int32_t count);

  // Waits until `condition` (given the current size) holds or the budget
  // is used up. True at once when it already holds; false once the
  // measured time reaches the budget; a budget of 0 or less fails after
  // one short wait. Every change of the queue wakes the waiter, so a byte
  // that arrives is seen at once.
  bool WaitFor(const std::function<bool(int32_t size)>& condition, int32_t budget_ms);

  // Wakes waiters without a change (a port that closes, say).
  void Wake();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<uint8_t> bytes_;
};

}  // namespace qtravix
