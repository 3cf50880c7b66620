#pragma once
#include <cstdint>

#include "ReportCatalogue.h"

namespace qtravix {

// One text report as the engine means it.
struct TextReport {
  ReportId id = ReportId::kOther;
  const char* text = nullptr;  // valid only during the call
  bool failure = false;
  int line = -1;               // the record or line number of a numbered report
};

// The text as a report: its catalogue entry looked up.
TextReport DescribeReport(const char* text);

// Where an update's reports go: the window, the command line's printers,
// the benchmarks, the fuzz target and the tests each implement it. Calls
// come on the thread of the operation that reports.
class ReportListener {
 public:
  virtual ~ReportListener() = default;
  virtual void OnText(const TextReport& report) = 0;
  virtual void OnProgress(int percent) = 0;
  // A callback kind that is neither text nor progress; ignored unless a
  // listener wants to see it.
  virtual void OnUnknownReport(int /*kind*/, intptr_t /*value*/) {}
};

// A ReportCallback (FirmwareUpdater::Init) whose user value is a
// ReportListener*: the one place the callback's kinds are decoded.
void DecodeReport(void* listener, int kind, intptr_t value);

}  // namespace qtravix
