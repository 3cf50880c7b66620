#include "SerialEnumeration.h"

#include <cstdlib>
#include <string_view>

namespace qtravix {

void AppendExtraPorts(std::vector<std::string>& ports) {
  const char* value = std::getenv(kExtraPortsVariable);
  if (!value) return;
  std::string_view rest(value);
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \t\n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \t\n");
    ports.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
}

}  // namespace qtravix
