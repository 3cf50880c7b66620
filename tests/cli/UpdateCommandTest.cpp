/*
 * Checks that TrafficLogBase appends the separator unless the directory already ends in one. A
 * trailing slash counts even when the separator is a backslash, but not the reverse.
 */
#include <gtest/gtest.h>

#include <string>

#include "UpdateCommand.h"

namespace qtravix::cli {
namespace {

TEST(TrafficLogBaseTest, EndsInOneSeparatorOfThePlatform) {
  struct Case {
    const char* directory;
    char separator;
    const char* base;
  };
  const Case cases[] = {
      {"/tmp/logs", '/', "/tmp/logs/"},
      {"/tmp/logs/", '/', "/tmp/logs/"},
      {"/", '/', "/"},
      {"logs\\", '/', "logs\\/"},  // a backslash is part of a name here
      {"C:\\logs", '\\', "C:\\logs\\"},
      {"C:\\logs\\", '\\', "C:\\logs\\"},
      {"C:/logs/", '\\', "C:/logs/"},
      {"C:\\", '\\', "C:\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrafficLogBase(c.directory, c.separator), c.base) << c.directory << " with " << c.separator;
  }
}

}  // namespace
}  // namespace qtravix::cli
