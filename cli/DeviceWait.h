#pragma once
#include <string>

namespace qtravix::cli {

// Waits up to `seconds` for the serial device at `path` to be there and to
// be openable by this user: a device just plugged in or bound appears
// first and gets its permissions from udev a little later. True once it
// is; false with `error` saying what it waited for in vain.
bool WaitForDevice(const std::string& path, int seconds, std::string& error);

}  // namespace qtravix::cli
