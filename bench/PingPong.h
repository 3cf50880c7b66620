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

}  // namespace qtravix::bench
