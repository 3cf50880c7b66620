/*
 * Implements SimLink over a connected stream socket that is switched to non-blocking mode. Receive
 * polls for input with the caller's timeout. Send loops over partial writes and waits for room
 * when the socket buffer is full. After HangUp the descriptor is -1, and both calls fail at once.
 */
#include "SocketLink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qtravix::sim {

namespace {

// Longest wait for the socket to take more bytes when its buffer is full.
constexpr int kSendBudgetMs = 5000;

}  // namespace

SocketLink::SocketLink(int fd) : fd_(fd) { fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK); }

SocketLink::~SocketLink() { HangUp(); }

int SocketLink::Receive(uint8_t* buffer, int size, int timeout_ms) {
  if (fd_ < 0) return -1;
  pollfd p{fd_, POLLIN, 0};
  const int ready = poll(&p, 1, timeout_ms);
  // An interrupted poll counts as no data; any other poll error means the line is gone.
  if (ready < 0) return errno == EINTR ? 0 : -1;
  if (ready == 0) return 0;
  const ssize_t n = recv(fd_, buffer, static_cast<size_t>(size), 0);
  if (n > 0) return static_cast<int>(n);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  return -1;  // the other end has gone
}

bool SocketLink::Send(const uint8_t* data, int size) {
  if (fd_ < 0) return false;
  int done = 0;
  while (done < size) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the send returns an error instead.
    const ssize_t n = send(fd_, data + done, static_cast<size_t>(size - done), MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    // On EAGAIN, Send waits up to kSendBudgetMs for room. Each wait starts a new budget, so a
    // reader that keeps taking bytes, however slowly, is never given up on.
    pollfd p{fd_, POLLOUT, 0};
    if (poll(&p, 1, kSendBudgetMs) <= 0) return false;
  }
  return true;
}

void SocketLink::HangUp() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace qtravix::sim
