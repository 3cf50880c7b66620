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

}  // namespace qtravix
