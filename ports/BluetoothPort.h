#pragma once
#include <memory>
#include <string>

#include "OpenFailure.h"
#include "Port.h"

namespace qtravix {

// A byte channel over one Bluetooth serial port profile (RFCOMM)
// connection, made without root and without a bound /dev/rfcomm device.
// Settings: "address" (AA:BB:CC:DD:EE:FF) and "channel". Without a
// channel, BlueZ connects the profile for us over the system D-Bus (it
// finds the channel and hands over the connected socket); with one, the
// port opens an RFCOMM socket to that channel itself. A connect waits at
// most kBluetoothConnectTimeoutMs.
//
// Once connected it behaves like a TcpPort client, without a thread: the
// caller's thread receives and sends. A lost link fails Read and Write at
// once and closes the port. SetBaud changes nothing: the adapter switches
// the module's line speed on its own side. Linux only; elsewhere it never
// opens.
class BluetoothPort : public Port {
 public:
  static constexpr int32_t kBluetoothConnectTimeoutMs = 10000;

  BluetoothPort(const PortSettings& settings, bool& ok);
  // A port over a stream socket already connected to the adapter (or to
  // something playing it); it takes the descriptor over.
  static std::unique_ptr<BluetoothPort> FromConnectedSocket(int fd);
  ~BluetoothPort() override;

  BluetoothPort(const BluetoothPort&) = delete;
  BluetoothPort& operator=(const BluetoothPort&) = delete;

  void Close() override;
  // Waits until `count` bytes have arrived; on time-out they stay for a
  // later Read. Fails at once when the link is lost.
  bool Read(void* buffer, int32_t count, int32_t timeout_ms) override;
  bool Write(const void* data, int32_t count, int32_t timeout_ms) override;
  // Drops every byte that has arrived.
  void Purge() override;
  int32_t Available() override;
  // False once the link is lost.
  bool IsOpen() override;
  bool Reopen() override;
  Port* Accept(const PortSettings& settings, int32_t timeout_ms) override;
  // Gives 1 and changes nothing.
  int32_t SetBaud(int32_t baud) override;

  // Why the last opening failed, in words for people; empty after success.
  const std::string& FailureReason() const;
  // The same as the other ports give it: step kBluetooth, the address as
  // the target, the reason as its words.
  OpenFailure LastOpenFailure() const;

  struct Impl;

 private:
  explicit BluetoothPort(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qtravix
