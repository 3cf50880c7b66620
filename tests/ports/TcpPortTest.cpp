#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "OpenFailure.h"
#include "TcpAddress.h"
#include "TcpPort.h"
#include "ThreadProbe.h"

namespace qtravix {
namespace {

using Bytes = std::vector<uint8_t>;

// Upper bound for waits on events that come at once on an idle machine; only
// a broken port ever reaches it.
constexpr int kSafetyMs = 20000;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// CPU time of every thread of this process, the waiting caller's included.
int64_t ProcessCpuUs() {
  timespec process{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &process);
  return static_cast<int64_t>(process.tv_sec) * 1000000 + process.tv_nsec / 1000;
}

// A plain blocking loopback socket on the test's side of the connection.
class RawSocket {
 public:
  RawSocket() = default;
  explicit RawSocket(int fd) : fd_(fd) {}
  RawSocket(RawSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RawSocket& operator=(RawSocket&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~RawSocket() { Close(); }

  static RawSocket Bound(const std::string& ip, int port, bool reuse = false) {
    RawSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    if (reuse) ::setsockopt(s.fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = Address(ip, port);
    EXPECT_EQ(::bind(s.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << ip << ":" << port;
    return s;
  }

  static RawSocket Listening(int backlog = 16) {
    RawSocket s = Bound("127.0.0.1", 0);
    EXPECT_EQ(::listen(s.fd_, backlog), 0);
    return s;
  }

  // A client bound to `from_ip` (port `from_port`, 0 for any) connected to
  // 127.0.0.1:`to_port`.
  static RawSocket Connected(const std::string& from_ip, int to_port, int from_port = 0) {
    RawSocket s = Bound(from_ip, from_port, from_port != 0);
    const sockaddr_in address = Address("127.0.0.1", to_port);
    EXPECT_EQ(::connect(s.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return s;
  }

  int LocalPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

  int PeerPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

  RawSocket AcceptOne() const {
    if (!WaitReadable()) return RawSocket();
    return RawSocket(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  }

  void Send(const Bytes& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }

  // Exactly `count` bytes, or what arrived before the peer closed or the
  // safety bound ran out.
  Bytes Receive(size_t count) const {
    Bytes got(count);
    size_t done = 0;
    while (done < count && WaitReadable()) {
      const ssize_t n = ::recv(fd_, got.data() + done, count - done, 0);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    got.resize(done);
    return got;
  }

  // True when the peer has closed its end (orderly or by reset).
  bool SeesClose() const {
    uint8_t byte;
    return WaitReadable() && ::recv(fd_, &byte, 1, 0) <= 0;
  }

  void SetReceiveBuffer(int size) const { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size); }

  // Closes with a reset, leaving nothing behind that holds the address.
  void Reset() {
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    Close();
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Valid() const { return fd_ >= 0; }

 private:
  static sockaddr_in Address(const std::string& ip, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    return address;
  }

  bool WaitReadable() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, kSafetyMs) == 1;
  }

  int fd_ = -1;
};

PortSettings ClientSettings(int port) {
  return {{"mode", "client"}, {"remote_ip", "127.0.0.1"}, {"remote_port", std::to_string(port)}};
}

Bytes ReadBytes(Port& port, int32_t count, int32_t timeout_ms = kSafetyMs) {
  Bytes got(static_cast<size_t>(count));
  if (!port.Read(got.data(), count, timeout_ms)) return {};
  return got;
}

bool WriteBytes(Port& port, const Bytes& bytes, int32_t timeout_ms = kSafetyMs) {
  return port.Write(bytes.data(), static_cast<int32_t>(bytes.size()), timeout_ms);
}

// Waits for an event that the port shows only by its state.
template <typename Predicate>
bool Eventually(Predicate holds) {
  const auto start = std::chrono::steady_clock::now();
  while (!holds()) {
    if (MsSince(start) > kSafetyMs) return false;
    SleepMs(1);
  }
  return true;
}

// Whether the local end of a loopback connection from `local_port` has
// received its peer's end of stream (state CLOSE_WAIT).
bool HasSeenTheEnd(int local_port) {
  constexpr int kCloseWait = 0x08;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    unsigned slot = 0;
    unsigned local_address = 0;
    unsigned port = 0;
    unsigned remote_address = 0;
    unsigned remote_port = 0;
    unsigned state = 0;
    if (std::sscanf(line.c_str(), " %u: %x:%x %x:%x %x", &slot, &local_address, &port, &remote_address,
                    &remote_port, &state) == 6 &&
        static_cast<int>(port) == local_port && static_cast<int>(state) == kCloseWait) {
      return true;
    }
  }
  return false;
}

// A client port connected to a plain listening socket of the test.
class TcpClientTest : public ::testing::Test {
 protected:
  void Connect(int receive_buffer = 0) {
    if (receive_buffer > 0) listener_.SetReceiveBuffer(receive_buffer);  // inherited by the accepted socket
    bool ok = false;
    port_ = std::make_unique<TcpPort>(ClientSettings(listener_.LocalPort()), ok);
    ASSERT_TRUE(ok);
    peer_ = listener_.AcceptOne();
    ASSERT_TRUE(peer_.Valid());
  }

  RawSocket listener_ = RawSocket::Listening();
  std::unique_ptr<TcpPort> port_;
  RawSocket peer_;
};

TEST_F(TcpClientTest, MovesBytesBothWaysInOrder) {
  Connect();
  EXPECT_TRUE(port_->IsOpen());
  EXPECT_EQ(port_->LocalPort(), peer_.PeerPort());

  ASSERT_TRUE(WriteBytes(*port_, Text("ATZ\r")));
  EXPECT_EQ(peer_.Receive(4), Text("ATZ\r"));
  peer_.Send(Text("ELM327 v1.5\r\r>"));
  EXPECT_EQ(ReadBytes(*port_, 14), Text("ELM327 v1.5\r\r>"));

  // More than two passes of the I/O buffer in each direction.
  const Bytes big = Pattern(5000);
  ASSERT_TRUE(WriteBytes(*port_, big));
  EXPECT_EQ(peer_.Receive(big.size()), big);
  peer_.Send(big);
  EXPECT_EQ(ReadBytes(*port_, 5000), big);
  EXPECT_EQ(port_->Available(), 0);

  uint8_t byte = 0;
  EXPECT_TRUE(port_->Read(&byte, 0, 0));
  EXPECT_FALSE(port_->Read(&byte, -1, 1000));
  EXPECT_TRUE(port_->Write(&byte, 0, 0));
  EXPECT_FALSE(port_->Write(&byte, -1, 1000));
  for (int32_t baud : {2000000, 9600, 0, -1}) EXPECT_EQ(port_->SetBaud(baud), 1) << baud;

  // A client hands out nothing, and does not wait to say so.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(port_->Accept({}, 2 * kSafetyMs), nullptr);
  EXPECT_LT(MsSince(start), kSafetyMs);
}

// The caller takes bytes from the socket itself, in whatever pieces they
// come and are asked for.
TEST_F(TcpClientTest, LongStreamArrivesInOrderWhateverThePiecesAsked) {
  Connect();
  const Bytes stream = Pattern(1 << 20);
  std::thread sender([&] { peer_.Send(stream); });
  Bytes got;
  const int32_t pieces[] = {1, 3, 4096, 10000, 77, 2048, 65536};
  for (size_t i = 0; got.size() < stream.size(); ++i) {
    const auto count = static_cast<int32_t>(std::min<size_t>(pieces[i % std::size(pieces)], stream.size() - got.size()));
    const Bytes piece = ReadBytes(*port_, count);
    ASSERT_EQ(piece.size(), static_cast<size_t>(count)) << "after " << got.size() << " bytes";
    got.insert(got.end(), piece.begin(), piece.end());
  }
  sender.join();
  EXPECT_TRUE(got == stream);
  EXPECT_EQ(port_->Available(), 0);
}

TEST_F(TcpClientTest, ReadSomeGivesWhatHasArrivedUpToItsSize) {
  Connect();
  uint8_t buffer[8] = {};
  EXPECT_EQ(port_->ReadSome(buffer, 8, 100), 0);  // nothing came

  peer_.Send(Text("abc"));
  ASSERT_TRUE(Eventually([&] { return port_->Available() == 3; }));
  ASSERT_EQ(port_->ReadSome(buffer, 2, kSafetyMs), 2);
  EXPECT_EQ(Bytes(buffer, buffer + 2), Text("ab"));
  ASSERT_EQ(port_->ReadSome(buffer, 8, 0), 1);
  EXPECT_EQ(buffer[0], 'c');

  // Waits for the first byte that comes, then gives it at once: the byte
  // is sent only once the reader is parked in its wait.
  const probe::ThreadId reader = probe::ThisThread();
  std::atomic<bool> returned{false};
  std::thread late([&] {
    if (probe::WaitUntilBlockedIn(reader, probe::kPollCalls, [&] { return returned.load(); })) peer_.Send(Text("d"));
  });
  const int32_t got = port_->ReadSome(buffer, 8, kSafetyMs);
  returned = true;
  late.join();
  EXPECT_EQ(got, 1);
  EXPECT_EQ(buffer[0], 'd');
  EXPECT_EQ(port_->ReadSome(buffer, 0, 0), 0);
}

TEST_F(TcpClientTest, ShortReadTimesOutAndLeavesTheBytes) {
  Connect();
  peer_.Send(Text("ab"));
  ASSERT_TRUE(Eventually([&] { return port_->Available() == 2; }));
  uint8_t buffer[3] = {};
  EXPECT_FALSE(port_->Read(buffer, 3, 200));
  EXPECT_EQ(port_->Available(), 2);
  EXPECT_EQ(ReadBytes(*port_, 2, 0), Text("ab"));  // already there: no budget needed
}

TEST_F(TcpClientTest, PurgeEmptiesOnlyTheReceiveQueue) {
  // A peer that does not read and keeps a small window, so that a write
  // larger than everything the system can buffer stays partly queued.
  Connect(4096);
  size_t send_buffer_max = 4 << 20;
  std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> send_buffer_max >> send_buffer_max >> send_buffer_max;
  const Bytes big = Pattern(2 * send_buffer_max + 4096);

  peer_.Send(Text("stale"));
  ASSERT_TRUE(Eventually([&] { return port_->Available() == 5; }));
  EXPECT_FALSE(WriteBytes(*port_, big, 200));
  port_->Purge();
  EXPECT_EQ(port_->Available(), 0);
  // Later bytes queue up behind the waiting ones.
  EXPECT_FALSE(WriteBytes(*port_, Text("tail"), 0));
  Bytes expected = big;
  expected.insert(expected.end(), {'t', 'a', 'i', 'l'});
  EXPECT_EQ(peer_.Receive(expected.size()), expected);
}

TEST_F(TcpClientTest, CloseAndReopenConnectAgain) {
  Connect();
  port_->Close();
  EXPECT_FALSE(port_->IsOpen());
  EXPECT_EQ(port_->LocalPort(), 0);
  EXPECT_TRUE(peer_.SeesClose());

  ASSERT_TRUE(port_->Reopen());
  RawSocket second = listener_.AcceptOne();
  ASSERT_TRUE(second.Valid());
  second.Send(Text("OK"));
  EXPECT_EQ(ReadBytes(*port_, 2), Text("OK"));
  ASSERT_TRUE(port_->Reopen());  // closes the open connection first
  EXPECT_TRUE(second.SeesClose());
}

TEST_F(TcpClientTest, PeerThatClosesLeavesAnIdleOpenPort) {
  Connect();
  peer_.Send(Text("ab"));
  peer_.Close();
  EXPECT_EQ(ReadBytes(*port_, 2), Text("ab"));

  // The end of the stream has reached the port's socket; the wait below
  // meets it, and neither the waiting caller nor the I/O thread spins.
  ASSERT_TRUE(Eventually([&] { return HasSeenTheEnd(port_->LocalPort()); }));
  const int64_t cpu_before = ProcessCpuUs();
  uint8_t byte = 0;
  EXPECT_FALSE(port_->Read(&byte, 1, 1500));
  const int64_t cpu_used_us = ProcessCpuUs() - cpu_before;
  EXPECT_LT(cpu_used_us, 150000);
  EXPECT_TRUE(port_->IsOpen());

  // Sending into the closed connection soon fails; the port's thread ends
  // quietly (no broken-pipe signal) and writes stop draining.
  bool write_failed = false;
  for (int i = 0; i < 50 && !write_failed; ++i) write_failed = !WriteBytes(*port_, Text("x"), 500);
  EXPECT_TRUE(write_failed);
  EXPECT_TRUE(port_->IsOpen());
}

// A connection the peer drops (an orderly end or a reset) fails the next
// Read and Write at once, and every later one, as a hung-up line does:
// the budgets here are far longer than any test may run, so a port that
// waited them out would never let these calls return.
TEST_F(TcpClientTest, DroppedConnectionFailsEveryReadAndWriteAtOnce) {
  constexpr int32_t kEndlessMs = std::numeric_limits<int32_t>::max();
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "orderly end");
    Connect();
    peer_.Send(Text("ab"));
    EXPECT_EQ(ReadBytes(*port_, 2), Text("ab"));
    if (reset)
      peer_.Reset();
    else
      peer_.Close();
    std::promise<int> done;
    std::future<int> calls = done.get_future();
    std::thread caller([this, &done] {
      uint8_t byte = 0;
      int failed = 0;
      for (int i = 0; i < 3; ++i) failed += port_->Read(&byte, 1, kEndlessMs) ? 0 : 1;
      failed += WriteBytes(*port_, Text("ZQBL\r"), kEndlessMs) ? 0 : 1;
      done.set_value(failed);
    });
    // A safety net only: the calls above end at once or never. A port that
    // waits out its budgets fails here (and the process is left to end).
    if (calls.wait_for(std::chrono::milliseconds(kSafetyMs)) != std::future_status::ready) {
      std::fprintf(stderr, "a read or write on the dropped connection did not end\n");
      caller.detach();
      std::abort();
    }
    caller.join();
    EXPECT_EQ(calls.get(), 4);
    EXPECT_TRUE(port_->IsOpen());
    // Opened again, the port reads and writes as before.
    ASSERT_TRUE(port_->Reopen());
    RawSocket again = listener_.AcceptOne();
    ASSERT_TRUE(again.Valid());
    again.Send(Text("OK"));
    EXPECT_EQ(ReadBytes(*port_, 2), Text("OK"));
    port_.reset();
  }
}

// A host name is resolved (loopback only here); texts that are no address
// and no name are refused by the checks in front of the port.
TEST(TcpPortConnectTest, HostNameIsResolved) {
  std::string dotted;
  int error = 0;
  ASSERT_TRUE(ResolveIpv4("localhost", dotted, error)) << error;
  EXPECT_EQ(dotted, "127.0.0.1");
  ASSERT_TRUE(ResolveIpv4("127.0.0.9", dotted, error));
  EXPECT_EQ(dotted, "127.0.0.9");

  RawSocket listener = RawSocket::Listening();
  bool ok = false;
  TcpPort port({{"mode", "client"}, {"remote_ip", "localhost"}, {"remote_port", std::to_string(listener.LocalPort())}},
               ok);
  ASSERT_TRUE(ok) << DescribeOpenFailure(port.LastOpenFailure());
  EXPECT_TRUE(listener.AcceptOne().Valid());
}

TEST(TcpPortConnectTest, RefusedConnectionFailsAtOnce) {
  // Bound but not listening: the address is ours and refuses connections.
  RawSocket closed = RawSocket::Bound("127.0.0.1", 0);
  const auto start = std::chrono::steady_clock::now();
  bool ok = true;
  TcpPort port(ClientSettings(closed.LocalPort()), ok);
  EXPECT_FALSE(ok);
  EXPECT_LT(MsSince(start), 4000);  // well inside the 5000 ms connect budget
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(port.LocalPort(), 0);
  EXPECT_FALSE(port.Reopen());
}

TEST(TcpPortConnectTest, UnansweredConnectGivesUpAfterFiveSeconds) {
  // A listener with a full accept queue drops further connection requests,
  // so the connect neither succeeds nor fails by itself for minutes.
  RawSocket listener = RawSocket::Listening(0);
  RawSocket filler = RawSocket::Connected("127.0.0.1", listener.LocalPort());
  const auto start = std::chrono::steady_clock::now();
  bool ok = true;
  TcpPort port(ClientSettings(listener.LocalPort()), ok);
  const int64_t elapsed = MsSince(start);
  EXPECT_FALSE(ok);
  EXPECT_GE(elapsed, 4900);
  EXPECT_LT(elapsed, 60000);
}

TEST(TcpPortConnectTest, PortNumberUsesItsLow16Bits) {
  for (int offset : {65536, 3 * 65536, -65536}) {
    RawSocket listener = RawSocket::Listening();
    bool ok = false;
    TcpPort port(ClientSettings(listener.LocalPort() + offset), ok);
    EXPECT_TRUE(ok) << offset;
    EXPECT_TRUE(listener.AcceptOne().Valid()) << offset;
  }
}

TEST(TcpPortModeTest, OnlyExactlyServerListens) {
  struct Case {
    const char* mode;
    bool client;
  };
  const Case cases[] = {{"", true},        {"client", true},  {"Server", true}, {"SERVER", true},
                        {" server", true}, {"server ", true}, {"direct", true}, {"server", false}};
  for (const Case& c : cases) {
    // Both the remote and the local settings name a listening test socket:
    // a client connects to it, a server cannot bind there.
    RawSocket listener = RawSocket::Listening();
    PortSettings settings = ClientSettings(listener.LocalPort());
    settings["mode"] = c.mode;
    settings["local_ip"] = "127.0.0.1";
    settings["local_port"] = std::to_string(listener.LocalPort());
    bool ok = false;
    TcpPort port(settings, ok);
    EXPECT_EQ(ok, c.client) << '"' << c.mode << '"';
    if (c.client) {
      EXPECT_TRUE(listener.AcceptOne().Valid()) << '"' << c.mode << '"';
    }
  }
}

// A server port on 127.0.0.1 with a port the system picks.
class TcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bool ok = false;
    server_ = std::make_unique<TcpPort>(kServerSettings, ok);
    ASSERT_TRUE(ok);
    port_ = server_->LocalPort();
    ASSERT_GT(port_, 0);
  }

  RawSocket ConnectFrom(const std::string& ip, int from_port = 0) const {
    return RawSocket::Connected(ip, port_, from_port);
  }

  static PortSettings Wanted(const std::string& ip, int port) {
    return {{"remote_ip", ip}, {"remote_port", std::to_string(port)}};
  }

  const PortSettings kServerSettings = {{"mode", "server"}, {"local_ip", "127.0.0.1"}, {"local_port", "0"}};
  std::unique_ptr<TcpPort> server_;
  int port_ = 0;
};

TEST_F(TcpServerTest, AcceptLendsTheWantedClientOnly) {
  RawSocket a = ConnectFrom("127.0.0.2");
  RawSocket b = ConnectFrom("127.0.0.3");
  a.Send(Text("A"));
  b.Send(Text("B"));

  Port* from_b = server_->Accept(Wanted("127.0.0.3", b.LocalPort()), kSafetyMs);
  ASSERT_NE(from_b, nullptr);
  EXPECT_EQ(ReadBytes(*from_b, 1), Text("B"));
  ASSERT_TRUE(WriteBytes(*from_b, Text("to b")));
  EXPECT_EQ(b.Receive(4), Text("to b"));

  // b is lent and a is not wanted; nobody ever connects from the third.
  EXPECT_EQ(server_->Accept(Wanted("127.0.0.3", b.LocalPort()), 200), nullptr);
  EXPECT_EQ(server_->Accept(Wanted("127.0.0.9", 1), 200), nullptr);

  Port* from_a = server_->Accept({}, kSafetyMs);
  ASSERT_NE(from_a, nullptr);
  EXPECT_EQ(ReadBytes(*from_a, 1), Text("A"));

  EXPECT_TRUE(from_a->IsOpen());
  EXPECT_TRUE(from_a->Reopen());
  EXPECT_EQ(from_a->SetBaud(115200), 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(from_a->Accept({}, 2 * kSafetyMs), nullptr);
  EXPECT_LT(MsSince(start), kSafetyMs);

  // A server's own queues are never filled nor drained.
  uint8_t byte = 0;
  EXPECT_FALSE(server_->Read(&byte, 1, 50));
  EXPECT_FALSE(server_->Write(&byte, 1, 50));
}

TEST_F(TcpServerTest, AnyClientMeansTheSmallestKeyAndReturnedOnesAreLentAgain) {
  // By bytes "127.0.0.10:..." comes before "127.0.0.2:...".
  RawSocket a = ConnectFrom("127.0.0.2");
  RawSocket b = ConnectFrom("127.0.0.10");
  // Wait for each by name, then give it back: both are pending afterwards.
  Port* from_a = server_->Accept(Wanted("127.0.0.2", a.LocalPort()), kSafetyMs);
  ASSERT_NE(from_a, nullptr);
  from_a->Close();
  Port* from_b = server_->Accept(Wanted("127.0.0.10", b.LocalPort()), kSafetyMs);
  ASSERT_NE(from_b, nullptr);
  from_b->Close();

  EXPECT_EQ(server_->Accept({}, 0), from_b);
  EXPECT_EQ(server_->Accept({{"remote_ip", "127.0.0.2"}}, 0), from_a);  // no port: any
  EXPECT_EQ(server_->Accept({}, 0), nullptr);

  // Returned connections kept their I/O threads and sockets.
  EXPECT_TRUE(from_a->IsOpen());
  a.Send(Text("still here"));
  EXPECT_EQ(ReadBytes(*from_a, 10), Text("still here"));
  ASSERT_TRUE(WriteBytes(*from_b, Text("hello")));
  EXPECT_EQ(b.Receive(5), Text("hello"));
}

TEST_F(TcpServerTest, ClosingDestroysPendingAndLentConnectionsAndFreesTheAddress) {
  RawSocket lent = ConnectFrom("127.0.0.2");
  RawSocket pending = ConnectFrom("127.0.0.3");
  ASSERT_NE(server_->Accept(Wanted("127.0.0.2", lent.LocalPort()), kSafetyMs), nullptr);
  Port* returned = server_->Accept(Wanted("127.0.0.3", pending.LocalPort()), kSafetyMs);
  ASSERT_NE(returned, nullptr);
  returned->Close();

  server_->Close();
  EXPECT_FALSE(server_->IsOpen());
  EXPECT_EQ(server_->LocalPort(), 0);
  EXPECT_EQ(server_->Accept({}, 0), nullptr);
  EXPECT_TRUE(lent.SeesClose());
  EXPECT_TRUE(pending.SeesClose());
  lent.Close();
  pending.Close();

  // The closed connections still hold the port; a new server takes it anyway.
  PortSettings same = kServerSettings;
  same["local_port"] = std::to_string(port_);
  bool ok = false;
  TcpPort again(same, ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(again.LocalPort(), port_);
  RawSocket client = ConnectFrom("127.0.0.4");
  EXPECT_NE(again.Accept(Wanted("127.0.0.4", client.LocalPort()), kSafetyMs), nullptr);

  EXPECT_TRUE(server_->Reopen());
  EXPECT_GT(server_->LocalPort(), 0);
}

TEST_F(TcpServerTest, NewerConnectionFromTheSameAddressAndPortWins) {
  // The older connection is either back in the pending map or still lent
  // when its peer, gone by a reset, comes again from the same address and
  // port; the newer connection must be the one that stays.
  for (bool returned_first : {true, false}) {
    SCOPED_TRACE(returned_first ? "older pending" : "older lent");
    RawSocket first = ConnectFrom("127.0.0.2");
    const int from_port = first.LocalPort();
    Port* older = server_->Accept(Wanted("127.0.0.2", from_port), kSafetyMs);
    ASSERT_NE(older, nullptr);
    if (returned_first) older->Close();
    first.Reset();

    RawSocket second = ConnectFrom("127.0.0.2", from_port);
    second.Send(Text("new"));
    // The server accepts in arrival order: once this later client is lent,
    // the second one has been accepted too.
    RawSocket marker = ConnectFrom("127.0.0.3");
    Port* marked = server_->Accept(Wanted("127.0.0.3", marker.LocalPort()), kSafetyMs);
    ASSERT_NE(marked, nullptr);
    marked->Close();
    if (!returned_first) older->Close();

    Port* newer = server_->Accept(Wanted("127.0.0.2", from_port), 0);
    ASSERT_NE(newer, nullptr);
    EXPECT_EQ(ReadBytes(*newer, 3), Text("new"));
    newer->Close();
    // The newer one and the marker are all that is left.
    EXPECT_NE(server_->Accept({}, 0), nullptr);
    EXPECT_NE(server_->Accept({}, 0), nullptr);
    EXPECT_EQ(server_->Accept({}, 0), nullptr);
    server_->Close();
    ASSERT_TRUE(server_->Reopen());
    port_ = server_->LocalPort();
  }
}

}  // namespace
}  // namespace qtravix
