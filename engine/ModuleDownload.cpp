/*
 * Drives the module download over the session's port. DownloadModuleImage first asks for the
 * higher speed through SwitchModuleBaud, then reads the image one hex line at a time, checks each
 * line with LineIsSound and hands it to SendModuleLine, and closes with EndModuleDownload. Each
 * exchange is tried up to kModuleAttempts times and judged by substrings of the reply. The end
 * command goes out after the trailer, after the image's end, and also after a line the module
 * answers with ERR02.
 */
#include "ModuleDownload.h"

#include <cstdio>
#include <cstring>

#include "Exchange.h"
#include "FirmwareImage.h"

namespace qtravix {

namespace {

bool Contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

// The line's count must leave room for its data and check byte within the
// bytes it holds; its check byte is the sum of its data bytes.
bool LineIsSound(const char* digits, size_t digit_count) {
  // A longer line could not fit in `bytes`, and its command would pass 255 characters.
  if (digit_count > kMaxModuleLineDigits) return false;
  uint8_t bytes[kMaxModuleLineBytes];
  const size_t held = HexTextToBytes(std::string_view(digits, digit_count), bytes, sizeof bytes);
  // At least two count bytes and a check byte are needed.
  if (held > sizeof bytes || held < 3) return false;
  // The first two bytes are a big-endian data count, so 0x00 0x02 means two data bytes.
  const size_t count = static_cast<size_t>(bytes[0]) << 8 | bytes[1];
  // The check byte must fall inside the held bytes. With held 5 and count 2 it sits at index 4;
  // count 3 would put it at index 5 and fails. Bytes after it are not looked at here.
  if (2 + count >= held) return false;
  uint8_t sum = 0;
  // The sum wraps modulo 256.
  for (size_t i = 2; i < 2 + count; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  return sum == bytes[2 + count];
}

}  // namespace

int DownloadModuleImage(UpdateSession& session, const uint8_t* data, int32_t size) {
  const double step = ProgressStep(CountLineEnds(data, size, true));
  session.Progress(kProgressDeviceReady);
  // A failed switch does not stop the download; it only skips the report.
  if (SwitchModuleBaud(session, kModuleBaud) > 0) session.Report(ReportId::kBaudChanged);

  int32_t position = 0;
  int lines_sent = 0;
  bool rejected = false;
  for (;;) {
    // Cancelling returns before the end command is sent.
    if (session.CancelRequested()) return kModuleDownloadCancelled;
    // An image without a trailer is sent to its last byte.
    if (position == size) break;
    char line[kDownloadDigitBuffer];
    size_t digit_count = 0;
    position = NextHexLine(data, size, position, line, digit_count);
    if (std::strncmp(line, "FFF1", 4) == 0) break;  // the trailer never travels
    // A line refused here ends the run before it is sent, with no end command.
    if (!LineIsSound(line, digit_count)) {
      session.Report(ReportId::kFileInvalid);
      return kModuleLineInvalid;
    }
    const int result = SendModuleLine(session, line);
    if (result == kModuleLineRefused) {
      session.ReportAtLine(ReportId::kSendingErrorAtLine, lines_sent + 1);
      return kModuleLineRefused;
    }
    if (result == kModuleLineInvalid) {
      // The module still expects the end of the download.
      session.Report(ReportId::kFileInvalid);
      rejected = true;
      break;
    }
    // Any other negative result from the exchange is passed up unchanged.
    if (result < 0) return result;
    ++lines_sent;
    session.Progress(ProgressAfter(lines_sent, step));
  }

  if (EndModuleDownload(session) < 0) {
    session.Report(ReportId::kModuleStopFailed);
    return kModuleEndNotConfirmed;
  }
  // A file the module refused is not reported as finished.
  if (rejected) return kModuleLineInvalid;
  session.Report(ReportId::kDownloadFinished);
  return kModuleDownloadDone;
}

int SwitchModuleBaud(UpdateSession& session, int32_t baud) {
  Port& port = session.port;
  char reply[kStepReplySize];
  // Answered "OK\r" without a prompt, at the old speed.
  if (ExchangeLine(port, "ZQ DLBD 02\r", reply, kModuleTimeoutMs, kModuleTimeoutMs, session.clock) < 0) {
    return kBaudRequestFailed;
  }
  if (!Contains(reply, "OK")) return kBaudRequestRefused;
  if (port.SetBaud(baud) < 0) return kBaudSetFailed;

  // The module announces itself at the new speed.
  if (ReadLine(port, reply, kModuleTimeoutMs) <= 0) {
    // Without an announcement the port drops to 115200 baud, not necessarily the speed it had
    // before.
    port.SetBaud(kFallbackBaud);
    return kBaudNoAnnouncement;
  }
  if (!Contains(reply, "KRS518 Update")) {
    port.SetBaud(kFallbackBaud);
    return kBaudWrongAnnouncement;
  }
  // From here on the port stays at the new speed whatever happens.
  if (SendCommand(port, "\r", kModuleEndTimeoutMs) < 0) return kBaudPromptSendFailed;
  if (ReadUntilPrompt(port, reply, kModuleEndTimeoutMs) < 0) return kBaudPromptReadFailed;
  return Contains(reply, "OK") ? kBaudSwitched : kBaudPromptRefused;
}

int SendModuleLine(UpdateSession& session, const char* line) {
  const size_t digits = std::strlen(line);
  // With 248 digits the command is 6 + 248 + 1 = 255 characters.
  if (digits > kMaxModuleLineDigits) return kModuleLineInvalid;
  char command[kStepReplySize];
  const int length = std::snprintf(command, sizeof command, "ZQDLDT%s\r", line);
  char reply[kStepReplySize];
  for (int attempt = 0; attempt < kModuleAttempts; ++attempt) {
    const int result = Exchange(session.port, std::string_view(command, static_cast<size_t>(length)), reply,
                                kModuleTimeoutMs, kModuleTimeoutMs, session.clock);
    // The exchange's own result is returned once any attempt's reply holds "OK\r".
    if (Contains(reply, "OK\r")) return result;
    // Without the module flag, ERR02 is simply retried like any other answer.
    if (Contains(reply, "ERR02") && session.state.module_flag) return kModuleLineInvalid;
  }
  return kModuleLineRefused;
}

int EndModuleDownload(UpdateSession& session) {
  char reply[kStepReplySize];
  for (int attempt = 0; attempt < kModuleAttempts; ++attempt) {
    const int result =
        ExchangeLine(session.port, "ZQDLED\r", reply, kModuleEndTimeoutMs, kModuleEndTimeoutMs, session.clock);
    if (Contains(reply, "OK\r")) return result;
  }
  // No "OK\r" in any of the three replies.
  return -1;
}

}  // namespace qtravix
