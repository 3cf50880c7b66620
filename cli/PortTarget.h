#pragma once
#include <string>

#include "CommandLine.h"

namespace qtravix::cli {

struct PortTarget {
  std::string port_spec;
  std::string device;  // the serial device named in it; empty for TCP and Bluetooth
};

// The port specification the window would build: "com|%s:%s" with device and
// rate, "tcp|%s:%s" with address and port, or "bt|" with the Bluetooth
// address and optional channel. A device name holding ":" or
// "|" cannot pass through it, so it is resolved to the real device first;
// false with `error` set when that fails or the real name holds one too.
bool MakePortTarget(const UpdateOptions& options, PortTarget& target, std::string& error);

}  // namespace qtravix::cli
