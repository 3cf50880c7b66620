#pragma once
#include <cstdint>

#include "UpdateSession.h"

namespace qtravix {

enum ModuleDownloadResult : int {
  kModuleDownloadDone = 1,
  kModuleDownloadCancelled = 0,
  kModuleLineRefused = -1,     // a line not accepted in three attempts
  kModuleLineInvalid = -2,     // a wrong check byte or an unusable line; "ERR02" from the module
  kModuleEndNotConfirmed = -3,
};

enum SwitchBaudResult : int {
  kBaudSwitched = 1,
  kBaudRequestFailed = -1,
  kBaudRequestRefused = -2,
  kBaudSetFailed = -3,
  kBaudNoAnnouncement = -4,
  kBaudPromptSendFailed = -5,
  kBaudPromptReadFailed = -6,
  kBaudPromptRefused = -7,
  kBaudWrongAnnouncement = -8,
};

constexpr int32_t kModuleBaud = 2000000;
constexpr int32_t kFallbackBaud = 115200;
constexpr int32_t kModuleTimeoutMs = 5000;     // "ZQ DLBD 02", the announcement, each line
constexpr int32_t kModuleEndTimeoutMs = 2000;  // the empty command and "ZQDLED"
constexpr int kModuleAttempts = 3;             // per line and for "ZQDLED"
// "ZQDLDT" + digits + "\r" within 255 characters.
constexpr size_t kMaxModuleLineDigits = 248;

// Sends the image line by line after the speed switch, up to its trailer
// or its end, and ends the download with "ZQDLED\r". Reads the cancel flag
// once per line. Reports "File download finished!" only when every line
// was taken and the end confirmed.
int DownloadModuleImage(UpdateSession& session, const uint8_t* data, int32_t size);
// Asks the module for the higher speed, follows it and waits for the
// module's announcement; falls back to 115200 baud when none comes.
int SwitchModuleBaud(UpdateSession& session, int32_t baud);
// "ZQDLDT" + the line's digits + "\r", three attempts. "ERR02" ends the
// line at once while the module flag is set.
int SendModuleLine(UpdateSession& session, const char* line);
// "ZQDLED\r", three attempts.
int EndModuleDownload(UpdateSession& session);

}  // namespace qtravix
