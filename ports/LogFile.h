#pragma once
#include <cstdio>
#include <string>

#include "LogWriter.h"

namespace qtravix {

// Appends log lines to one file and flushes after every line, so lines of
// several writers on the same file interleave whole.
class LogFile : public LogWriter {
 public:
  // An empty path, or a file that cannot be opened, leaves the writer
  // without a stream: every call then gives -1 and does nothing.
  explicit LogFile(const std::string& path);
  ~LogFile() override;

  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  int LogData(const void* data, int32_t count, std::string_view label, std::string_view suffix) override;
  int LogEvent(std::string_view text, std::string_view label, std::string_view suffix) override;
  int LogText(std::string_view text) override;

  bool HasStream() const { return stream_ != nullptr; }

  // "YYYY-MM-DD hh:mm:ss.mmm", local time.
  static std::string TimeStamp();

 private:
  int Put(const std::string& text);

  std::FILE* stream_ = nullptr;
};

}  // namespace qtravix
