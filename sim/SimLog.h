#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace qtravix::sim {

// The simulator's log: one JSON object per line, flushed at once, e.g.
//   {"ms":12,"event":"command","text":"ZQI\r","hex":"5A51490D"}
//   {"ms":12,"event":"reply","action":"natural","text":"ZQI\rqTravix TE v2.2.29\r\r>","hex":"..."}
// "text" carries the exact bytes as code points U+0000 to U+00FF (so it is
// valid JSON for any byte); "hex" carries them too. "ms" counts from the
// simulator's start. Used by one thread at a time.
class SimLog {
 public:
  SimLog();
  ~SimLog();
  SimLog(const SimLog&) = delete;
  SimLog& operator=(const SimLog&) = delete;

  bool Open(const std::string& path, std::string* error);
  bool IsOpen() const { return file_ != nullptr; }

  // An event that carries bytes ("command", "reply", "announce", ...);
  // `action` is left out when empty.
  void Bytes(std::string_view event, std::string_view bytes, std::string_view action = {});
  // An event with one number ("baud", "hang_up", "stop", ...).
  void Value(std::string_view event, std::string_view key, int64_t value);

  // Bytes as code points U+0000..U+00FF in UTF-8.
  static std::string Latin1ToUtf8(std::string_view bytes);

 private:
  void WriteLine(const std::string& line);

  std::FILE* file_ = nullptr;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace qtravix::sim
