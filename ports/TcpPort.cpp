#include "TcpPort.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ByteQueue.h"
#include "Clock.h"
#include "Lock.h"
#include "TcpSocket.h"
#include "Thread.h"

namespace qtravix {

namespace {

constexpr char kServerMode[] = "server";
constexpr int kListenBacklog = 5;
// Largest amount received in one call and taken from the send queue at once.
constexpr int32_t kIoBufferSize = 2048;
// Most taken from the socket in one look, so that a peer that floods the
// line cannot keep a look going.
constexpr int kMaxReceivesPerLook = 32;
// A connect that neither succeeds nor fails within this gives up, instead of
// the system's own time-out of minutes.
constexpr int32_t kConnectTimeoutMs = 5000;
// Longest wait for the socket to take more outgoing bytes; then the I/O
// thread gives up, as a failed send does.
constexpr int32_t kSendStallTimeoutMs = 5000;
// Pause of the accept thread after accept failed for want of resources
// (descriptors, memory), which would otherwise report a client at once again.
constexpr int32_t kAcceptRetryMs = 10;

enum class Kind { kClient, kServer, kConnection };

// The low 16 bits, as the socket address takes them.
uint16_t PortNumber(int32_t port) { return static_cast<uint16_t>(port); }

}  // namespace

struct TcpPort::Impl {
  Kind kind = Kind::kClient;
  Impl* server = nullptr;  // a connection's server

  std::string local_ip;
  int32_t local_port = 0;
  std::string remote_ip;
  int32_t remote_port = 0;

  std::atomic<bool> open{false};
  OpenFailure failure;  // of the last opening
  TcpSocket socket;
  int bound_port = 0;

  // The I/O thread of a client or connection, or the accept thread of a
  // server; `stop` ends it, the socket's Wake gets it out of its wait.
  std::unique_ptr<Thread> thread;
  std::atomic<bool> stop{false};

  // Bytes received and not yet read. The thread that calls the Port
  // operations receives them itself, when it looks for them: a reply then
  // needs no hand-over between threads, and no lock.
  std::vector<uint8_t> received;
  size_t received_begin = 0;
  // The peer has closed or the socket has failed: nothing more comes.
  bool receive_ended = false;

  ByteQueue to_send;
  Lock transfer;  // around every multi-byte move into or out of the send queue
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
    if (thread) StopThread();  // before the queues and the socket it uses go
    socket.Close();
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
    socket.Wake();
    thread.reset();  // joins
  }

  // The socket has just opened: starts `loop` on the port's thread, or
  // closes the socket again.
  bool Run(void (Impl::*loop)()) {
    bound_port = socket.LocalPort();
    if (!StartThread(loop)) {
      socket.Close();
      failure.step = OpenFailure::Step::kThread;
      failure.error = 0;
      return false;
    }
    open = true;
    return true;
  }

  bool OpenClient() {
    open = false;
    failure = {};
    failure.target = remote_ip + ":" + std::to_string(remote_port);
    if (!socket.Connect(remote_ip, PortNumber(remote_port), kConnectTimeoutMs, failure)) return false;
    DropReceived();
    receive_ended = false;
    io_sending = false;
    sending_ended = false;
    return Run(&Impl::IoLoop);
  }

  void CloseClient() {
    StopThread();
    socket.Close();
    bound_port = 0;
    open = false;
  }

  bool OpenServer() {
    open = false;
    failure = {};
    failure.target = local_ip + ":" + std::to_string(local_port);
    if (!socket.Listen(local_ip, PortNumber(local_port), kListenBacklog, failure)) return false;
    return Run(&Impl::AcceptLoop);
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
    socket.Close();
    bound_port = 0;
    open = false;
  }

  void IoLoop() {
    SendQueued();
    LockGuard guard(transfer);
    sending_ended = true;
  }

  int32_t ReceivedSize() const { return static_cast<int32_t>(received.size() - received_begin); }

  void DropReceived() {
    received.clear();
    received_begin = 0;
  }

  // Hands out the first `count` received bytes, which must be there.
  void TakeReceived(void* buffer, int32_t count) {
    std::memcpy(buffer, received.data() + received_begin, static_cast<size_t>(count));
    received_begin += static_cast<size_t>(count);
  }

  // Takes what has arrived from the socket; a peer that has closed, or a
  // failed socket, ends receiving for good.
  void Look() {
    if (kind == Kind::kServer || !open || receive_ended) return;
    if (received_begin == received.size()) {
      DropReceived();
    } else if (received_begin * 2 >= received.size()) {
      // What is left is no more than what has been read: cheap to move.
      received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(received_begin));
      received_begin = 0;
    }
    for (int i = 0; i < kMaxReceivesPerLook; ++i) {
      const size_t had = received.size();
      received.resize(had + kIoBufferSize);
      const int32_t n = socket.Receive(received.data() + had, kIoBufferSize);
      received.resize(had + static_cast<size_t>(std::max(n, 0)));
      if (n < 0) receive_ended = true;
      if (n < kIoBufferSize) return;
    }
  }

  // Until `count` bytes are there or the budget is spent; at least one
  // short wait, so bytes that have just arrived count even with a budget
  // of 0. The wait ends as soon as the socket has something. A connection
  // that the peer has dropped (the end of the stream, a reset) fails at
  // once, as a hung-up line does: nothing more will come.
  bool WaitForBytes(int32_t count, int32_t budget_ms) {
    if (ReceivedSize() >= count) return true;
    if (kind != Kind::kServer && receive_ended) return false;
    const uint32_t start = TickCount();
    for (;;) {
      const int64_t left = static_cast<int64_t>(budget_ms) - ElapsedMs(start);
      const auto wait = static_cast<int32_t>(std::max<int64_t>(left, 1));
      if (kind == Kind::kServer || !open)
        SleepMs(wait);  // nothing can come
      else
        socket.WaitReadable(wait);
      Look();
      if (ReceivedSize() >= count) return true;
      if (receive_ended || ElapsedMs(start) >= budget_ms) return false;
    }
  }

  // Sends at once on the caller's thread what the socket takes, when no
  // earlier bytes wait for the I/O thread: that saves a thread switch per
  // command. Gives the count sent; a failed send ends all sending.
  int32_t SendDirectly(const uint8_t* data, int32_t count) {
    if (kind == Kind::kServer || !open || sending_ended || io_sending || !to_send.Empty()) return 0;
    const int32_t n = socket.Send(data, count);
    if (n > 0) return n;
    if (n < 0) {
      sending_ended = true;
      socket.Wake();
    }
    return 0;
  }

  // Sends what Write left queued until stopped. A send that fails or
  // stalls ends the thread, and the port still counts as open.
  void SendQueued() {
    uint8_t out[kIoBufferSize];
    int32_t out_begin = 0;
    int32_t out_end = 0;
    uint32_t send_wait_start = 0;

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
      int32_t timeout_ms = TcpSocket::kNoTimeout;
      if (sending) {
        const int64_t left = kSendStallTimeoutMs - ElapsedMs(send_wait_start);
        if (left <= 0) return;
        timeout_ms = static_cast<int32_t>(left);
      }
      const int ready = socket.Wait(false, sending, timeout_ms);
      if (ready < 0) return;

      bool writable = sending && (ready & TcpSocket::kWritable) != 0;
      if (!sending) writable = take_from_queue();  // fresh bytes: try at once
      if (writable) {
        const int32_t n = socket.Send(out + out_begin, out_end - out_begin);
        if (n < 0) return;
        if (n > 0) {
          out_begin += n;
          send_wait_start = TickCount();
        }
        // Keep the next batch ready, so the next wait is for the socket
        // rather than for a wake that has already been consumed.
        if (out_begin == out_end) take_from_queue();
      }
    }
  }

  void AcceptLoop() {
    bool resting = false;
    while (!stop) {
      const int ready = socket.Wait(!resting, false, resting ? kAcceptRetryMs : TcpSocket::kNoTimeout);
      resting = false;
      if (ready < 0) {
        resting = true;
        continue;
      }
      if ((ready & TcpSocket::kReadable) == 0) continue;

      auto connection = std::make_unique<Impl>();
      std::string peer_ip;
      int peer_port = 0;
      switch (socket.Accept(connection->socket, peer_ip, peer_port)) {
        case TcpSocket::AcceptResult::kAccepted:
          Adopt(peer_ip + ":" + std::to_string(peer_port), std::move(connection));
          break;
        case TcpSocket::AcceptResult::kOutOfResources:
          resting = true;
          break;
        case TcpSocket::AcceptResult::kNone:
          break;
      }
    }
  }

  void Adopt(const std::string& key, std::unique_ptr<Impl> impl) {
    impl->kind = Kind::kConnection;
    impl->server = this;
    if (!impl->Run(&Impl::IoLoop)) return;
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
  if (!impl_->WaitForBytes(count, timeout_ms)) return false;
  impl_->TakeReceived(buffer, count);
  return true;
}

int32_t TcpPort::ReadSome(void* buffer, int32_t size, int32_t timeout_ms) {
  if (size <= 0) return 0;
  if (!impl_->WaitForBytes(1, timeout_ms)) return 0;
  const int32_t n = std::min(size, impl_->ReceivedSize());
  impl_->TakeReceived(buffer, n);
  return n;
}

bool TcpPort::Write(const void* data, int32_t count, int32_t timeout_ms) {
  if (count < 0) return false;
  if (count == 0) return true;
  // A lost connection takes nothing more: fail now, not after the budget.
  impl_->Look();
  if (impl_->kind != Kind::kServer && (impl_->receive_ended || impl_->sending_ended)) return false;
  {
    LockGuard guard(impl_->transfer);
    const auto* bytes = static_cast<const uint8_t*>(data);
    const int32_t sent = impl_->SendDirectly(bytes, count);
    if (sent == count) return true;
    impl_->to_send.PushBack(bytes + sent, count - sent);
  }
  impl_->socket.Wake();
  return impl_->to_send.WaitFor([](int32_t size) { return size == 0; }, timeout_ms);
}

// What has arrived by now goes too, as it would from a queue filled as
// bytes come.
void TcpPort::Purge() {
  impl_->Look();
  impl_->DropReceived();
}

int32_t TcpPort::Available() {
  impl_->Look();
  return impl_->ReceivedSize();
}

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

const OpenFailure& TcpPort::LastOpenFailure() const { return impl_->failure; }

int TcpPort::LocalPort() const { return impl_->open ? impl_->bound_port : 0; }

}  // namespace qtravix
