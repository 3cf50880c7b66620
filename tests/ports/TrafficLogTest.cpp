/*
 * Tests the traffic log: the exact line format written by TrafficLog and LogFile, millisecond
 * local time stamps, and the flush after every line. It checks that nothing is written when no
 * file can be opened, that lines are appended to existing content, and that two open logs
 * interleave lines in call order. Further tests cover the daily file path built from the global
 * level and base directory, and how LoadTrafficLogEnvironment sets both from the environment. Each
 * test works in its own fresh temporary directory, and TearDown resets the global settings.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "LogFile.h"
#include "LogPlatform.h"
#include "TrafficLog.h"

namespace qtravix {
namespace {

namespace fs = std::filesystem;

// Groups 1 to 6 are the date and time fields and group 7 is the body; the stamp inside the
// brackets is 23 characters, as in "YYYY-MM-DD HH:MM:SS.mmm".
const std::regex kStamped(R"(\[time:(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.\d{3}\](.*))");

class TrafficLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // create_directory returns false when the name already exists, so the loop retries with new
    // random numbers until it gets a directory of its own.
    for (;;) {
      dir_ = fs::temp_directory_path() / ("qtravix-log-test-" + std::to_string(random()));
      if (fs::create_directory(dir_)) break;
    }
  }
  void TearDown() override {
    // Level and base directory are process-wide settings; resetting them keeps
    // DailyPathOnlyAboveLevelTwo from leaking into later tests.
    SetTrafficLogLevel(0);
    SetLogBaseDirectory("");
    fs::remove_all(dir_);
  }

  std::string FilePath() const { return (dir_ / "port.log").string(); }

  static std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The lines with their time stamps checked and cut off.
  static std::vector<std::string> Bodies(const std::string& path) {
    std::vector<std::string> bodies;
    for (const std::string& line : Lines(path)) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, kStamped)) << line;
      // When the match fails, m is empty and the whole line is kept, so the comparison that
      // follows shows what was actually written.
      bodies.push_back(m.size() > 7 ? m[7].str() : line);
    }
    return bodies;
  }

  static std::string Today() {
    const LocalTime t = LocalTimeNow();
    char date[16];
    // Eight digits, year, month and day, as used in the daily file name.
    std::snprintf(date, sizeof date, "%04d%02d%02d", t.year, t.month, t.day);
    return date;
  }

  fs::path dir_;
};

struct LineCase {
  const char* what;
  bool event;
  std::string bytes;  // data, or the event's text
  const char* label;
  const char* suffix;
  std::string expected;
};

TEST_F(TrafficLogTest, LinesKeepTheirExactFormat) {
  const LineCase cases[] = {
      {"data out", false, "ATZ\r", "  Data[out]:", "", "  Data[out]:[len:4]41545A0D"},
      {"every nibble upper case", false, std::string("\x00\x0F\xF0\xFF\x7F\x80\x0A", 7), "  Data[in]:", "",
       "  Data[in]:[len:7]000FF0FF7F800A"},
      {"zero bytes", false, "", "  Data[in]:", "", "  Data[in]:[len:0]"},
      {"suffix after the hex", false, "A", "L:", " end", "L:[len:1]41 end"},
      {"opened event", true, "COM5:115200", "ComPort:", " Is Opened!", "ComPort:[len:11]COM5:115200 Is Opened!"},
      {"closed event", true, "/dev/ttyUSB0:38400", "ComPort:", " Is Closed!",
       "ComPort:[len:18]/dev/ttyUSB0:38400 Is Closed!"},
      {"empty event text", true, "", "ComPort:", " Is Opened!", "ComPort:[len:0] Is Opened!"},
  };
  std::vector<std::string> expected;
  {
    TrafficLog log(FilePath());
    for (const LineCase& c : cases) {
      SCOPED_TRACE(c.what);
      // The return value is the number of bytes written; for "  Data[out]:[len:4]41545A0D" (27
      // characters) it is 6 + 23 + 1 + 27 + 1 = 58.
      const int written = c.event ? log.LogEvent(c.bytes, c.label, c.suffix)
                                  : log.LogData(c.bytes.data(), static_cast<int32_t>(c.bytes.size()),
                                                c.label, c.suffix);
      // "[time:" + 23 + "]" + body + "\n"
      EXPECT_EQ(written, static_cast<int>(6 + 23 + 1 + c.expected.size() + 1));
      // Expected bodies accumulate, so each check also confirms that the earlier lines were
      // neither lost nor rewritten.
      expected.push_back(c.expected);
      // Flushed at once: the line is in the file while the log is still open.
      EXPECT_EQ(Bodies(FilePath()), expected);
    }
  }
}

TEST_F(TrafficLogTest, TimeStampIsLocalTimeToTheMillisecond) {
  const std::string stamp = LogFile::TimeStamp();
  std::smatch m;
  const std::string line = "[time:" + stamp + "]";
  ASSERT_TRUE(std::regex_match(line, m, kStamped)) << stamp;
  EXPECT_GE(std::stoi(m[2]), 1);
  EXPECT_LE(std::stoi(m[2]), 12);
  EXPECT_GE(std::stoi(m[3]), 1);
  EXPECT_LE(std::stoi(m[3]), 31);
  EXPECT_LE(std::stoi(m[4]), 23);
  EXPECT_LE(std::stoi(m[5]), 59);
  // 60 is allowed for a leap second.
  EXPECT_LE(std::stoi(m[6]), 60);
}

TEST_F(TrafficLogTest, LogTextWritesTheTextAsItIs) {
  {
    LogFile log(FilePath());
    // LogText adds no stamp and no newline, so the two pieces together form the single line "plain
    // text".
    EXPECT_EQ(log.LogText("plain"), 5);
    EXPECT_EQ(log.LogText(" text\n"), 6);
  }
  EXPECT_EQ(Lines(FilePath()), std::vector<std::string>{"plain text"});
}

TEST_F(TrafficLogTest, WithoutAStreamNothingIsWritten) {
  // The directory is never created, so opening fails just as it does for the empty path.
  const std::string missing_directory = (dir_ / "no-such-directory" / "port.log").string();
  for (const std::string& path : {std::string(), missing_directory}) {
    SCOPED_TRACE(path);
    LogFile file(path);
    EXPECT_FALSE(file.HasStream());
    TrafficLog log(path);
    EXPECT_EQ(log.LogData("AB", 2, "  Data[in]:", ""), -1);
    EXPECT_EQ(log.LogEvent("COM5:115200", "ComPort:", " Is Opened!"), -1);
    EXPECT_EQ(log.LogText("x"), -1);
  }
  // A failed log creates nothing, not even the missing directory.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(TrafficLogTest, AppendsToWhatIsThereAndSharesTheFileLineByLine) {
  { std::ofstream(FilePath()) << "existing\n"; }
  {
    // Both objects hold the same file open; their lines come out in call order after the existing
    // line, not grouped by object.
    LogFile first(FilePath());
    LogFile second(FilePath());
    first.LogEvent("a1", "A:", "");
    second.LogEvent("b1", "B:", "");
    first.LogEvent("a2", "A:", "");
    second.LogEvent("b2", "B:", "");
  }
  const std::vector<std::string> lines = Lines(FilePath());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "existing");
  const char* expected[] = {"A:[len:2]a1", "B:[len:2]b1", "A:[len:2]a2", "B:[len:2]b2"};
  for (size_t i = 0; i < 4; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i + 1], m, kStamped)) << lines[i + 1];
    EXPECT_EQ(m[7].str(), expected[i]);
  }
}

struct PathCase {
  const char* what;
  int32_t level;
  std::string base_suffix;  // appended to the test directory
  bool makes_file;
};

// Levels 0 and 2 give an empty path and create nothing. Level 3 creates a directory under the base
// and returns a per-day file inside it. A base too long for the path buffer also gives an empty
// path.
TEST_F(TrafficLogTest, DailyPathOnlyAboveLevelTwo) {
  const PathCase cases[] = {
      {"level 0", 0, "/", false},
      {"level 2", 2, "/", false},
      {"level 3", 3, "/", true},
      {"base is put in front as it is", 3, "/pre-", true},
      {"too long for the path buffer", 3, "/" + std::string(2100, 'x'), false},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    const std::string base = dir_.string() + c.base_suffix;
    SetTrafficLogLevel(c.level);
    SetLogBaseDirectory(base);
    // Taking the date before and after the call lets the test pass when it runs across midnight.
    const std::string before = Today();
    const std::string path = TrafficLogPath();
    const std::string after = Today();
    if (!c.makes_file) {
      EXPECT_EQ(path, "");
      EXPECT_TRUE(fs::is_empty(dir_));
      continue;
    }
    // The base is joined without a separator, so a base ending in "/pre-" yields a directory whose
    // name starts with "pre-".
    const std::string directory = base + "ZizivazozIvudavlog";
    const std::string stem = directory + PathSeparator() + "port";
    EXPECT_TRUE(path == stem + before + ".log" || path == stem + after + ".log") << path;
    EXPECT_TRUE(fs::is_directory(directory));
    // A second port of the day appends to the same file; the existing
    // directory is no failure.
    const std::string again = TrafficLogPath();
    // The second call must return the same path unless the day has changed in between.
    EXPECT_TRUE(again == path || Today() != before);
    TrafficLog log(path);
    EXPECT_GT(log.LogEvent("x", "L:", ""), 0);
  }
}

// An empty optional removes the variable instead of setting it to an empty value.
void SetVariable(const std::optional<std::string>& value) {
  if (value)
    ::setenv(kTrafficLogVariable, value->c_str(), 1);
  else
    ::unsetenv(kTrafficLogVariable);
}

TEST_F(TrafficLogTest, EnvironmentVariableSwitchesTheLogOn) {
  struct Case {
    std::optional<std::string> value;
    int32_t level;
    std::string base;
  };
  // A non-empty value turns on level 3 and becomes the base directory exactly as given; an empty
  // or unset variable gives level 0 and an empty base.
  const Case cases[] = {
      {std::string("/tmp/"), 3, "/tmp/"},
      {std::string("logs-"), 3, "logs-"},
      {std::string(""), 0, ""},
      {std::nullopt, 0, ""},
  };
  const char* saved = std::getenv(kTrafficLogVariable);
  // The value is copied into a string here because later setenv calls may invalidate the pointer
  // returned by getenv; the copy is restored after the loop.
  const std::optional<std::string> original = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    SetVariable(c.value);
    LoadTrafficLogEnvironment();
    EXPECT_EQ(TrafficLogLevel(), c.level);
    EXPECT_EQ(LogBaseDirectory(), c.base);
  }
  SetVariable(original);
}

}  // namespace
}  // namespace qtravix
