#pragma once
#include <functional>
#include <memory>

#include "Thread.h"

namespace qtravix::cli {

// Turns Ctrl-C into a call on an ordinary thread, where taking locks is
// allowed: the first SIGINT runs `on_interrupt` on the watcher's own
// thread; a second one ends the process at once, as SIGINT's default
// action does. One watcher at a time; destroying it restores the previous
// handling of SIGINT.
class InterruptWatcher {
 public:
  explicit InterruptWatcher(std::function<void()> on_interrupt);
  ~InterruptWatcher();

  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // Whether the handler is in place (false when the pipe or the handler
  // could not be set up; Ctrl-C then keeps its default action).
  bool Active() const { return active_; }
  bool Interrupted() const;

 private:
  void Watch();

  std::function<void()> on_interrupt_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  bool active_ = false;
  std::unique_ptr<Thread> thread_;
};

// Starts a Thread with SIGINT blocked on it, so that Ctrl-C never breaks
// into its system calls; the handler then runs on another thread.
std::unique_ptr<Thread> StartThreadWithoutSigint(std::function<void()> body);

}  // namespace qtravix::cli
