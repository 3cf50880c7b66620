#include "PingPong.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
    for (ssize_t i = 0; i < n && next < exchanges.size(); ++i) {
      if (buffer[i] == '\r' && !WriteAll(fd, exchanges[next++].reply)) return;
    }
  }
}

// Sends every command and reads in bulk up to its prompt.
std::vector<double> Drive(int fd, const std::vector<WireExchange>& exchanges, std::string* error) {
  char buffer[4096];
  std::vector<double> seconds;
  seconds.reserve(exchanges.size());
  Clock::time_point start = Clock::now();
  for (const WireExchange& exchange : exchanges) {
    if (!WriteAll(fd, exchange.command)) {
      *error = std::string("write: ") + std::strerror(errno);
      return {};
    }
    size_t got = 0;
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
                             std::string* error) {
  std::thread responder(Respond, server, std::cref(exchanges));
  std::vector<double> seconds = Drive(client.fd, exchanges, error);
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
    exchange.command = "ZQBL" + Upper(image.lines[i].substr(2)) + "\r";
    exchange.reply = exchange.command + (i % 2 == 0 ? "...\r" : "OK\r") + "\r>";
    exchanges.push_back(std::move(exchange));
  }
  return exchanges;
}

std::vector<double> PtyPingPong(const std::vector<WireExchange>& exchanges, std::string* error) {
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
  raw.c_cflag |= CLOCAL | CREAD;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ::cfsetspeed(&raw, B115200);
  if (::tcsetattr(slave.fd, TCSANOW, &raw) != 0) {
    *error = std::string("tcsetattr: ") + std::strerror(errno);
    return {};
  }
  return PingPong(slave, master.fd, exchanges, error);
}

std::vector<double> SocketPingPong(const std::vector<WireExchange>& exchanges, std::string* error) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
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
  Fd server(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  if (server.fd < 0) {
    *error = std::string("accept: ") + std::strerror(errno);
    return {};
  }
  const int on = 1;
  ::setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(server.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return PingPong(client, server.fd, exchanges, error);
}

}  // namespace qtravix::bench
