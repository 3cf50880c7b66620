/*
 * Wraps one non-blocking IPv4 TCP socket descriptor and a wake pipe, used as the connecting side,
 * the listening side or an accepted connection. Connect resolves a host name when needed, binds to
 * any local address and waits for the connect up to a time-out; Listen binds and listens; Accept
 * gives a new descriptor to another TcpSocket. An open that fails records its step and error code
 * in an OpenFailure and leaves the socket closed. Send and Receive return the byte count, 0 when
 * the socket would block, and -1 on end or failure; Wait polls the socket together with the wake
 * pipe, so Wake from another thread ends a wait early.
 */
#include "TcpSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "Clock.h"
#include "TcpAddress.h"
#include "WakePipe.h"

namespace qtravix {

namespace {

sockaddr_in MakeAddress(const std::string& dotted, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ::inet_addr(dotted.c_str());
  address.sin_port = htons(port);
  return address;
}

void SetNoDelay(int fd) {
  // Commands are a few bytes each and every one waits for its reply.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Waits until a non-blocking connect has ended; 0 when it succeeded, else
// the error.
int FinishConnect(int fd, int32_t timeout_ms) {
  // The limit is counted from this start, so a poll restarted after EINTR only waits for the time
  // that is left.
  const uint32_t start = TickCount();
  for (;;) {
    const int64_t left = timeout_ms - ElapsedMs(start);
    if (left <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) return ETIMEDOUT;
    int error = 0;
    socklen_t length = sizeof error;
    // Writable only means the connect has ended; SO_ERROR holds its outcome, 0 on success or a
    // code such as ECONNREFUSED.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
  }
}

// Returns false, so callers can return it directly or chain it as `ok = error == 0 || Fail(...)`.
bool Fail(OpenFailure& failure, OpenFailure::Step step, int error) {
  failure.step = step;
  failure.error = error;
  return false;
}

// EINTR counts as would-block, so an interrupted call reports 0 and is tried again rather than
// failing.
bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

}  // namespace

struct TcpSocket::State {
  int fd = -1;
  WakePipe wake;
};

TcpSocket::TcpSocket() : state_(std::make_unique<State>()) {}

TcpSocket::~TcpSocket() { Close(); }

bool TcpSocket::Connect(const std::string& ip, uint16_t port, int32_t timeout_ms, OpenFailure& failure) {
  using Step = OpenFailure::Step;
  // Closing first keeps a second Connect on an open socket from leaking the old descriptor and
  // wake pipe.
  Close();
  int& fd = state_->fd;
  // A name is resolved; any other text keeps the address rules of inet_addr.
  std::string dotted = ip;
  int resolve_error = 0;
  if (!IsDottedIpv4(ip) && IsHostName(ip) && !ResolveIpv4(ip, dotted, resolve_error)) {
    failure.detail = ip;
    return Fail(failure, Step::kResolve, resolve_error);
  }
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(failure, Step::kSocket, errno);
  const sockaddr_in any = MakeAddress("0.0.0.0", 0);
  const sockaddr_in remote = MakeAddress(dotted, port);
  // Port 0 lets the system choose the local port; error stays 0 only while every step succeeds.
  int error = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 ? 0 : errno;
  if (error == 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    // A non-blocking connect normally reports EINPROGRESS; FinishConnect's result then becomes the
    // error.
    error = errno == EINPROGRESS || errno == EINTR ? FinishConnect(fd, timeout_ms) : errno;
  }
  // Fail runs only when error is nonzero, and its false becomes ok.
  bool ok = error == 0 || Fail(failure, Step::kConnect, error);
  if (ok && !state_->wake.Open()) ok = Fail(failure, Step::kWakeUp, errno);
  if (!ok) {
    Close();
    return false;
  }
  SetNoDelay(fd);
  return true;
}

bool TcpSocket::Listen(const std::string& ip, uint16_t port, int backlog, OpenFailure& failure) {
  Close();
  int& fd = state_->fd;
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(failure, OpenFailure::Step::kSocket, errno);
  // Lets a server open again at once on an address that connections of its
  // previous run still hold.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Unlike Connect, ip is not resolved here: it must already be dotted text.
  const sockaddr_in local = MakeAddress(ip, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 || ::listen(fd, backlog) != 0) {
    Fail(failure, OpenFailure::Step::kListen, errno);
    Close();
    return false;
  }
  if (!state_->wake.Open()) {
    Fail(failure, OpenFailure::Step::kWakeUp, errno);
    Close();
    return false;
  }
  return true;
}

TcpSocket::AcceptResult TcpSocket::Accept(TcpSocket& client, std::string& peer_ip, int& peer_port) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  // accept4 makes the new descriptor non-blocking and close-on-exec in the same call.
  const int fd = ::accept4(state_->fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    // A shortage is told apart from other failures: the listening socket stays readable while it
    // lasts, so an immediate retry would fail again.
    const bool short_of_resources = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
    return short_of_resources ? AcceptResult::kOutOfResources : AcceptResult::kNone;
  }
  // Any descriptor and pipe the client held are released before it takes the new one.
  client.Close();
  client.state_->fd = fd;
  if (!client.state_->wake.Open()) {
    client.Close();
    return AcceptResult::kNone;
  }
  SetNoDelay(fd);
  char dotted[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
  peer_ip = dotted;
  peer_port = ntohs(peer.sin_port);
  return AcceptResult::kAccepted;
}

void TcpSocket::Close() {
  if (state_->fd >= 0) ::close(state_->fd);
  state_->fd = -1;
  // The wake pipe goes too, so the next open creates a fresh one.
  state_->wake.Close();
}

int TcpSocket::LocalPort() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (state_->fd < 0 || ::getsockname(state_->fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

int32_t TcpSocket::Send(const uint8_t* data, int32_t count) {
  // MSG_NOSIGNAL turns a send to a closed peer into EPIPE instead of a SIGPIPE.
  const ssize_t n = ::send(state_->fd, data, static_cast<size_t>(count), MSG_NOSIGNAL);
  if (n > 0) return static_cast<int32_t>(n);
  return n < 0 && WouldBlock(errno) ? 0 : -1;
}

int32_t TcpSocket::Receive(uint8_t* buffer, int32_t size) {
  const ssize_t n = ::recv(state_->fd, buffer, static_cast<size_t>(size), 0);
  if (n > 0) return static_cast<int32_t>(n);
  // A return of 0 from recv means the peer closed in order; it is reported as -1, the same as a
  // failure.
  return n < 0 && WouldBlock(errno) ? 0 : -1;
}

int TcpSocket::Wait(bool read, bool write, int32_t timeout_ms) {
  pollfd fds[2] = {{state_->wake.ReadFd(), POLLIN, 0}, {state_->fd, 0, 0}};
  if (read) fds[1].events |= POLLIN;
  if (write) fds[1].events |= POLLOUT;
  // A closed connection reports hang-up whether asked or not: leave it out
  // while nothing is asked of it.
  if (fds[1].events == 0) fds[1].fd = -1;
  // A negative time-out waits without limit.
  const int ready = ::poll(fds, 2, timeout_ms < 0 ? -1 : timeout_ms);
  // An interrupted poll gives 0, the same as nothing ready.
  if (ready < 0) return errno == EINTR ? 0 : -1;
  // Draining keeps the pipe from staying readable, which would end every later wait at once.
  if (fds[0].revents != 0) state_->wake.Drain();
  const short events = fds[1].revents;
  if ((events & POLLNVAL) != 0) return -1;
  int found = 0;
  // Errors and hang-up count as readable or writable, so the following Receive or Send meets them
  // and returns -1.
  if (read && (events & (POLLIN | POLLERR | POLLHUP)) != 0) found |= kReadable;
  if (write && (events & (POLLOUT | POLLERR | POLLHUP)) != 0) found |= kWritable;
  return found;
}

void TcpSocket::Wake() { state_->wake.Signal(); }

bool TcpSocket::WaitReadable(int32_t timeout_ms) {
  pollfd p{state_->fd, POLLIN, 0};
  // Only the socket is watched, so Wake cannot end this wait; a time-out or failed poll gives
  // false.
  if (::poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms) <= 0) return false;
  return (p.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0;
}

bool ResolveIpv4(const std::string& host, std::string& dotted, int& error) {
  // Dotted text is passed through without a lookup, and error is left untouched.
  if (IsDottedIpv4(host)) {
    dotted = host;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (error != 0 || found == nullptr) {
    if (error == 0) error = EAI_NONAME;
    return false;
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  ::freeaddrinfo(found);
  dotted = text;
  return true;
}

}  // namespace qtravix
