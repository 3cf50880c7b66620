/*
 * Tests InterruptWatcher and StartThreadWithoutSigint. A SIGINT sent to the process must reach the
 * watcher's callback on a thread other than the test's, where taking a lock is allowed, and the
 * earlier SIGINT handler must be back in place once the watcher is destroyed. A thread started
 * without SIGINT must run with the signal blocked while the caller's own mask stays as it was.
 */
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "InterruptWatcher.h"

namespace qtravix::cli {
namespace {

// Upper bound on waiting for the callback; a working watcher notifies the condition long before.
constexpr auto kSafetyNet = std::chrono::seconds(30);

TEST(InterruptWatcher, FirstCtrlCRunsTheCallbackOnItsOwnThread) {
  struct sigaction before {};
  sigaction(SIGINT, nullptr, &before);

  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  std::thread::id caller;
  {
    InterruptWatcher watcher([&] {
      std::lock_guard<std::mutex> guard(mutex);  // a lock: not allowed in a signal handler
      ++calls;
      caller = std::this_thread::get_id();
      changed.notify_all();
    });
    ASSERT_TRUE(watcher.Active());
    EXPECT_FALSE(watcher.Interrupted());
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate form of wait_for also covers a callback that ran before the wait began.
    ASSERT_TRUE(changed.wait_for(lock, kSafetyNet, [&] { return calls == 1; }));
    EXPECT_NE(caller, std::this_thread::get_id());
    EXPECT_TRUE(watcher.Interrupted());
  }
  // Checked after the watcher's scope ends: the single signal ran the callback once and no more.
  EXPECT_EQ(calls, 1);

  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);  // restored
}

TEST(InterruptWatcher, ThreadsStartedWithoutSigintKeepItBlocked) {
  bool blocked = false;
  auto thread = StartThreadWithoutSigint([&blocked] {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    blocked = sigismember(&mask, SIGINT) == 1;
  });
  thread->Join();
  EXPECT_TRUE(blocked);
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_EQ(sigismember(&mine, SIGINT), 0);  // the caller's mask is as it was
}

}  // namespace
}  // namespace qtravix::cli
