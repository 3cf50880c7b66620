#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace qtravix::cli {

// SHA-256 of a whole byte string, as 64 lower-case hex digits. The station
// records it so that a unit's record names the exact image it was given.
std::string Sha256Hex(const uint8_t* data, size_t size);
inline std::string Sha256Hex(const std::string& bytes) {
  return Sha256Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace qtravix::cli
