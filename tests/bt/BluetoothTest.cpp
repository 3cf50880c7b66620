// The Bluetooth side against a mock BlueZ on a private system bus: which
// paired devices are listed, why a connection fails, and the port over a
// link that the mock hands to our profile (one end of a socketpair, with
// the test playing the adapter on the other).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "Bluetooth.h"
#include "BluetoothPort.h"
#include "MockBluez.h"
#include "PortFactory.h"

namespace qtravix {

void PrintTo(const BluetoothDevice& d, std::ostream* out) {
  *out << d.name << " (" << d.address << (d.connected ? ", connected)" : ")");
}

namespace {

constexpr char kAdapter[] = "00:1D:A5:68:98:8B";  // "OBDII", the one whose link the mock hands over

bool KernelHasBluetooth() {
  const int fd = socket(31 /* AF_BLUETOOTH */, SOCK_STREAM, 3 /* BTPROTO_RFCOMM */);
  if (fd >= 0) close(fd);
  return fd >= 0 || errno != EAFNOSUPPORT;
}

std::unique_ptr<BluetoothPort> Open(const std::string& port_spec_target, bool& ok) {
  PortSpec spec;
  EXPECT_TRUE(ParsePortSpec("bt|" + port_spec_target, spec));
  ok = false;
  OpenFailure failure;
  auto port = CreatePort(spec.kind, spec.settings, ok, failure);
  // The reason reaches the front ends as the other ports' failures do.
  EXPECT_EQ(DescribeOpenFailure(failure), ok ? "" : static_cast<BluetoothPort*>(port.get())->FailureReason());
  return std::unique_ptr<BluetoothPort>(static_cast<BluetoothPort*>(port.release()));
}

TEST(BluetoothListing, Scenarios) {
  struct Case {
    const char* scenario;
    std::vector<BluetoothDevice> devices;
    std::string reason;  // the start of it
  } cases[] = {
      // Paired with the serial port profile, on a powered adapter: not the
      // phone (no serial port), not the unpaired one, not those behind hci2
      // (switched off). By adapter, then address.
      {"devices",
       {{"00:1D:A5:00:00:05", "Refusing", false},
        {"00:1D:A5:00:00:06", "Away", false},
        {kAdapter, "OBDII", false},
        {"00:1D:A5:00:00:02", "Second", true}},
       ""},
      {"off", {}, "the Bluetooth adapter is switched off"},
      {"no-adapter", {}, "there is no Bluetooth adapter on this system"},
      {"no-bluez", {}, "Bluetooth is not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    test::MockBluez mock(c.scenario);
    ASSERT_TRUE(mock.Ready()) << mock.Error();
    const BluetoothListing listing = ListBluetoothDevices();
    EXPECT_EQ(listing.devices, c.devices);
    EXPECT_EQ(listing.reason.substr(0, c.reason.size()), c.reason) << listing.reason;
    EXPECT_EQ(listing.reason.empty(), c.reason.empty()) << listing.reason;
  }
}

TEST(BluetoothListing, LabelShowsNameAndAddress) {
  EXPECT_EQ(BluetoothDeviceLabel({kAdapter, "OBDII", false}), "OBDII (00:1D:A5:68:98:8B)");
  EXPECT_EQ(BluetoothDeviceLabel({kAdapter, "", false}), kAdapter);
}

class BluetoothConnect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mock_ = new test::MockBluez("devices"); }
  static void TearDownTestSuite() {
    delete mock_;
    mock_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(mock_->Ready()) << mock_->Error(); }

  // Connects to "OBDII"; `adapter` becomes the adapter's end of the link.
  std::unique_ptr<BluetoothPort> Connect(int& adapter) {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    adapter = ends[0];
    EXPECT_TRUE(mock_->HandOverSerialEnd(ends[1]));
    bool ok = false;
    auto port = Open(kAdapter, ok);
    EXPECT_TRUE(ok) << port->FailureReason();
    return port;
  }

  static test::MockBluez* mock_;
};

test::MockBluez* BluetoothConnect::mock_ = nullptr;

TEST_F(BluetoothConnect, EachFailureSaysWhy) {
  struct Case {
    const char* target;
    std::string reason;
  } cases[] = {
      {"00:1D:A5:00:00:05", "00:1D:A5:00:00:05 refused the connection"},
      {"00:1D:A5:00:00:06", "00:1D:A5:00:00:06 does not answer: it is out of range or switched off"},
      {"00:1D:A5:00:00:01", "00:1D:A5:00:00:01 is not paired with this computer"},
      {"00:1D:A5:00:00:99", "00:1D:A5:00:00:99 is not paired with this computer"},
      {"00:1D:A5:00:00:03", "the Bluetooth adapter is switched off"},
      {"00:1D:A5:68:98:XX", "'00:1D:A5:68:98:XX' is no Bluetooth address (AA:BB:CC:DD:EE:FF)"},
  };
  for (const auto& c : cases) {
    bool ok = true;
    auto port = Open(c.target, ok);
    ASSERT_TRUE(port);
    EXPECT_FALSE(ok) << c.target;
    EXPECT_FALSE(port->IsOpen()) << c.target;
    EXPECT_EQ(port->FailureReason(), c.reason);
  }
  EXPECT_EQ(mock_->RegisteredProfiles(), 0);
}

TEST_F(BluetoothConnect, ContractOverTheHandedOverLink) {
  int adapter = -1;
  auto port = Connect(adapter);
  ASSERT_TRUE(port->IsOpen());
  EXPECT_EQ(port->FailureReason(), "");

  ASSERT_TRUE(port->Write("ATI\r", 4, 2000));
  char got[16] = {};
  ASSERT_EQ(recv(adapter, got, sizeof got, 0), 4);
  EXPECT_EQ(std::string(got, 4), "ATI\r");

  // Bytes short of the count stay for a later Read.
  ASSERT_EQ(send(adapter, "OK", 2, 0), 2);
  EXPECT_FALSE(port->Read(got, 3, 50));
  EXPECT_EQ(port->Available(), 2);
  ASSERT_TRUE(port->Read(got, 2, 0));
  EXPECT_EQ(std::string(got, 2), "OK");

  // Purge drops what has arrived, and only that.
  ASSERT_EQ(send(adapter, "old", 3, 0), 3);
  pollfd p{adapter, POLLOUT, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  while (port->Available() < 3) {
    pollfd wait{-1, 0, 0};
    poll(&wait, 0, 1);
  }
  port->Purge();
  EXPECT_EQ(port->Available(), 0);
  ASSERT_EQ(send(adapter, ">", 1, 0), 1);
  ASSERT_TRUE(port->Read(got, 1, 2000));
  EXPECT_EQ(got[0], '>');

  // The speed switch happens inside the adapter: the link goes on.
  EXPECT_EQ(port->SetBaud(2000000), 1);
  ASSERT_TRUE(port->Write("X", 1, 2000));
  ASSERT_EQ(recv(adapter, got, sizeof got, 0), 1);

  // A lost link fails at once, not after the budget.
  close(adapter);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(port->Read(got, 1, 60000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_FALSE(port->IsOpen());
  EXPECT_FALSE(port->Write("X", 1, 60000));
}

TEST_F(BluetoothConnect, ProfileIsGivenBackOnClose) {
  for (int round = 0; round < 2; ++round) {
    int adapter = -1;
    auto port = Connect(adapter);
    ASSERT_TRUE(port->IsOpen()) << round;
    EXPECT_EQ(mock_->RegisteredProfiles(), 1);
    port.reset();
    EXPECT_EQ(mock_->RegisteredProfiles(), 0);
    // Our end is closed with the port: the adapter sees the link drop.
    char byte;
    EXPECT_EQ(recv(adapter, &byte, 1, 0), 0);
    close(adapter);
  }
}

TEST(BluetoothWithoutService, FailsWithAReason) {
  test::MockBluez mock("no-bluez");
  ASSERT_TRUE(mock.Ready()) << mock.Error();
  bool ok = true;
  auto port = Open(kAdapter, ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(port->FailureReason().rfind("Bluetooth is not available", 0), 0u) << port->FailureReason();
}

TEST(BluetoothWithChannel, NeedsKernelSupport) {
  if (KernelHasBluetooth()) GTEST_SKIP() << "this kernel has Bluetooth sockets";
  bool ok = true;
  auto port = Open(std::string(kAdapter) + ":1", ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(port->FailureReason(), "Bluetooth is not available on this system: the kernel has no Bluetooth support");
}

}  // namespace
}  // namespace qtravix
