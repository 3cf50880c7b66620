/*
 * Builds the port specification for an update, choosing in order: a Bluetooth target if given,
 * else TCP when no device is named, else the serial device with its baud rate.
 */
#include "PortTarget.h"

#include "Platform.h"

namespace qtravix::cli {

namespace {

// Either character would split a port specification.
bool HasSeparator(const std::string& text) { return text.find_first_of("|:") != std::string::npos; }

}  // namespace

bool MakePortTarget(const UpdateOptions& options, PortTarget& target, std::string& error) {
  if (!options.bt_target.empty()) {
    target.port_spec = "bt|" + options.bt_target;
    target.device.clear();
    return true;
  }
  if (options.device.empty()) {
    target.port_spec = "tcp|" + options.tcp_host + ":" + options.tcp_port;
    target.device.clear();
    return true;
  }
  std::string device = options.device;
  // A name holding a separator is resolved to its real device, and that name is checked again. A
  // name without one is used as given.
  if (HasSeparator(device)) {
    std::string reason;
    if (!ResolvePath(SerialDevicePath(device), device, reason)) {
      error = "cannot find the device " + options.device + ": " + reason;
      return false;
    }
    if (HasSeparator(device)) {
      error = "the device " + device + " has ':' or '|' in its name, which a port specification cannot carry";
      return false;
    }
  }
  target.port_spec = "com|" + device + ":" + options.baud;
  target.device = device;
  return true;
}

}  // namespace qtravix::cli
