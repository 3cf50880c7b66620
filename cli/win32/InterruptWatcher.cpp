#include "InterruptWatcher.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>

namespace qtravix::cli {

namespace {

constexpr char kInterruptByte = 'i';
constexpr char kQuitByte = 'q';
constexpr unsigned kPipeSize = 64;

// Shared with the console control handler, which runs on a thread of its
// own that the system starts for each event.
std::atomic<int> g_wake_fd{-1};
std::atomic<int> g_interrupts{0};

BOOL WINAPI OnControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  // The second Ctrl-C: not handled, so the default handler ends the process.
  if (g_interrupts.fetch_add(1) >= 1) return FALSE;
  const int fd = g_wake_fd.load();
  if (fd >= 0) _write(fd, &kInterruptByte, 1);
  return TRUE;
}

}  // namespace

InterruptWatcher::InterruptWatcher(std::function<void()> on_interrupt) : on_interrupt_(std::move(on_interrupt)) {
  int fds[2];
  if (_pipe(fds, kPipeSize, _O_BINARY | _O_NOINHERIT) != 0) return;
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  g_interrupts = 0;
  g_wake_fd = write_fd_;

  thread_ = StartThreadWithoutSigint([this] { Watch(); });
  if (!thread_->Started()) return;
  active_ = SetConsoleCtrlHandler(OnControl, TRUE) != 0;
}

InterruptWatcher::~InterruptWatcher() {
  if (active_) SetConsoleCtrlHandler(OnControl, FALSE);
  g_wake_fd = -1;
  if (thread_) {
    if (thread_->Started()) _write(write_fd_, &kQuitByte, 1);
    thread_.reset();  // joins
  }
  if (read_fd_ >= 0) _close(read_fd_);
  if (write_fd_ >= 0) _close(write_fd_);
}

// Console control events never break into another thread's calls.
std::unique_ptr<Thread> StartThreadWithoutSigint(std::function<void()> body) {
  return std::make_unique<Thread>(std::move(body));
}

bool InterruptWatcher::Interrupted() const { return g_interrupts.load() > 0; }

void InterruptWatcher::Watch() {
  for (;;) {
    char byte = 0;
    if (_read(read_fd_, &byte, 1) != 1 || byte == kQuitByte) return;
    if (byte == kInterruptByte && on_interrupt_) on_interrupt_();
  }
}

}  // namespace qtravix::cli
