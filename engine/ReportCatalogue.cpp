/*
 * Holds the fixed table of every report and the lookups over it. Two static_asserts tie the table
 * to ReportId: it has one entry for each id before kOther, in id order, so CatalogueEntry indexes
 * it directly. FindReport goes the other way, from a reported text back to its entry.
 */
#include "ReportCatalogue.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

namespace qtravix {

namespace {

using enum ReportId;

// Fields are id, key, text, failure and at_line. The version refusals count as failures without
// the "**Failed**" mark.
constexpr ReportEntry kCatalogue[] = {
    {kPortOpened, "port-opened", "Port is opened!\r\n", false, false},
    {kNotEnoughMemory, "not-enough-memory", "**Failed** Not enough memory!\r\n", true, false},
    {kPortParameterError, "port-parameter-error", "**Failed** Port parameter error!\r\n", true, false},
    {kPortConnectionError, "port-connection-error", "**Failed** Port connection error!\r\n", true, false},
    {kFileInvalid, "file-invalid", "**Failed** File is Invalid!\r\n", true, false},
    {kModelMismatch, "model-mismatch", "**Failed** The upgrade file does not match the device model!\r\n", true,
     false},
    {kPowerOnAgain, "power-on-again", "**Failed** Please power on the device again!\r\n", true, false},
    {kFormatError, "format-error", "**Failed** update file format error!\r\n", true, false},
    {kDeviceConnectionError, "device-connection-error", "**Failed** Device connection error!\r\n", true, false},
    {kDeviceConnectionOk, "device-connection-ok", "Device connection ok!\r\n", false, false},
    {kSoftwareTooOld, "software-too-old",
     "This software version is too low, please download the latest software version.!\r\n", true, false},
    {kUpgradeFirstSn, "upgrade-first-sn", "Please upgrade to version qTravix_SN_V2.2.2X first!\r\n", true, false},
    {kUpgradeFirstTe, "upgrade-first-te", "Please upgrade to version qTravix_TE_V2.2.2X first!\r\n", true, false},
    {kUpgradeFirstRa, "upgrade-first-ra", "Please upgrade to version qTravix_RA_V2.2.2X first!\r\n", true, false},
    {kFirmwareHigher, "firmware-higher",
     "The device firmware version number is higher, please use the latest firmware file.!\r\n", true, false},
    {kStartDownloadFailed, "start-download-failed", "**Failed** Request start download fail!\r\n", true, false},
    {kStopDownloadFailed, "stop-download-failed",
     "**Failed** Request stop download fail,Upgrade again after power on!\r\n", true, false},
    {kModuleStopFailed, "module-stop-failed", "**Failed** Request stop download fail!\r\n", true, false},
    {kBaudChanged, "baud-changed", "Change the baud rate to 2Mbps!\r\n", false, false},
    {kDownloadFinished, "download-finished", "File download finished!\r\n", false, false},
    {kSendingErrorAtLine, "sending-error", "**Failed** Sending error on %d line!\r\n", true, true},
    {kDeviceTypeErrorAtLine, "device-type-error", "**Failed** Device type error on %d line!\r\n", true, true},
    {kReplyErrorAtLine, "reply-error", "**Failed** Reply error on %d line!\r\n", true, true},
    {kRepeatErrorAtLine, "repeat-error", "**Failed** Repeat three times error on %d line!\r\n", true, true},
};

// The count of entries equals kOther's value, so kOther has no entry.
static_assert(std::size(kCatalogue) == static_cast<size_t>(kOther));

constexpr bool InIdOrder() {
  for (size_t i = 0; i < std::size(kCatalogue); ++i) {
    if (static_cast<size_t>(kCatalogue[i].id) != i) return false;
  }
  return true;
}
// Position must equal id for the direct indexing in CatalogueEntry.
static_assert(InIdOrder());

// Whether `text` is the format with a decimal number in place of its %d.
bool MatchesFormat(const char* text, const char* format, int* line) {
  // Each entry that is at_line holds one %d. The text before it must match exactly.
  const char* mark = std::strstr(format, "%d");
  // For "**Failed** Sending error on %d line!\r\n", head covers "**Failed** Sending error on ".
  const size_t head = static_cast<size_t>(mark - format);
  if (std::strncmp(text, format, head) != 0) return false;
  const char* digits = text + head;
  const char* end = digits;
  // One leading minus is allowed, but at least one digit must follow.
  if (*end == '-') ++end;
  if (*end < '0' || *end > '9') return false;
  while (*end >= '0' && *end <= '9') ++end;
  if (std::strcmp(end, mark + 2) != 0) return false;
  // `line` may be null when the caller only wants the entry.
  if (line) *line = std::atoi(digits);
  return true;
}

}  // namespace

std::span<const ReportEntry> ReportCatalogue() { return kCatalogue; }

// kOther must not be passed, since it lies past the table's end.
const ReportEntry& CatalogueEntry(ReportId id) { return kCatalogue[static_cast<size_t>(id)]; }

const char* CatalogueText(ReportId id) { return CatalogueEntry(id).text; }

const ReportEntry* FindReport(const char* text, int* line) {
  // A null text has no entry.
  if (text == nullptr) return nullptr;
  for (const ReportEntry& entry : kCatalogue) {
    // Numbered entries match any number; the rest need the exact text, line end included.
    if (entry.at_line ? MatchesFormat(text, entry.text, line) : std::strcmp(text, entry.text) == 0) return &entry;
  }
  return nullptr;
}

}  // namespace qtravix
