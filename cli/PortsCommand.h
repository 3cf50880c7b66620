#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "Bluetooth.h"
#include "CommandLine.h"
#include "Outcome.h"
#include "SerialEnumeration.h"

namespace qtravix::cli {

// Prints `ports` as a table (path, description, VID:PID, serial, by-id)
// followed by a note for each FTDI port whose latency timer is above 1 ms,
// then each paired Bluetooth adapter as "bluetooth ADDRESS NAME", with
// " (connected)" when it is. With --json: {"ports":[paths...]}, with
// "details":[{...every field...}] when the system describes a port and
// "bluetooth":[{"kind","name","address","connected"}] when there are
// adapters. Ports the system knows nothing about (QTRAVIX_EXTRA_PORTS)
// have no columns: a list of only those is their paths, one per line.
// Why no adapter is listed goes to `notes` (a person's terminal), if given.
Outcome PrintPorts(const PortsOptions& options, const std::vector<SerialPortDetails>& ports,
                   const BluetoothListing& bluetooth, std::ostream& out, std::ostream* notes);

// Lists the serial devices and the paired Bluetooth adapters the window
// lists, in the same order.
Outcome RunPortsCommand(const PortsOptions& options, std::ostream& out);

}  // namespace qtravix::cli
