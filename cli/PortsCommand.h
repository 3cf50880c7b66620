#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Outcome.h"

namespace qtravix::cli {

// Prints `ports` one per line, or as {"ports":[...]} with --json.
Outcome PrintPorts(const PortsOptions& options, const std::vector<std::string>& ports, std::ostream& out);

// Lists the serial devices the window lists, in the same order.
Outcome RunPortsCommand(const PortsOptions& options, std::ostream& out);

}  // namespace qtravix::cli
