/*
 * Turns the engine's raw callback values into ReportListener calls: a text becomes a TextReport
 * looked up in the catalogue, and progress is clamped to int.
 */
#include "ReportListener.h"

#include <algorithm>
#include <climits>

#include "FirmwareUpdater.h"

namespace qtravix {

TextReport DescribeReport(const char* text) {
  TextReport report;
  report.text = text;
  // An unknown text keeps id kOther, no failure and line -1.
  if (const ReportEntry* entry = FindReport(text, &report.line)) {
    report.id = entry->id;
    report.failure = entry->failure;
  }
  return report;
}

void DecodeReport(void* listener, int kind, intptr_t value) {
  auto* to = static_cast<ReportListener*>(listener);
  if (kind == kReportText) {
    to->OnText(DescribeReport(reinterpret_cast<const char*>(value)));
  } else if (kind == kReportProgress) {
    to->OnProgress(static_cast<int>(std::clamp<intptr_t>(value, INT_MIN, INT_MAX)));
  } else {
    to->OnUnknownReport(kind, value);
  }
}

}  // namespace qtravix
