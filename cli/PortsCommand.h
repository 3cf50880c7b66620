#pragma once
#include <ostream>
#include <vector>

#include "CommandLine.h"
#include "Outcome.h"
#include "SerialEnumeration.h"

namespace qtravix::cli {

// Prints `ports` as a table (path, description, VID:PID, serial, by-id)
// followed by a note for each FTDI port whose latency timer is above 1 ms;
// with --json as {"ports":[paths...],"details":[{...every field...}]}.
// Ports the system knows nothing about (QTRAVIX_EXTRA_PORTS) have no
// columns: a list of only those is their paths, one per line, and has no
// "details".
Outcome PrintPorts(const PortsOptions& options, const std::vector<SerialPortDetails>& ports, std::ostream& out);

// Lists the serial devices the window lists, in the same order.
Outcome RunPortsCommand(const PortsOptions& options, std::ostream& out);

}  // namespace qtravix::cli
