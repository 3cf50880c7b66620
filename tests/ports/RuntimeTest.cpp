#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "ByteQueue.h"
#include "Clock.h"
#include "Lock.h"
#include "Thread.h"
#include "ThreadProbe.h"

namespace qtravix {
namespace {

TEST(ThreadTest, DestructorWaitsForARunningBody) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> finished{false};
  std::atomic<bool> destroyed{false};
  std::atomic<probe::ThreadId> destroyer_id{0};
  std::thread destroyer;
  {
    auto worker = std::make_unique<Thread>([&] {
      gate.wait();
      finished = true;
    });
    destroyer = std::thread([&, w = worker.release()] {
      destroyer_id = probe::ThisThread();
      delete w;  // must block until the body has returned
      destroyed = true;
    });
    // The destroyer gets parked in the join, or gets through: the body
    // cannot have finished, it still waits for the gate.
    while (destroyer_id == 0) std::this_thread::yield();
    probe::WaitUntilBlockedIn(destroyer_id, {probe::kFutex}, [&] { return destroyed.load(); });
    EXPECT_FALSE(destroyed.load());
  }
  release.set_value();
  destroyer.join();
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(destroyed.load());
}

TEST(ThreadTest, JoinTwiceAndDestroyAfterBodyReturned) {
  int runs = 0;
  Thread t([](void* arg) { ++*static_cast<int*>(arg); }, &runs);
  EXPECT_TRUE(t.Started());
  t.Join();
  t.Join();
  EXPECT_EQ(runs, 1);
}

TEST(LockTest, IsReentrant) {
  Lock lock;
  lock.Enter();
  lock.Enter();
  lock.Leave();
  // Another thread must still be kept out while one level is held.
  std::atomic<bool> got{false};
  std::atomic<probe::ThreadId> other_id{0};
  std::thread other([&] {
    other_id = probe::ThisThread();
    lock.Enter();
    got = true;
    lock.Leave();
  });
  // Parked on the lock, or through it.
  while (other_id == 0) std::this_thread::yield();
  probe::WaitUntilBlockedIn(other_id, {probe::kFutex}, [&] { return got.load(); });
  EXPECT_FALSE(got.load());
  lock.Leave();
  other.join();
  EXPECT_TRUE(got.load());
}

TEST(ByteQueueTest, KeepsOrderAcrossThreads) {
  ByteQueue q;
  constexpr int kCount = 20000;
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) q.PushBack(static_cast<uint8_t>(i * 7));
  });
  std::vector<uint8_t> got;
  got.reserve(kCount);
  while (static_cast<int>(got.size()) < kCount) {
    if (!q.WaitFor([](int32_t size) { return size > 0; }, 5000)) break;
    // Size never reports a byte that Front cannot see yet.
    for (int32_t n = q.Size(); n > 0; --n) {
      got.push_back(q.Front());
      q.PopFront();
    }
  }
  producer.join();
  ASSERT_EQ(static_cast<int>(got.size()), kCount);
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], static_cast<uint8_t>(i * 7)) << i;
  EXPECT_TRUE(q.Empty());
}

TEST(ByteQueueTest, ClearBulkAndSize) {
  ByteQueue q;
  q.Clear();
  EXPECT_TRUE(q.Empty());
  const uint8_t data[] = {1, 2, 3, 4};
  q.PushBack(data, 4);
  q.PushBack(5);
  EXPECT_EQ(q.Size(), 5);
  uint8_t out[3] = {};
  EXPECT_FALSE(q.PopFront(out, 6));
  EXPECT_EQ(q.Size(), 5);
  ASSERT_TRUE(q.PopFront(out, 3));
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[2], 3);
  EXPECT_EQ(q.Front(), 4);
  q.Clear();
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.Size(), 0);
}

TEST(WaitPatternTest, Contract) {
  ByteQueue q;
  q.PushBack(9);
  // Holds already: success at once, whatever the budget.
  for (int32_t budget : {-5, 0, 1000}) {
    EXPECT_TRUE(q.WaitFor([](int32_t s) { return s >= 1; }, budget)) << budget;
  }
  // Never holds: a budget of 0 or less fails after one short wait; a
  // positive budget fails once the measured time has reached it.
  for (int32_t budget : {-5, 0, 30}) {
    const uint32_t start = TickCount();
    EXPECT_FALSE(q.WaitFor([](int32_t s) { return s >= 2; }, budget)) << budget;
    EXPECT_GE(ElapsedMs(start), budget > 0 ? budget : 0) << budget;
  }
}

// The waiter sleeps until the queue changes: it looks at the queue once per
// change, not on a clock of its own.
TEST(WaitPatternTest, WakesWhenTheProducerDelivers) {
  ByteQueue q;
  const probe::ThreadId waiter = probe::ThisThread();
  std::atomic<int> looks{0};
  std::atomic<bool> done{false};
  int looks_while_quiet = -1;
  int looks_after_one_byte = -1;
  std::thread producer([&] {
    const auto parked = [&] { return probe::WaitUntilBlockedIn(waiter, {probe::kFutex}, [&] { return done.load(); }); };
    if (!parked()) return;
    // Nothing changes for a while: a waiter that polls would look again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    looks_while_quiet = looks;
    q.PushBack(1);
    // Woken, it looks once, and waits again for the second byte.
    while (looks < 2 && !done) std::this_thread::yield();
    if (!parked()) return;
    looks_after_one_byte = looks;
    q.PushBack(2);
  });
  // The budget only bounds a waiter that is never woken.
  const bool delivered = q.WaitFor(
      [&](int32_t s) {
        ++looks;
        return s >= 2;
      },
      10000);
  done = true;
  producer.join();
  EXPECT_TRUE(delivered);
  EXPECT_EQ(looks_while_quiet, 1);
  EXPECT_EQ(looks_after_one_byte, 2);
  EXPECT_EQ(looks.load(), 3);
}

TEST(ClockTest, ElapsedSurvivesWrap) {
  EXPECT_EQ(ElapsedMs(0xFFFFFFF0u, 0x10u), 0x20);
  EXPECT_EQ(ElapsedMs(100u, 350u), 250);
}

// The per-byte budget check must never end an exchange early: the cheap
// reading may lag behind TickCount but never run ahead of it, and it does
// catch up.
TEST(ClockTest, CoarseReadingLagsButNeverLeads) {
  for (int i = 0; i < 1000; ++i) {
    const uint32_t coarse = CoarseTickCount();
    const uint32_t exact = TickCount();
    ASSERT_GE(static_cast<int32_t>(exact - coarse), 0) << "at reading " << i;
  }
  const uint32_t start = TickCount();
  // Passed once the coarse reading has moved a whole tick beyond `start`;
  // a generous bound only guards against a reading that never moves.
  const uint32_t give_up = start + 60000;
  while (!CoarseBudgetSpent(start, 1) && static_cast<int32_t>(TickCount() - give_up) < 0) SleepMs(1);
  EXPECT_TRUE(CoarseBudgetSpent(start, 1));
  EXPECT_GE(ElapsedMs(start), 1);
}

}  // namespace
}  // namespace qtravix
