#include "ComPortList.h"

#include "PortSettings.h"

namespace qtravix {

namespace {

constexpr std::string_view kComPrefix = "COM";
constexpr int kFirstComPort = 1;
constexpr int kLastComPort = 256;

}  // namespace

std::optional<std::string> ComPortName(std::string_view data) {
  data = data.substr(0, data.find('\0'));
  if (!data.starts_with(kComPrefix)) return std::nullopt;
  // AtoI reads by the %d rules; it gives 0 for no digits and saturates, so
  // both fall outside the range.
  const int number = AtoI(data.substr(kComPrefix.size()));
  if (number < kFirstComPort || number > kLastComPort) return std::nullopt;
  return std::string(kComPrefix) + std::to_string(number);
}

std::vector<std::string> ListComPorts(const ComPortValueReader& read_value) {
  std::vector<std::string> names;
  std::string data;
  for (uint32_t index = 0; read_value(index, data); ++index) {
    if (auto name = ComPortName(data)) names.push_back(std::move(*name));
  }
  return names;
}

}  // namespace qtravix
