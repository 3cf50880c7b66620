#include "PortsCommand.h"

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "Platform.h"
#include "SerialEnumeration.h"

namespace qtravix::cli {

Outcome PrintPorts(const PortsOptions& options, const std::vector<std::string>& ports,
                   const BluetoothListing& bluetooth, std::ostream& out, std::ostream* notes) {
  if (options.json) {
    nlohmann::ordered_json object;
    object["ports"] = ports;
    for (const auto& device : bluetooth.devices) {
      object["bluetooth"].push_back(
          {{"kind", "bluetooth"}, {"name", device.name}, {"address", device.address}, {"connected", device.connected}});
    }
    out << object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
  } else {
    for (const auto& port : ports) out << port << '\n';
    for (const auto& device : bluetooth.devices) {
      out << "bluetooth " << device.address << ' ' << device.name << (device.connected ? " (connected)" : "") << '\n';
    }
  }
  if (notes && bluetooth.devices.empty() && !bluetooth.reason.empty()) {
    *notes << "no Bluetooth adapters: " << bluetooth.reason << '\n';
  }
  // No device is an answer, not a failure.
  return Outcome::kSucceeded;
}

Outcome RunPortsCommand(const PortsOptions& options, std::ostream& out) {
  // The reason is for a person: scripts read the list alone.
  std::ostream* notes = IsTerminal(stderr) ? &std::cerr : nullptr;
  return PrintPorts(options, EnumerateSerialPorts(), ListBluetoothDevices(), out, notes);
}

}  // namespace qtravix::cli
