/*
 * Implements a serial Port in two modes chosen by the "mode" setting: direct, where Read and Write
 * call the platform's ReadAll and WriteAll on the caller's thread, and worker, where the caller
 * only moves bytes into send_queue_ and out of receive_queue_ while a thread started by OpenWorker
 * does the device I/O. The transfer lock guards the multi-byte queue moves, stop_ under stop_lock_
 * tells the worker to end, and device_lost_ cuts queue waits short once the worker has met a dead
 * device. Every successful opening and every closing is logged.
 */
#include "SerialPort.h"

#include <algorithm>
#include <string>

namespace qtravix {

namespace {

constexpr const char* kDirectMode = "direct";
constexpr const char* kEventLabel = "ComPort:";
constexpr const char* kOpenedSuffix = " Is Opened!";
constexpr const char* kClosedSuffix = " Is Closed!";
constexpr const char* kInLabel = "  Data[in]:";
constexpr const char* kOutLabel = "  Data[out]:";

}  // namespace

SerialPort::SerialPort(const PortSettings& settings, bool& ok) {
  const std::string log_path = TrafficLogPath();
  log_ = std::make_unique<TrafficLog>(log_path);
  logging_ = !log_path.empty();
  mode_ = GetSetting(settings, "mode");
  name_ = GetSetting(settings, "name");
  baud_ = AtoI(GetSetting(settings, "baud"));
  // Only the exact text "direct" selects direct mode; an empty or misspelt mode gets worker mode.
  direct_ = mode_ == kDirectMode;
  ok = Open();
  if (ok) LogEvent(kOpenedSuffix);
}

SerialPort::~SerialPort() { SerialPort::Close(); }

void SerialPort::Close() {
  if (!open_) return;
  if (direct_)
    CloseDirect();
  else
    CloseWorker();
  LogEvent(kClosedSuffix);
}

bool SerialPort::Read(void* buffer, int32_t count, int32_t timeout_ms) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  if (direct_) {
    if (!open_ || count < 0) return false;
    if (ReadAll(bytes, count, timeout_ms) != 0) return false;
    if (logging_) log_->LogData(bytes, count, kInLabel, "");
    return true;
  }
  if (count < 0) return false;
  if (count == 0) return true;
  // The wait also ends when the device is reported lost, so the pop below may then find too few
  // bytes; its result decides.
  const bool ready = receive_queue_.WaitFor(
      [&](int32_t size) { return size >= count || device_lost_.load(); }, timeout_ms);
  if (!ready) return false;
  {
    LockGuard transfer(transfer_lock_);
    if (!receive_queue_.PopFront(bytes, count)) return false;
  }
  log_->LogData(bytes, count, kInLabel, "");
  return true;
}

bool SerialPort::Write(const void* data, int32_t count, int32_t timeout_ms) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (direct_) {
    if (!open_ || count < 0) return false;
    if (WriteAll(bytes, count, timeout_ms) != 0) return false;
    log_->LogData(bytes, count, kOutLabel, "");
    return true;
  }
  if (count < 0) return false;
  if (count == 0) return true;
  {
    LockGuard transfer(transfer_lock_);
    send_queue_.PushBack(bytes, count);
  }
  WakeWorker();
  // Bytes not taken in time stay queued; the worker still sends them.
  const bool taken = send_queue_.WaitFor(
      [&](int32_t size) { return size == 0 || device_lost_.load(); }, timeout_ms);
  // A wait cut short by a lost device, with bytes still queued, counts as a failure.
  if (!taken || !send_queue_.Empty()) return false;
  log_->LogData(bytes, count, kOutLabel, "");
  return true;
}

void SerialPort::Purge() {
  if (open_) PurgeDevice();
  // The receive queue is emptied even on a closed port, so no stale bytes reach a later opening.
  receive_queue_.Clear();
}

int32_t SerialPort::Available() { return receive_queue_.Size(); }

bool SerialPort::IsOpen() { return open_; }

bool SerialPort::Reopen() {
  Close();
  const bool ok = Open();
  if (ok) LogEvent(kOpenedSuffix);
  return ok;
}

Port* SerialPort::Accept(const PortSettings&, int32_t) { return nullptr; }

int32_t SerialPort::SetBaud(int32_t baud) {
  baud_ = baud;
  // Worker mode only records the speed for the next opening: SetBaud(115200) returns -1 and the
  // line keeps its speed until Reopen.
  if (!direct_) return -1;
  if (open_ && SetDeviceBaud(baud)) return 1;
  // A refused speed leaves the device closed, so IsOpen turns false.
  if (open_) CloseDirect();
  return -1;
}

bool SerialPort::Fail(OpenFailure::Step step, int error) {
  failure_.step = step;
  failure_.error = error;
  return false;
}

bool SerialPort::Open() { return direct_ ? OpenDirect() : OpenWorker(); }

bool SerialPort::OpenDirect() {
  open_ = false;
  device_lost_ = false;
  if (!OpenDevice()) return false;
  open_ = true;
  return true;
}

bool SerialPort::OpenWorker() {
  open_ = false;
  device_lost_ = false;
  if (!OpenDevice()) return false;
  {
    LockGuard stop(stop_lock_);
    // Cleared before the thread starts, so the new worker does not see the true left by the last
    // CloseWorker.
    stop_ = false;
  }
  // Stale bytes of an earlier opening go before the worker can add new ones.
  receive_queue_.Clear();
  worker_ = std::make_unique<Thread>([this] { WorkerLoop(); });
  if (!worker_->Started()) {
    worker_.reset();
    CloseDevice();
    return Fail(OpenFailure::Step::kThread, 0);
  }
  open_ = true;
  return true;
}

void SerialPort::CloseDirect() {
  CloseDevice();
  open_ = false;
}

void SerialPort::CloseWorker() {
  {
    LockGuard stop(stop_lock_);
    stop_ = true;
  }
  // Woken so it notices stop_, and joined before CloseDevice so the handle is closed only after
  // the worker has ended.
  WakeWorker();
  worker_->Join();
  worker_.reset();
  CloseDevice();
  open_ = false;
}

void SerialPort::LogEvent(const char* suffix) {
  log_->LogEvent(name_ + ":" + std::to_string(baud_), kEventLabel, suffix);
}

void SerialPort::DeviceLost() {
  device_lost_ = true;
  // Both queues are woken so waits in Read and Write re-check their predicates, which test
  // device_lost_.
  receive_queue_.Wake();
  send_queue_.Wake();
}

int32_t SerialPort::SendQueued(uint8_t* buffer, int32_t size, const std::function<int32_t(uint8_t*, int32_t)>& write) {
  int32_t pending = 0;
  {
    LockGuard transfer(transfer_lock_);
    // At most size bytes leave the queue per call: with 5000 queued and size 2048, pending is 2048
    // and 2952 stay queued.
    pending = std::min(send_queue_.Size(), size);
    send_queue_.PopFront(buffer, pending);
  }
  // The lock is already released, so callers can keep queuing while the device is slow; partial
  // writes are retried.
  for (int32_t sent = 0; sent < pending;) {
    const int32_t n = write(buffer + sent, pending - sent);
    if (n < 0) {
      DeviceLost();
      return -1;
    }
    // Nothing taken for the whole budget: the worker stops for good.
    if (n == 0) return -1;
    sent += n;
  }
  return pending;
}

}  // namespace qtravix
