#pragma once
#include <cstdint>
#include <string_view>

namespace qtravix {

// A writer of traffic log lines. Each call gives the number of characters
// written, or -1 when nothing was written.
class LogWriter {
 public:
  virtual ~LogWriter() = default;

  // "[time:T]<label>[len:<count>]<hex of data><suffix>\n"
  virtual int LogData(const void* data, int32_t count, std::string_view label, std::string_view suffix) = 0;
  // "[time:T]<label>[len:<length of text>]<text><suffix>\n"
  virtual int LogEvent(std::string_view text, std::string_view label, std::string_view suffix) = 0;
  // The text as it is: no time stamp, no line end.
  virtual int LogText(std::string_view text) = 0;
};

}  // namespace qtravix
