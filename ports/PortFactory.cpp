/*
 * Maps a kind text to a port class and constructs it with the caller's ok flag, then copies that
 * port's LastOpenFailure out to the caller.
 */
#include "PortFactory.h"

#include "BluetoothPort.h"
#include "SerialPort.h"
#include "TcpPort.h"

namespace qtravix {

namespace {

template <typename Kind>
std::unique_ptr<Port> Make(const PortSettings& settings, bool& ok, OpenFailure& failure) {
  auto port = std::make_unique<Kind>(settings, ok);
  failure = port->LastOpenFailure();
  return port;
}

}  // namespace

std::unique_ptr<Port> CreatePort(const std::string& kind, const PortSettings& settings, bool& ok,
                                 OpenFailure& failure) {
  // Resetting first means an unknown kind returns nullptr with ok false and an empty failure.
  ok = false;
  failure = {};
  if (kind == "com") return Make<SerialPort>(settings, ok, failure);
  if (kind == "tcp") return Make<TcpPort>(settings, ok, failure);
  if (kind == kBluetoothKind) return Make<BluetoothPort>(settings, ok, failure);
  return nullptr;
}

}  // namespace qtravix
