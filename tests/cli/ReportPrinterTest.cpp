#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FirmwareUpdater.h"
#include "JsonReportPrinter.h"
#include "TextReportPrinter.h"

namespace qtravix::cli {
namespace {

// A stream whose content the test can read back.
class Capture {
 public:
  Capture() : file_(std::tmpfile()) {}
  ~Capture() { std::fclose(file_); }
  std::FILE* File() { return file_; }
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

TEST(SplitReportLines, CutsAtEveryKindOfLineEnd) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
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
  TextReportPrinter printer(out.File(), err.File(), {.color = true, .progress_bar = false});
  printer.Text("Port is opened!\r\n");
  printer.Progress(40);
  printer.Text("**Failed** Reply error on 4 line!\r\n");
  printer.Text("first\r\nsecond\r\n");
  printer.Summary(false, false, 4321);
  EXPECT_EQ(out.Content(),
            "Port is opened!\n"
            "\033[1;31m**Failed** Reply error on 4 line!\033[0m\n"
            "first\nsecond\n"
            "\033[1;31mUpdate failed after 4.3 s\033[0m\n");
  EXPECT_EQ(err.Content(), "");  // no bar when not asked
}

TEST(TextReportPrinter, PlainWithoutColour) {
  Capture out, err;
  TextReportPrinter printer(out.File(), err.File(), {.color = false, .progress_bar = false});
  printer.Text("**Failed** File is Invalid!\r\n");
  printer.Summary(true, false, 61000);
  printer.Summary(false, true, 999);
  EXPECT_EQ(out.Content(),
            "**Failed** File is Invalid!\n"
            "Update finished in 61.0 s\n"
            "Update cancelled after 0.9 s\n");
}

TEST(TextReportPrinter, BarGoesToStderrAndMakesWayForText) {
  Capture out, err;
  TextReportPrinter printer(out.File(), err.File(), {.color = false, .progress_bar = true});
  printer.Text("Port is opened!\r\n");
  EXPECT_EQ(err.Content(), "");  // no bar before the first progress
  printer.Progress(50);
  std::string bar = err.Content();
  EXPECT_EQ(bar.rfind("\r\033[K[", 0), 0u) << bar;
  EXPECT_NE(bar.find("[" + std::string(20, '#') + std::string(20, '.') + "]  50%  0:0"), std::string::npos) << bar;

  printer.Text("Device connection ok!\r\n");
  const std::string after = err.Content().substr(bar.size());
  // Erased before the line is printed, drawn again after it.
  EXPECT_EQ(after.rfind("\r\033[K\r\033[K[", 0), 0u) << after;
  printer.Progress(150);  // clamped
  EXPECT_NE(err.Content().find("[" + std::string(40, '#') + "] 100%"), std::string::npos);
  printer.Summary(true, false, 100);
  EXPECT_EQ(err.Content().substr(err.Content().size() - 4), "\r\033[K");  // the bar is gone at the end
  EXPECT_EQ(out.Content(), "Port is opened!\nDevice connection ok!\nUpdate finished in 0.1 s\n");
}

TEST(TextReportPrinter, ColourFollowsNoColorAndTerminal) {
  Capture file;
  unsetenv("NO_COLOR");
  EXPECT_FALSE(TextReportPrinter::ColorWanted(file.File()));  // not a terminal
  EXPECT_FALSE(TextReportPrinter::ProgressBarWanted(file.File()));
}

TEST(JsonReportPrinter, OneObjectPerReportAndNothingElse) {
  Capture out, err;
  JsonReportPrinter printer(out.File(), err.File());
  printer.Text("Port is opened!\r\n");
  printer.Progress(5);
  printer.Text("quote \" backslash \\ tab \t bell \x07 end\r\n");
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
  printer.Text("ELM327 v\xff\xfe\r\n");
  const auto object = nlohmann::json::parse(out.Content());
  EXPECT_EQ(object["type"], "text");
  EXPECT_EQ(object["text"], "ELM327 v\xEF\xBF\xBD\xEF\xBF\xBD\r\n");  // U+FFFD each
}

TEST(ReportSink, ReceiveRoutesEngineReportsByKind) {
  Capture out, err;
  JsonReportPrinter printer(out.File(), err.File());
  const char text[] = "Device connection ok!\r\n";
  ReportSink::Receive(&printer, kReportText, reinterpret_cast<intptr_t>(text));
  ReportSink::Receive(&printer, kReportProgress, 99);
  ReportSink::Receive(&printer, 7, 1);  // no such kind: ignored
  EXPECT_EQ(out.Content(),
            "{\"type\":\"text\",\"text\":\"Device connection ok!\\r\\n\"}\n"
            "{\"type\":\"progress\",\"value\":99}\n");
}

}  // namespace
}  // namespace qtravix::cli
