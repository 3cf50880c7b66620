/*
 * Identifies a connected adapter by asking it read-only questions and parsing the answers into an
 * AdapterIdentity. IdentifyConnectedAdapter asks "ATI" and "ZQVERS" through Exchange, which drops
 * the echo itself, then "ZQI" and "ZQPROI" by sending, reading to the prompt and stepping over the
 * echo. ReadIdentityText splits the "ZQI" text into name and version, and a "ZQVERS" answer
 * starting with "KRS518" then marks the module.
 */
#include "AdapterIdentity.h"

#include <cstring>

#include "Exchange.h"
#include "FirmwareImage.h"
#include "Identification.h"
#include "ImageVerdict.h"

namespace qtravix {

namespace {

constexpr int32_t kTimeoutMs = kCommandTimeoutMs;

// Strips only trailing '>', CR and LF, in any mix: "v1.0\r>" becomes "v1.0"; leading or inner ones
// stay.
std::string Trimmed(const char* text) {
  std::string result(text);
  while (!result.empty() && (result.back() == '>' || result.back() == '\r' || result.back() == '\n')) {
    result.pop_back();
  }
  return result;
}

// As the procedure asks: the echo dropped by the exchange.
std::optional<std::string> AskProcedureStyle(UpdateSession& session, const char* command) {
  char reply[kProcedureReplySize];
  // A count of zero counts as no answer too, like the negative error results.
  if (Exchange(session.port, command, reply, kTimeoutMs, kTimeoutMs, session.clock) <= 0) return std::nullopt;
  return Trimmed(reply);
}

// As the identification steps ask: the echo stepped over.
std::optional<std::string> AskStepStyle(UpdateSession& session, const char* command, const char* echo) {
  char reply[kStepReplySize];
  if (SendCommand(session.port, command, kTimeoutMs) < 0) return std::nullopt;
  if (ReadUntilPrompt(session.port, reply, kTimeoutMs) < 0) return std::nullopt;
  // SkipPrefix stops at the first differing character, so a missing or partial echo leaves the
  // rest of the reply in place.
  return Trimmed(SkipPrefix(reply, echo, kPrefixLimit));
}

// An empty answer becomes none, so a reply holding only the prompt reads as unanswered.
std::optional<std::string> NonEmpty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace

void ReadIdentityText(const std::string& identity, AdapterIdentity& out) {
  for (int model = kFirstAdapterModel; model <= kLastAdapterModel; ++model) {
    const IdentityRow* row = FindIdentityRow(model, identity.c_str());
    if (row == nullptr) continue;
    out.kind = AdapterIdentity::Kind::kAdapter;
    out.model_index = row->model_index;
    out.model_name = row->identity;
    // The lead-in carries the echo "ZQI".
    const std::string echoed = "ZQI" + identity;
    // Whatever follows the row's lead-in is the version; an empty rest leaves it none.
    out.firmware_version = NonEmpty(SkipPrefix(echoed.c_str(), row->lead_in, kPrefixLimit));
    return;
  }
  // Without a table row, "Foo v1.2" gives name "Foo" and version "1.2", while "Foo v" gives name
  // "Foo" and no version.
  const size_t v = identity.rfind(" v");
  if (v == std::string::npos) {
    out.model_name = identity;
    return;
  }
  out.model_name = identity.substr(0, v);
  out.firmware_version = NonEmpty(identity.substr(v + 2));
}

AdapterIdentity IdentifyConnectedAdapter(UpdateSession& session) {
  AdapterIdentity identity;
  // Its answer is ignored; only the echo setting it asks for matters to the questions after it.
  AskProcedureStyle(session, "ATE1\r");
  identity.elm_version = NonEmpty(AskProcedureStyle(session, "ATI\r"));
  identity.vers_answer = NonEmpty(AskProcedureStyle(session, "ZQVERS\r"));
  const std::optional<std::string> zqi = NonEmpty(AskStepStyle(session, "ZQI\r", "ZQI"));
  identity.product_id = NonEmpty(AskStepStyle(session, "ZQPROI\r", "ZQPROI"));

  if (zqi) {
    identity.answered = true;
    ReadIdentityText(*zqi, identity);
  }
  // Checked after the "ZQI" parse, so a module overrides a matched row's kind and model index.
  if (identity.vers_answer && identity.vers_answer->rfind("KRS518", 0) == 0) {
    identity.kind = AdapterIdentity::Kind::kModule;
    identity.model_index = kModuleModelIndex;
  }
  return identity;
}

}  // namespace qtravix
