/*
 * Turns report ids into listener text: each looks up its catalogue entry, remembers a failure's id
 * for LastFailure, then hands the text on.
 */
#include "UpdateSession.h"

#include <cstdio>

namespace qtravix {

void UpdateSession::Report(ReportId id) {
  const ReportEntry& entry = CatalogueEntry(id);
  if (entry.failure) last_failure_ = id;
  listener_.OnText(TextReport{id, entry.text, entry.failure, -1});
}

void UpdateSession::ReportAtLine(ReportId id, int line) {
  const ReportEntry& entry = CatalogueEntry(id);
  char text[96];
  // The entry text is a format that takes the line number; snprintf cuts anything past 95
  // characters.
  std::snprintf(text, sizeof text, entry.text, line);
  if (entry.failure) last_failure_ = id;
  listener_.OnText(TextReport{id, text, entry.failure, line});
}

}  // namespace qtravix
