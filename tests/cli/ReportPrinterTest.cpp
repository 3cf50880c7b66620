/*
 * Tests how engine reports become output. Send and SendProgress pass a text pointer or a
 * percentage through DecodeReport, which routes each report by its kind to a ReportSink such as
 * TextReportPrinter or JsonReportPrinter. Capture gives each printer a temporary FILE that is read
 * back, so the output and error streams are checked apart. The text printer splits reports into
 * lines, colours only the texts the engine counts as failures, draws an optional progress bar on
 * the error stream fitted to the terminal width, and ends with a summary line. The JSON printer
 * writes one object per report, sends notices to the error stream and prints no summary.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FirmwareUpdater.h"
#include "JsonReportPrinter.h"
#include "ReportListener.h"
#include "TextReportPrinter.h"

namespace qtravix::cli {
namespace {

// A stream whose content the test can read back.
class Capture {
 public:
  // tmpfile gives an anonymous read-write file that the destructor's fclose removes.
  Capture() : file_(std::tmpfile()) {}
  ~Capture() { std::fclose(file_); }
  std::FILE* File() { return file_; }
  // Flushes, takes the size from the current end position, rewinds to read it all, then seeks back
  // to the end so later writes append after what was read and Content can be called again.
  std::string Content() {
    std::fflush(file_);
    const long end = std::ftell(file_);
    std::string text(static_cast<size_t>(end), '\0');
    std::rewind(file_);
    const size_t got = std::fread(text.data(), 1, text.size(), file_);
    text.resize(got);
    std::fseek(file_, 0, SEEK_END);
    return text;
  }

 private:
  std::FILE* file_;
};

// Reports as the engine's callback gives them, through its decoder.
void Send(ReportSink& sink, const char* text) {
  // The text pointer travels as an intptr_t, as the engine's callback passes it, and DecodeReport
  // turns it back into a pointer.
  DecodeReport(static_cast<ReportListener*>(&sink), kReportText, reinterpret_cast<intptr_t>(text));
}
void SendProgress(ReportSink& sink, int percent) {
  DecodeReport(static_cast<ReportListener*>(&sink), kReportProgress, percent);
}

TEST(SplitReportLines, CutsAtEveryKindOfLineEnd) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // CR LF, LF alone and CR alone each end a line; a final line end adds no empty line, an empty
  // text gives no lines, and a lone CR LF gives one empty line.
  const std::vector<Case> cases = {
      {"Port is opened!\r\n", {"Port is opened!"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\n\r\nb\r\n", {"a", "", "b"}},
      {"no end", {"no end"}},
      {"lf\nonly\n", {"lf", "only"}},
      {"cr\ronly", {"cr", "only"}},
      {"", {}},
      {"\r\n", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitReportLines(c.text), c.lines) << c.text;
}

TEST(TextReportPrinter, PrintsEveryLineAndColoursOnlyFailures) {
  Capture out, err;
  // Colour on and bar off: every line goes to out and the error stream must stay empty.
  TextReportPrinter printer(out.File(), err.File(), {.color = true, .progress_bar = false});
  Send(printer, "Port is opened!\r\n");
  SendProgress(printer, 40);
  Send(printer, "**Failed** Reply error on 4 line!\r\n");
  Send(printer, "first\r\nsecond\r\n");
  // Ends the run without the mark: a failure all the same.
  Send(printer, "Please upgrade to version qTravix_RA_V2.2.2X first!\r\n");
  // The mark alone is not enough: this is not a text the engine sends, so it prints uncoloured.
  Send(printer, "**Failed** is only a failure when the engine says so\r\n");
  // Summary takes success, cancelled and elapsed milliseconds; 4321 ms prints as 4.3 s.
  printer.Summary(false, false, 4321);
  EXPECT_EQ(out.Content(),
            "Port is opened!\n"
            "\033[1;31m**Failed** Reply error on 4 line!\033[0m\n"
            "first\nsecond\n"
            "\033[1;31mPlease upgrade to version qTravix_RA_V2.2.2X first!\033[0m\n"
            "**Failed** is only a failure when the engine says so\n"
            "\033[1;31mUpdate failed after 4.3 s\033[0m\n");
  EXPECT_EQ(err.Content(), "");  // no bar when not asked
}

TEST(TextReportPrinter, PlainWithoutColour) {
  Capture out, err;
  TextReportPrinter printer(out.File(), err.File(), {.color = false, .progress_bar = false});
  Send(printer, "**Failed** File is Invalid!\r\n");
  printer.Summary(true, false, 61000);
  // 999 ms prints as 0.9 s, so tenths are cut off, not rounded.
  printer.Summary(false, true, 999);
  EXPECT_EQ(out.Content(),
            "**Failed** File is Invalid!\n"
            "Update finished in 61.0 s\n"
            "Update cancelled after 0.9 s\n");
}

TEST(TextReportPrinter, BarGoesToStderrAndMakesWayForText) {
  Capture out, err;
  TextReportPrinter printer(out.File(), err.File(), {.color = false, .progress_bar = true});
  Send(printer, "Port is opened!\r\n");
  EXPECT_EQ(err.Content(), "");  // no bar before the first progress
  SendProgress(printer, 50);
  std::string bar = err.Content();
  // Each draw begins with a carriage return and erase-to-end-of-line, so the bar overwrites itself
  // within one terminal row.
  EXPECT_EQ(bar.rfind("\r\033[K[", 0), 0u) << bar;
  // At 50% the 40-cell bar has 20 filled and 20 empty cells, then the percentage padded to three
  // places and the elapsed time.
  EXPECT_NE(bar.find("[" + std::string(20, '#') + std::string(20, '.') + "]  50%  0:0"), std::string::npos) << bar;

  Send(printer, "Device connection ok!\r\n");
  const std::string after = err.Content().substr(bar.size());
  // Erased before the line is printed, drawn again after it.
  EXPECT_EQ(after.rfind("\r\033[K\r\033[K[", 0), 0u) << after;
  SendProgress(printer, 150);  // clamped
  // 150 is clamped to 100, so all 40 cells are filled.
  EXPECT_NE(err.Content().find("[" + std::string(40, '#') + "] 100%"), std::string::npos);
  printer.Summary(true, false, 100);
  EXPECT_EQ(err.Content().substr(err.Content().size() - 4), "\r\033[K");  // the bar is gone at the end
  EXPECT_EQ(out.Content(), "Port is opened!\nDevice connection ok!\nUpdate finished in 0.1 s\n");
}

// Every redraw fits the terminal, last column free; a wide one keeps the
// full bar.
TEST(TextReportPrinter, BarFitsTheTerminalWidth) {
  struct Case {
    int columns;
    size_t bar_width;  // 0: no room for a bar, the percentage alone
  };
  // Width 0 means unknown and keeps the 40-cell bar, as do 80 and 200; 30 gives 16 cells and 20
  // gives 6, which fits a bar of the width minus 14, capped at 40; at 18 that would leave 4 cells,
  // and the bar is dropped.
  const std::vector<Case> cases = {{0, 40}, {200, 40}, {80, 40}, {30, 16}, {20, 6}, {18, 0}, {8, 0}};
  for (const auto& c : cases) {
    Capture out, err;
    TextReportPrinter printer(out.File(), err.File(), {.color = false, .progress_bar = true, .columns = c.columns});
    for (int percent : {0, 37, 100}) SendProgress(printer, percent);
    const std::string drawn = err.Content();
    EXPECT_EQ(drawn.find('\n'), std::string::npos) << c.columns;
    size_t start = 0;
    int rows = 0;
    // Cuts the stream at each erase sequence; the text up to the next carriage return is one drawn
    // row.
    while ((start = drawn.find("\r\033[K", start)) != std::string::npos) {
      start += 4;
      const size_t end = std::min(drawn.find('\r', start), drawn.size());
      const std::string row = drawn.substr(start, end - start);
      ++rows;
      if (c.columns > 0) {
        // Each row must be shorter than the width, leaving the last column free so the terminal
        // does not wrap.
        EXPECT_LT(row.size(), static_cast<size_t>(c.columns)) << c.columns << " '" << row << "'";
      }
      if (c.bar_width > 0) {
        // The closing bracket comes right after the opening bracket and bar_width cells.
        EXPECT_EQ(row.find(']'), c.bar_width + 1) << c.columns << " '" << row << "'";
      } else {
        EXPECT_EQ(row.find('['), std::string::npos) << c.columns << " '" << row << "'";
      }
    }
    // Three progress reports give exactly three draws.
    EXPECT_EQ(rows, 3) << c.columns;
    EXPECT_NE(drawn.find("100%"), std::string::npos) << c.columns << drawn;
  }
}

// Puts an environment variable back as it was when the test ends.
class ScopedEnv {
 public:
  // Keeps the value found at construction, or none if unset, so the destructor can either restore
  // it or remove it.
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) old_ = value;
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A null value unsets the variable rather than setting it empty, and the cases treat the two as
  // different states.
  void Set(const char* value) { value ? ::setenv(name_, value, 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TextReportPrinter, ColourFollowsNoColorTermAndTerminal) {
  // A real terminal: the near end of a pseudo-terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // Opening the far end by its name gives a FILE that is a terminal, unlike the temporary file.
  std::FILE* terminal = std::fopen(::ptsname(master), "w");
  ASSERT_NE(terminal, nullptr);
  Capture file;
  ScopedEnv no_color("NO_COLOR");
  ScopedEnv term("TERM");

  struct Case {
    const char* no_color;  // nullptr: unset
    const char* term;
    bool on_terminal;
  } cases[] = {
      {nullptr, "xterm", true},
      {"", "xterm", true},  // set but empty counts as unset
      {"1", "xterm", false},
      {"no", nullptr, false},
      {nullptr, "dumb", false},
      {nullptr, nullptr, true},
  };
  // Colour needs a terminal, NO_COLOR unset or empty, and TERM not dumb; an unset TERM still
  // allows it.
  for (const auto& c : cases) {
    no_color.Set(c.no_color);
    term.Set(c.term);
    const std::string name = std::string("NO_COLOR=") + (c.no_color ? c.no_color : "(unset)") +
                             " TERM=" + (c.term ? c.term : "(unset)");
    EXPECT_EQ(TextReportPrinter::ColorWanted(terminal), c.on_terminal) << name;
    EXPECT_FALSE(TextReportPrinter::ColorWanted(file.File())) << name;  // not a terminal
  }
  // The bar is wanted on the terminal and not on the file, checked under the last case's
  // environment.
  EXPECT_TRUE(TextReportPrinter::ProgressBarWanted(terminal));
  EXPECT_FALSE(TextReportPrinter::ProgressBarWanted(file.File()));
  std::fclose(terminal);
  ::close(master);
}

TEST(JsonReportPrinter, OneObjectPerReportAndNothingElse) {
  Capture out, err;
  JsonReportPrinter printer(out.File(), err.File());
  Send(printer, "Port is opened!\r\n");
  SendProgress(printer, 5);
  Send(printer, "quote \" backslash \\ tab \t bell \x07 end\r\n");
  printer.Notice("a hint");
  printer.Summary(false, false, 10);
  EXPECT_EQ(out.Content(),
            "{\"type\":\"text\",\"text\":\"Port is opened!\\r\\n\"}\n"
            "{\"type\":\"progress\",\"value\":5}\n"
            "{\"type\":\"text\",\"text\":\"quote \\\" backslash \\\\ tab \\t bell \\u0007 end\\r\\n\"}\n");
  EXPECT_EQ(err.Content(), "qtravix-flash: a hint\n");
}

TEST(JsonReportPrinter, BytesThatAreNotUtf8StillMakeValidJson) {
  Capture out, err;
  JsonReportPrinter printer(out.File(), err.File());
  // Bytes that are not valid UTF-8 are each replaced by U+FFFD, so the line still parses as JSON.
  Send(printer, "ELM327 v\xff\xfe\r\n");
  const auto object = nlohmann::json::parse(out.Content());
  EXPECT_EQ(object["type"], "text");
  EXPECT_EQ(object["text"], "ELM327 v\xEF\xBF\xBD\xEF\xBF\xBD\r\n");  // U+FFFD each
}

TEST(ReportSink, DecodeReportRoutesEngineReportsByKind) {
  Capture out, err;
  JsonReportPrinter printer(out.File(), err.File());
  const char text[] = "Device connection ok!\r\n";
  DecodeReport(static_cast<ReportListener*>(&printer), kReportText, reinterpret_cast<intptr_t>(text));
  DecodeReport(static_cast<ReportListener*>(&printer), kReportProgress, 99);
  DecodeReport(static_cast<ReportListener*>(&printer), 7, 1);  // no such kind: ignored
  EXPECT_EQ(out.Content(),
            "{\"type\":\"text\",\"text\":\"Device connection ok!\\r\\n\"}\n"
            "{\"type\":\"progress\",\"value\":99}\n");
}

TEST(JsonReportPrinter, FailureFieldOnlyOnFailures) {
  Capture out, err;
  JsonReportPrinter printer(out.File(), err.File());
  // Only texts the engine sends as failures get "failure":true; an ordinary message and a marked
  // text the engine does not send get no failure field at all, rather than false.
  Send(printer, "**Failed** Sending error on 12 line!\r\n");
  Send(printer, "This software version is too low, please download the latest software version.!\r\n");
  Send(printer, "File download finished!\r\n");
  Send(printer, "**Failed** but not a text of the engine\r\n");
  EXPECT_EQ(out.Content(),
            "{\"type\":\"text\",\"text\":\"**Failed** Sending error on 12 line!\\r\\n\",\"failure\":true}\n"
            "{\"type\":\"text\",\"text\":\"This software version is too low, please download the latest "
            "software version.!\\r\\n\",\"failure\":true}\n"
            "{\"type\":\"text\",\"text\":\"File download finished!\\r\\n\"}\n"
            "{\"type\":\"text\",\"text\":\"**Failed** but not a text of the engine\\r\\n\"}\n");
}

}  // namespace
}  // namespace qtravix::cli
