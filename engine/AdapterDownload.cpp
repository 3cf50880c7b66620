#include "AdapterDownload.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "Exchange.h"
#include "FirmwareUpdater.h"

namespace qtravix {

namespace {

constexpr char kRecordCommand[] = "ZQBL";
constexpr size_t kDeviceTypeDigits = 2;  // not sent: the adapter knows its own type

bool Contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

bool HasDeviceType(const char* record) {
  return record[0] == '0' && (record[1] == '0' || record[1] == '1' || record[1] == '2');
}

// "ZQBL", the digits of an all-zero header record without its device type
// byte ("FFF1", 64 zero bytes, 0x0F: the 67 bytes sum to 0xFF), "\r".
const std::string& EndRecordCommand() {
  static const std::string command = std::string(kRecordCommand) + "FFF1" + std::string(129, '0') + "F\r";
  return command;
}

void ReportAtRecord(FirmwareUpdater& updater, const char* format, int records_sent) {
  char text[96];
  std::snprintf(text, sizeof text, format, records_sent);
  updater.ReportText(text);
}

}  // namespace

int ExchangeRetry(Port& port, std::string_view command, std::span<char> reply, int32_t reply_timeout_ms,
                  int32_t send_timeout_ms) {
  int result = kExchangeTimeout;
  for (int attempt = 0; attempt < kExchangeAttempts; ++attempt) {
    result = Exchange(port, command, reply, reply_timeout_ms, send_timeout_ms);
    if (result >= 0) break;
  }
  return result;
}

int RequestDownload(Port& port, std::span<char> reply) {
  return ExchangeRetry(port, "ZQUPDT03\r", reply, kDownloadTimeoutMs, kDownloadTimeoutMs);
}

int SendRecord(Port& port, const char* record, std::span<char> reply) {
  const size_t digits = std::strlen(record);
  const size_t sent = digits > kDeviceTypeDigits ? digits - kDeviceTypeDigits : 0;
  const size_t length = std::strlen(kRecordCommand) + sent + 1;
  if (length > kMaxCommandLength) {
    if (!reply.empty()) reply[0] = '\0';
    return kExchangeSendError;
  }
  char command[kMaxCommandLength + 1];
  std::snprintf(command, sizeof command, "%s%s\r", kRecordCommand, record + (digits - sent));
  return ExchangeRetry(port, std::string_view(command, length), reply, kDownloadTimeoutMs, kDownloadTimeoutMs);
}

int SendBlock(Port& port, const AdapterBlock& block) {
  char reply[kStepReplySize];
  for (int block_sends = 1;; ++block_sends) {
    // Pack 1 is acknowledged with "...".
    int acknowledged_at = 0;
    for (int send = 1; send <= kMaxPackSends && acknowledged_at == 0; ++send) {
      if (!HasDeviceType(block.record1)) return kBlockDeviceType;
      if (SendRecord(port, block.record1, reply) < 0) return kBlockSendError;
      if (Contains(reply, "...\r")) {
        acknowledged_at = send;
      } else if (!Contains(reply, "RepPack\r")) {
        return kBlockReplyError;
      }
    }
    if (acknowledged_at == 0 || acknowledged_at > kCountedPackSends) return kBlockSendError;

    // Pack 2 ends the block with "OK", or asks for the whole block again.
    acknowledged_at = 0;
    bool repeat_block = false;
    for (int send = 1; send <= kMaxPackSends && acknowledged_at == 0; ++send) {
      if (!HasDeviceType(block.record2)) return kBlockDeviceType;
      if (SendRecord(port, block.record2, reply) < 0) return kBlockSendError;
      if (Contains(reply, "RepPack\r")) continue;
      if (!Contains(reply, "OK\r") && !Contains(reply, "RepBlock\r")) return kBlockReplyError;
      acknowledged_at = send;
      repeat_block = Contains(reply, "RepBlock\r");
    }
    if (acknowledged_at == 0 || acknowledged_at > kCountedPackSends) return kBlockSendError;
    if (!repeat_block) return kBlockAcknowledged;
    if (block_sends >= kMaxBlockSends) return kBlockRepeatLimit;
  }
}

int DownloadAdapterImage(FirmwareUpdater& updater, Port& port, const uint8_t* data, int32_t size, double step) {
  AdapterBlock block;
  int32_t position = 0;
  int records_sent = 0;
  int failures = 0;
  bool resend = false;
  int stop_result = kAdapterDownloadDone;
  for (;;) {
    if (updater.CancelRequested()) return kAdapterDownloadCancelled;
    if (!resend) {
      if (position == size) return kAdapterDownloadDone;
      size_t digits = 0;
      position = NextHexLine(data, size, position, block.record1, digits);
      // A last record without a partner is not sent.
      if (position == size) return kAdapterDownloadDone;
      position = NextHexLine(data, size, position, block.record2, digits);
    }
    const int result = SendBlock(port, block);
    if (result == kBlockSendError || result == kBlockDeviceType || result == kBlockReplyError) {
      const char* format = result == kBlockSendError    ? "**Failed** Sending error on %d line!\r\n"
                           : result == kBlockDeviceType ? "**Failed** Device type error on %d line!\r\n"
                                                        : "**Failed** Reply error on %d line!\r\n";
      ReportAtRecord(updater, format, records_sent);
      resend = true;
      if (++failures < kMaxBlockFailures) continue;
      stop_result = kAdapterDownloadBlockFailed;
      break;
    }
    if (result == kBlockRepeatLimit) {
      ReportAtRecord(updater, "**Failed** Repeat three times error on %d line!\r\n", records_sent);
      stop_result = kAdapterDownloadRepeatLimit;
      break;
    }
    records_sent += 2;
    updater.ReportProgress(ProgressAfter(records_sent, step));
    failures = 0;
    resend = false;
  }
  // The failing block was the image's last: the stop sequence decides.
  return position == size ? kAdapterDownloadDone : stop_result;
}

int StopDownload(Port& port) {
  if (SendCommand(port, "ZQFL\r", kDownloadTimeoutMs) < 0) return kStopExchangeFailed;
  char reply[kStepReplySize];
  if (ReadUntilPrompt(port, reply, kDownloadTimeoutMs) < 0) return kStopExchangeFailed;
  // The echo is on, so the text read begins with "ZQFL".
  return std::strncmp(reply, "OK", 2) == 0 ? kStopConfirmed : kStopNotOk;
}

int StopWithEndRecord(Port& port) {
  char reply[kStepReplySize];
  const int result = Exchange(port, EndRecordCommand(), reply, kEndRecordTimeoutMs, kEndRecordTimeoutMs);
  if (result < 0) return result;
  if (!Contains(reply, "OK")) return -1;
  Exchange(port, "ZQFL\r", reply, kDownloadTimeoutMs, kDownloadTimeoutMs);
  return Contains(reply, "OK") ? kEndRecordConfirmed : -1;
}

}  // namespace qtravix
