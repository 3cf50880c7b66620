#pragma once
#include <string>

#include "UpdateSession.h"

namespace qtravix {

// The whole update on the session's port: from the image at `path` to the
// finished adapter. Returns kRunFinished or a negative outcome.
int RunUpdateProcedure(UpdateSession& session, const std::string& path);

// The version an image carries: its version text after the first "V"
// ("qTravix_TE_V2.2.31" gives "2.2.31"); empty without one.
std::string ImageVersion(const std::string& version_text);

// What the adapter path found before its download.
struct AdapterPlan {
  bool elm = false;          // "ATI" answered with an ELM327 version
  std::string model_name;    // the identity the adapter matched ("qTravix TE")
  std::string from_version;  // its firmware version as it answered it
};

// What an update would do, judged without writing.
struct CheckResult {
  enum class Kind {
    kAccepted,     // the adapter passed every gate
    kModule,       // the module would be sent the module image
    kRefused,      // the update would end with `text`
    kUnconfirmed,  // only the download request itself would tell
  };
  Kind kind = Kind::kRefused;
  std::string model;
  std::string from_version;
  std::string to_version;  // the image's version text after its "V"
  std::string text;        // one line, no line end
};

// The update's preparation (image, echo, module identification, image
// checks, identification and version gates) with the same reports and the
// same engine values, ending before the first command that would start a
// download or set a value: "ZQDLKRS518" is not sent, so an adapter that
// is no KRS518 module is judged as one that refuses it. kRunFinished when
// the update would go on (kAccepted, kModule), kRunFailed otherwise.
int RunUpdateCheck(UpdateSession& session, const std::string& path, CheckResult& result);

}  // namespace qtravix
