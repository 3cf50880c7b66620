#include "UpdateTarget.h"

#include "Platform.h"
#include "SerialPort.h"

namespace qtravix::cli {

bool MakeUpdateTarget(const UpdateOptions& options, PortTarget& target, std::string& error) {
  if (!options.bt_target.empty()) {
    // Checked on the command line: "AA:BB:CC:DD:EE:FF[:CHANNEL]".
    ParseTargetAddress(kBluetoothKind, options.bt_target, target);
    return true;
  }
  if (options.device.empty()) {
    target = options.tcp;
    return true;
  }
  PortTarget serial = SerialTarget(options.device, options.baud);
  if (!serial.FitsSpec()) {
    std::string reason;
    if (!ResolvePath(SerialDevicePath(options.device), serial.address, reason)) {
      error = "cannot find the device " + options.device + ": " + reason;
      return false;
    }
    if (!serial.FitsSpec()) {
      error = "the device " + serial.address + " has ':' or '|' in its name, which a port specification cannot carry";
      return false;
    }
  }
  target = serial;
  return true;
}

}  // namespace qtravix::cli
