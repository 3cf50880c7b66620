#pragma once
#include <cstdio>
#include <mutex>

#include "ReportSink.h"

namespace qtravix::cli {

// Output for people: report lines on `out`, failures in colour when asked,
// a progress bar with percentage and elapsed time on `err` when asked.
class TextReportPrinter : public ReportSink {
 public:
  struct Style {
    bool color = false;
    bool progress_bar = false;
    int columns = 0;  // the terminal's width; 0: not known
  };

  TextReportPrinter(std::FILE* out, std::FILE* err, Style style);

  void OnText(const TextReport& report) override;
  void OnProgress(int percent) override;
  void Notice(const std::string& text) override;
  void Summary(bool succeeded, bool cancelled, int64_t elapsed_ms) override;
  void Result(const std::string& text, const std::string& json, bool failure) override;
  // A countdown in place of the bar; nothing when there is no bar.
  void Waiting(int seconds_left) override;

  // Colour on a terminal unless NO_COLOR is set and not empty, or TERM is dumb.
  static bool ColorWanted(std::FILE* stream);
  // The bar for people watching a terminal.
  static bool ProgressBarWanted(std::FILE* stream);
  // The terminal's width, or COLUMNS when it does not say; 0: not known.
  static int TerminalWidth(std::FILE* stream);

 private:
  void ClearBar();
  void DrawBar();
  void PrintLine(std::FILE* to, const std::string& line, bool failure);

  std::FILE* out_;
  std::FILE* err_;
  Style style_;
  std::mutex mutex_;
  uint32_t start_ = 0;
  int percent_ = -1;  // no bar before the first progress report
  bool bar_shown_ = false;
  int waiting_ = -1;  // seconds left while the countdown shows
};

}  // namespace qtravix::cli
