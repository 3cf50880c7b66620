#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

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
  EXPECT_FALSE(link.client->Read(got, 1, 200));

  // Its I/O thread waits instead of spinning on the closed socket.
  const int64_t cpu_before = ProcessCpuMs();
  SleepMs(1000);
  EXPECT_LT(ProcessCpuMs() - cpu_before, 300);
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
