#include "ReportSink.h"

namespace qtravix::cli {

// Cuts at CR, LF or CR LF. "a\r\nb\n" gives "a" and "b", and "a\n\nb" keeps its empty middle line.
// pending stops a trailing line end from adding an empty last line.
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
