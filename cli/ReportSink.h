#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "ReportListener.h"

namespace qtravix::cli {

// Where the engine's reports and the command line's own words go. Calls
// come from the main thread (Open), the update worker (Run) and the Ctrl-C
// watcher, one at a time or not: implementations lock.
// The engine's reports arrive as a ReportListener (FirmwareUpdater::Init
// with DecodeReport and the sink as user value).
class ReportSink : public ReportListener {
 public:
  // Words of the command line itself (hints, Ctrl-C); never on stdout.
  virtual void Notice(const std::string& text) = 0;
  // The last line: how the update ended and how long it took.
  virtual void Summary(bool succeeded, bool cancelled, int64_t elapsed_ms) = 0;
  // A result of identify, check or verify: `text` for people (a failure in
  // colour), `json` the one object for programs, already written out.
  virtual void Result(const std::string& /*text*/, const std::string& /*json*/, bool /*failure*/) {}
  // The verification waits for the adapter: seconds left.
  virtual void Waiting(int /*seconds_left*/) {}
};

// The lines of a report text: cut at CR LF, CR or LF, line ends dropped; a
// final line end makes no empty line.
std::vector<std::string> SplitReportLines(const std::string& text);

}  // namespace qtravix::cli
