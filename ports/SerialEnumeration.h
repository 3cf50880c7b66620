#pragma once
#include <string>
#include <vector>

namespace qtravix {

// Further device paths, separated by spaces, appended to every list (a
// simulator's pseudo-terminal, for example).
inline constexpr char kExtraPortsVariable[] = "QTRAVIX_EXTRA_PORTS";

// The serial devices the system knows, each as the path to open
// ("/dev/ttyUSB0"), in the order the system delivers them: not sorted,
// duplicates kept. Then the paths of QTRAVIX_EXTRA_PORTS, in their order.
// Empty when there are none; never fails.
std::vector<std::string> EnumerateSerialPorts();

// The same, with the system's device tree read below `system_root` instead
// of its usual place (the sysfs mount on Linux), so that tests can supply a
// tree of their own.
std::vector<std::string> EnumerateSerialPorts(const std::string& system_root);

// Appends the paths of QTRAVIX_EXTRA_PORTS; both platforms' lists end so.
void AppendExtraPorts(std::vector<std::string>& ports);

}  // namespace qtravix
