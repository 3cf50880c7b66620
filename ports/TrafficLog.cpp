/*
 * Keeps the process-wide traffic-log level and base directory behind one mutex and builds the
 * daily log path from them. Every getter and setter goes through Loaded, which locks and reads the
 * environment variable on first use only. LoadTrafficLogEnvironment reads it again on demand,
 * which replaces whatever the setters stored. TrafficLog itself only forwards to its LogFile.
 */
#include "TrafficLog.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "LogPlatform.h"

namespace qtravix {

namespace {

constexpr const char* kLogDirectoryStem = "ZizivazozIvudav";
constexpr const char* kLogDirectorySuffix = "log";
constexpr const char* kLogFilePrefix = "port";
constexpr const char* kLogFileExtension = ".log";

// Built on first use as a function-local static; loaded tells whether the environment variable has
// been read into level and base yet.
struct Switches {
  std::mutex mutex;
  bool loaded = false;
  int32_t level = 0;
  std::string base;
};

Switches& TheSwitches() {
  static Switches switches;
  return switches;
}

// Callers hold the mutex.
void LoadLocked(Switches& s) {
  const char* value = std::getenv(kTrafficLogVariable);
  if (value != nullptr && *value != '\0') {
    s.level = kTrafficLogOnLevel;
    s.base = value;
  } else {
    s.level = 0;
    s.base.clear();
  }
  s.loaded = true;
}

// Hands the lock back through the caller's lock object, so the caller reads or writes one field
// under the mutex until its lock goes out of scope.
Switches& Loaded(std::unique_lock<std::mutex>& lock) {
  Switches& s = TheSwitches();
  lock = std::unique_lock<std::mutex>(s.mutex);
  if (!s.loaded) LoadLocked(s);
  return s;
}

}  // namespace

TrafficLog::TrafficLog(const std::string& path) : file_(std::make_unique<LogFile>(path)) {}

TrafficLog::~TrafficLog() = default;

int TrafficLog::LogData(const void* data, int32_t count, std::string_view label, std::string_view suffix) {
  return file_->LogData(data, count, label, suffix);
}

int TrafficLog::LogEvent(std::string_view text, std::string_view label, std::string_view suffix) {
  return file_->LogEvent(text, label, suffix);
}

int TrafficLog::LogText(std::string_view text) { return file_->LogText(text); }

int32_t TrafficLogLevel() {
  std::unique_lock<std::mutex> lock;
  return Loaded(lock).level;
}

void SetTrafficLogLevel(int32_t level) {
  std::unique_lock<std::mutex> lock;
  Loaded(lock).level = level;
}

std::string LogBaseDirectory() {
  std::unique_lock<std::mutex> lock;
  return Loaded(lock).base;
}

void SetLogBaseDirectory(const std::string& base) {
  std::unique_lock<std::mutex> lock;
  Loaded(lock).base = base;
}

void LoadTrafficLogEnvironment() {
  Switches& s = TheSwitches();
  std::lock_guard<std::mutex> lock(s.mutex);
  LoadLocked(s);
}

std::string TrafficLogPath() {
  std::string base;
  {
    std::unique_lock<std::mutex> lock;
    Switches& s = Loaded(lock);
    // Level 2 or below means no file, and the base is not even copied.
    if (s.level <= kTrafficLogFileLevel) return {};
    base = s.base;
  }
  // A path cut to fit would name some other place: no log instead.
  const std::string directory = base + kLogDirectoryStem + kLogDirectorySuffix;
  if (directory.size() > kMaxLogPathLength) return {};
  const LocalTime today = LocalTimeNow();
  char date[32];
  // Zero-padded year, month and day, eight digits in all; for example year 7, month 3, day 5 gives
  // 00070305.
  std::snprintf(date, sizeof date, "%04d%02d%02d", today.year, today.month, today.day);
  const std::string path = directory + PathSeparator() + kLogFilePrefix + date + kLogFileExtension;
  if (path.size() > kMaxLogPathLength) return {};
  MakeDirectory(directory);
  return path;
}

}  // namespace qtravix
