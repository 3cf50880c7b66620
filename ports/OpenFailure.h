#pragma once
#include <string>

namespace qtravix {

// Why a port did not open: the step that failed and the system's own error
// for it (errno, GetLastError or the sockets error), kept by the port until
// its next opening. `target` names what was opened: the device path the
// serial port used, or the TCP address as "HOST:PORT".
struct OpenFailure {
  enum class Step {
    kNone,           // it opened, or nothing was tried yet
    kNoDevice,       // the device name is empty
    kLineSpeed,      // a speed of 0 or less: it would hang the line up
    kOpen,           // opening the device
    kInUse,          // another process has the device open (no lock of its own)
    kLock,           // the advisory lock another program may hold
    kExclusive,      // exclusive use of the terminal
    kLineSettings,   // the line format or speed
    kModemLines,     // DTR and RTS off
    kDeviceBuffers,  // buffer sizes and time-outs of the driver
    kWakeUp,         // the wake-up of the port's own thread
    kThread,         // starting the port's thread
    kSockets,        // starting the sockets library
    kResolve,        // the host name has no IPv4 address
    kSocket,         // creating the socket
    kConnect,        // binding and connecting to the adapter
    kListen,         // binding and listening
    kBluetooth,      // connecting a Bluetooth link: `words` says why
  };

  Step step = Step::kNone;
  int error = 0;
  std::string target;
  // The Bluetooth port's reason: BlueZ answers in names and texts, not in
  // one system error.
  std::string words;
  // kResolve: the host name; kInUse: the process that has the device open,
  // as "NAME (pid PID)".
  std::string detail;

  bool Failed() const { return step != Step::kNone; }
};

// Words for people on why the port did not open, for a hint beside the
// report; the empty text when it did.
std::string DescribeOpenFailure(const OpenFailure& failure);

// The words for a failure that the system's error explains, one source
// file per platform.
std::string DescribeOpenSystemError(const OpenFailure& failure);

// Words for one system error of an open or a lock; `group` owns the device
// (only POSIX has device groups).
std::string DescribeOpenError(int error, const std::string& group);

}  // namespace qtravix
