#include "PortFactory.h"

#include "BluetoothPort.h"
#include "SerialPort.h"
#include "TcpPort.h"

namespace qtravix {

std::unique_ptr<Port> CreatePort(const std::string& kind, const PortSettings& settings, bool& ok) {
  ok = false;
  if (kind == "com") return std::make_unique<SerialPort>(settings, ok);
  if (kind == "tcp") return std::make_unique<TcpPort>(settings, ok);
  if (kind == "bt") return std::make_unique<BluetoothPort>(settings, ok);
  return nullptr;
}

}  // namespace qtravix
