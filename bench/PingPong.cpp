/*
 * Measures the floors the engine is compared with: the same command and reply bytes exchanged over
 * a bare pseudo-terminal or a loopback TCP connection, with no engine in between. RecordExchanges
 * and ModuleLineExchanges turn a built image into those bytes. PingPong starts a responder thread
 * on one end that answers from the list in order. Drive, on the other end, writes each command,
 * reads until the reply's length has come and records the seconds of each exchange.
 */
#include "PingPong.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "WriteAll.h"

namespace qtravix::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Closes on scope exit.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Answers each command with its reply once the command's "\r" has come.
void Respond(int fd, const std::vector<WireExchange>& exchanges) {
  char buffer[4096];
  size_t next = 0;
  while (next < exchanges.size()) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A read may bring part of a command or several commands. Each '\r' releases the next reply in
    // list order, so every command must hold its one '\r' at its end.
    for (ssize_t i = 0; i < n && next < exchanges.size(); ++i) {
      if (buffer[i] == '\r' && !WriteAll(fd, exchanges[next++].reply)) return;
    }
  }
}

// Ten bit times per byte.
Clock::duration WireTime(size_t bytes, int baud) {
  // The product is taken in 64 bits before dividing. For example, 138 bytes at 115200 give 138 *
  // 10 * 1000000 / 115200 = 11979 us after truncation.
  return std::chrono::microseconds(static_cast<int64_t>(bytes) * 10 * 1000000 / baud);
}

// Sleeps to shortly before `due` and waits the rest awake, as the
// throttling simulator does, so a late timer does not count against the
// pty.
void WaitUntil(Clock::time_point due) {
  std::this_thread::sleep_until(due - std::chrono::microseconds(100));
  while (Clock::now() < due) {
  }
}

// Answers each command with its reply once the wire time of both, from
// the command's first byte, has passed.
void RespondThrottled(int fd, const std::vector<WireExchange>& exchanges, int baud) {
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  // The timer slack of 1 ns set above keeps the kernel from stretching sleep_until by its default
  // slack.
  char buffer[4096];
  size_t next = 0;
  bool started = false;
  Clock::time_point first{};
  while (next < exchanges.size()) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const Clock::time_point now = Clock::now();
    for (ssize_t i = 0; i < n && next < exchanges.size(); ++i) {
      // An exchange's clock starts at the read that brought its first byte, and clearing `started`
      // after each reply restarts it for the next command. For example, 100 bytes of command and
      // reply together at 2000000 baud are held until 500 us after that read.
      if (!started) {
        first = now;
        started = true;
      }
      if (buffer[i] != '\r') continue;
      const WireExchange& exchange = exchanges[next++];
      WaitUntil(first + WireTime(exchange.command.size() + exchange.reply.size(), baud));
      if (!WriteAll(fd, exchange.reply)) return;
      started = false;
    }
  }
}

// Sends every command and reads in bulk up to its prompt.
std::vector<double> Drive(int fd, const std::vector<WireExchange>& exchanges, std::string* error) {
  char buffer[4096];
  std::vector<double> seconds;
  seconds.reserve(exchanges.size());
  // `start` moves to each reply's end, so each figure covers one exchange with its write, and the
  // figures add up to the whole run.
  Clock::time_point start = Clock::now();
  for (const WireExchange& exchange : exchanges) {
    if (!WriteAll(fd, exchange.command)) {
      *error = std::string("write: ") + std::strerror(errno);
      return {};
    }
    size_t got = 0;
    // Only bytes are counted. The reply's length is known, so reading stops once that many have
    // come, without looking for the prompt.
    while (got < exchange.reply.size()) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        *error = "the other end went away";
        return {};
      }
      got += static_cast<size_t>(n);
    }
    const Clock::time_point end = Clock::now();
    seconds.push_back(std::chrono::duration<double>(end - start).count());
    start = end;
  }
  return seconds;
}

// On failure `client` is closed, which ends the responder's read.
std::vector<double> PingPong(Fd& client, int server, const std::vector<WireExchange>& exchanges,
                             std::string* error, int throttle_baud = 0) {
  // std::cref hands the thread the caller's list rather than a copy. The list stays valid because
  // the thread is joined before returning.
  std::thread responder = throttle_baud > 0
                              ? std::thread(RespondThrottled, server, std::cref(exchanges), throttle_baud)
                              : std::thread(Respond, server, std::cref(exchanges));
  std::vector<double> seconds = Drive(client.fd, exchanges, error);
  // Without this close, the join below would wait forever on a responder still reading for
  // commands that will not come.
  if (seconds.empty()) {
    ::close(client.fd);
    client.fd = -1;
  }
  responder.join();
  return seconds;
}

}  // namespace

std::vector<WireExchange> RecordExchanges(const sim::BuiltImage& image) {
  std::vector<WireExchange> exchanges;
  const size_t sent = image.lines.size() / 2 * 2;  // an odd last record never travels
  for (size_t i = 0; i < sent; ++i) {
    WireExchange exchange;
    // substr(2) drops the line's first two characters. In each pair, the first record is answered
    // with "...\r" and the second with "OK\r": i = 0 gives the echo, "...\r" and "\r>", and i = 1
    // gives the echo, "OK\r" and "\r>".
    exchange.command = "ZQBL" + Upper(image.lines[i].substr(2)) + "\r";
    exchange.reply = exchange.command + (i % 2 == 0 ? "...\r" : "OK\r") + "\r>";
    exchanges.push_back(std::move(exchange));
  }
  return exchanges;
}

std::vector<WireExchange> ModuleLineExchanges(const sim::BuiltImage& image) {
  std::vector<WireExchange> exchanges;
  for (const std::string& line : image.lines) {
    std::string digits;
    for (char c : line) {
      // Anything in the line that is not a hex digit, such as its line end, is left out of the
      // command.
      if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    }
    digits = Upper(digits);
    // The break also leaves out every line after the trailer.
    if (digits.rfind("FFF1", 0) == 0) break;  // the trailer never travels
    WireExchange exchange;
    exchange.command = "ZQDLDT" + digits + "\r";
    exchange.reply = exchange.command + "OK\r\r>";
    exchanges.push_back(std::move(exchange));
  }
  return exchanges;
}

std::vector<double> PtyPingPong(const std::vector<WireExchange>& exchanges, std::string* error) {
  // A baud of 0 makes PingPong use the unthrottled responder.
  return ThrottledPtyPingPong(exchanges, 0, error);
}

std::vector<double> ThrottledPtyPingPong(const std::vector<WireExchange>& exchanges, int baud, std::string* error) {
  // The master end goes to the responder thread, and the slave end, set up below, goes to Drive.
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.fd < 0 || ::grantpt(master.fd) != 0 || ::unlockpt(master.fd) != 0) {
    *error = std::string("pseudo-terminal: ") + std::strerror(errno);
    return {};
  }
  char name[128];
  if (::ptsname_r(master.fd, name, sizeof name) != 0) {
    *error = "ptsname";
    return {};
  }
  Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios raw{};
  if (slave.fd < 0 || ::tcgetattr(slave.fd, &raw) != 0) {
    *error = std::string("open ") + name + ": " + std::strerror(errno);
    return {};
  }
  ::cfmakeraw(&raw);
  // Raw mode keeps the line discipline from echoing, translating '\r' or holding lines, so the
  // bytes arrive as sent. VMIN 1 with VTIME 0 makes a read wait for at least one byte.
  raw.c_cflag |= CLOCAL | CREAD;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ::cfsetspeed(&raw, B115200);
  if (::tcsetattr(slave.fd, TCSANOW, &raw) != 0) {
    *error = std::string("tcsetattr: ") + std::strerror(errno);
    return {};
  }
  return PingPong(slave, master.fd, exchanges, error, baud);
}

std::vector<double> SocketPingPong(const std::vector<WireExchange>& exchanges, std::string* error) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // sin_port stays 0, so bind takes a free port and getsockname reads it back into `address` for
  // the connect.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd, 1) != 0 || ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    *error = std::string("listen on 127.0.0.1: ") + std::strerror(errno);
    return {};
  }
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.fd < 0 || ::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = std::string("connect: ") + std::strerror(errno);
    return {};
  }
  // The connect has already completed into the listen backlog, so accept returns on this same
  // thread.
  Fd server(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  if (server.fd < 0) {
    *error = std::string("accept: ") + std::strerror(errno);
    return {};
  }
  // Without TCP_NODELAY, Nagle's algorithm could hold a small write until the previous one is
  // acknowledged, which adds delay to each exchange.
  const int on = 1;
  ::setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(server.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return PingPong(client, server.fd, exchanges, error);
}

}  // namespace qtravix::bench
