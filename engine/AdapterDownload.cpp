/*
 * Streams a firmware image to an adapter over the exchange layer. DownloadAdapterImage reads the
 * image two hex records at a time into an AdapterBlock and hands it to SendBlock. SendBlock sends
 * each record as a ZQBL command through SendRecord and ExchangeRetry and interprets the replies:
 * RepPack resends a pack, and RepBlock resends the whole block. A failure is reported at the count
 * of records sent so far, and the same block is tried again. The session ends with StopDownload or
 * StopWithEndRecord, both of which send ZQFL.
 */
#include "AdapterDownload.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "Exchange.h"

namespace qtravix {

namespace {

constexpr char kRecordCommand[] = "ZQBL";
constexpr size_t kDeviceTypeDigits = 2;  // not sent: the adapter knows its own type

bool Contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

bool HasDeviceType(const char* record) {
  // The first two digits of a record are its device type, accepted as 00, 01 or 02.
  return record[0] == '0' && (record[1] == '0' || record[1] == '1' || record[1] == '2');
}

// "ZQBL", the digits of an all-zero header record without its device type
// byte ("FFF1", 64 zero bytes, 0x0F: the 67 bytes sum to 0xFF), "\r".
const std::string& EndRecordCommand() {
  // Built once on the first call and kept for the life of the program.
  static const std::string command = std::string(kRecordCommand) + "FFF1" + std::string(129, '0') + "F\r";
  return command;
}

}  // namespace

int ExchangeRetry(UpdateSession& session, std::string_view command, std::span<char> reply,
                  int32_t reply_timeout_ms, int32_t send_timeout_ms) {
  int result = kExchangeTimeout;
  // A negative result is a failure and is retried; after the last attempt that failure is
  // returned.
  for (int attempt = 0; attempt < kExchangeAttempts; ++attempt) {
    result = Exchange(session.port, command, reply, reply_timeout_ms, send_timeout_ms, session.clock);
    if (result >= 0) break;
  }
  return result;
}

int RequestDownload(UpdateSession& session, std::span<char> reply) {
  return ExchangeRetry(session, "ZQUPDT03\r", reply, kDownloadTimeoutMs, kDownloadTimeoutMs);
}

int SendRecord(UpdateSession& session, const char* record, std::span<char> reply) {
  const size_t digits = std::strlen(record);
  // The first two digits are dropped. For example, a 44-digit record sends 42 digits, so length is
  // 4 + 42 + 1 = 47; a record of two digits or fewer sends nothing after ZQBL.
  const size_t sent = digits > kDeviceTypeDigits ? digits - kDeviceTypeDigits : 0;
  const size_t length = std::strlen(kRecordCommand) + sent + 1;
  // The buffer below holds kMaxCommandLength plus a terminator, so longer commands are refused
  // before formatting.
  if (length > kMaxCommandLength) {
    if (!reply.empty()) reply[0] = '\0';
    return kExchangeSendError;
  }
  char command[kMaxCommandLength + 1];
  std::snprintf(command, sizeof command, "%s%s\r", kRecordCommand, record + (digits - sent));
  return ExchangeRetry(session, std::string_view(command, length), reply, kDownloadTimeoutMs, kDownloadTimeoutMs);
}

int SendBlock(UpdateSession& session, const AdapterBlock& block) {
  char reply[kStepReplySize];
  for (int block_sends = 1;; ++block_sends) {
    // Pack 1 is acknowledged with "...".
    int acknowledged_at = 0;
    // A pack is resent while the adapter answers RepPack, up to kMaxPackSends times; any other
    // reply than the acknowledgement ends the block with a reply error.
    for (int send = 1; send <= kMaxPackSends && acknowledged_at == 0; ++send) {
      if (!HasDeviceType(block.record1)) return kBlockDeviceType;
      if (SendRecord(session, block.record1, reply) < 0) return kBlockSendError;
      if (Contains(reply, "...\r")) {
        acknowledged_at = send;
      } else if (!Contains(reply, "RepPack\r")) {
        return kBlockReplyError;
      }
    }
    // An acknowledgement on the fifth or sixth send still fails the block, because only the first
    // kCountedPackSends sends count.
    if (acknowledged_at == 0 || acknowledged_at > kCountedPackSends) return kBlockSendError;

    // Pack 2 ends the block with "OK", or asks for the whole block again.
    acknowledged_at = 0;
    bool repeat_block = false;
    for (int send = 1; send <= kMaxPackSends && acknowledged_at == 0; ++send) {
      if (!HasDeviceType(block.record2)) return kBlockDeviceType;
      if (SendRecord(session, block.record2, reply) < 0) return kBlockSendError;
      if (Contains(reply, "RepPack\r")) continue;
      // OK and RepBlock both acknowledge pack 2; RepBlock then restarts the outer loop from pack
      // 1.
      if (!Contains(reply, "OK\r") && !Contains(reply, "RepBlock\r")) return kBlockReplyError;
      acknowledged_at = send;
      repeat_block = Contains(reply, "RepBlock\r");
    }
    if (acknowledged_at == 0 || acknowledged_at > kCountedPackSends) return kBlockSendError;
    if (!repeat_block) return kBlockAcknowledged;
    // block_sends counts whole-block sends, so with kMaxBlockSends at 3 a third RepBlock ends in
    // kBlockRepeatLimit.
    if (block_sends >= kMaxBlockSends) return kBlockRepeatLimit;
  }
}

int DownloadAdapterImage(UpdateSession& session, const uint8_t* data, int32_t size, double step) {
  AdapterBlock block;
  int32_t position = 0;
  int records_sent = 0;
  int failures = 0;
  bool resend = false;
  int stop_result = kAdapterDownloadDone;
  for (;;) {
    // Cancel is checked before every block attempt, retries included.
    if (session.CancelRequested()) return kAdapterDownloadCancelled;
    // On a retry the same block is sent again without reading new records; NextHexLine returns the
    // position after the record it read.
    if (!resend) {
      if (position == size) return kAdapterDownloadDone;
      size_t digits = 0;
      position = NextHexLine(data, size, position, block.record1, digits);
      // A last record without a partner is not sent.
      if (position == size) return kAdapterDownloadDone;
      position = NextHexLine(data, size, position, block.record2, digits);
    }
    const int result = SendBlock(session, block);
    if (result == kBlockSendError || result == kBlockDeviceType || result == kBlockReplyError) {
      const ReportId report = result == kBlockSendError    ? ReportId::kSendingErrorAtLine
                              : result == kBlockDeviceType ? ReportId::kDeviceTypeErrorAtLine
                                                           : ReportId::kReplyErrorAtLine;
      session.ReportAtLine(report, records_sent);
      resend = true;
      // Up to kMaxBlockFailures consecutive failures of one block are allowed; a success resets
      // the count.
      if (++failures < kMaxBlockFailures) continue;
      stop_result = kAdapterDownloadBlockFailed;
      break;
    }
    if (result == kBlockRepeatLimit) {
      session.ReportAtLine(ReportId::kRepeatErrorAtLine, records_sent);
      stop_result = kAdapterDownloadRepeatLimit;
      break;
    }
    // Both records of the block count, so reports and progress advance by two.
    records_sent += 2;
    session.Progress(ProgressAfter(records_sent, step));
    failures = 0;
    resend = false;
  }
  // The failing block was the image's last: the stop sequence decides.
  return position == size ? kAdapterDownloadDone : stop_result;
}

int StopDownload(UpdateSession& session) {
  if (SendCommand(session.port, "ZQFL\r", kDownloadTimeoutMs) < 0) return kStopExchangeFailed;
  char reply[kStepReplySize];
  if (ReadUntilPrompt(session.port, reply, kDownloadTimeoutMs) < 0) return kStopExchangeFailed;
  // The echo is on, so the text read begins with "ZQFL".
  return std::strncmp(reply, "OK", 2) == 0 ? kStopConfirmed : kStopNotOk;
}

int StopWithEndRecord(UpdateSession& session) {
  char reply[kStepReplySize];
  const int result =
      Exchange(session.port, EndRecordCommand(), reply, kEndRecordTimeoutMs, kEndRecordTimeoutMs, session.clock);
  if (result < 0) return result;
  // The end record must be answered with OK before ZQFL is sent. The return value of the ZQFL
  // exchange is not examined; only its reply buffer is searched for OK.
  if (!Contains(reply, "OK")) return -1;
  Exchange(session.port, "ZQFL\r", reply, kDownloadTimeoutMs, kDownloadTimeoutMs, session.clock);
  return Contains(reply, "OK") ? kEndRecordConfirmed : -1;
}

}  // namespace qtravix
