/*
 * Runs a body on a std::thread that starts in the constructor, and joins it at most once, from
 * Join or the destructor. When starting fails, the thread is left unjoinable, so joining does
 * nothing.
 */
#include "Thread.h"

#include <mutex>
#include <system_error>
#include <thread>

namespace qtravix {

struct Thread::Impl {
  std::thread thread;
  std::once_flag joined;
  bool started = false;
};

Thread::Thread(Function fn, void* arg) : Thread(std::function<void()>([fn, arg] { fn(arg); })) {}

Thread::Thread(std::function<void()> body) : impl_(std::make_unique<Impl>()) {
  try {
    impl_->thread = std::thread(std::move(body));
    impl_->started = true;
  } catch (const std::system_error&) {
    // Not started: Join and the destructor return at once.
  }
}

Thread::~Thread() { Join(); }

void Thread::Join() {
  std::call_once(impl_->joined, [this] {
    if (impl_->thread.joinable()) impl_->thread.join();
  });
}

bool Thread::Started() const { return impl_->started; }

}  // namespace qtravix
