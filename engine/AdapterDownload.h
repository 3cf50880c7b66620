#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "FirmwareImage.h"
#include "UpdateSession.h"

namespace qtravix {

// Two consecutive records of the image, as hex digits; the adapter
// acknowledges them as two packs.
struct AdapterBlock {
  char record1[kDownloadDigitBuffer] = {};
  char record2[kDownloadDigitBuffer] = {};
};

enum SendBlockResult : int {
  kBlockAcknowledged = 0,
  kBlockSendError = -1,    // an exchange failed, or a pack not acknowledged within its counted sends
  kBlockDeviceType = -2,   // a record's device type byte is not 00, 01 or 02
  kBlockReplyError = -3,   // neither acknowledgement nor repeat request
  kBlockRepeatLimit = -4,  // the adapter asked for the block a third time
};

enum AdapterDownloadResult : int {
  kAdapterDownloadDone = 1,
  kAdapterDownloadCancelled = -1,
  kAdapterDownloadRepeatLimit = -4,
  kAdapterDownloadBlockFailed = -5,
};

enum StopDownloadResult : int {
  kStopConfirmed = 0,
  kStopExchangeFailed = -1,
  kStopNotOk = -2,
};

constexpr int kEndRecordConfirmed = 1;

constexpr int32_t kDownloadTimeoutMs = 2000;   // ZQUPDT03, ZQBL and ZQFL, each way
constexpr int32_t kEndRecordTimeoutMs = 500;   // the all-zero end record, each way
constexpr int kExchangeAttempts = 3;           // ExchangeRetry
constexpr int kMaxPackSends = 6;
constexpr int kCountedPackSends = 4;           // an acknowledgement counts only within these
constexpr int kMaxBlockSends = 3;              // "RepBlock" may ask for a block twice more
constexpr int kMaxBlockFailures = 4;
constexpr size_t kMaxCommandLength = 255;

// Exchange up to three times: the first result of 0 or more, else the
// third failure.
int ExchangeRetry(UpdateSession& session, std::string_view command, std::span<char> reply,
                  int32_t reply_timeout_ms, int32_t send_timeout_ms);
// "ZQUPDT03\r"; the answer is left in `reply` and not examined.
int RequestDownload(UpdateSession& session, std::span<char> reply);
// "ZQBL" + the record from its third digit + "\r". A command that would
// exceed 255 characters is refused as a sending error without sending.
int SendRecord(UpdateSession& session, const char* record, std::span<char> reply);
int SendBlock(UpdateSession& session, const AdapterBlock& block);
// Streams the image two records per block, reporting failures and the
// progress after each acknowledged block. Reads the cancel flag once per
// block attempt. An odd last record is not sent.
int DownloadAdapterImage(UpdateSession& session, const uint8_t* data, int32_t size, double step);
// "ZQFL\r": 0 when the reply read begins with "OK".
int StopDownload(UpdateSession& session);
// The all-zero header record, then "ZQFL\r": 1 when both are confirmed.
int StopWithEndRecord(UpdateSession& session);

}  // namespace qtravix
