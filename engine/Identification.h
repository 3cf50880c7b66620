#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "ReportCatalogue.h"
#include "UpdateSession.h"

namespace qtravix {

// One accepted identity of an adapter model: the answer to "ZQI\r" must
// begin with `identity`; the firmware version follows `lead_in` (which
// includes the echo "ZQI").
struct IdentityRow {
  int model_index;
  const char* identity;
  const char* lead_in;
  ReportId upgrade_first;  // reported when an intermediate version is needed
};

inline constexpr IdentityRow kIdentityTable[] = {
    {1, "Q_Dorn01", "ZQIQ_Dorn01 v", ReportId::kUpgradeFirstSn},
    {1, "qTravix SN", "ZQIqTravix SN v", ReportId::kUpgradeFirstSn},
    {1, "qTravix-SN", "ZQIqTravix-SN v", ReportId::kUpgradeFirstSn},
    {2, "qTravix TE", "ZQIqTravix TE v", ReportId::kUpgradeFirstTe},
    {3, "qTravix RA", "ZQIqTravix RA v", ReportId::kUpgradeFirstRa},
};

// Firmware 2.2.29 without its points; 2.2.2X reads the same.
constexpr int kVersionGate = 2229;
// ELM327 versions up to 2.2 can be updated.
constexpr int kMaxElmVersion = 22;

enum IdentifyResult : int {
  kModuleMayUpdate = 1,
  kAdapterMatches = 0,
  kIdentityMismatch = -1,
};

enum ElmVersionResult : int {
  kElmVersionOk = 0,
  kElmVersionTooNew = -5,
};

enum FirmwareGateResult : int {
  kGateNewImage = 2,       // adapter at 2229 or later, image after 2229
  kGateTransitional = 3,   // adapter before 2229, image up to 2229
  kGateRefused = -1,
};

enum ReportedVersionResult : int {
  kReportedVersionSet = 1,
  kReportedVersionUnknownKind = -1,
  kReportedVersionNoMarker = -2,
  kReportedVersionTooLong = -3,
  kReportedVersionRefused = -4,
};

// The first row for the model index whose identity `text` begins with, or
// nullptr (also for a model index outside 1 to 3).
const IdentityRow* FindIdentityRow(int model_index, const char* text);

// -1 when the module identifies itself as the one build that must not be
// updated this way, else 1.
int IdentifyModule(UpdateSession& session);
// Matches the adapter's identity against the image's model and its product
// id against the image's productId; sets the device kind on a match.
int IdentifyAdapter(UpdateSession& session, int model_index);
int CheckElmVersion(UpdateSession& session);
// What the version gate read from the adapter.
struct FirmwareSeen {
  std::string model_name;  // the matched row's identity
  std::string version;     // the text after the row's lead-in, ">" dropped
};

// Gates the image version against the adapter's firmware version; reports
// the reason when it refuses for a known identity.
int CheckFirmwareVersion(UpdateSession& session, int model_index, int image_version, FirmwareSeen* seen = nullptr);
// Tells the adapter which ELM327 version to report from now on.
int UpdateReportedVersion(UpdateSession& session, int device_kind);

}  // namespace qtravix
