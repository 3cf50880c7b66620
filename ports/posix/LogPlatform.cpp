/*
 * Supplies the POSIX side of logging: the local wall-clock time with milliseconds, the path
 * separator, directory creation and append-mode file opening.
 */
#include "LogPlatform.h"

#include <sys/stat.h>
#include <time.h>

namespace qtravix {

LocalTime LocalTimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  LocalTime t;
  t.year = local.tm_year + 1900;
  t.month = local.tm_mon + 1;
  t.day = local.tm_mday;
  t.hour = local.tm_hour;
  t.minute = local.tm_min;
  t.second = local.tm_sec;
  // Taken from the same timespec as the seconds, so both fields describe one instant; the value
  // lies from 0 to 999.
  t.millisecond = static_cast<int>(now.tv_nsec / 1000000);
  return t;
}

char PathSeparator() { return '/'; }

void MakeDirectory(const std::string& path) { ::mkdir(path.c_str(), 0777); }

// "e": close-on-exec, so a child process never inherits the log.
std::FILE* OpenForAppend(const std::string& path) { return std::fopen(path.c_str(), "a+e"); }

}  // namespace qtravix
