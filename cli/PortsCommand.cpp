#include "PortsCommand.h"

#include <nlohmann/json.hpp>

#include "SerialEnumeration.h"

namespace qtravix::cli {

Outcome PrintPorts(const PortsOptions& options, const std::vector<std::string>& ports, std::ostream& out) {
  if (options.json) {
    nlohmann::ordered_json object;
    object["ports"] = ports;
    out << object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
  } else {
    for (const auto& port : ports) out << port << '\n';
  }
  // No device is an answer, not a failure.
  return Outcome::kSucceeded;
}

Outcome RunPortsCommand(const PortsOptions& options, std::ostream& out) {
  return PrintPorts(options, EnumerateSerialPorts(), out);
}

}  // namespace qtravix::cli
