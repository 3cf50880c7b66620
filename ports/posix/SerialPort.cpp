#include "SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Clock.h"
#include "DeviceHolders.h"
#include "posix/LineSettings.h"
#include "posix/LowLatency.h"

namespace qtravix {

namespace {

// The worker moves at most this much per pass, each way.
constexpr int32_t kWorkerBufferSize = 2048;
// Direct mode reads ahead at most this much.
constexpr int32_t kReadAheadSize = 4096;
// A device that takes none of a pass's bytes for this long stops the worker.
constexpr int32_t kWorkerWriteBudgetMs = 5000;
constexpr const char* kDeviceDirectory = "/dev/";

enum class Direction { kIn, kOut };

// Moves up to `count` bytes, waiting for readiness with poll() for what is
// left of the budget. Gives the bytes moved once at least `wanted` are done
// (all `count` when it is 0) or the budget ran out, -1 when the device
// failed or went away (a hang-up, an I/O error), whatever the budget.
// Never reads more than `count` bytes.
//
// With VMIN and VTIME at 0 a read of an empty line gives 0, as does a read
// after a hang-up; only poll tells the two apart.
int32_t Transfer(int fd, uint8_t* buffer, int32_t count, int32_t budget_ms, Direction direction,
                 int32_t wanted = 0) {
  if (wanted <= 0 || wanted > count) wanted = count;
  const uint32_t start = TickCount();
  int32_t done = 0;
  bool hung_up = false;
  // A write mostly goes straight in. A read mostly comes when nothing is
  // there yet (what had come was read ahead), so it asks poll first and
  // saves the empty read() on the way to every reply.
  bool wait_first = direction == Direction::kIn;
  for (;;) {
    if (!wait_first) {
      const size_t want = static_cast<size_t>(count - done);
      const ssize_t n =
          direction == Direction::kIn ? ::read(fd, buffer + done, want) : ::write(fd, buffer + done, want);
      if (n > 0) {
        done += static_cast<int32_t>(n);
        if (done >= wanted) return done;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      // Poll said the line was hung up, yet nothing moves: it will not.
      if (hung_up) return -1;
    }
    const int64_t left = static_cast<int64_t>(budget_ms) - ElapsedMs(start);
    if (left <= 0 && !wait_first) return done;
    wait_first = false;
    pollfd p{fd, static_cast<short>(direction == Direction::kIn ? POLLIN : POLLOUT), 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
    if (ready < 0 && errno != EINTR) return -1;
    if (ready > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) hung_up = true;
  }
}

}  // namespace

// "/dev/ttyUSB0" and "./link" are paths; "ttyUSB0" and "pts/3" are names
// under /dev/.
std::string SerialDevicePath(const std::string& name) {
  return !name.empty() && (name[0] == '/' || name[0] == '.') ? name : kDeviceDirectory + name;
}

struct SerialPort::Device {
  int fd = -1;
  int wake = -1;  // worker mode: an eventfd that Write and Close signal
  bool exclusive = false;
  bool restore_flags = false;  // the low-latency request changed them
  int previous_flags = 0;
  // Direct mode: bytes read from the device but not yet handed out. The
  // engine reads replies one byte per call; this makes that one read()
  // per burst instead of one per byte. Purge and closing drop them, as
  // they drop the kernel's.
  uint8_t ahead[kReadAheadSize];
  int32_t ahead_begin = 0;
  int32_t ahead_end = 0;
};

void SerialPort::DeviceDeleter::operator()(Device* device) const noexcept {
  if (device == nullptr) return;
  if (device->fd >= 0) {
    if (device->restore_flags) posix::RestoreSerialFlags(device->fd, device->previous_flags);
    // Left set, it would keep the next opening out for anyone but root.
    if (device->exclusive) ::ioctl(device->fd, TIOCNXCL);
    ::close(device->fd);
  }
  if (device->wake >= 0) ::close(device->wake);
  delete device;
}

bool SerialPort::OpenDevice() {
  using Step = OpenFailure::Step;
  device_.reset();
  failure_ = {};
  failure_.target = SerialDevicePath(name_);
  if (name_.empty()) return Fail(Step::kNoDevice, ENOENT);
  // A speed of 0 hangs the line up: it never reaches the device.
  if (baud_ <= 0) return Fail(Step::kLineSpeed, EINVAL);
  std::unique_ptr<Device, DeviceDeleter> device(new Device);
  device->fd = ::open(failure_.target.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (device->fd < 0) return Fail(Step::kOpen, errno);
  // TIOCEXCL keeps other openers out but not root; the lock keeps out
  // everyone who asks for it, this process included.
  if (::flock(device->fd, LOCK_EX | LOCK_NB) != 0) return Fail(Step::kLock, errno);
  // A program that has the line open without the lock would read the
  // adapter's replies away.
  if (const auto holders = FindDeviceHolders(failure_.target); !holders.empty()) {
    failure_.detail = holders.front().name + " (pid " + std::to_string(holders.front().pid) + ")";
    return Fail(Step::kInUse, EBUSY);
  }
  if (::ioctl(device->fd, TIOCEXCL) != 0) return Fail(Step::kExclusive, errno);
  device->exclusive = true;
  // A speed the device refuses leaves errno as it was.
  errno = EINVAL;
  if (!posix::SetRawLine(device->fd, baud_)) return Fail(Step::kLineSettings, errno);
  device->restore_flags = posix::RequestLowLatency(device->fd, device->previous_flags);
  // Pseudo-terminals have no modem lines and say so with ENOTTY; some
  // drivers without them answer EINVAL.
  int lines = TIOCM_DTR | TIOCM_RTS;
  if (::ioctl(device->fd, TIOCMBIC, &lines) != 0 && errno != ENOTTY && errno != EINVAL) {
    return Fail(Step::kModemLines, errno);
  }
  if (!direct_) {
    device->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (device->wake < 0) return Fail(Step::kWakeUp, errno);
  }
  device_ = std::move(device);
  return true;
}

void SerialPort::CloseDevice() { device_.reset(); }

int SerialPort::ReadAll(uint8_t* buffer, int32_t count, int32_t timeout_ms) {
  if (count == 0) return 0;
  if (count < 0 || !device_) return -1;
  Device& d = *device_;
  const int32_t held = d.ahead_end - d.ahead_begin;
  if (count == 1 && held > 0) {  // how the engine reads replies
    *buffer = d.ahead[d.ahead_begin++];
    return 0;
  }
  if (held < count) {
    if (count > kReadAheadSize) {
      // Too large to read ahead: what is held first, the rest straight in.
      std::memcpy(buffer, d.ahead + d.ahead_begin, static_cast<size_t>(held));
      d.ahead_begin = d.ahead_end = 0;
      return Transfer(d.fd, buffer + held, count - held, timeout_ms, Direction::kIn) == count - held ? 0 : -1;
    }
    std::memmove(d.ahead, d.ahead + d.ahead_begin, static_cast<size_t>(held));
    d.ahead_begin = 0;
    d.ahead_end = held;
    // Whatever has come, up to the buffer's end, but wait only for the
    // bytes asked for. On a time-out they stay for the next Read.
    const int32_t got =
        Transfer(d.fd, d.ahead + held, kReadAheadSize - held, timeout_ms, Direction::kIn, count - held);
    if (got < 0) return -1;
    d.ahead_end += got;
    if (got < count - held) return -1;
  }
  std::memcpy(buffer, d.ahead + d.ahead_begin, static_cast<size_t>(count));
  d.ahead_begin += count;
  return 0;
}

int SerialPort::WriteAll(const uint8_t* data, int32_t count, int32_t timeout_ms) {
  if (count == 0) return 0;
  if (count < 0 || !device_) return -1;
  // write() only reads from the buffer.
  auto* bytes = const_cast<uint8_t*>(data);
  return Transfer(device_->fd, bytes, count, timeout_ms, Direction::kOut) == count ? 0 : -1;
}

void SerialPort::PurgeDevice() {
  if (!device_) return;
  device_->ahead_begin = device_->ahead_end = 0;
  posix::FlushLine(device_->fd);
}

bool SerialPort::SetDeviceBaud(int32_t baud) { return device_ && posix::SetLineSpeed(device_->fd, baud); }

void SerialPort::WakeWorker() {
  if (!device_ || device_->wake < 0) return;
  const uint64_t one = 1;
  // A full counter already wakes the worker, so a failed write loses nothing.
  [[maybe_unused]] const ssize_t n = ::write(device_->wake, &one, sizeof one);
}

// Sleeps in poll() on the device and the wake-up eventfd; a pass reads what
// has arrived and sends up to one buffer of the send queue.
void SerialPort::WorkerLoop() {
  uint8_t buffer[kWorkerBufferSize];
  const int fd = device_->fd;
  const int wake = device_->wake;
  for (;;) {
    {
      LockGuard stop(stop_lock_);
      if (stop_) return;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int wait_ms = send_queue_.Empty() ? -1 : 0;
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0 && errno != EINTR) {
      DeviceLost();
      return;
    }
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(wake, &count, sizeof count);
    }
    if (ready > 0 && fds[0].revents != 0) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        LockGuard transfer(transfer_lock_);
        receive_queue_.PushBack(buffer, static_cast<int32_t>(n));
      } else {
        const bool nothing_yet = n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        // An I/O error, or a hang-up with nothing left to read: the device
        // is gone, and polling it again would return at once forever.
        if (!nothing_yet || (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
          DeviceLost();
          return;
        }
      }
    }
    const auto write = [fd](uint8_t* data, int32_t count) {
      return Transfer(fd, data, count, kWorkerWriteBudgetMs, Direction::kOut);
    };
    if (SendQueued(buffer, kWorkerBufferSize, write) < 0) return;
  }
}

}  // namespace qtravix
