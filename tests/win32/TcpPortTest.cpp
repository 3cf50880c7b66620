#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Clock.h"
#include "TcpPort.h"

namespace qtravix {
namespace {

using Bytes = std::vector<uint8_t>;

// Upper bound for waits on events that come at once on an idle machine; only
// a broken port ever reaches it.
constexpr int kSafetyMs = 20000;

Bytes Pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

int64_t ProcessCpuMs() {
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  auto ms = [](const FILETIME& t) {
    return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime) / 10000);
  };
  return ms(kernel) + ms(user);
}

// Whether the connection from local TCP port `local_port` has received its
// peer's end of stream (state CLOSE_WAIT), as the system's table tells.
bool HasSeenTheEnd(int local_port) {
  ULONG size = 0;
  if (GetTcpTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER) return false;
  std::vector<uint8_t> buffer(size);
  auto* table = reinterpret_cast<MIB_TCPTABLE*>(buffer.data());
  if (GetTcpTable(table, &size, FALSE) != NO_ERROR) return false;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW& row = table->table[i];
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) == local_port && row.dwState == MIB_TCP_STATE_CLOSE_WAIT) {
      return true;
    }
  }
  return false;
}

// A server port on 127.0.0.1 and a client port connected to it, both real
// Windows Sockets; `connection` is the server's side of the client.
struct Loopback {
  std::unique_ptr<TcpPort> server;
  std::unique_ptr<TcpPort> client;
  Port* connection = nullptr;

  Loopback() {
    bool ok = false;
    server = std::make_unique<TcpPort>(PortSettings{{"mode", "server"}, {"local_ip", "127.0.0.1"}, {"local_port", "0"}}, ok);
    if (!ok) return;
    const std::string port = std::to_string(server->LocalPort());
    client = std::make_unique<TcpPort>(
        PortSettings{{"mode", "client"}, {"remote_ip", "127.0.0.1"}, {"remote_port", port}}, ok);
    if (!ok) return;
    const std::string client_port = std::to_string(client->LocalPort());
    connection = server->Accept({{"remote_ip", "127.0.0.1"}, {"remote_port", client_port}}, kSafetyMs);
  }
};

TEST(Win32TcpPortTest, MovesBytesBothWaysInOrder) {
  Loopback link;
  ASSERT_NE(link.connection, nullptr);
  EXPECT_TRUE(link.client->IsOpen());
  EXPECT_EQ(link.client->Accept({}, 0), nullptr);
  EXPECT_EQ(link.connection->Accept({}, 0), nullptr);

  // More than one 2048-byte batch each way, and a reply that is read while
  // its last bytes are still on their way.
  const Bytes request = Pattern(5000);
  ASSERT_TRUE(link.client->Write(request.data(), static_cast<int32_t>(request.size()), kSafetyMs));
  Bytes got(request.size());
  ASSERT_TRUE(link.connection->Read(got.data(), static_cast<int32_t>(got.size()), kSafetyMs));
  EXPECT_EQ(got, request);

  const Bytes reply = Pattern(7000);
  ASSERT_TRUE(link.connection->Write(reply.data(), static_cast<int32_t>(reply.size()), kSafetyMs));
  Bytes back(reply.size());
  ASSERT_TRUE(link.client->Read(back.data(), static_cast<int32_t>(back.size()), kSafetyMs));
  EXPECT_EQ(back, reply);
  EXPECT_EQ(link.client->Available(), 0);
}

TEST(Win32TcpPortTest, PeerThatClosedLeavesThePortOpenAndIdle) {
  Loopback link;
  ASSERT_NE(link.connection, nullptr);
  const uint8_t last[] = {'>', '\r'};
  ASSERT_TRUE(link.connection->Write(last, 2, kSafetyMs));
  link.server.reset();  // closes every connection it holds

  // What came before the close is still read; then only time-outs.
  uint8_t got[2] = {};
  ASSERT_TRUE(link.client->Read(got, 2, kSafetyMs));
  EXPECT_EQ(got[0], '>');
  EXPECT_TRUE(link.client->IsOpen());
  // The end of the stream has reached the client's socket: the reads below
  // meet it.
  // Seen once is enough: under Wine the row does not always keep that
  // state for a second look.
  const uint32_t start = TickCount();
  bool seen = false;
  while (!(seen = HasSeenTheEnd(link.client->LocalPort())) && ElapsedMs(start) < kSafetyMs) SleepMs(1);
  ASSERT_TRUE(seen);
  EXPECT_FALSE(link.client->Read(got, 1, 200));

  // A caller that waits on the closed socket, and the I/O thread beside it,
  // wait instead of spinning.
  const int64_t cpu_before = ProcessCpuMs();
  EXPECT_FALSE(link.client->Read(got, 1, 1000));
  EXPECT_LT(ProcessCpuMs() - cpu_before, 300);
}

// The test's own end of a connection, on plain blocking Windows Sockets.
struct RawPeer {
  WSADATA data{};
  bool started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  SOCKET peer = INVALID_SOCKET;

  ~RawPeer() {
    if (peer != INVALID_SOCKET) closesocket(peer);
    if (listener != INVALID_SOCKET) closesocket(listener);
    if (started) WSACleanup();
  }

  // Listens on 127.0.0.1 with a receive window of `window` bytes, which the
  // accepted socket inherits; gives the port, 0 on failure.
  int Listen(int window) {
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&window), sizeof window);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return 0;
    }
    return ntohs(address.sin_port);
  }

  bool AcceptOne() {
    peer = accept(listener, nullptr, nullptr);
    const DWORD bound_ms = kSafetyMs;
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&bound_ms), sizeof bound_ms);
    return peer != INVALID_SOCKET;
  }

  // Exactly `count` bytes, or what came before an error or the safety bound.
  Bytes Receive(size_t count) const {
    Bytes got(count);
    size_t done = 0;
    while (done < count) {
      const int n = recv(peer, reinterpret_cast<char*>(got.data() + done), static_cast<int>(count - done), 0);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    got.resize(done);
    return got;
  }
};

TEST(Win32TcpPortTest, WriteThatOutgrowsTheSocketsIsSentLaterInOrder) {
  RawPeer raw;
  ASSERT_TRUE(raw.started);
  const int port = raw.Listen(4096);
  ASSERT_GT(port, 0);
  bool ok = false;
  TcpPort client({{"remote_ip", "127.0.0.1"}, {"remote_port", std::to_string(port)}}, ok);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(raw.AcceptOne());

  // Far more than both sockets hold while the peer does not read: the rest
  // waits in the port, and later bytes queue up behind it.
  const Bytes big = Pattern(16 << 20);
  EXPECT_FALSE(client.Write(big.data(), static_cast<int32_t>(big.size()), 200));
  const uint8_t tail[] = {'t', 'a', 'i', 'l'};
  EXPECT_FALSE(client.Write(tail, 4, 0));
  const Bytes got = raw.Receive(big.size() + 4);
  ASSERT_EQ(got.size(), big.size() + 4);
  EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin()));
  EXPECT_EQ(Bytes(got.end() - 4, got.end()), Bytes(tail, tail + 4));

  // Drained again: a short write goes out at once.
  const uint8_t more[] = {'O', 'K'};
  EXPECT_TRUE(client.Write(more, 2, kSafetyMs));
  EXPECT_EQ(raw.Receive(2), Bytes(more, more + 2));
}

// True when no WSAStartup is left without its WSACleanup.
bool SocketsLibraryStopped() { return WSACleanup() == SOCKET_ERROR && WSAGetLastError() == WSANOTINITIALISED; }

TEST(Win32TcpPortTest, EveryOpeningStopsTheSocketsLibraryItStarted) {
  ASSERT_TRUE(SocketsLibraryStopped());
  // A port that was just free: nothing listens there any more.
  std::string port;
  {
    bool ok = false;
    TcpPort probe({{"mode", "server"}, {"local_ip", "127.0.0.1"}, {"local_port", "0"}}, ok);
    ASSERT_TRUE(ok);
    port = std::to_string(probe.LocalPort());
  }
  EXPECT_TRUE(SocketsLibraryStopped());

  bool ok = true;
  TcpPort refused({{"remote_ip", "127.0.0.1"}, {"remote_port", port}}, ok);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(refused.IsOpen());
  EXPECT_TRUE(SocketsLibraryStopped());
  EXPECT_FALSE(refused.Reopen());
  EXPECT_TRUE(SocketsLibraryStopped());

  // Not an address of this machine: the bind fails, nothing is sent.
  bool bad_address_ok = true;
  TcpPort unbindable({{"mode", "server"}, {"local_ip", "192.0.2.1"}, {"local_port", "0"}}, bad_address_ok);
  EXPECT_FALSE(bad_address_ok);
  EXPECT_TRUE(SocketsLibraryStopped());

  {
    Loopback link;
    ASSERT_NE(link.connection, nullptr);
    link.connection->Close();  // back to its server, which still owns it
    link.client->Close();
    EXPECT_FALSE(link.client->IsOpen());
    EXPECT_TRUE(link.client->Reopen());
  }
  EXPECT_TRUE(SocketsLibraryStopped());
}

}  // namespace
}  // namespace qtravix
