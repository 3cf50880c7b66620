#include "PortSettings.h"

#include <climits>

#include "Bluetooth.h"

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
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

namespace {

// A Bluetooth address has colons of its own: it is the first 17
// characters, then optionally ":" and the RFCOMM channel.
bool ParseBluetoothTarget(const std::string& target, PortSpec& out) {
  if (target.size() < kBluetoothAddressLength) return false;
  const std::string rest = target.substr(kBluetoothAddressLength);
  if (!rest.empty() && rest[0] != ':') return false;
  out.kind = "bt";
  out.settings.clear();
  out.settings["mode"] = "client";
  out.settings["address"] = target.substr(0, kBluetoothAddressLength);
  if (!rest.empty()) out.settings["channel"] = Split(rest.substr(1), ":")[0];
  return true;
}

}  // namespace

bool ParsePortSpec(std::string_view port_spec, PortSpec& out) {
  const auto pieces = Split(port_spec, "|");
  if (pieces.size() < 2) return false;
  const std::string& kind = pieces[0];
  if (kind == "bt") return ParseBluetoothTarget(pieces[1], out);
  if (kind != "com" && kind != "tcp") return false;
  const auto parts = Split(pieces[1], ":");
  if (parts.size() < 2) return false;
  out.kind = kind;
  out.settings.clear();
  if (kind == "com") {
    out.settings["mode"] = "direct";
    out.settings["name"] = parts[0];
    out.settings["baud"] = parts[1];
  } else {
    out.settings["mode"] = "client";
    out.settings["remote_ip"] = parts[0];
    out.settings["remote_port"] = parts[1];
  }
  return true;
}

}  // namespace qtravix
