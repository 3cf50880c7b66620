#pragma once
#include <cstdio>
#include <string>

// What the traffic log needs of the platform; one source file per platform.
namespace qtravix {

struct LocalTime {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

// Local date and time, all fields from one reading of the clock.
LocalTime LocalTimeNow();

char PathSeparator();

// Makes one directory level; a failure (it exists, say) is left to the
// caller to notice when it opens a file there.
void MakeDirectory(const std::string& path);

// Opens a text file for appending, keeping what is there; nullptr on failure.
std::FILE* OpenForAppend(const std::string& path);

}  // namespace qtravix
