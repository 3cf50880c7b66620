#include "Identification.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "Exchange.h"
#include "PortSettings.h"

namespace qtravix {

namespace {

constexpr int32_t kSendTimeoutMs = kCommandTimeoutMs;
constexpr int32_t kByteTimeoutMs = kCommandTimeoutMs;  // per answer byte
// A reported version below 2.2 is raised to 2.2.
constexpr int kLowestReportedVersion = 22;

// Sends the command and reads the answer, echo included, up to ">". A
// failed read leaves the answer empty.
void Ask(UpdateSession& session, const char* command, std::span<char> reply) {
  SendCommand(session.port, command, kSendTimeoutMs);
  if (ReadUntilPrompt(session.port, reply, kByteTimeoutMs) < 0) reply[0] = '\0';
}

bool Contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

// A version number as the adapter writes it: points and the prompt
// dropped, a final "X" read as "9".
int VersionNumber(char* text) {
  RemoveChar(text, '.');
  RemoveChar(text, '>');
  const size_t length = std::strlen(text);
  if (length > 0 && text[length - 1] == 'X') text[length - 1] = '9';
  return AtoI(text);
}

struct ReportedVersionVariant {
  const char* query;
  const char* echo;
  char marker;
  const char* set_prefix;
  const char* accepted;
};

constexpr ReportedVersionVariant kBannerVariant{"ZQI\r", "ZQI", 'v', "ZQVADJ v", "ELM327"};
constexpr ReportedVersionVariant kVersionVariant{"ZQVERS\r", "ZQVERS", 'V', "ZQ UCS_ATI ELM327 v", "OK"};

// The answer after the query's echo, copied into `answer`.
void QueryVersion(UpdateSession& session, const ReportedVersionVariant& variant, std::span<char> answer) {
  char reply[kStepReplySize];
  Ask(session, variant.query, reply);
  const char* rest = SkipPrefix(reply, variant.echo, kPrefixLimit);
  std::snprintf(answer.data(), answer.size(), "%s", rest);
}

}  // namespace

const IdentityRow* FindIdentityRow(int model_index, const char* text) {
  for (const auto& row : kIdentityTable) {
    if (row.model_index != model_index) continue;
    if (std::strncmp(text, row.identity, std::strlen(row.identity)) == 0) return &row;
  }
  return nullptr;
}

int IdentifyModule(UpdateSession& session) {
  char reply[kStepReplySize];
  Ask(session, "ZQI\r", reply);
  const char* identity = SkipPrefix(reply, "ZQI", kPrefixLimit);
  return Contains(identity, "qTravix LQ v2.2.01") ? kIdentityMismatch : kModuleMayUpdate;
}

int IdentifyAdapter(UpdateSession& session, int model_index) {
  char reply[kStepReplySize];
  Ask(session, "ZQI\r", reply);
  const char* identity = SkipPrefix(reply, "ZQI", kPrefixLimit);
  if (FindIdentityRow(model_index, identity) == nullptr) return kIdentityMismatch;
  session.state.device_kind = model_index;

  Ask(session, "ZQPROI\r", reply);
  const char* product = SkipPrefix(reply, "ZQPROI", kPrefixLimit);
  const std::string& product_id = session.state.product_id;
  if (product_id.empty()) return kIdentityMismatch;
  return Contains(product, product_id.c_str()) ? kAdapterMatches : kIdentityMismatch;
}

int CheckElmVersion(UpdateSession& session) {
  char reply[kStepReplySize];
  Ask(session, "ATI\r", reply);
  // Whatever follows the part the answer shares with the lead-in is read,
  // so an answer without digits there passes.
  char* version = SkipPrefix(reply, "ATIELM327 v", kPrefixLimit);
  RemoveChar(version, '.');
  RemoveChar(version, '>');
  return AtoI(version) <= kMaxElmVersion ? kElmVersionOk : kElmVersionTooNew;
}

int CheckFirmwareVersion(UpdateSession& session, int model_index, int image_version, FirmwareSeen* seen) {
  char reply[kStepReplySize];
  Ask(session, "ZQI\r", reply);
  const IdentityRow* row = FindIdentityRow(model_index, SkipPrefix(reply, "ZQI", kPrefixLimit));
  if (row == nullptr) return kGateRefused;
  char* version = SkipPrefix(reply, row->lead_in, kPrefixLimit);
  if (seen) {
    seen->model_name = row->identity;
    seen->version = version;
    if (!seen->version.empty() && seen->version.back() == '>') seen->version.pop_back();
  }
  const int device_version = VersionNumber(version);

  if (device_version < kVersionGate) {
    if (image_version <= kVersionGate) return kGateTransitional;
    session.Report(row->upgrade_first);
    return kGateRefused;
  }
  // Compared with the gate, not with the adapter's own version.
  if (image_version > kVersionGate) return kGateNewImage;
  session.Report(ReportId::kFirmwareHigher);
  return kGateRefused;
}

int UpdateReportedVersion(UpdateSession& session, int device_kind) {
  const ReportedVersionVariant* variant = nullptr;
  switch (device_kind) {
    case 0:
      variant = &kBannerVariant;
      break;
    case 1:
    case 2:
    case 3:
    case 5:
      variant = &kVersionVariant;
      break;
    default:
      return kReportedVersionUnknownKind;
  }

  char answer[kStepReplySize];
  QueryVersion(session, *variant, answer);
  // The adapter has just started again and shows its banner: ask once more.
  if (Contains(answer, "ELM327")) QueryVersion(session, *variant, answer);

  char* marker = std::strchr(answer, variant->marker);
  if (marker == nullptr) return kReportedVersionNoMarker;
  char* version = marker + 1;
  if (std::strlen(version) > 4) return kReportedVersionTooLong;  // the ">" counted
  RemoveChar(version, '>');

  char digits[kStepReplySize];
  std::snprintf(digits, sizeof digits, "%s", version);
  RemoveChar(digits, '.');
  const char* version_text = AtoI(digits) < kLowestReportedVersion ? "2.2" : version;

  char command[kStepReplySize];
  std::snprintf(command, sizeof command, "%s%s\r", variant->set_prefix, version_text);
  char reply[kStepReplySize];
  Ask(session, command, reply);
  return Contains(reply, variant->accepted) ? kReportedVersionSet : kReportedVersionRefused;
}

}  // namespace qtravix
