#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qtravix {

// Wakes a thread that waits in poll: it polls ReadFd for input beside its
// socket and calls Drain once woken; Signal may come from any thread. Both
// ends are non-blocking, so a full pipe just means a wake is already due.
class WakePipe {
 public:
  WakePipe() = default;
  ~WakePipe() { Close(); }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  bool Open() {
    if (fds_[0] >= 0) return true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    fds_[0] = fds[0];
    fds_[1] = fds[1];
    return true;
  }

  void Close() {
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

  int ReadFd() const { return fds_[0]; }

  void Signal() const {
    if (fds_[1] < 0) return;
    const char byte = 1;
    while (::write(fds_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }

  void Drain() const {
    char buf[64];
    while (::read(fds_[0], buf, sizeof buf) > 0) {
    }
  }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace qtravix
