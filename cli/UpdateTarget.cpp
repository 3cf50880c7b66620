/*
 * Turns command-line options into the PortTarget that update or identify opens, and builds the
 * opener that finds the adapter again after it restarts. --bt is chosen first, then a --port
 * device, then the --tcp target. A device name that a port specification cannot carry is replaced
 * by its resolved real path. StableDevicePath and MakeReopener work as a pair: the path is chosen
 * before the update, while the device exists, and the reopener resolves it afresh on each call.
 */
#include "UpdateTarget.h"

#include "Platform.h"
#include "PortFactory.h"
#include "SerialPort.h"

namespace qtravix::cli {

namespace {

// An empty device means the TCP target, copied as given with no further check.
bool MakeTarget(const std::string& device, const std::string& baud, const PortTarget& tcp, PortTarget& target,
                std::string& error) {
  if (device.empty()) {
    target = tcp;
    return true;
  }
  PortTarget serial = SerialTarget(device, baud);
  // Resolved only when the name does not fit; the real path is then checked again, since it may
  // not fit either.
  if (!serial.FitsSpec()) {
    std::string reason;
    if (!ResolvePath(SerialDevicePath(device), serial.address, reason)) {
      error = "cannot find the device " + device + ": " + reason;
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

}  // namespace

bool MakeUpdateTarget(const UpdateOptions& options, PortTarget& target, std::string& error) {
  // Checked first, so --bt wins over --port and --tcp. ParseTargetAddress's result goes unchecked
  // because the command line has already checked the address.
  if (!options.bt_target.empty()) {
    // Checked on the command line: "AA:BB:CC:DD:EE:FF[:CHANNEL]".
    ParseTargetAddress(kBluetoothKind, options.bt_target, target);
    return true;
  }
  return MakeTarget(options.device, options.baud, options.tcp, target, error);
}

bool MakeIdentifyTarget(const IdentifyOptions& options, PortTarget& target, std::string& error) {
  if (!options.bt_target.empty()) {
    ParseTargetAddress(kBluetoothKind, options.bt_target, target);
    return true;
  }
  return MakeTarget(options.device, options.baud, options.tcp, target, error);
}

std::string StableDevicePath(const std::string& device) {
  const std::string path = SerialDevicePath(device);
  // A link given is kept as is. Otherwise the real path is looked up among by-id links; any
  // failure falls back to the plain device path.
  if (IsLink(path)) return path;
  std::string real;
  std::string error;
  if (!ResolvePath(path, real, error)) return path;
  const std::string by_id = FindByIdLink(real);
  return by_id.empty() ? path : by_id;
}

PortOpener MakeReopener(const PortTarget& target, const std::string& stable_path) {
  // `target` and `stable_path` are captured by value, so the opener stays usable after the
  // caller's copies are gone.
  return [target, stable_path]() -> std::unique_ptr<Port> {
    PortTarget now = target;
    if (target.kind == kSerialKind) {
      std::string error;
      // The device is gone, or came back under a name a port specification cannot carry: no port
      // this time.
      if (!ResolvePath(stable_path, now.address, error)) return nullptr;
      if (!now.FitsSpec()) return nullptr;
    }
    bool ok = false;
    OpenFailure failure;
    // The failure details are dropped; only `ok` decides whether the port is returned.
    std::unique_ptr<Port> port = CreatePort(now.kind, now.Settings(), ok, failure);
    return ok ? std::move(port) : nullptr;
  };
}

}  // namespace qtravix::cli
