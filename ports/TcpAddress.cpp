/*
 * Checks TCP addresses as text: a host must be a dotted IPv4 address or a host name, a port a
 * decimal from 1 to 65535, and each check returns a sentence for people, empty when the text
 * passes.
 */
#include "TcpAddress.h"

namespace qtravix {

namespace {

constexpr size_t kMaxHostName = 253;
constexpr size_t kMaxLabel = 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Decimal 0 to `max` without leading zeros.
bool IsSmallNumber(std::string_view text, int max) {
  // At most three digits keeps value small; "007" fails for its leading zero, "256" parses and
  // fails against 255.
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return false;
  int value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return value <= max;
}

template <typename Each>
bool ForEachLabel(std::string_view text, Each each) {
  size_t begin = 0;
  for (;;) {
    const size_t dot = text.find('.', begin);
    // Every dot ends a label, so "a..b", a trailing dot or an empty text yield an empty label; the
    // callback decides.
    const std::string_view label = text.substr(begin, dot == std::string_view::npos ? dot : dot - begin);
    if (!each(label)) return false;
    if (dot == std::string_view::npos) return true;
    begin = dot + 1;
  }
}

bool AllDigits(std::string_view text) {
  for (char c : text) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

}  // namespace

bool IsDottedIpv4(std::string_view text) {
  int parts = 0;
  const bool ok = ForEachLabel(text, [&parts](std::string_view part) {
    ++parts;
    return IsSmallNumber(part, 255);
  });
  // Counting rejects "1.2.3" and "1.2.3.4.5" even when every part passed.
  return ok && parts == 4;
}

bool IsHostName(std::string_view text) {
  if (text.empty() || text.size() > kMaxHostName) return false;
  std::string_view last;
  const bool ok = ForEachLabel(text, [&last](std::string_view label) {
    if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!IsLetter(c) && !IsDigit(c) && c != '-') return false;
    }
    last = label;
    return true;
  });
  return ok && !AllDigits(last);
}

std::string CheckTcpHost(std::string_view host) {
  if (host.empty()) return "the adapter's address is empty";
  if (IsDottedIpv4(host) || IsHostName(host)) return {};
  const std::string quoted = "'" + std::string(host) + "'";
  // Digits and dots alone can only be meant as an address.
  bool numeric = true;
  for (char c : host) numeric = numeric && (IsDigit(c) || c == '.');
  if (numeric) return "the address " + quoted + " is not an IPv4 address (four numbers from 0 to 255)";
  return "the address " + quoted + " is neither an IPv4 address nor a host name";
}

std::string CheckTcpPortNumber(std::string_view port) {
  // Ten digits at most keep the sum within long long; "0", "65536" and "+80" all fail.
  bool ok = !port.empty() && port.size() <= 10 && AllDigits(port);
  if (ok) {
    long long value = 0;
    for (char c : port) value = value * 10 + (c - '0');
    ok = value >= 1 && value <= 65535;
  }
  if (ok) return {};
  return "the TCP port must be a whole number from 1 to 65535, not '" + std::string(port) + "'";
}

std::string CheckTcpAddress(std::string_view host, std::string_view port) {
  std::string error = CheckTcpHost(host);
  return error.empty() ? CheckTcpPortNumber(port) : error;
}

}  // namespace qtravix
