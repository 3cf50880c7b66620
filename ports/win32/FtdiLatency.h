#pragma once
#include <map>
#include <string>

namespace qtravix::win32 {

// Where the FTDI driver keeps its devices below HKEY_LOCAL_MACHINE.
inline constexpr char kFtdiBusKey[] = "SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS";

// The latency timer of each FTDI port, by port name ("COM3"), from the
// driver's "Device Parameters" (PortName, LatencyTimer) of every device
// instance below `bus_key`. Ports without the value are left out.
std::map<std::string, int> ReadFtdiLatencyTimers(const std::string& bus_key = kFtdiBusKey);

}  // namespace qtravix::win32
