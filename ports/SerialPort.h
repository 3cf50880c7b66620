#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ByteQueue.h"
#include "Lock.h"
#include "OpenFailure.h"
#include "Port.h"
#include "Thread.h"
#include "TrafficLog.h"

namespace qtravix {

// The path the serial port opens for a device name. POSIX: a name that
// starts with "/" or "." is a path, any other lives under /dev/ ("pts/3"
// is /dev/pts/3). Windows: COM1 to COM256 open as \\.\COMn, any other name
// is a path of its own. One source file per platform.
std::string SerialDevicePath(const std::string& name);

// A Port over a serial device (USB, Bluetooth, pseudo-terminal), opened for
// exclusive use, raw 8-N-1 without flow control, DTR and RTS off.
//
// Settings: "mode" ("direct": Read and Write do the device I/O on the
// caller's thread; anything else: worker mode, where a worker thread moves
// bytes between the device and two queues), "name" (a path, or a name
// looked up where the platform keeps its devices), "baud".
//
// One caller thread at a time. In worker mode the caller and the worker
// share only the two queues, the transfer lock and the stop flag.
class SerialPort : public Port {
 public:
  SerialPort(const PortSettings& settings, bool& ok);
  ~SerialPort() override;

  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  void Close() override;
  bool Read(void* buffer, int32_t count, int32_t timeout_ms) override;
  bool Write(const void* data, int32_t count, int32_t timeout_ms) override;
  void Purge() override;
  int32_t Available() override;
  bool IsOpen() override;
  bool Reopen() override;
  Port* Accept(const PortSettings& settings, int32_t timeout_ms) override;
  // Direct mode: changes the speed now (1), or closes the port when the
  // device refuses (-1). Worker mode: kept for the next opening (-1).
  int32_t SetBaud(int32_t baud) override;

  // Why the last opening failed (at construction or Reopen), with the
  // device path it used; Step::kNone after one that succeeded.
  const OpenFailure& LastOpenFailure() const { return failure_; }

 private:
  // The platform's device handle and what goes with it.
  struct Device;
  struct DeviceDeleter {
    void operator()(Device* device) const noexcept;
  };

  bool Open();
  bool OpenDirect();
  bool OpenWorker();
  void CloseDirect();
  void CloseWorker();
  void LogEvent(const char* suffix);
  // The worker met a device that is gone: waits on the queues end early.
  void DeviceLost();
  // Worker mode: takes up to `size` bytes from the send queue into `buffer`
  // and writes them with `write` (the count written within the worker's
  // budget, or -1). Gives the count taken; -1 when the worker must stop:
  // the device is gone (reported) or took nothing for a whole budget.
  int32_t SendQueued(uint8_t* buffer, int32_t size, const std::function<int32_t(uint8_t*, int32_t)>& write);

  // Platform part, one source file per platform.
  // Sets failure_ either way.
  bool OpenDevice();
  bool Fail(OpenFailure::Step step, int error);
  void CloseDevice();
  // 0 when all `count` bytes moved within the budget, -1 otherwise.
  int ReadAll(uint8_t* buffer, int32_t count, int32_t timeout_ms);
  int WriteAll(const uint8_t* data, int32_t count, int32_t timeout_ms);
  void PurgeDevice();
  bool SetDeviceBaud(int32_t baud);
  void WakeWorker();
  void WorkerLoop();

  std::string mode_;
  std::string name_;
  int32_t baud_ = 0;
  bool direct_ = false;
  bool open_ = false;
  std::unique_ptr<Device, DeviceDeleter> device_;
  std::unique_ptr<Thread> worker_;
  bool stop_ = false;  // under stop_lock_
  Lock stop_lock_;
  std::atomic<bool> device_lost_{false};
  ByteQueue receive_queue_;
  ByteQueue send_queue_;
  Lock transfer_lock_;  // taken before a queue's own lock
  std::unique_ptr<TrafficLog> log_;
  bool logging_ = false;
  OpenFailure failure_;  // a log file was asked for; without one, data is not even formatted
};

}  // namespace qtravix
