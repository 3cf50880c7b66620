/*
 * Sets and restores the driver's ASYNC_LOW_LATENCY flag through a replaceable pair of get and set
 * calls held in current_calls, which starts as the TIOCGSERIAL and TIOCSSERIAL pair.
 * RequestLowLatency hands back the old flags only when it changed them, so restoring is needed
 * only after a true result.
 */
#include "LowLatency.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

namespace qtravix::posix {

namespace {

int DriverGetFlags(int fd, int* flags) {
  serial_struct info{};
  if (::ioctl(fd, TIOCGSERIAL, &info) != 0) return -1;
  *flags = info.flags;
  return 0;
}

int DriverSetFlags(int fd, int flags) {
  // TIOCSSERIAL writes back the whole structure: start from the driver's.
  serial_struct info{};
  if (::ioctl(fd, TIOCGSERIAL, &info) != 0) return -1;
  info.flags = flags;
  return ::ioctl(fd, TIOCSSERIAL, &info);
}

constexpr SerialInfoCalls kDriverCalls{DriverGetFlags, DriverSetFlags};
SerialInfoCalls current_calls = kDriverCalls;

}  // namespace

const SerialInfoCalls& CurrentSerialInfoCalls() { return current_calls; }

void SetSerialInfoCalls(const SerialInfoCalls& calls) {
  // A pair with either call missing falls back to the driver calls, so current_calls never holds a
  // null pointer.
  current_calls = calls.get_flags && calls.set_flags ? calls : kDriverCalls;
}

bool RequestLowLatency(int fd, int& previous_flags) {
  int flags = 0;
  if (current_calls.get_flags(fd, &flags) != 0) return false;
  if ((flags & ASYNC_LOW_LATENCY) != 0) return false;  // nothing to put back
  if (current_calls.set_flags(fd, flags | ASYNC_LOW_LATENCY) != 0) return false;
  // Written only once the set call has succeeded.
  previous_flags = flags;
  return true;
}

void RestoreSerialFlags(int fd, int previous_flags) { current_calls.set_flags(fd, previous_flags); }

}  // namespace qtravix::posix
