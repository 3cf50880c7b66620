#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qtravix {

// Text keys to text values, ordered, keys compared byte for byte.
using PortSettings = std::map<std::string, std::string>;

// The value under `key`, or the empty text; never adds the key.
std::string GetSetting(const PortSettings& settings, const std::string& key);

// Pieces of `text` between occurrences of `delimiter`; empty pieces kept,
// the empty text gives one empty piece, a trailing delimiter gives a
// trailing empty piece.
std::vector<std::string> Split(std::string_view text, std::string_view delimiter);

// Reads a decimal number as atoi does: leading blanks and a sign allowed,
// stops at the first non-digit, no digits give 0. Saturates instead of
// overflowing.
int AtoI(std::string_view text);

// A port specification "com|NAME:BAUD", "tcp|IP:PORT" or
// "bt|AA:BB:CC:DD:EE:FF[:CHANNEL]" taken apart.
struct PortSpec {
  std::string kind;  // "com", "tcp" or "bt"
  PortSettings settings;
};

// False on a parameter error: fewer than two pieces at "|", a kind other
// than "com", "tcp" or "bt" (case counts), or fewer than two pieces at ":".
// Further pieces at either cut are ignored; nothing else is validated.
// "bt" has a grammar of its own, as its address holds colons: the 17
// characters of the address, then nothing or ":" and the channel ("mode"
// "client", "address", "channel" when given).
bool ParsePortSpec(std::string_view port_spec, PortSpec& out);

}  // namespace qtravix
