/*
 * Opens an RFCOMM stream to a Bluetooth device and runs it as a non-blocking Port on the caller's
 * thread. With a channel set, it connects a kernel socket directly; with channel 0, BlueZ makes
 * the connection. Impl holds the descriptor, a lost flag and a receive buffer read from
 * received_begin onward. Look drains the socket into that buffer, and Read, Available and Purge
 * call it first. A peer close or socket error makes Lose let go of the link at once.
 */
#include "BluetoothPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "Bluetooth.h"
#include "Bluez.h"
#include "Clock.h"

namespace qtravix {

namespace {

// Most taken from the socket in one call.
constexpr int32_t kReceiveChunk = 2048;
// The kernel's RFCOMM socket address, which not every libc declares.
constexpr sa_family_t kAfBluetooth = 31;
constexpr int kBtProtoRfcomm = 3;
struct RfcommAddress {
  sa_family_t family;
  uint8_t address[6];  // least significant byte first
  uint8_t channel;
};
constexpr int kFirstChannel = 1;
constexpr int kLastChannel = 30;

// EINTR counts with the would-block errors, so an interrupted call is tried again later instead of
// ending the link.
bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// The kernel's errors of an RFCOMM connect, in words for people.
std::string RfcommFailure(const std::string& address, int error) {
  switch (error) {
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT:
      return "Bluetooth is not available on this system: the kernel has no Bluetooth support";
    case ENETDOWN:
    case ENODEV:
    case EADDRNOTAVAIL:
      return "the Bluetooth adapter is switched off or missing";
    case ECONNREFUSED:
      return address + " refused the connection";
    case EACCES:
    case EPERM:
      return address + " is not paired with this computer";
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ETIMEDOUT:
      return address + " does not answer: it is out of range or switched off";
    default:
      return "the connection to " + address + " failed: " + std::strerror(error);
  }
}

// Connects an RFCOMM socket to `channel`, waiting at most `timeout_ms`.
int ConnectRfcomm(const std::string& address, int channel, int32_t timeout_ms, std::string& reason) {
  if (channel < kFirstChannel || channel > kLastChannel) {
    reason = "the RFCOMM channel must be from 1 to 30";
    return -1;
  }
  const int fd = ::socket(kAfBluetooth, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, kBtProtoRfcomm);
  if (fd < 0) {
    reason = RfcommFailure(address, errno);
    return -1;
  }
  RfcommAddress remote{};
  remote.family = kAfBluetooth;
  // Takes the hex pairs at offsets 0, 3, ..., 15 of "AA:BB:CC:DD:EE:FF" and stores them in
  // reverse: "AA" lands in address[5] and "FF" in address[0]. Open has already checked the address
  // form.
  for (int i = 0; i < 6; ++i) remote.address[5 - i] = static_cast<uint8_t>(std::stoi(address.substr(i * 3, 2), nullptr, 16));
  remote.channel = static_cast<uint8_t>(channel);
  int error = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    error = errno;
    // A non-blocking connect reports EINPROGRESS; poll waits until the socket is writable, then
    // SO_ERROR gives the connect's own result, 0 on success. A poll that times out or fails counts
    // as ETIMEDOUT.
    if (error == EINPROGRESS || error == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, timeout_ms);
      socklen_t length = sizeof error;
      if (ready <= 0)
        error = ETIMEDOUT;
      else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    }
  }
  if (error != 0) {
    ::close(fd);
    reason = RfcommFailure(address, error);
    return -1;
  }
  return fd;
}

}  // namespace

struct BluetoothPort::Impl {
  std::string address;
  int channel = 0;  // 0: BlueZ finds it
  // False for ports adopted from a connected socket: Reopen then only reports whether the link
  // still works.
  bool reconnectable = true;
  std::string reason;

  int fd = -1;
  bool lost = false;  // the link dropped: the peer closed or the socket failed
  std::unique_ptr<bluez::ProfileConnection> profile;
  // Unread bytes start at received_begin; consumed bytes are dropped only when all are read (see
  // Look), or on Purge and CloseLink.
  std::vector<uint8_t> received;
  size_t received_begin = 0;

  ~Impl() { CloseLink(); }

  bool Open() {
    CloseLink();
    reason.clear();
    if (!IsBluetoothAddress(address)) {
      reason = "'" + address + "' is no Bluetooth address (AA:BB:CC:DD:EE:FF)";
      return false;
    }
    int socket = -1;
    if (channel != 0) {
      socket = ConnectRfcomm(address, channel, kBluetoothConnectTimeoutMs, reason);
    } else {
      // Channel 0: BlueZ connects and hands over its socket, and the profile object lives as long
      // as the link.
      profile = bluez::ProfileConnection::Connect(address, kBluetoothConnectTimeoutMs, reason);
      if (profile) socket = profile->TakeSocket();
    }
    if (socket < 0) {
      profile.reset();
      return false;
    }
    Adopt(socket);
    return true;
  }

  void Adopt(int socket) {
    fd = socket;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    lost = false;
    DropReceived();
  }

  void CloseLink() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    profile.reset();
    DropReceived();
  }

  bool Usable() const { return fd >= 0 && !lost; }

  int32_t ReceivedSize() const { return static_cast<int32_t>(received.size() - received_begin); }

  void DropReceived() {
    received.clear();
    received_begin = 0;
  }

  // Unlike CloseLink, this keeps the received bytes, so Read and Available still give what arrived
  // before the drop.
  void Lose() {
    lost = true;
    // Nothing more will come: let go of the radio link at once.
    ::close(fd);
    fd = -1;
    profile.reset();
  }

  // Takes what has arrived from the socket; a closed or failed link ends
  // the port.
  void Look() {
    if (!Usable()) return;
    if (received_begin == received.size()) DropReceived();
    for (;;) {
      const size_t had = received.size();
      // Grows the buffer by one chunk, receives into the new tail, then trims it to what came. For
      // example, 2048 bytes fill the chunk and the loop goes on; a further 100 leave 2148 and end
      // it, because a short read means the socket is drained.
      received.resize(had + kReceiveChunk);
      const ssize_t n = ::recv(fd, received.data() + had, kReceiveChunk, 0);
      received.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n > 0) {
        if (n < kReceiveChunk) return;
        continue;
      }
      // A return of 0 (the peer closed) or a hard error ends the link; only the would-block errors
      // leave it open.
      if (n < 0 && WouldBlock(errno)) return;
      Lose();
      return;
    }
  }

  // Until `count` bytes are there, the budget is spent or the link is lost.
  bool WaitForBytes(int32_t count, int32_t budget_ms) {
    const uint32_t start = TickCount();
    // Looks once before waiting, so bytes already in the socket count without a poll; the poll
    // result is ignored because the loop checks the buffer and the budget again.
    Look();
    while (ReceivedSize() < count) {
      if (!Usable()) return false;
      const int64_t left = budget_ms - ElapsedMs(start);
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
      Look();
    }
    return true;
  }

  bool SendAll(const uint8_t* data, int32_t count, int32_t budget_ms) {
    const uint32_t start = TickCount();
    int32_t done = 0;
    while (done < count) {
      if (!Usable()) return false;
      // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, so the failure comes back as an
      // error and ends the link.
      const ssize_t n = ::send(fd, data + done, static_cast<size_t>(count - done), MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<int32_t>(n);
        continue;
      }
      if (n < 0 && !WouldBlock(errno)) {
        Lose();
        return false;
      }
      // The budget runs from the start of the whole write, so each partial send shortens the time
      // left for the rest; bytes already sent stay sent on time-out.
      const int64_t left = budget_ms - ElapsedMs(start);
      if (left <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
    return true;
  }
};

BluetoothPort::BluetoothPort(const PortSettings& settings, bool& ok) : impl_(std::make_unique<Impl>()) {
  impl_->address = GetSetting(settings, "address");
  impl_->channel = AtoI(GetSetting(settings, "channel"));
  ok = impl_->Open();
}

BluetoothPort::BluetoothPort(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The port takes ownership of fd and closes it when destroyed.
std::unique_ptr<BluetoothPort> BluetoothPort::FromConnectedSocket(int fd) {
  auto impl = std::make_unique<Impl>();
  impl->reconnectable = false;
  impl->Adopt(fd);
  return std::unique_ptr<BluetoothPort>(new BluetoothPort(std::move(impl)));
}

BluetoothPort::~BluetoothPort() = default;

void BluetoothPort::Close() {
  impl_->CloseLink();
  impl_->lost = false;
}

bool BluetoothPort::Read(void* buffer, int32_t count, int32_t timeout_ms) {
  if (count < 0) return false;
  if (count == 0) return true;
  // A time-out or lost link leaves the bytes received so far for a later Read.
  if (!impl_->WaitForBytes(count, timeout_ms)) return false;
  std::memcpy(buffer, impl_->received.data() + impl_->received_begin, static_cast<size_t>(count));
  impl_->received_begin += static_cast<size_t>(count);
  return true;
}

bool BluetoothPort::Write(const void* data, int32_t count, int32_t timeout_ms) {
  if (count < 0) return false;
  if (count == 0) return true;
  return impl_->SendAll(static_cast<const uint8_t*>(data), count, timeout_ms);
}

void BluetoothPort::Purge() {
  // Looks first, so bytes still waiting in the socket are dropped too, not just those already
  // buffered.
  impl_->Look();
  impl_->DropReceived();
}

int32_t BluetoothPort::Available() {
  impl_->Look();
  return impl_->ReceivedSize();
}

bool BluetoothPort::IsOpen() { return impl_->Usable(); }

bool BluetoothPort::Reopen() {
  if (!impl_->reconnectable) return impl_->Usable();
  return impl_->Open();
}

Port* BluetoothPort::Accept(const PortSettings&, int32_t) { return nullptr; }

int32_t BluetoothPort::SetBaud(int32_t) { return 1; }

const std::string& BluetoothPort::FailureReason() const { return impl_->reason; }

OpenFailure BluetoothPort::LastOpenFailure() const {
  if (FailureReason().empty()) return {};
  OpenFailure failure;
  failure.step = OpenFailure::Step::kBluetooth;
  failure.words = FailureReason();
  return failure;
}

}  // namespace qtravix
