#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qtravix {

// Reads the data of the value with this index of the registry's serial
// port key (Windows: HARDWARE\DEVICEMAP\SERIALCOMM). False for whatever
// reason (no more values, too long for its buffer, an error) ends the list.
using ComPortValueReader = std::function<bool(uint32_t index, std::string& data)>;

// "COMn" when the data reads as "COM%d" with 1 <= n <= 256 (blanks and a
// sign before the number allowed, anything after it ignored); none
// otherwise. The text is read up to its first NUL.
std::optional<std::string> ComPortName(std::string_view data);

// The port names of the values read from index 0 up to the first failing
// read, in the order delivered: not sorted, duplicates kept, values that
// are no port name skipped.
std::vector<std::string> ListComPorts(const ComPortValueReader& read_value);

}  // namespace qtravix
