#include "PortFactory.h"

#include "SerialPort.h"
#include "TcpPort.h"

namespace qtravix {

std::unique_ptr<Port> CreatePort(const std::string& kind, const PortSettings& settings, bool& ok) {
  ok = false;
  if (kind == "com") return std::make_unique<SerialPort>(settings, ok);
  if (kind == "tcp") return std::make_unique<TcpPort>(settings, ok);
  return nullptr;
}

}  // namespace qtravix
