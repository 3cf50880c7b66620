#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "Bluetooth.h"

namespace qtravix::bluez {

// BlueZ over the system D-Bus (DBUS_SYSTEM_BUS_ADDRESS, when set, names
// the bus), with sd-bus. Each call opens its own bus connection, so any
// thread may call; one object is used by one thread at a time.

BluetoothListing ListDevices();

// Why there is no Bluetooth service to talk to: the kernel has no
// Bluetooth sockets, or bluetoothd does not run.
std::string UnavailableReason();

// A serial port profile connection that BlueZ has made for us and handed
// over as a connected socket. It keeps its bus connection and the profile
// registered while the socket is in use: BlueZ ties a profile's
// connections to its owner on the bus.
class ProfileConnection {
 public:
  // Registers a client profile for the serial port profile, asks BlueZ to
  // connect it to the paired device at `address` and waits at most
  // `timeout_ms` for the socket. nullptr and `reason` on failure.
  static std::unique_ptr<ProfileConnection> Connect(const std::string& address, int32_t timeout_ms,
                                                    std::string& reason);
  // Unregisters the profile; the socket stays with whoever took it.
  ~ProfileConnection();

  ProfileConnection(const ProfileConnection&) = delete;
  ProfileConnection& operator=(const ProfileConnection&) = delete;

  // The connected socket, once; -1 afterwards.
  int TakeSocket();

  struct State;

 private:
  explicit ProfileConnection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qtravix::bluez
