/*
 * Turns Ctrl-C into a callback run on an ordinary thread. The SIGINT handler only counts the
 * interrupt and writes one byte into a non-blocking pipe. A watcher thread, started with SIGINT
 * blocked, polls the pipe's read end and calls on_interrupt_ for each interrupt byte. The
 * constructor creates the pipe and publishes its write end in g_wake_fd before starting the thread
 * and installing the handler. The destructor restores the previous handler, clears g_wake_fd, then
 * writes a quit byte so that Watch returns and the thread can be joined. A second Ctrl-C bypasses
 * the watcher and ends the process by SIGINT.
 */
#include "InterruptWatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace qtravix::cli {

namespace {

constexpr char kInterruptByte = 'i';
constexpr char kQuitByte = 'q';

// Shared with the signal handler, hence plain and lock-free.
std::atomic<int> g_wake_fd{-1};
std::atomic<int> g_interrupts{0};
struct sigaction g_previous {};

void OnInterrupt(int) {
  const int saved_errno = errno;
  // fetch_add returns the previous count, so the first interrupt sees 0 and takes the wake-up
  // branch, and every later one sees 1 or more.
  if (g_interrupts.fetch_add(1) >= 1) {
    // The second Ctrl-C: die of SIGINT, so a calling shell sees it.
    signal(SIGINT, SIG_DFL);
    raise(SIGINT);
  } else {
    const char byte = kInterruptByte;
    const int fd = g_wake_fd.load();
    if (fd >= 0) {
      [[maybe_unused]] ssize_t written = write(fd, &byte, 1);
    }
  }
  // write inside the handler may change errno under whatever call the interrupted thread was
  // making, so errno is put back.
  errno = saved_errno;
}

}  // namespace

InterruptWatcher::InterruptWatcher(std::function<void()> on_interrupt) : on_interrupt_(std::move(on_interrupt)) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  fcntl(write_fd_, F_SETFL, fcntl(write_fd_, F_GETFL) | O_NONBLOCK);  // the handler must never block
  g_interrupts = 0;
  g_wake_fd = write_fd_;

  // Blocking SIGINT in this thread keeps the signal away from the reader of the pipe, so the
  // handler runs on another thread.
  thread_ = StartThreadWithoutSigint([this] { Watch(); });
  if (!thread_->Started()) return;

  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  active_ = sigaction(SIGINT, &action, &g_previous) == 0;
}

InterruptWatcher::~InterruptWatcher() {
  if (active_) sigaction(SIGINT, &g_previous, nullptr);
  g_wake_fd = -1;
  if (thread_) {
    const char byte = kQuitByte;
    [[maybe_unused]] ssize_t written = write(write_fd_, &byte, 1);
    thread_.reset();  // joins
  }
  if (read_fd_ >= 0) close(read_fd_);
  if (write_fd_ >= 0) close(write_fd_);
}

std::unique_ptr<Thread> StartThreadWithoutSigint(std::function<void()> body) {
  sigset_t sigint, previous;
  sigemptyset(&sigint);
  sigaddset(&sigint, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigint, &previous);
  auto thread = std::make_unique<Thread>(std::move(body));  // inherits the mask
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

bool InterruptWatcher::Interrupted() const { return g_interrupts.load() > 0; }

void InterruptWatcher::Watch() {
  for (;;) {
    pollfd entry{read_fd_, POLLIN, 0};
    if (poll(&entry, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    char byte = 0;
    const ssize_t got = read(read_fd_, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 means every write end is closed, so the watcher stops as it would on a quit
    // byte.
    if (got <= 0 || byte == kQuitByte) return;
    if (byte == kInterruptByte && on_interrupt_) on_interrupt_();
  }
}

}  // namespace qtravix::cli
