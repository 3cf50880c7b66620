/*
 * Prints one update's text reports to out and keeps a one-line progress bar, or a countdown while
 * waiting for the adapter, on err, redrawn in place with a carriage return and an erase-line
 * sequence. Every public method holds mutex_, erases the bar before printing and draws it again
 * after, so report lines never run into the bar. percent_ of -1 hides the bar and a waiting_ of
 * zero or more shows the countdown instead; Summary and Result leave no bar behind.
 */
#include "TextReportPrinter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Clock.h"
#include "Platform.h"

namespace qtravix::cli {

namespace {

constexpr int kBarWidth = 40;
// Below this many cells the bar is dropped and only the percent and time are shown.
constexpr int kNarrowestBar = 5;
constexpr char kRed[] = "\033[1;31m";
constexpr char kReset[] = "\033[0m";
constexpr char kEraseLine[] = "\r\033[K";

// Truncates to tenths: 12345 ms gives "12.3 s".
std::string Seconds(int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%01lld s", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000 / 100));
  return text;
}

}  // namespace

TextReportPrinter::TextReportPrinter(std::FILE* out, std::FILE* err, Style style)
    : out_(out), err_(err), style_(style), start_(TickCount()) {}

// A non-empty NO_COLOR or TERM=dumb turns color off even on a terminal.
bool TextReportPrinter::ColorWanted(std::FILE* stream) {
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color && *no_color) return false;
  const char* term = std::getenv("TERM");
  if (term && std::strcmp(term, "dumb") == 0) return false;
  return IsTerminal(stream);
}

bool TextReportPrinter::ProgressBarWanted(std::FILE* stream) { return IsTerminal(stream); }

// Falls back to COLUMNS when the terminal does not say; 0 means the width is unknown.
int TextReportPrinter::TerminalWidth(std::FILE* stream) {
  if (const int columns = TerminalColumns(stream); columns > 0) return columns;
  const char* variable = std::getenv("COLUMNS");
  const int columns = variable ? std::atoi(variable) : 0;
  return columns > 0 ? columns : 0;
}

void TextReportPrinter::OnText(const TextReport& report) {
  std::lock_guard<std::mutex> guard(mutex_);
  ClearBar();
  for (const auto& line : SplitReportLines(report.text)) PrintLine(out_, line, report.failure);
  std::fflush(out_);
  DrawBar();
}

void TextReportPrinter::OnProgress(int percent) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Clamped so the bar arithmetic stays in range: 120 shows as 100.
  percent_ = std::clamp(percent, 0, 100);
  DrawBar();
}

void TextReportPrinter::Notice(const std::string& text) {
  std::lock_guard<std::mutex> guard(mutex_);
  ClearBar();
  std::fprintf(err_, "qtravix-flash: %s\n", text.c_str());
  std::fflush(err_);
  DrawBar();
}

void TextReportPrinter::Summary(bool succeeded, bool cancelled, int64_t elapsed_ms) {
  std::lock_guard<std::mutex> guard(mutex_);
  ClearBar();
  // -1 keeps any later draw from bringing the bar back under the summary.
  percent_ = -1;
  std::string line;
  if (succeeded) {
    line = "Update finished in " + Seconds(elapsed_ms);
  } else if (cancelled) {
    line = "Update cancelled after " + Seconds(elapsed_ms);
  } else {
    line = "Update failed after " + Seconds(elapsed_ms);
  }
  PrintLine(out_, line, !succeeded);
  std::fflush(out_);
}

void TextReportPrinter::Result(const std::string& text, const std::string&, bool failure) {
  std::lock_guard<std::mutex> guard(mutex_);
  ClearBar();
  // The countdown ends here, and nothing is drawn again after the result.
  waiting_ = -1;
  for (const auto& line : SplitReportLines(text)) PrintLine(out_, line, failure);
  std::fflush(out_);
}

void TextReportPrinter::Waiting(int seconds_left) {
  std::lock_guard<std::mutex> guard(mutex_);
  percent_ = -1;
  waiting_ = seconds_left;
  DrawBar();
}

void TextReportPrinter::PrintLine(std::FILE* to, const std::string& line, bool failure) {
  if (failure && style_.color) {
    std::fprintf(to, "%s%s%s\n", kRed, line.c_str(), kReset);
  } else {
    std::fprintf(to, "%s\n", line.c_str());
  }
}

void TextReportPrinter::ClearBar() {
  if (!bar_shown_) return;
  std::fputs(kEraseLine, err_);
  std::fflush(err_);
  bar_shown_ = false;
}

void TextReportPrinter::DrawBar() {
  // The countdown shows even when there is no percent.
  if (style_.progress_bar && waiting_ >= 0) {
    std::fprintf(err_, "%swaiting for the adapter to come back: %d s left", kEraseLine, waiting_);
    std::fflush(err_);
    bar_shown_ = true;
    return;
  }
  // There is no bar when err is not a terminal or no progress has come in yet.
  if (!style_.progress_bar || percent_ < 0) return;
  const int64_t seconds = ElapsedMs(start_) / 1000;
  char tail[48];
  std::snprintf(tail, sizeof tail, " %3d%%  %lld:%02lld", percent_, static_cast<long long>(seconds / 60),
                static_cast<long long>(seconds % 60));
  std::string line = tail;
  // The last column stays free: a terminal that wraps there would add a
  // line at every redraw.
  int width = kBarWidth;
  // The 2 is for the brackets: with 30 columns and the 11-character tail " 42%  1:05", the bar
  // gets 30 - 1 - 11 - 2 = 16 cells.
  if (style_.columns > 0) width = std::min(kBarWidth, style_.columns - 1 - static_cast<int>(line.size()) - 2);
  if (width >= kNarrowestBar) {
    // With 42% of 16 cells, 672 / 100 gives 6 filled cells.
    const int filled = percent_ * width / 100;
    std::string bar(1, '[');
    bar.append(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), '.');
    bar.append(1, ']');
    line = bar.append(line);
  } else {
    // With no bar, the leading space goes, and the text is cut to the last free column.
    line.erase(0, 1);
    if (style_.columns > 0 && static_cast<int>(line.size()) > style_.columns - 1) {
      line.resize(static_cast<size_t>(std::max(style_.columns - 1, 0)));
    }
  }
  std::fprintf(err_, "%s%s", kEraseLine, line.c_str());
  std::fflush(err_);
  bar_shown_ = true;
}

}  // namespace qtravix::cli
