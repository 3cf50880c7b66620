#pragma once
#include <optional>
#include <string>

#include "UpdateSession.h"

namespace qtravix {

// What an adapter says about itself. Each text is its answer without echo,
// line ends and prompt; none when it did not answer.
struct AdapterIdentity {
  enum class Kind { kUnknown, kAdapter, kModule };

  std::optional<std::string> elm_version;   // "ATI"
  std::optional<std::string> vers_answer;   // "ZQVERS"
  std::optional<std::string> model_name;    // "ZQI", read with the identity table
  std::optional<std::string> firmware_version;
  std::optional<std::string> product_id;    // "ZQPROI"
  Kind kind = Kind::kUnknown;  // kModule: "ZQVERS" began with "KRS518"; kAdapter: a row of the table matched
  int model_index = -1;        // the matched row's, kModuleModelIndex for the module, -1 when unknown
  bool answered = false;       // it answered "ZQI"
};

// Asks the adapter on the session's port what it is, writing nothing: the
// echo on, then only the read-only questions of the update ("ATI",
// "ZQVERS", "ZQI", "ZQPROI"), with the update's exchange rules and
// time-outs. Reports nothing and leaves the engine's values alone.
AdapterIdentity IdentifyConnectedAdapter(UpdateSession& session);

// The identity text of "ZQI" taken apart: by the first row of the identity
// table it begins with, else at its last " v" (none: all of it is the name).
void ReadIdentityText(const std::string& identity, AdapterIdentity& out);

}  // namespace qtravix
