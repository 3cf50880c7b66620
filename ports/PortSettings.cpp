/*
 * Text helpers for port settings: a lookup that never inserts, a splitter that keeps empty pieces,
 * and an atoi-like reader that saturates.
 */
#include "PortSettings.h"

#include <climits>

namespace qtravix {

std::string GetSetting(const PortSettings& settings, const std::string& key) {
  auto it = settings.find(key);
  return it == settings.end() ? std::string() : it->second;
}

std::vector<std::string> Split(std::string_view text, std::string_view delimiter) {
  std::vector<std::string> pieces;
  if (delimiter.empty()) {
    pieces.emplace_back(text);
    return pieces;
  }
  // Appending one delimiter makes every piece end in a delimiter, so no last-piece case is needed:
  // "a::b" with ":" becomes "a::b:" and gives "a", "", "b".
  std::string working(text);
  working.append(delimiter);
  size_t pos = 0;
  while (pos < working.size()) {
    size_t hit = working.find(delimiter, pos);
    pieces.emplace_back(working.substr(pos, hit - pos));
    pos = hit + delimiter.size();
  }
  return pieces;
}

int AtoI(std::string_view text) {
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (i < text.size() && blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Clamping at INT_MAX+1 keeps the accumulator from overflowing on long runs of digits, yet
    // still lets "-2147483648" come out as exactly INT_MIN.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  // The value INT_MAX+1 is reachable only without a minus sign, and saturates to INT_MAX here.
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace qtravix
