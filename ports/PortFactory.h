#pragma once
#include <functional>
#include <memory>
#include <string>

#include "OpenFailure.h"
#include "Port.h"
#include "PortTarget.h"

namespace qtravix {

// Creates the port of a kind ("com": SerialPort, "tcp": TcpPort, "bt":
// BluetoothPort) from its settings. Always hands back an object (nullptr only for an unknown kind);
// `ok` tells whether the device or connection opened, and when it did not,
// `failure` why.
using PortFactory = std::function<std::unique_ptr<Port>(const std::string& kind, const PortSettings& settings,
                                                        bool& ok, OpenFailure& failure)>;

std::unique_ptr<Port> CreatePort(const std::string& kind, const PortSettings& settings, bool& ok,
                                 OpenFailure& failure);

}  // namespace qtravix
