#pragma once

namespace qtravix::posix {

// The two driver calls of the low-latency request, replaceable so that a
// test can watch them. Both return 0 or -1 with errno, as ioctl does.
struct SerialInfoCalls {
  int (*get_flags)(int fd, int* flags) = nullptr;
  int (*set_flags)(int fd, int flags) = nullptr;
};

// The calls in use: TIOCGSERIAL and TIOCSSERIAL unless replaced.
const SerialInfoCalls& CurrentSerialInfoCalls();
// Replaces them; default-constructed calls restore the driver's.
void SetSerialInfoCalls(const SerialInfoCalls& calls);

// Asks the driver of the open tty `fd` to hand over received bytes at once
// (ASYNC_LOW_LATENCY: an FTDI chip's 16 ms timer goes to 1 ms). True with
// the flags to put back when the flags were changed; false when the driver
// has no such flags or refused them (ptys, many drivers), which is no
// error.
bool RequestLowLatency(int fd, int& previous_flags);

// Puts the flags of before the request back; neither open nor close does.
void RestoreSerialFlags(int fd, int previous_flags);

}  // namespace qtravix::posix
