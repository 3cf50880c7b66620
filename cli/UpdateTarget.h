#pragma once
#include <string>

#include "CommandLine.h"
#include "PortTarget.h"

namespace qtravix::cli {

// What an update opens: the --bt adapter, the --tcp target as read, or the
// --port device at --baud. A device name that a port specification cannot carry (one with
// ":" or "|", as under /dev/serial/by-path/) is resolved to the real device
// first; false with `error` set when that fails or the real name cannot be
// carried either.
bool MakeUpdateTarget(const UpdateOptions& options, PortTarget& target, std::string& error);

}  // namespace qtravix::cli
