#pragma once
#include <cstdint>

// The termios side of a serial device on Linux, through termios2 so that
// any rate can be set. Kept apart because its kernel header clashes with
// <termios.h>.
namespace qtravix::posix {

// The one raw line recipe, for the serial port and for the simulator's
// end of a pseudo-terminal: binary 8-N-1, receiver on, modem status
// ignored, no flow control, no translation, no echo, no signals, reads
// that return at once. Keeps the line speed. False on an error.
bool SetRawFormat(int fd);

// The raw recipe and the line speed, in one change of the settings. False
// on an error or a speed the device does not take (see SetLineSpeed).
bool SetRawLine(int fd, int32_t baud);

// Sets the line speed, input and output alike; a standard rate by its
// constant, any other by its number. False for a speed of 0 or less (0
// would hang up the line), on an error, or when the device settles more
// than a few percent away from the rate asked for.
bool SetLineSpeed(int fd, int32_t baud);

// The output speed in bits per second, -1 on an error. On a pseudo-
// terminal master this reads the slave's settings.
int32_t LineSpeed(int fd);

// Discards what waits in the device's input and output buffers.
bool FlushLine(int fd);

}  // namespace qtravix::posix
