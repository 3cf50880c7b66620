#pragma once
#include <functional>
#include <memory>

namespace qtravix {

// A worker thread that starts at construction. There is no way to stop it
// from outside: the body must watch a flag of its own. Destroying a Thread
// joins it.
class Thread {
 public:
  using Function = void (*)(void*);

  Thread(Function fn, void* arg);
  explicit Thread(std::function<void()> body);
  ~Thread();

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Waits without limit until the body has returned. Safe to call more than
  // once, and returns at once when the thread could not be started.
  void Join();

  // Whether the platform started the thread.
  bool Started() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qtravix
