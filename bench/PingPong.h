#pragma once
#include <string>
#include <vector>

#include "ImageBuilder.h"

namespace qtravix::bench {

// One command and all the adapter sends back for it (echo, answer,
// prompt), byte for byte as they travel during a download.
struct WireExchange {
  std::string command;
  std::string reply;
};

// The exchanges of an adapter download of `image` answered at once: pack
// 1 "...", pack 2 "OK", echo on.
std::vector<WireExchange> RecordExchanges(const sim::BuiltImage& image);

// The floors: the same exchanges as a plain write and bulk read, no engine
// and no simulator; a thread on the other end answers each command as soon
// as its "\r" is in. Seconds each exchange took, in order; empty with
// `error` set on failure.
std::vector<double> PtyPingPong(const std::vector<WireExchange>& exchanges, std::string* error);
std::vector<double> SocketPingPong(const std::vector<WireExchange>& exchanges, std::string* error);

// The exchanges of a module download of `image` after the speed switch:
// "ZQDLDT" and the line's digits, echoed and answered "OK".
std::vector<WireExchange> ModuleLineExchanges(const sim::BuiltImage& image);

// The floor of a throttled update: through a pty as above, but the other
// end answers each command when a line at `baud` would have carried the
// command and its reply, counted from the command's first byte as the
// throttling simulator counts. What is left above that wire time is the
// pty's round trip on this machine, which no engine can avoid.
std::vector<double> ThrottledPtyPingPong(const std::vector<WireExchange>& exchanges, int baud, std::string* error);

}  // namespace qtravix::bench
