/*
 * Every change takes mutex_, edits the deque, then notifies changed_ after the lock is released,
 * so any thread blocked in WaitFor wakes on each push, pop or clear. WaitFor tests its condition
 * while holding the same lock, so the size it is given cannot change during the test.
 */
#include "ByteQueue.h"

#include <algorithm>
#include <chrono>

#include "Clock.h"

namespace qtravix {

void ByteQueue::PushBack(uint8_t byte) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_.push_back(byte);
  }
  // Notifying after the inner scope ends lets a woken waiter take the lock at once instead of
  // finding it still held.
  changed_.notify_all();
}

uint8_t ByteQueue::Front() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_.front();
}

void ByteQueue::PopFront() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_.pop_front();
  }
  changed_.notify_all();
}

void ByteQueue::Clear() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_.clear();
  }
  changed_.notify_all();
}

bool ByteQueue::Empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_.empty();
}

int32_t ByteQueue::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int32_t>(bytes_.size());
}

void ByteQueue::PushBack(const uint8_t* data, int32_t count) {
  if (count <= 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_.insert(bytes_.end(), data, data + count);
  }
  changed_.notify_all();
}

bool ByteQueue::PopFront(uint8_t* dst, int32_t count) {
  if (count < 0) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Size is compared as int64 to avoid a signed/unsigned mix; with 3 bytes queued and count 5
    // this returns false and copies nothing.
    if (static_cast<int64_t>(bytes_.size()) < count) return false;
    std::copy_n(bytes_.begin(), count, dst);
    bytes_.erase(bytes_.begin(), bytes_.begin() + count);
  }
  changed_.notify_all();
  return true;
}

bool ByteQueue::WaitFor(const std::function<bool(int32_t)>& condition, int32_t budget_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto holds = [&] { return condition(static_cast<int32_t>(bytes_.size())); };
  if (holds()) return true;
  // The clock starts only after the first test fails, so a condition that already holds costs no
  // time reading.
  const uint32_t start = TickCount();
  int64_t left = budget_ms;
  for (;;) {
    // Wait at least 1 ms, as the sleeping form of this pattern does; the
    // budget is judged before the condition, as there.
    changed_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(left, 1)));
    // The remaining budget comes from measured time, so spurious wake-ups cannot stretch it: with
    // a budget of 50, a wake at 20 ms leaves 30 for the next wait.
    left = static_cast<int64_t>(budget_ms) - ElapsedMs(start);
    if (left <= 0) return false;
    if (holds()) return true;
  }
}

void ByteQueue::Wake() {
  { std::lock_guard<std::mutex> lock(mutex_); }
  changed_.notify_all();
}

}  // namespace qtravix
