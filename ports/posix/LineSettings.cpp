/*
 * Reads and writes a serial device's settings with the termios2 ioctls TCGETS2 and TCSETS2. Each
 * public function reads the current settings and changes them, with MakeRaw for the raw recipe and
 * ApplySpeed for the rate. It then writes them back in one call. A speed change also reads the
 * settings again to see what the driver really took. Rates in kSpeedCodes go by their constant and
 * any other rate by BOTHER with its number.
 */
#include "posix/LineSettings.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdlib>

namespace qtravix::posix {

namespace {

struct SpeedCode {
  int32_t baud;
  unsigned code;
};

// Rates that have their own constant; a rate not listed here is set as BOTHER with the number in
// c_ispeed and c_ospeed.
constexpr SpeedCode kSpeedCodes[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// Drivers round a rate to what their clock divides to; further off than
// this, the line would not work and the rate counts as refused.
constexpr int64_t kMaxSpeedDeviationPercent = 3;

bool Get(int fd, termios2& t) { return ioctl(fd, TCGETS2, &t) == 0; }

bool Put(int fd, const termios2& t) { return ioctl(fd, TCSETS2, &t) == 0; }

// The rate comes from the CBAUD bits. BOTHER means the number is in c_ospeed, and a code not in
// the table gives 0, which ApplySpeed counts as refused for any positive rate.
int32_t SpeedOf(const termios2& t) {
  const unsigned code = t.c_cflag & CBAUD;
  if (code == BOTHER) return static_cast<int32_t>(t.c_ospeed);
  for (const SpeedCode& s : kSpeedCodes)
    if (s.code == code) return s.baud;
  return 0;
}

bool ApplySpeed(int fd, termios2& t, int32_t baud) {
  if (baud <= 0) return false;
  unsigned code = BOTHER;
  for (const SpeedCode& s : kSpeedCodes)
    if (s.baud == baud) code = s.code;
  // Input speed bits of 0 make the input speed follow the output speed.
  t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= code;
  t.c_ispeed = static_cast<speed_t>(baud);
  t.c_ospeed = static_cast<speed_t>(baud);
  if (!Put(fd, t)) return false;
  // The driver writes back what it really set.
  termios2 now{};
  if (!Get(fd, now)) return false;
  const int64_t got = SpeedOf(now);
  // Worked case: 115200 asked and 117647 set gives 2447 * 100 = 244700, which is within 115200 * 3
  // = 345600, so it is accepted. The 64-bit products keep large rates from overflowing.
  return std::llabs(got - baud) * 100 <= static_cast<int64_t>(baud) * kMaxSpeedDeviationPercent;
}

void MakeRaw(termios2& t) {
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK |
                 IUCLC | IMAXBEL);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  // With VMIN and VTIME both 0, a read returns at once with what is there, or with 0 when nothing
  // is.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
}

}  // namespace

bool SetRawFormat(int fd) {
  termios2 t{};
  if (!Get(fd, t)) return false;
  MakeRaw(t);
  return Put(fd, t);
}

// MakeRaw only edits `t`, and ApplySpeed's single Put writes the raw flags and the speed together.
bool SetRawLine(int fd, int32_t baud) {
  if (baud <= 0) return false;
  termios2 t{};
  if (!Get(fd, t)) return false;
  MakeRaw(t);
  return ApplySpeed(fd, t, baud);
}

bool SetLineSpeed(int fd, int32_t baud) {
  if (baud <= 0) return false;
  termios2 t{};
  if (!Get(fd, t)) return false;
  return ApplySpeed(fd, t, baud);
}

// A code that is not in the table gives 0 rather than -1.
int32_t LineSpeed(int fd) {
  termios2 t{};
  if (!Get(fd, t)) return -1;
  return SpeedOf(t);
}

bool FlushLine(int fd) { return ioctl(fd, TCFLSH, TCIOFLUSH) == 0; }

}  // namespace qtravix::posix
