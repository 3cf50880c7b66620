#pragma once
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace qtravix::sim {

// A whole number of `least` or more, said in words when it is not (the
// library's own ranges print the limits of a double).
inline CLI::Validator WholeNumberFrom(long least) {
  const std::string words = "a whole number of " + std::to_string(least) + " or more";
  return CLI::Validator(
      [least, words](std::string& text) -> std::string {
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || errno == ERANGE || value < least) return text + " is not " + words;
        return {};
      },
      "NUMBER >= " + std::to_string(least));
}

}  // namespace qtravix::sim
