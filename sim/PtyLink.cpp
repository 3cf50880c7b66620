#include "PtyLink.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace qtravix::sim {

namespace {

// While no one has the slave open, poll reports a hang-up at once; look
// again this often instead of spinning.
constexpr int kNoSlaveRetryMs = 2;
// Longest wait for the line to take more bytes when its buffer is full.
constexpr int kSendBudgetMs = 5000;

struct SpeedName {
  unsigned code;
  int baud;
};

constexpr SpeedName kSpeeds[] = {
    {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},         {B150, 150},
    {B200, 200},         {B300, 300},         {B600, 600},         {B1200, 1200},       {B1800, 1800},
    {B2400, 2400},       {B4800, 4800},       {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
    {B57600, 57600},     {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
    {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
};

}  // namespace

std::unique_ptr<PtyLink> PtyLink::Open(std::string* error) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    *error = std::string("posix_openpt: ") + std::strerror(errno);
    return nullptr;
  }
  char name[128];
  termios2 raw{};
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0 ||
      ioctl(master, TCGETS2, &raw) != 0) {
    *error = std::string("pseudo-terminal setup: ") + std::strerror(errno);
    close(master);
    return nullptr;
  }
  // The pair shares its settings: raw here keeps the slave from echoing
  // or translating before its user sets it up.
  raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
  raw.c_oflag &= ~OPOST;
  raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  raw.c_cflag |= CS8 | CREAD | CLOCAL;
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (ioctl(master, TCSETS2, &raw) != 0 || fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) != 0) {
    *error = std::string("pseudo-terminal mode: ") + std::strerror(errno);
    close(master);
    return nullptr;
  }
  return std::unique_ptr<PtyLink>(new PtyLink(master, name));
}

PtyLink::PtyLink(int master, std::string device_path) : master_(master), device_path_(std::move(device_path)) {}

PtyLink::~PtyLink() { HangUp(); }

int PtyLink::Receive(uint8_t* buffer, int size, int timeout_ms) {
  if (master_ < 0) return -1;
  pollfd p{master_, POLLIN, 0};
  const int ready = poll(&p, 1, timeout_ms);
  if (ready < 0) return errno == EINTR ? 0 : -1;
  if (ready == 0) return 0;
  if (p.revents & POLLNVAL) return -1;
  bool no_user = (p.revents & POLLHUP) != 0;
  if (p.revents & POLLIN) {
    const ssize_t n = read(master_, buffer, static_cast<size_t>(size));
    if (n > 0) {
      peer_present_ = true;
      return static_cast<int>(n);
    }
    if (n < 0 && errno != EIO && errno != EAGAIN && errno != EINTR) return -1;
    no_user = no_user || (n < 0 && errno == EIO);
  }
  if (no_user && peer_present_) {
    peer_present_ = false;
    peer_left_ = true;
  }
  // No slave open (never yet, or closed by its user): wait for a new one.
  poll(nullptr, 0, timeout_ms < kNoSlaveRetryMs ? timeout_ms : kNoSlaveRetryMs);
  return 0;
}

bool PtyLink::Send(const uint8_t* data, int size) {
  if (master_ < 0) return false;
  int done = 0;
  int waited_ms = 0;
  while (done < size) {
    const ssize_t n = write(master_, data + done, static_cast<size_t>(size - done));
    if (n > 0) {
      done += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    if (waited_ms >= kSendBudgetMs) return false;
    pollfd p{master_, POLLOUT, 0};
    poll(&p, 1, 10);
    waited_ms += 10;
  }
  return true;
}

int PtyLink::HostBaud() {
  termios2 t{};
  if (master_ < 0 || ioctl(master_, TCGETS2, &t) != 0) return 0;
  const unsigned code = t.c_cflag & CBAUD;
  if (code == BOTHER) return static_cast<int>(t.c_ospeed);
  for (const SpeedName& s : kSpeeds) {
    if (s.code == code) return s.baud;
  }
  return 0;
}

bool PtyLink::TakePeerLeft() { return std::exchange(peer_left_, false); }

void PtyLink::HangUp() {
  if (master_ >= 0) {
    close(master_);
    master_ = -1;
  }
}

}  // namespace qtravix::sim
