#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "LogFile.h"
#include "LogWriter.h"

namespace qtravix {

// A serial port's record of its openings, closings and the bytes it moved.
// Written only by the thread that calls the port's operations.
class TrafficLog : public LogWriter {
 public:
  // An empty path means no file: every call then does nothing.
  explicit TrafficLog(const std::string& path);
  ~TrafficLog() override;

  int LogData(const void* data, int32_t count, std::string_view label, std::string_view suffix) override;
  int LogEvent(std::string_view text, std::string_view label, std::string_view suffix) override;
  int LogText(std::string_view text) override;

 private:
  std::unique_ptr<LogFile> file_;
};

// Process-wide switches of the traffic log, read each time a serial port is
// constructed. They start from the environment variable below; a front end
// may change them.
inline constexpr const char* kTrafficLogVariable = "QTRAVIX_TRAFFIC_LOG";
// A file is written only above this level.
inline constexpr int32_t kTrafficLogFileLevel = 2;
// The level the environment variable switches on.
inline constexpr int32_t kTrafficLogOnLevel = 3;
// Directory and file paths are limited as in the original buffers.
inline constexpr size_t kMaxLogPathLength = 2047;

int32_t TrafficLogLevel();
void SetTrafficLogLevel(int32_t level);
// Put in front of the log directory name as it is: end it with "/" to mean
// a directory.
std::string LogBaseDirectory();
void SetLogBaseDirectory(const std::string& base);
// Set and not empty: level 3 with the value as base directory; otherwise
// level 0 and no base directory.
void LoadTrafficLogEnvironment();

// The daily file for a port constructed now: "<base>ZizivazozIvudavlog/
// portYYYYMMDD.log", after making that directory. Empty when the level is
// 2 or less, or when a path would be longer than 2047 characters.
std::string TrafficLogPath();

}  // namespace qtravix
