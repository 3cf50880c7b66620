#include "TcpPort.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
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

namespace qtravix {

namespace {

constexpr char kServerMode[] = "server";
// Windows Sockets version asked for and required.
constexpr BYTE kSocketsMajor = 2;
constexpr BYTE kSocketsMinor = 2;
constexpr int kListenBacklog = 5;
// Largest amount received in one call and taken from the send queue at once.
constexpr int32_t kIoBufferSize = 2048;
// A connect that neither succeeds nor fails within this gives up, instead of
// the system's own time-out of many seconds.
constexpr int32_t kConnectTimeoutMs = 5000;
// Longest wait for the socket to take more outgoing bytes; then the I/O
// thread gives up, as a failed send does.
constexpr int32_t kSendStallTimeoutMs = 5000;
// Pause of the accept thread after accept failed for want of resources,
// which would otherwise report a pending client at once again.
constexpr DWORD kAcceptRetryMs = 10;

enum class Kind { kClient, kServer, kConnection };

// WSAStartup and WSACleanup are counted by the system: every port that
// opened the library stops it once when it closes.
bool StartSockets() {
  WSADATA data{};
  if (WSAStartup(MAKEWORD(kSocketsMajor, kSocketsMinor), &data) != 0) return false;
  if (LOBYTE(data.wVersion) != kSocketsMajor || HIBYTE(data.wVersion) != kSocketsMinor) {
    WSACleanup();
    return false;
  }
  return true;
}

void CloseSocket(SOCKET& socket) {
  if (socket != INVALID_SOCKET) closesocket(socket);
  socket = INVALID_SOCKET;
}

sockaddr_in MakeAddress(const std::string& dotted, int32_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = inet_addr(dotted.c_str());
  address.sin_port = htons(static_cast<u_short>(port));
  return address;
}

int BoundPort(SOCKET socket) {
  sockaddr_in address{};
  int length = sizeof address;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

void SetNoDelay(SOCKET socket) {
  // Commands are a few bytes each and every one waits for its reply.
  const BOOL on = TRUE;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// Connects a non-blocking socket, waiting at most kConnectTimeoutMs; true
// when it succeeded. Windows reports a failed connect as an exception.
bool ConnectBounded(SOCKET socket, const sockaddr_in& remote) {
  if (connect(socket, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) return true;
  if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(socket, &writable);
  FD_SET(socket, &failed);
  timeval wait{kConnectTimeoutMs / 1000, (kConnectTimeoutMs % 1000) * 1000};
  if (select(0, nullptr, &writable, &failed, &wait) <= 0) return false;
  int error = 0;
  int length = sizeof error;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) return false;
  return error == 0 && FD_ISSET(socket, &writable);
}

bool WouldBlock(int error) { return error == WSAEWOULDBLOCK || error == WSAEINTR; }

// The events of one socket (through WSAEventSelect, which also makes it
// non-blocking) and a wake-up event that another thread sets.
struct SocketEvents {
  WSAEVENT socket_event = WSA_INVALID_EVENT;
  HANDLE wake = nullptr;

  ~SocketEvents() { Close(); }

  bool Open(SOCKET socket, long events) {
    Close();
    socket_event = WSACreateEvent();
    wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    return socket_event != WSA_INVALID_EVENT && wake != nullptr &&
           WSAEventSelect(socket, socket_event, events) == 0;
  }

  void Close() {
    if (socket_event != WSA_INVALID_EVENT) WSACloseEvent(socket_event);
    if (wake != nullptr) CloseHandle(wake);
    socket_event = WSA_INVALID_EVENT;
    wake = nullptr;
  }

  void Signal() const {
    if (wake != nullptr) SetEvent(wake);
  }

  // Waits for the wake event, and for the socket when `watch_socket`; gives
  // the socket's events that occurred (0 for none), or -1 on an error.
  long Wait(SOCKET socket, bool watch_socket, DWORD timeout_ms) const {
    const HANDLE handles[2] = {wake, socket_event};
    const DWORD r = WaitForMultipleObjects(watch_socket ? 2 : 1, handles, FALSE, timeout_ms);
    if (r == WAIT_FAILED) return -1;
    if (!watch_socket) return 0;
    WSANETWORKEVENTS happened{};
    if (WSAEnumNetworkEvents(socket, socket_event, &happened) != 0) return -1;
    return happened.lNetworkEvents;
  }
};

}  // namespace

struct TcpPort::Impl {
  Kind kind = Kind::kClient;
  Impl* server = nullptr;  // a connection's server

  std::string local_ip;
  int32_t local_port = 0;
  std::string remote_ip;
  int32_t remote_port = 0;

  std::atomic<bool> open{false};
  bool sockets_started = false;  // this port holds a WSAStartup
  SOCKET socket = INVALID_SOCKET;
  int bound_port = 0;

  // The I/O thread of a client or connection, or the accept thread of a
  // server; `stop` ends it, `events.wake` gets it out of its wait.
  std::unique_ptr<Thread> thread;
  std::atomic<bool> stop{false};
  SocketEvents events;

  ByteQueue received;
  ByteQueue to_send;
  Lock transfer;  // around every multi-byte move into or out of the queues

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
    if (thread) StopThread();  // before the queues and events it uses go
    CloseSocket(socket);
    StopSockets();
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
    events.Signal();
    thread.reset();  // joins
  }

  void StopSockets() {
    if (sockets_started) WSACleanup();
    sockets_started = false;
  }

  // Library and socket; on failure nothing is left to undo.
  bool OpenSocket() {
    open = false;
    if (!StartSockets()) return false;
    sockets_started = true;
    socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET) {
      StopSockets();
      return false;
    }
    // Not inherited by child processes.
    SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
    return true;
  }

  void FailOpen() {
    events.Close();
    CloseSocket(socket);
    StopSockets();
  }

  bool OpenClient() {
    if (!OpenSocket()) return false;
    const sockaddr_in any = MakeAddress("0.0.0.0", 0);
    const sockaddr_in remote = MakeAddress(remote_ip, remote_port);
    u_long non_blocking = 1;
    if (bind(socket, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
        ioctlsocket(socket, FIONBIO, &non_blocking) != 0 || !ConnectBounded(socket, remote) ||
        !events.Open(socket, FD_READ | FD_WRITE | FD_CLOSE)) {
      FailOpen();
      return false;
    }
    SetNoDelay(socket);
    bound_port = BoundPort(socket);
    // Emptied before the thread starts, so nothing it receives is lost.
    received.Clear();
    if (!StartThread(&Impl::IoLoop)) {
      FailOpen();
      return false;
    }
    open = true;
    return true;
  }

  void CloseClient() {
    StopThread();
    events.Close();
    CloseSocket(socket);
    StopSockets();
    bound_port = 0;
    open = false;
  }

  bool OpenServer() {
    if (!OpenSocket()) return false;
    const sockaddr_in local = MakeAddress(local_ip, local_port);
    if (bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        listen(socket, kListenBacklog) != 0 || !events.Open(socket, FD_ACCEPT)) {
      FailOpen();
      return false;
    }
    bound_port = BoundPort(socket);
    if (!StartThread(&Impl::AcceptLoop)) {
      FailOpen();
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
    events.Close();
    CloseSocket(socket);
    StopSockets();
    bound_port = 0;
    open = false;
  }

  // Moves bytes until stopped. Once the peer has closed or the socket has
  // failed it stops receiving and only waits; a send that fails or stalls
  // ends the thread, and the port still counts as open.
  void IoLoop() {
    uint8_t in[kIoBufferSize];
    uint8_t out[kIoBufferSize];
    int32_t out_begin = 0;
    int32_t out_end = 0;
    uint32_t send_wait_start = 0;
    bool receiving = true;
    // FD_WRITE is posted once after a send met a full buffer, not while
    // the socket stays writable: until then a send is simply tried.
    bool send_blocked = false;

    auto take_from_queue = [&] {
      LockGuard guard(transfer);
      const int32_t n = std::min(to_send.Size(), kIoBufferSize);
      if (n <= 0 || !to_send.PopFront(out, n)) return false;
      out_begin = 0;
      out_end = n;
      send_wait_start = TickCount();
      return true;
    };

    // One recv; false once nothing more will come.
    auto receive = [&] {
      const int n = recv(socket, reinterpret_cast<char*>(in), sizeof in, 0);
      if (n > 0) {
        LockGuard guard(transfer);
        received.PushBack(in, n);
        return true;
      }
      if (n == 0 || !WouldBlock(WSAGetLastError())) receiving = false;
      return false;
    };

    while (!stop) {
      if (out_begin == out_end) take_from_queue();
      if (out_begin < out_end && !send_blocked) {
        const int n = send(socket, reinterpret_cast<const char*>(out + out_begin), out_end - out_begin, 0);
        if (n > 0) {
          out_begin += n;
          send_wait_start = TickCount();
          if (out_begin == out_end) take_from_queue();
        } else if (n == 0 || !WouldBlock(WSAGetLastError())) {
          return;
        } else {
          send_blocked = true;
        }
      }

      // More to send at once: only a look at the socket, so that receiving
      // goes on beside a long send.
      const bool sending = out_begin < out_end;
      DWORD timeout_ms = INFINITE;
      if (sending && !send_blocked) {
        timeout_ms = 0;
      } else if (sending) {
        const int64_t left = kSendStallTimeoutMs - ElapsedMs(send_wait_start);
        if (left <= 0) return;
        timeout_ms = static_cast<DWORD>(left);
      }
      // A closed connection signals nothing more once FD_CLOSE has been
      // taken, so leaving it in the wait costs nothing; it is left out when
      // there is nothing to do with it all the same.
      const long happened = events.Wait(socket, receiving || sending, timeout_ms);
      if (happened < 0) return;
      if ((happened & FD_WRITE) != 0) send_blocked = false;
      if (receiving && (happened & FD_READ) != 0) receive();
      // FD_CLOSE comes once: take what is left now, up to the end.
      if (receiving && (happened & FD_CLOSE) != 0) {
        while (receive()) {
        }
        receiving = false;
      }
    }
  }

  void AcceptLoop() {
    bool resting = false;
    while (!stop) {
      const long happened = events.Wait(socket, !resting, resting ? kAcceptRetryMs : INFINITE);
      resting = false;
      if (happened < 0) {
        resting = true;
        continue;
      }
      if ((happened & FD_ACCEPT) == 0) continue;

      sockaddr_in peer{};
      int length = sizeof peer;
      const SOCKET client = accept(socket, reinterpret_cast<sockaddr*>(&peer), &length);
      if (client == INVALID_SOCKET) {
        const int error = WSAGetLastError();
        resting = error == WSAEMFILE || error == WSAENOBUFS;
        continue;
      }
      char dotted[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
      const std::string key = std::string(dotted) + ":" + std::to_string(ntohs(peer.sin_port));
      Adopt(key, client);
    }
  }

  void Adopt(const std::string& key, SOCKET client) {
    auto impl = std::make_unique<Impl>();
    impl->kind = Kind::kConnection;
    impl->server = this;
    impl->socket = client;
    SetHandleInformation(reinterpret_cast<HANDLE>(client), HANDLE_FLAG_INHERIT, 0);
    SetNoDelay(client);
    impl->bound_port = BoundPort(client);
    // The accepted socket carries the listening socket's event selection
    // until it gets its own.
    if (!impl->events.Open(client, FD_READ | FD_WRITE | FD_CLOSE) || !impl->StartThread(&Impl::IoLoop)) {
      return;  // ~Impl closes the socket
    }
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
    impl_->to_send.PushBack(static_cast<const uint8_t*>(data), count);
  }
  impl_->events.Signal();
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
