#include "PtyLink.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "posix/LineSettings.h"

namespace qtravix::sim {

namespace {

// While no one has the slave open, poll reports a hang-up at once; look
// again this often instead of spinning.
constexpr int kNoSlaveRetryMs = 2;
// Longest wait for the line to take more bytes when its buffer is full.
constexpr int kSendBudgetMs = 5000;

}  // namespace

std::unique_ptr<PtyLink> PtyLink::Open(std::string* error) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    *error = std::string("posix_openpt: ") + std::strerror(errno);
    return nullptr;
  }
  char name[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    *error = std::string("pseudo-terminal setup: ") + std::strerror(errno);
    close(master);
    return nullptr;
  }
  // The pair shares its settings: the serial port's raw recipe here keeps
  // the slave from echoing or translating before its user sets it up. The
  // simulator's own extra: a master that never blocks, as Receive and Send
  // wait with poll.
  if (!posix::SetRawFormat(master) || fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) != 0) {
    *error = std::string("pseudo-terminal mode: ") + std::strerror(errno);
    close(master);
    return nullptr;
  }
  return std::unique_ptr<PtyLink>(new PtyLink(master, name));
}

PtyLink::PtyLink(int master, std::string device_path) : master_(master), device_path_(std::move(device_path)) {}

PtyLink::~PtyLink() { HangUp(); }

int PtyLink::Receive(uint8_t* buffer, int size, int timeout_ms) {
  if (master_ < 0) return -1;
  pollfd p{master_, POLLIN, 0};
  const int ready = poll(&p, 1, timeout_ms);
  if (ready < 0) return errno == EINTR ? 0 : -1;
  if (ready == 0) return 0;
  if (p.revents & POLLNVAL) return -1;
  bool no_user = (p.revents & POLLHUP) != 0;
  if (p.revents & POLLIN) {
    const ssize_t n = read(master_, buffer, static_cast<size_t>(size));
    if (n > 0) {
      peer_present_ = true;
      return static_cast<int>(n);
    }
    if (n < 0 && errno != EIO && errno != EAGAIN && errno != EINTR) return -1;
    no_user = no_user || (n < 0 && errno == EIO);
  }
  if (no_user && peer_present_) {
    peer_present_ = false;
    peer_left_ = true;
  }
  // No slave open (never yet, or closed by its user): wait for a new one.
  poll(nullptr, 0, timeout_ms < kNoSlaveRetryMs ? timeout_ms : kNoSlaveRetryMs);
  return 0;
}

bool PtyLink::Send(const uint8_t* data, int size) {
  if (master_ < 0) return false;
  int done = 0;
  int waited_ms = 0;
  while (done < size) {
    const ssize_t n = write(master_, data + done, static_cast<size_t>(size - done));
    if (n > 0) {
      done += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    if (waited_ms >= kSendBudgetMs) return false;
    pollfd p{master_, POLLOUT, 0};
    poll(&p, 1, 10);
    waited_ms += 10;
  }
  return true;
}

int PtyLink::HostBaud() {
  if (master_ < 0) return 0;
  const int32_t baud = posix::LineSpeed(master_);
  return baud < 0 ? 0 : baud;
}

bool PtyLink::TakePeerLeft() { return std::exchange(peer_left_, false); }

void PtyLink::HangUp() {
  if (master_ >= 0) {
    close(master_);
    master_ = -1;
  }
}

}  // namespace qtravix::sim
