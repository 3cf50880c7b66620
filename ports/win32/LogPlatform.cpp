#include "LogPlatform.h"

#include <direct.h>
#include <windows.h>

namespace qtravix {

LocalTime LocalTimeNow() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  LocalTime t;
  t.year = now.wYear;
  t.month = now.wMonth;
  t.day = now.wDay;
  t.hour = now.wHour;
  t.minute = now.wMinute;
  t.second = now.wSecond;
  t.millisecond = now.wMilliseconds;
  return t;
}

char PathSeparator() { return '\\'; }

void MakeDirectory(const std::string& path) { _mkdir(path.c_str()); }

// Text mode: each line ends in CR LF in the file.
std::FILE* OpenForAppend(const std::string& path) { return std::fopen(path.c_str(), "a+t"); }

}  // namespace qtravix
