#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "Bluetooth.h"
#include "CommandLine.h"
#include "Outcome.h"

namespace qtravix::cli {

// Prints the serial devices one per line, then each paired Bluetooth
// adapter as "bluetooth ADDRESS NAME", with " (connected)" when it is; with
// --json {"ports":[...]} and, when there are adapters,
// "bluetooth":[{"kind":"bluetooth","name":...,"address":...,"connected":...}].
// Why no adapter is listed goes to `notes` (a person's terminal), if given.
Outcome PrintPorts(const PortsOptions& options, const std::vector<std::string>& ports,
                   const BluetoothListing& bluetooth, std::ostream& out, std::ostream* notes);

// Lists the serial devices and the paired Bluetooth adapters the window
// lists, in the same order.
Outcome RunPortsCommand(const PortsOptions& options, std::ostream& out);

}  // namespace qtravix::cli
