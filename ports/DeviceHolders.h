#pragma once
#include <string>
#include <vector>

namespace qtravix {

// A process other than this one that has a device open.
struct DeviceHolder {
  int pid = 0;
  std::string name;  // the process's command name
};

// The other processes that have `device` open, as far as this user may see
// (on Linux through /proc/PID/fd; other users' processes stay hidden to an
// unprivileged user). A program that opens a serial line without taking its
// lock (a terminal program, a modem service probing) is only found this
// way. Empty on Windows, where the system refuses a shared serial port.
std::vector<DeviceHolder> FindDeviceHolders(const std::string& device);

}  // namespace qtravix
