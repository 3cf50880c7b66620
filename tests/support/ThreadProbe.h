#pragma once
// What the kernel says one thread of this process is doing, so that a test
// can wait for a thread to be parked in its wait instead of hoping that it
// got there in time. Linux only; the Windows build of the platform-free
// tests gets a pause instead.
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>

#ifdef __linux__
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace qtravix::probe {

#ifdef __linux__

using ThreadId = pid_t;

inline ThreadId ThisThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The system call the thread is blocked in; -1 while it runs, or when it
// has ended.
inline long BlockedIn(ThreadId tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long call = -1;
  if (!(file >> call)) return -1;  // "running", or no such thread
  return call;
}

// The calls a thread waits in: a lock, a condition or a join (futex), or a
// descriptor (poll).
constexpr long kFutex = SYS_futex;
inline const std::initializer_list<long> kPollCalls = {SYS_poll, SYS_ppoll};

// Waits until the thread is blocked in one of `calls` or `give_up` holds;
// false when the safety bound of a minute passed first, or `give_up` ended
// the wait.
template <typename GiveUp>
bool WaitUntilBlockedIn(ThreadId tid, std::initializer_list<long> calls, GiveUp give_up) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < limit) {
    if (give_up()) return false;
    const long now = BlockedIn(tid);
    for (long call : calls) {
      if (now == call) return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

#else

using ThreadId = int;

inline ThreadId ThisThread() { return 1; }
constexpr long kFutex = 0;

template <typename GiveUp>
bool WaitUntilBlockedIn(ThreadId, std::initializer_list<long>, GiveUp give_up) {
  for (int i = 0; i < 100 && !give_up(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return !give_up();
}

#endif

inline bool WaitUntilBlockedIn(ThreadId tid, std::initializer_list<long> calls) {
  return WaitUntilBlockedIn(tid, calls, [] { return false; });
}

}  // namespace qtravix::probe
