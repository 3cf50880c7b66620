#include "TcpPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ByteQueue.h"
#include "Clock.h"
#include "Lock.h"
#include "Thread.h"
#include "WakePipe.h"

namespace qtravix {

namespace {

constexpr char kServerMode[] = "server";
constexpr int kListenBacklog = 5;
// Largest amount received in one call and taken from the send queue at once.
constexpr int32_t kIoBufferSize = 2048;
// A connect that neither succeeds nor fails within this gives up, instead of
// the system's own time-out of minutes.
constexpr int32_t kConnectTimeoutMs = 5000;
// Longest wait for the socket to take more outgoing bytes; then the I/O
// thread gives up, as a failed send does.
constexpr int32_t kSendStallTimeoutMs = 5000;
// Pause of the accept thread after accept failed for want of resources
// (descriptors, memory), which would otherwise report readable at once again.
constexpr int kAcceptRetryMs = 10;

enum class Kind { kClient, kServer, kConnection };

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

sockaddr_in MakeAddress(const std::string& dotted, int32_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ::inet_addr(dotted.c_str());
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

int BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

void SetNoDelay(int fd) {
  // Commands are a few bytes each and every one waits for its reply.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Waits until a non-blocking connect has ended; true when it succeeded.
bool FinishConnect(int fd) {
  const uint32_t start = TickCount();
  for (;;) {
    const int64_t left = kConnectTimeoutMs - ElapsedMs(start);
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
    return error == 0;
  }
}

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

}  // namespace

struct TcpPort::Impl {
  Kind kind = Kind::kClient;
  Impl* server = nullptr;  // a connection's server

  std::string local_ip;
  int32_t local_port = 0;
  std::string remote_ip;
  int32_t remote_port = 0;

  std::atomic<bool> open{false};
  int fd = -1;
  int bound_port = 0;

  // The I/O thread of a client or connection, or the accept thread of a
  // server; `stop` ends it, `wake` gets it out of poll.
  std::unique_ptr<Thread> thread;
  std::atomic<bool> stop{false};
  WakePipe wake;

  ByteQueue received;
  ByteQueue to_send;
  Lock transfer;  // around every multi-byte move into or out of the queues
  // Under `transfer`: the I/O thread holds bytes taken from `to_send` that
  // are not all sent yet.
  bool io_sending = false;
  // Nothing is sent any more: a send failed or stalled, or the I/O thread
  // has ended. Written under `transfer`.
  std::atomic<bool> sending_ended{false};

  // Server: accepted connections by "address:port" of the peer. A lent one
  // keeps its key beside it; two lent ones may share a key.
  struct Lent {
    std::string key;
    std::unique_ptr<TcpPort> connection;
  };
  std::mutex connections_mutex;
  std::condition_variable connections_changed;
  std::map<std::string, std::unique_ptr<TcpPort>> pending;
  std::map<const TcpPort*, Lent> lent;

  ~Impl() {
    if (thread) StopThread();  // before the queues and the pipe it uses go
    CloseFd(fd);
  }

  bool StartThread(void (Impl::*loop)()) {
    stop = false;
    thread = std::make_unique<Thread>([this, loop] { (this->*loop)(); });
    if (thread->Started()) return true;
    thread.reset();
    return false;
  }

  void StopThread() {
    stop = true;
    wake.Signal();
    thread.reset();  // joins
  }

  bool OpenClient() {
    open = false;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const sockaddr_in any = MakeAddress("0.0.0.0", 0);
    const sockaddr_in remote = MakeAddress(remote_ip, remote_port);
    bool connected = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
    if (connected && ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
      connected = (errno == EINPROGRESS || errno == EINTR) && FinishConnect(fd);
    }
    if (!connected || !wake.Open()) {
      CloseFd(fd);
      return false;
    }
    SetNoDelay(fd);
    bound_port = BoundPort(fd);
    // Emptied before the thread starts, so nothing it receives is lost.
    received.Clear();
    io_sending = false;
    sending_ended = false;
    if (!StartThread(&Impl::IoLoop)) {
      CloseFd(fd);
      return false;
    }
    open = true;
    return true;
  }

  void CloseClient() {
    StopThread();
    CloseFd(fd);
    bound_port = 0;
    open = false;
  }

  bool OpenServer() {
    open = false;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    // Lets a server open again at once on an address that connections of
    // its previous run still hold.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in local = MakeAddress(local_ip, local_port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(fd, kListenBacklog) != 0 || !wake.Open()) {
      CloseFd(fd);
      return false;
    }
    bound_port = BoundPort(fd);
    if (!StartThread(&Impl::AcceptLoop)) {
      CloseFd(fd);
      return false;
    }
    open = true;
    return true;
  }

  void CloseServer() {
    StopThread();
    std::vector<std::unique_ptr<TcpPort>> doomed;
    {
      std::lock_guard<std::mutex> lock(connections_mutex);
      for (auto& [connection, entry] : lent) doomed.push_back(std::move(entry.connection));
      for (auto& [key, connection] : pending) doomed.push_back(std::move(connection));
      lent.clear();
      pending.clear();
    }
    connections_changed.notify_all();
    doomed.clear();  // each joins its I/O thread and closes its socket
    CloseFd(fd);
    bound_port = 0;
    open = false;
  }

  void IoLoop() {
    MoveBytes();
    LockGuard guard(transfer);
    sending_ended = true;
  }

  // Sends at once on the caller's thread what the socket takes, when no
  // earlier bytes wait for the I/O thread: that saves a thread switch per
  // command. Gives the count sent; a failed send ends all sending.
  int32_t SendDirectly(const uint8_t* data, int32_t count) {
    if (kind == Kind::kServer || !open || sending_ended || io_sending || !to_send.Empty()) return 0;
    const ssize_t n = ::send(fd, data, static_cast<size_t>(count), MSG_NOSIGNAL);
    if (n > 0) return static_cast<int32_t>(n);
    if (n == 0 || !WouldBlock(errno)) {
      sending_ended = true;
      wake.Signal();
    }
    return 0;
  }

  // Moves bytes until stopped. Once the peer has closed or the socket has
  // failed it stops receiving and only waits; a send that fails or stalls
  // ends the thread, and the port still counts as open.
  void MoveBytes() {
    uint8_t in[kIoBufferSize];
    uint8_t out[kIoBufferSize];
    int32_t out_begin = 0;
    int32_t out_end = 0;
    uint32_t send_wait_start = 0;
    bool receiving = true;

    auto take_from_queue = [&] {
      LockGuard guard(transfer);
      const int32_t n = std::min(to_send.Size(), kIoBufferSize);
      io_sending = n > 0 && to_send.PopFront(out, n);
      if (!io_sending) return false;
      out_begin = 0;
      out_end = n;
      send_wait_start = TickCount();
      return true;
    };

    while (!stop && !sending_ended) {
      const bool sending = out_begin < out_end;
      int timeout_ms = -1;
      if (sending) {
        const int64_t left = kSendStallTimeoutMs - ElapsedMs(send_wait_start);
        if (left <= 0) return;
        timeout_ms = static_cast<int>(left);
      }
      pollfd fds[2] = {{wake.ReadFd(), POLLIN, 0}, {fd, 0, 0}};
      if (receiving) fds[1].events |= POLLIN;
      if (sending) fds[1].events |= POLLOUT;
      // A closed socket reports hang-up whether asked or not: leave it out
      // while there is nothing to do with it.
      if (fds[1].events == 0) fds[1].fd = -1;
      const int ready = ::poll(fds, 2, timeout_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) wake.Drain();
      const short socket_events = fds[1].revents;

      if (receiving && (socket_events & (POLLIN | POLLERR | POLLHUP)) != 0) {
        const ssize_t n = ::recv(fd, in, sizeof in, 0);
        if (n > 0) {
          LockGuard guard(transfer);
          received.PushBack(in, static_cast<int32_t>(n));
        } else if (n == 0 || !WouldBlock(errno)) {
          receiving = false;
        }
      }

      bool writable = sending && (socket_events & (POLLOUT | POLLERR | POLLHUP)) != 0;
      if (!sending) writable = take_from_queue();  // fresh bytes: try at once
      if (writable) {
        const ssize_t n = ::send(fd, out + out_begin, out_end - out_begin, MSG_NOSIGNAL);
        if (n > 0) {
          out_begin += static_cast<int32_t>(n);
          send_wait_start = TickCount();
        } else if (n == 0 || !WouldBlock(errno)) {
          return;
        }
        // Keep the next batch ready, so the next poll waits for the socket
        // rather than for a wake that has already been consumed.
        if (out_begin == out_end) take_from_queue();
      }
    }
  }

  void AcceptLoop() {
    bool resting = false;
    while (!stop) {
      pollfd fds[2] = {{wake.ReadFd(), POLLIN, 0}, {resting ? -1 : fd, POLLIN, 0}};
      const int ready = ::poll(fds, 2, resting ? kAcceptRetryMs : -1);
      resting = false;
      if (ready < 0) {
        resting = errno != EINTR;
        continue;
      }
      if (fds[0].revents != 0) wake.Drain();
      if (fds[1].revents == 0) continue;

      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      const int client = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) {
        resting = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
        continue;
      }
      char dotted[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
      const std::string key = std::string(dotted) + ":" + std::to_string(ntohs(peer.sin_port));
      Adopt(key, client);
    }
  }

  void Adopt(const std::string& key, int client) {
    auto impl = std::make_unique<Impl>();
    impl->kind = Kind::kConnection;
    impl->server = this;
    impl->fd = client;
    SetNoDelay(client);
    impl->bound_port = BoundPort(client);
    if (!impl->wake.Open() || !impl->StartThread(&Impl::IoLoop)) return;  // ~Impl closes the socket
    impl->open = true;
    std::unique_ptr<TcpPort> connection(new TcpPort(std::move(impl)));
    std::unique_ptr<TcpPort> older;
    {
      std::lock_guard<std::mutex> lock(connections_mutex);
      std::unique_ptr<TcpPort>& slot = pending[key];
      older = std::move(slot);
      slot = std::move(connection);
    }
    connections_changed.notify_all();
    // A peer cannot hold the same address and port twice, so the older
    // connection is dead.
    older.reset();
  }

  TcpPort* Lend(const std::string& wanted, int32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(connections_mutex);
    const uint32_t start = TickCount();
    for (;;) {
      auto found = wanted.empty() ? pending.begin() : pending.find(wanted);
      if (found != pending.end()) {
        TcpPort* connection = found->second.get();
        lent[connection] = Lent{found->first, std::move(found->second)};
        pending.erase(found);
        return connection;
      }
      const int64_t left = timeout_ms - ElapsedMs(start);
      if (left <= 0) return nullptr;
      connections_changed.wait_for(lock, std::chrono::milliseconds(left));
    }
  }

  // Takes a lent connection back into the pending map. When a newer
  // connection from the same peer address and port is pending, the returned
  // one is the dead one and is destroyed instead.
  void ReturnToServer(const TcpPort* connection) {
    std::unique_ptr<TcpPort> older;
    {
      std::lock_guard<std::mutex> lock(connections_mutex);
      auto found = lent.find(connection);
      if (found == lent.end()) return;
      std::unique_ptr<TcpPort>& slot = pending[found->second.key];
      if (slot)
        older = std::move(found->second.connection);
      else
        slot = std::move(found->second.connection);
      lent.erase(found);
    }
    connections_changed.notify_all();
    older.reset();
  }
};

TcpPort::TcpPort(const PortSettings& settings, bool& ok) : impl_(std::make_unique<Impl>()) {
  if (GetSetting(settings, "mode") == kServerMode) {
    impl_->kind = Kind::kServer;
    impl_->local_ip = GetSetting(settings, "local_ip");
    impl_->local_port = AtoI(GetSetting(settings, "local_port"));
    ok = impl_->OpenServer();
  } else {
    impl_->kind = Kind::kClient;
    impl_->remote_ip = GetSetting(settings, "remote_ip");
    impl_->remote_port = AtoI(GetSetting(settings, "remote_port"));
    ok = impl_->OpenClient();
  }
}

TcpPort::TcpPort(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpPort::~TcpPort() {
  if (!impl_->open) return;
  if (impl_->kind == Kind::kServer)
    impl_->CloseServer();
  else
    impl_->CloseClient();
}

void TcpPort::Close() {
  switch (impl_->kind) {
    case Kind::kClient:
      if (impl_->open) impl_->CloseClient();
      break;
    case Kind::kServer:
      if (impl_->open) impl_->CloseServer();
      break;
    case Kind::kConnection:
      // May destroy this object: touch nothing after it.
      impl_->server->ReturnToServer(this);
      break;
  }
}

bool TcpPort::Read(void* buffer, int32_t count, int32_t timeout_ms) {
  if (count < 0) return false;
  if (count == 0) return true;
  if (!impl_->received.WaitFor([count](int32_t size) { return size >= count; }, timeout_ms)) return false;
  LockGuard guard(impl_->transfer);
  return impl_->received.PopFront(static_cast<uint8_t*>(buffer), count);
}

bool TcpPort::Write(const void* data, int32_t count, int32_t timeout_ms) {
  if (count < 0) return false;
  if (count == 0) return true;
  {
    LockGuard guard(impl_->transfer);
    const auto* bytes = static_cast<const uint8_t*>(data);
    const int32_t sent = impl_->SendDirectly(bytes, count);
    if (sent == count) return true;
    impl_->to_send.PushBack(bytes + sent, count - sent);
  }
  impl_->wake.Signal();
  return impl_->to_send.WaitFor([](int32_t size) { return size == 0; }, timeout_ms);
}

void TcpPort::Purge() { impl_->received.Clear(); }

int32_t TcpPort::Available() { return impl_->received.Size(); }

bool TcpPort::IsOpen() { return impl_->open; }

bool TcpPort::Reopen() {
  switch (impl_->kind) {
    case Kind::kClient:
      if (impl_->open) impl_->CloseClient();
      return impl_->OpenClient();
    case Kind::kServer:
      if (impl_->open) impl_->CloseServer();
      return impl_->OpenServer();
    case Kind::kConnection:
      break;
  }
  return impl_->open;
}

Port* TcpPort::Accept(const PortSettings& settings, int32_t timeout_ms) {
  if (impl_->kind != Kind::kServer || !impl_->open) return nullptr;
  const std::string ip = GetSetting(settings, "remote_ip");
  const std::string port = GetSetting(settings, "remote_port");
  const std::string wanted = ip.empty() || port.empty() ? std::string() : ip + ":" + std::to_string(AtoI(port));
  return impl_->Lend(wanted, timeout_ms);
}

int32_t TcpPort::SetBaud(int32_t) { return 1; }

int TcpPort::LocalPort() const { return impl_->open ? impl_->bound_port : 0; }

}  // namespace qtravix
