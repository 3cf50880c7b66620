#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qtravix {

// Every text the engine reports. The numbers are not stable; the keys of
// the catalogue are.
enum class ReportId : uint8_t {
  kPortOpened,
  kNotEnoughMemory,
  kPortParameterError,
  kPortConnectionError,
  kFileInvalid,
  kModelMismatch,
  kPowerOnAgain,
  kFormatError,
  kDeviceConnectionError,
  kDeviceConnectionOk,
  kSoftwareTooOld,
  kUpgradeFirstSn,
  kUpgradeFirstTe,
  kUpgradeFirstRa,
  kFirmwareHigher,
  kStartDownloadFailed,
  kStopDownloadFailed,
  kModuleStopFailed,
  kBaudChanged,
  kDownloadFinished,
  kSendingErrorAtLine,
  kDeviceTypeErrorAtLine,
  kReplyErrorAtLine,
  kRepeatErrorAtLine,
  kOther,  // a text that is not the engine's (a front end's own, or a test's)
};

// One report. `text` is the exact text, or for an entry `at_line` its
// printf format with one %d for the record or line number. A failure is a
// report that something went wrong: every "**Failed**" text, and the three
// version refusals, which carry no mark but end the run as failed.
struct ReportEntry {
  ReportId id;
  std::string_view key;  // stable, for front ends and programs to switch on
  const char* text;
  bool failure;
  bool at_line;
};

// The catalogue, in ReportId order (kOther not included).
std::span<const ReportEntry> ReportCatalogue();
const ReportEntry& CatalogueEntry(ReportId id);
// The text of an entry without a number.
const char* CatalogueText(ReportId id);
// The entry `text` was made from (a numbered one with any number), or
// nullptr. `line` receives the number of a numbered entry.
const ReportEntry* FindReport(const char* text, int* line = nullptr);

// The progress values the update gives by itself; the downloads report
// between kProgressDownloadStarted and kProgressDownloadEnded as records
// or lines are taken.
enum ProgressMilestone : int {
  kProgressStarted = 1,
  kProgressImageRead = 2,
  kProgressDeviceAnswered = 3,  // the adapter answered ATI, or the module took its download
  kProgressDeviceReady = 4,     // the connection is confirmed; the module's download begins
  kProgressDownloadStarted = 5,
  kProgressDownloadEnded = 99,
  kProgressFinished = 100,
};

}  // namespace qtravix
