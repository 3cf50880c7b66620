#include "SerialPort.h"

#include <windows.h>

#include <algorithm>
#include <string_view>

#include "Clock.h"

namespace qtravix {

namespace {

// Asked of the driver for its input and output buffers.
constexpr DWORD kDeviceBufferSize = 65536;
constexpr WORD kXonLimit = 2048;
constexpr WORD kXoffLimit = 512;
constexpr char kXonChar = 0x17;
constexpr char kXoffChar = 0x19;
constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;  // 0x0F

// The worker moves at most this much per pass, each way.
constexpr int32_t kWorkerBufferSize = 2048;
// A device that takes none of a pass's bytes for this long stops the worker.
constexpr int32_t kWorkerWriteBudgetMs = 5000;
// Device reads return at once (see OpenDevice), and under Wine neither
// WaitCommEvent nor read time-outs work on a pseudo-terminal, so a wait for
// bytes is a pass every millisecond instead of a spin.
constexpr int32_t kEmptyPassWaitMs = 1;

constexpr std::string_view kComPrefix = "COM";
constexpr int kLastComPort = 256;

enum class Direction { kIn, kOut };

// One overlapped read or write of up to `count` bytes, waiting at most
// `wait_ms` for it to end. Gives the bytes moved, -1 on an error.
int32_t TransferOnce(HANDLE handle, uint8_t* buffer, int32_t count, int64_t wait_ms, Direction direction) {
  const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return -1;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  DWORD moved = 0;
  const DWORD want = static_cast<DWORD>(count);
  const BOOL done = direction == Direction::kIn ? ReadFile(handle, buffer, want, &moved, &overlapped)
                                                : WriteFile(handle, buffer, want, &moved, &overlapped);
  int32_t result = static_cast<int32_t>(moved);
  if (!done) {
    if (GetLastError() != ERROR_IO_PENDING) {
      CloseHandle(event);
      return -1;
    }
    const DWORD waited = WaitForSingleObject(event, static_cast<DWORD>(std::max<int64_t>(wait_ms, 0)));
    if (waited == WAIT_OBJECT_0) {
      result = GetOverlappedResult(handle, &overlapped, &moved, FALSE) ? static_cast<int32_t>(moved) : -1;
    } else {
      // The cancelled transfer still owns `overlapped` and the buffer until
      // it has ended, and may have moved some bytes before it did: a write
      // counted as none would send them twice.
      CancelIo(handle);
      GetOverlappedResult(handle, &overlapped, &moved, TRUE);
      result = waited == WAIT_TIMEOUT ? static_cast<int32_t>(overlapped.InternalHigh) : -1;
    }
  }
  CloseHandle(event);
  return result;
}

// Moves `count` bytes within the budget. Gives the bytes moved when they are
// all done or the budget ran out, -1 when the device failed.
int32_t Transfer(HANDLE handle, uint8_t* buffer, int32_t count, int32_t budget_ms, Direction direction) {
  if (count == 0) return 0;
  if (count < 0) return -1;
  const uint32_t start = TickCount();
  int32_t done = 0;
  for (;;) {
    const int32_t moved = TransferOnce(handle, buffer + done, count - done, budget_ms - ElapsedMs(start), direction);
    if (moved < 0) return -1;
    done += moved;
    if (done >= count) return done;
    if (moved == 0) SleepMs(kEmptyPassWaitMs);
    if (ElapsedMs(start) >= budget_ms) return done;
  }
}

// Raw binary 8-N-1 at `baud`, no flow control, DTR and RTS off.
void ApplyLineFormat(DCB& dcb, int32_t baud) {
  dcb.BaudRate = static_cast<DWORD>(baud);
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fTXContinueOnXoff = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.fAbortOnError = FALSE;
  dcb.XonLim = kXonLimit;
  dcb.XoffLim = kXoffLimit;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.XonChar = kXonChar;
  dcb.XoffChar = kXoffChar;
  dcb.ErrorChar = 0;
  dcb.EofChar = 0;
  dcb.EvtChar = 0;
  dcb.wReserved = 0;
  dcb.wReserved1 = 0;
}

}  // namespace

// COM1 to COM256, exactly so written, open as \\.\COMn (COM10 and up open
// only that way); any other name is a path of its own.
std::string SerialDevicePath(const std::string& name) {
  const std::string_view digits = std::string_view(name).substr(std::min(name.size(), kComPrefix.size()));
  const bool com_name = name.starts_with(kComPrefix) && !digits.empty() && digits.size() <= 3 &&
                        digits[0] != '0' && digits.find_first_not_of("0123456789") == std::string_view::npos &&
                        std::stoi(std::string(digits)) <= kLastComPort;
  return com_name ? "\\\\.\\" + name : name;
}

struct SerialPort::Device {
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE wake = nullptr;  // worker mode: an event that Write and Close set
};

void SerialPort::DeviceDeleter::operator()(Device* device) const noexcept {
  if (device == nullptr) return;
  if (device->handle != INVALID_HANDLE_VALUE) CloseHandle(device->handle);
  if (device->wake != nullptr) CloseHandle(device->wake);
  delete device;
}

bool SerialPort::OpenDevice() {
  using Step = OpenFailure::Step;
  device_.reset();
  failure_ = {};
  failure_.target = SerialDevicePath(name_);
  if (name_.empty()) return Fail(Step::kNoDevice, ERROR_FILE_NOT_FOUND);
  // Drivers refuse a speed of 0 or less, and some would hang the line up.
  if (baud_ <= 0) return Fail(Step::kLineSpeed, ERROR_INVALID_PARAMETER);
  std::unique_ptr<Device, DeviceDeleter> device(new Device);
  device->handle = CreateFileA(failure_.target.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
  const auto error = [] { return static_cast<int>(GetLastError()); };
  if (device->handle == INVALID_HANDLE_VALUE) return Fail(Step::kOpen, error());
  if (!SetupComm(device->handle, kDeviceBufferSize, kDeviceBufferSize)) return Fail(Step::kDeviceBuffers, error());
  // Reads return at once with what has arrived; writes have no time-out of
  // their own. The budgets of Read and Write govern all waiting.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  if (!SetCommTimeouts(device->handle, &timeouts)) return Fail(Step::kDeviceBuffers, error());
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(device->handle, &dcb)) return Fail(Step::kLineSettings, error());
  ApplyLineFormat(dcb, baud_);
  if (!SetCommState(device->handle, &dcb)) return Fail(Step::kLineSettings, error());
  if (!direct_) {
    device->wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (device->wake == nullptr) return Fail(Step::kWakeUp, error());
  }
  device_ = std::move(device);
  return true;
}

void SerialPort::CloseDevice() { device_.reset(); }

int SerialPort::ReadAll(uint8_t* buffer, int32_t count, int32_t timeout_ms) {
  if (count == 0) return 0;
  if (count < 0 || !device_) return -1;
  return Transfer(device_->handle, buffer, count, timeout_ms, Direction::kIn) == count ? 0 : -1;
}

int SerialPort::WriteAll(const uint8_t* data, int32_t count, int32_t timeout_ms) {
  if (count == 0) return 0;
  if (count < 0 || !device_) return -1;
  // WriteFile only reads from the buffer.
  auto* bytes = const_cast<uint8_t*>(data);
  return Transfer(device_->handle, bytes, count, timeout_ms, Direction::kOut) == count ? 0 : -1;
}

void SerialPort::PurgeDevice() {
  if (device_) PurgeComm(device_->handle, kPurgeAll);
}

bool SerialPort::SetDeviceBaud(int32_t baud) {
  if (!device_ || baud <= 0) return false;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(device_->handle, &dcb)) return false;
  dcb.BaudRate = static_cast<DWORD>(baud);
  return SetCommState(device_->handle, &dcb) != 0;
}

void SerialPort::WakeWorker() {
  if (device_ && device_->wake != nullptr) SetEvent(device_->wake);
}

// A pass reads what has arrived and sends up to one buffer of the send
// queue; an idle pass waits a millisecond or until Write or Close wake it.
void SerialPort::WorkerLoop() {
  uint8_t buffer[kWorkerBufferSize];
  const HANDLE handle = device_->handle;
  const HANDLE wake = device_->wake;
  for (;;) {
    {
      LockGuard stop(stop_lock_);
      if (stop_) return;
    }
    const int32_t got = TransferOnce(handle, buffer, kWorkerBufferSize, kEmptyPassWaitMs, Direction::kIn);
    if (got < 0) {
      // Reading again would fail at once forever.
      DeviceLost();
      return;
    }
    if (got > 0) {
      LockGuard transfer(transfer_lock_);
      receive_queue_.PushBack(buffer, got);
    }
    const auto write = [handle](uint8_t* data, int32_t count) {
      return Transfer(handle, data, count, kWorkerWriteBudgetMs, Direction::kOut);
    };
    const int32_t pending = SendQueued(buffer, kWorkerBufferSize, write);
    if (pending < 0) return;
    if (got == 0 && pending == 0) WaitForSingleObject(wake, kEmptyPassWaitMs);
  }
}

}  // namespace qtravix
