#pragma once
#include <string>

namespace qtravix::cli {

// Why the serial device at `path` cannot be opened, in words for people,
// found by trying what the serial port tries; the empty text when it opens
// now. Opens the device for a moment.
std::string DiagnoseDevice(const std::string& path);

// Words for the errno of a failed open or lock; `group` owns the device.
std::string DescribeOpenError(int error, const std::string& group);

}  // namespace qtravix::cli
