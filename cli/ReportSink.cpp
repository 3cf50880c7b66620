#include "ReportSink.h"

#include "FirmwareUpdater.h"

namespace qtravix::cli {

void ReportSink::Receive(void* user, int kind, intptr_t value) {
  auto* sink = static_cast<ReportSink*>(user);
  if (kind == kReportText) {
    sink->Text(reinterpret_cast<const char*>(value));
  } else if (kind == kReportProgress) {
    sink->Progress(static_cast<int>(value));
  }
}

std::vector<std::string> SplitReportLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  bool pending = false;  // text seen since the last line end
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      pending = false;
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
      pending = true;
    }
  }
  if (pending) lines.push_back(line);
  return lines;
}

}  // namespace qtravix::cli
