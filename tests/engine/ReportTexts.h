#pragma once
#include <cstdio>
#include <string>
#include <vector>

namespace qtravix {

// Report streams of whole updates, written as lists that add up.
using Texts = std::vector<std::string>;

inline Texts operator+(Texts a, const Texts& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Texts Times(int n, const Texts& texts) {
  Texts all;
  for (int i = 0; i < n; ++i) all = all + texts;
  return all;
}

inline constexpr char kOpened[] = "Port is opened!\r\n";
inline constexpr char kConnectionOk[] = "Device connection ok!\r\n";
inline constexpr char kFinished[] = "File download finished!\r\n";
inline constexpr char kMismatch[] = "**Failed** The upgrade file does not match the device model!\r\n";
inline constexpr char kPowerOn[] = "**Failed** Please power on the device again!\r\n";
inline constexpr char kStopFail[] = "**Failed** Request stop download fail,Upgrade again after power on!\r\n";
inline constexpr char kBaudChanged[] = "Change the baud rate to 2Mbps!\r\n";

// A report that names a line or record, from its format.
inline std::string AtLine(const char* format, int line) {
  char text[96];
  std::snprintf(text, sizeof text, format, line);
  return text;
}
inline std::string SendingError(int line) { return AtLine("**Failed** Sending error on %d line!\r\n", line); }

}  // namespace qtravix
