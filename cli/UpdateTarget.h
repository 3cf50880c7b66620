#pragma once
#include <string>

#include "CommandLine.h"
#include "AdapterVerify.h"
#include "PortTarget.h"

namespace qtravix::cli {

// What an update opens: the --bt adapter, the --tcp target as read, or the
// --port device at --baud. A device name that a port specification cannot carry (one with
// ":" or "|", as under /dev/serial/by-path/) is resolved to the real device
// first; false with `error` set when that fails or the real name cannot be
// carried either.
bool MakeUpdateTarget(const UpdateOptions& options, PortTarget& target, std::string& error);
// The same for the adapter of `identify`.
bool MakeIdentifyTarget(const IdentifyOptions& options, PortTarget& target, std::string& error);

// A name of the serial device that stays when the device goes away and
// comes back under another name: the device as given when that is a link
// (a /dev/serial/by-id name, say), else a by-id link that points to it,
// else the device's path itself.
std::string StableDevicePath(const std::string& device);
// The port of `target` opened afresh; a serial device is found again
// through `stable_path` on every call. nullptr when it does not open.
PortOpener MakeReopener(const PortTarget& target, const std::string& stable_path);

}  // namespace qtravix::cli
