#include "TcpSocket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>

#include "TcpAddress.h"

namespace qtravix {

namespace {

// Windows Sockets version asked for and required.
constexpr BYTE kSocketsMajor = 2;
constexpr BYTE kSocketsMinor = 2;
// What a connected socket waits for; a listening one waits for FD_ACCEPT.
constexpr long kConnectedEvents = FD_READ | FD_WRITE | FD_CLOSE;

// WSAStartup and WSACleanup are counted by the system: every socket that
// started the library stops it once when it closes.
// Gives 0 or the error.
int StartSockets() {
  WSADATA data{};
  const int error = WSAStartup(MAKEWORD(kSocketsMajor, kSocketsMinor), &data);
  if (error != 0) return error;
  if (LOBYTE(data.wVersion) != kSocketsMajor || HIBYTE(data.wVersion) != kSocketsMinor) {
    WSACleanup();
    return WSAVERNOTSUPPORTED;
  }
  return 0;
}

sockaddr_in MakeAddress(const std::string& dotted, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = inet_addr(dotted.c_str());
  address.sin_port = htons(port);
  return address;
}

void SetNoDelay(SOCKET socket) {
  // Commands are a few bytes each and every one waits for its reply.
  const BOOL on = TRUE;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

void KeepFromChildProcesses(SOCKET socket) {
  SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

// What SelectOne found.
constexpr int kSelectReady = 1;   // readable, or writable when asked for that
constexpr int kSelectFailed = 2;  // an exception: a failed connect, say

// Waits with select until one socket is ready to read (to write, when
// `write`) or has failed, at most `timeout_ms` (negative: no limit). Gives
// the bits found; 0 on a time-out or an error of select itself.
int SelectOne(SOCKET socket, bool write, int32_t timeout_ms) {
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(socket, &ready);
  FD_SET(socket, &failed);
  timeval wait{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  if (select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, timeout_ms < 0 ? nullptr : &wait) <= 0)
    return 0;
  return (FD_ISSET(socket, &ready) ? kSelectReady : 0) | (FD_ISSET(socket, &failed) ? kSelectFailed : 0);
}

// Connects a non-blocking socket, waiting at most `timeout_ms`; 0 when it
// succeeded, else the error. Windows reports a failed connect as an
// exception.
int ConnectBounded(SOCKET socket, const sockaddr_in& remote, int32_t timeout_ms) {
  if (connect(socket, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) return 0;
  if (WSAGetLastError() != WSAEWOULDBLOCK) return WSAGetLastError();
  const int found = SelectOne(socket, true, timeout_ms);
  if (found == 0) return WSAETIMEDOUT;
  int error = 0;
  int length = sizeof error;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) return WSAGetLastError();
  if (error != 0) return error;
  return (found & kSelectReady) != 0 ? 0 : WSAECONNREFUSED;
}

bool WouldBlock(int error) { return error == WSAEWOULDBLOCK || error == WSAEINTR; }

}  // namespace

struct TcpSocket::State {
  SOCKET socket = INVALID_SOCKET;
  bool sockets_started = false;  // this socket holds a WSAStartup
  // The socket's events (through WSAEventSelect, which also makes it
  // non-blocking) and the wake-up event.
  WSAEVENT socket_event = WSA_INVALID_EVENT;
  HANDLE wake = nullptr;
  // FD_WRITE is posted once after a send met a full buffer, not while the
  // socket stays writable: until then a send is simply tried. A send on
  // the caller's thread may clear it while the waiting thread sets it.
  std::atomic<bool> writable{true};
  // FD_CLOSE comes once, to whichever wait takes the socket's events; from
  // then on a receive that finds nothing reports the end. Set by the
  // waiting thread, read by the receiving one.
  std::atomic<bool> peer_closed{false};

  // The library and a socket; on failure the caller closes what there is.
  bool Create(OpenFailure& failure) {
    if (const int error = StartSockets(); error != 0) return Fail(failure, OpenFailure::Step::kSockets, error);
    sockets_started = true;
    socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET) return Fail(failure, OpenFailure::Step::kSocket, WSAGetLastError());
    KeepFromChildProcesses(socket);
    return true;
  }

  static bool Fail(OpenFailure& failure, OpenFailure::Step step, int error) {
    failure.step = step;
    failure.error = error;
    return false;
  }

  bool SelectEvents(long events) {
    socket_event = WSACreateEvent();
    wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    return socket_event != WSA_INVALID_EVENT && wake != nullptr && WSAEventSelect(socket, socket_event, events) == 0;
  }
};

TcpSocket::TcpSocket() : state_(std::make_unique<State>()) {}

TcpSocket::~TcpSocket() { Close(); }

bool TcpSocket::Connect(const std::string& ip, uint16_t port, int32_t timeout_ms, OpenFailure& failure) {
  using Step = OpenFailure::Step;
  Close();
  State& s = *state_;
  // A name is resolved; any other text keeps the address rules of inet_addr.
  std::string dotted = ip;
  int resolve_error = 0;
  if (!IsDottedIpv4(ip) && IsHostName(ip) && !ResolveIpv4(ip, dotted, resolve_error)) {
    failure.detail = ip;
    return State::Fail(failure, Step::kResolve, resolve_error);
  }
  const sockaddr_in any = MakeAddress("0.0.0.0", 0);
  const sockaddr_in remote = MakeAddress(dotted, port);
  u_long non_blocking = 1;
  bool ok = s.Create(failure);
  if (ok && (bind(s.socket, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
             ioctlsocket(s.socket, FIONBIO, &non_blocking) != 0)) {
    ok = State::Fail(failure, Step::kConnect, WSAGetLastError());
  }
  if (ok) {
    if (const int error = ConnectBounded(s.socket, remote, timeout_ms); error != 0) {
      ok = State::Fail(failure, Step::kConnect, error);
    }
  }
  if (ok && !s.SelectEvents(kConnectedEvents)) ok = State::Fail(failure, Step::kWakeUp, WSAGetLastError());
  if (!ok) {
    Close();
    return false;
  }
  SetNoDelay(s.socket);
  return true;
}

bool TcpSocket::Listen(const std::string& ip, uint16_t port, int backlog, OpenFailure& failure) {
  using Step = OpenFailure::Step;
  Close();
  State& s = *state_;
  // No SO_REUSEADDR: here it would let another program take the address.
  const sockaddr_in local = MakeAddress(ip, port);
  bool ok = s.Create(failure);
  if (ok && (bind(s.socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
             listen(s.socket, backlog) != 0)) {
    ok = State::Fail(failure, Step::kListen, WSAGetLastError());
  }
  if (ok && !s.SelectEvents(FD_ACCEPT)) ok = State::Fail(failure, Step::kWakeUp, WSAGetLastError());
  if (!ok) {
    Close();
    return false;
  }
  return true;
}

TcpSocket::AcceptResult TcpSocket::Accept(TcpSocket& client, std::string& peer_ip, int& peer_port) {
  sockaddr_in peer{};
  int length = sizeof peer;
  const SOCKET accepted = accept(state_->socket, reinterpret_cast<sockaddr*>(&peer), &length);
  if (accepted == INVALID_SOCKET) {
    const int error = WSAGetLastError();
    return error == WSAEMFILE || error == WSAENOBUFS ? AcceptResult::kOutOfResources : AcceptResult::kNone;
  }
  client.Close();
  State& c = *client.state_;
  c.socket = accepted;
  KeepFromChildProcesses(accepted);
  // The accepted socket carries the listening socket's event selection
  // until it gets its own.
  if (!c.SelectEvents(kConnectedEvents)) {
    client.Close();
    return AcceptResult::kNone;
  }
  SetNoDelay(accepted);
  char dotted[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
  peer_ip = dotted;
  peer_port = ntohs(peer.sin_port);
  return AcceptResult::kAccepted;
}

void TcpSocket::Close() {
  State& s = *state_;
  if (s.socket_event != WSA_INVALID_EVENT) WSACloseEvent(s.socket_event);
  if (s.wake != nullptr) CloseHandle(s.wake);
  if (s.socket != INVALID_SOCKET) closesocket(s.socket);
  if (s.sockets_started) WSACleanup();
  s.socket_event = WSA_INVALID_EVENT;
  s.wake = nullptr;
  s.socket = INVALID_SOCKET;
  s.sockets_started = false;
  s.writable = true;
  s.peer_closed = false;
}

int TcpSocket::LocalPort() const {
  sockaddr_in address{};
  int length = sizeof address;
  if (state_->socket == INVALID_SOCKET ||
      getsockname(state_->socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

int32_t TcpSocket::Send(const uint8_t* data, int32_t count) {
  State& s = *state_;
  // Cleared before the send: the FD_WRITE that a full buffer brings about
  // comes after it and must find it cleared.
  s.writable = false;
  const int n = send(s.socket, reinterpret_cast<const char*>(data), count, 0);
  if (n > 0) {
    s.writable = true;
    return n;
  }
  return n < 0 && WouldBlock(WSAGetLastError()) ? 0 : -1;
}

int32_t TcpSocket::Receive(uint8_t* buffer, int32_t size) {
  State& s = *state_;
  const int n = recv(s.socket, reinterpret_cast<char*>(buffer), size, 0);
  if (n > 0) return n;
  return n < 0 && WouldBlock(WSAGetLastError()) && !s.peer_closed ? 0 : -1;
}

int TcpSocket::Wait(bool read, bool write, int32_t timeout_ms) {
  State& s = *state_;
  const bool watch_socket = read || write;
  // Already known to be ready: only a look at the socket, so that receiving
  // goes on beside a long send.
  const bool ready = (read && s.peer_closed) || (write && s.writable);
  const DWORD wait = ready ? 0 : timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
  // A closed connection signals nothing more once FD_CLOSE has been taken,
  // so leaving it in the wait would cost nothing; it is left out when there
  // is nothing to do with it all the same.
  const HANDLE handles[2] = {s.wake, s.socket_event};
  if (WaitForMultipleObjects(watch_socket ? 2 : 1, handles, FALSE, wait) == WAIT_FAILED) return -1;
  if (!watch_socket) return 0;
  WSANETWORKEVENTS happened{};
  if (WSAEnumNetworkEvents(s.socket, s.socket_event, &happened) != 0) return -1;
  const long events = happened.lNetworkEvents;
  if ((events & FD_CLOSE) != 0) s.peer_closed = true;
  // After FD_CLOSE a send fails at once or still goes through: either way
  // it need not wait for an FD_WRITE that may never come.
  if ((events & (FD_WRITE | FD_CLOSE)) != 0) s.writable = true;
  int found = 0;
  if (read && ((events & (FD_READ | FD_ACCEPT)) != 0 || s.peer_closed)) found |= kReadable;
  if (write && s.writable) found |= kWritable;
  return found;
}

void TcpSocket::Wake() {
  if (state_->wake != nullptr) SetEvent(state_->wake);
}

// select, not the socket's event: that one belongs to the thread in Wait,
// and each wait there takes the events it finds.
bool TcpSocket::WaitReadable(int32_t timeout_ms) {
  const SOCKET socket = state_->socket;
  if (socket == INVALID_SOCKET) {
    if (timeout_ms > 0) Sleep(static_cast<DWORD>(timeout_ms));
    return false;
  }
  // A failed socket counts: the receive that follows reports it.
  return SelectOne(socket, false, timeout_ms) != 0;
}

bool ResolveIpv4(const std::string& host, std::string& dotted, int& error) {
  if (IsDottedIpv4(host)) {
    dotted = host;
    return true;
  }
  // The resolver is part of the sockets library: started for this look-up.
  error = StartSockets();
  if (error != 0) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  error = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  const bool ok = error == 0 && found != nullptr;
  if (ok) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
    dotted = text;
  } else if (error == 0) {
    error = WSAHOST_NOT_FOUND;
  }
  if (found != nullptr) freeaddrinfo(found);
  WSACleanup();
  return ok;
}

}  // namespace qtravix
