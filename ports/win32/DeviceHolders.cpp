#include "DeviceHolders.h"

namespace qtravix {

// The system refuses to open a serial port that another process has open.
std::vector<DeviceHolder> FindDeviceHolders(const std::string&) { return {}; }

}  // namespace qtravix
