/*
 * Turns identify, check and verify results into ResultLines: text for people, one compact JSON
 * object with a "type" key for programs, and a failure flag. Missing answers become JSON null in
 * the object and "no answer" in the text. The flag is set when the adapter did not answer, when a
 * check was refused or unconfirmed, and when verification did not confirm the new version.
 */
#include "Results.h"

#include <nlohmann/json.hpp>

namespace qtravix::cli {

namespace {

using Json = nlohmann::ordered_json;

// Adapters' answers can carry bytes that are not UTF-8: replaced, not thrown on.
std::string Dump(const Json& object) { return object.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json OrNull(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

std::string OrNoAnswer(const std::optional<std::string>& text) { return text ? *text : "no answer"; }

// Gives null for an unknown kind, which DescribeIdentity writes as JSON null; KindText says
// "unknown" instead.
const char* KindName(AdapterIdentity::Kind kind) {
  switch (kind) {
    case AdapterIdentity::Kind::kAdapter:
      return "adapter";
    case AdapterIdentity::Kind::kModule:
      return "module";
    case AdapterIdentity::Kind::kUnknown:
      break;
  }
  return nullptr;
}

std::string KindText(const AdapterIdentity& identity) {
  switch (identity.kind) {
    case AdapterIdentity::Kind::kAdapter:
      return "adapter, model index " + std::to_string(identity.model_index);
    case AdapterIdentity::Kind::kModule:
      return "the KRS518 module";
    case AdapterIdentity::Kind::kUnknown:
      break;
  }
  return "unknown";
}

}  // namespace

ResultLines DescribeIdentity(const std::string& port, const AdapterIdentity& identity) {
  Json object;
  object["type"] = "identify";
  object["port"] = port;
  object["elm_version"] = OrNull(identity.elm_version);
  const char* kind = KindName(identity.kind);
  object["kind"] = kind ? Json(kind) : Json(nullptr);
  // A negative model index is written as null. KindText prints the index only for an adapter.
  object["model_index"] = identity.model_index >= 0 ? Json(identity.model_index) : Json(nullptr);
  object["model_name"] = OrNull(identity.model_name);
  object["firmware_version"] = OrNull(identity.firmware_version);
  object["product_id"] = OrNull(identity.product_id);
  object["answered"] = identity.answered;

  ResultLines lines;
  lines.text = "ELM327 version:   " + OrNoAnswer(identity.elm_version) + "\n" +
               "kind:             " + KindText(identity) + "\n" +
               "model name:       " + OrNoAnswer(identity.model_name) + "\n" +
               "firmware version: " + OrNoAnswer(identity.firmware_version) + "\n" +
               "product id:       " + OrNoAnswer(identity.product_id) + "\n";
  lines.json = Dump(object);
  // RunIdentifyCommand decides its outcome by the same answered field.
  lines.failure = !identity.answered;
  return lines;
}

ResultLines DescribeCheck(const CheckResult& result) {
  Json object;
  object["type"] = "check";
  switch (result.kind) {
    case CheckResult::Kind::kAccepted:
      object["result"] = "accepted";
      // Only an accepted check carries the model and both versions; every kind carries the text.
      object["model"] = result.model;
      object["from"] = result.from_version;
      object["to"] = result.to_version;
      break;
    case CheckResult::Kind::kModule:
      object["result"] = "module";
      break;
    case CheckResult::Kind::kRefused:
      object["result"] = "refused";
      break;
    case CheckResult::Kind::kUnconfirmed:
      object["result"] = "unconfirmed";
      break;
  }
  object["text"] = result.text;
  // Refused and unconfirmed checks are failures; accepted and module results are not.
  const bool failure = result.kind == CheckResult::Kind::kRefused || result.kind == CheckResult::Kind::kUnconfirmed;
  return {result.text, Dump(object), failure};
}

ResultLines DescribeVerify(const VerifyOutcome& outcome) {
  Json object;
  object["type"] = "verify";
  const std::string text = DescribeVerifyOutcome(outcome);
  switch (outcome.result) {
    case VerifyOutcome::Result::kVerified:
      object["result"] = "verified";
      object["version"] = outcome.version;
      // Only kVerified returns early, with no "text" key and failure false. Every other result
      // falls through to add "text" and report failure.
      return {text, Dump(object), false};
    case VerifyOutcome::Result::kStillOld:
      object["result"] = "not_verified";
      object["reason"] = "still_old";
      object["version"] = outcome.version;
      break;
    case VerifyOutcome::Result::kNotBack:
      object["result"] = "not_verified";
      object["reason"] = "not_back";
      // kNotBack records outcome.seconds instead of a version.
      object["seconds"] = outcome.seconds;
      break;
    case VerifyOutcome::Result::kInterrupted:
      object["result"] = "not_verified";
      object["reason"] = "interrupted";
      break;
  }
  object["text"] = text;
  return {text, Dump(object), true};
}

// The verify result with reason "no_version". It is always a failure, with kNothingToVerify
// serving as both the text and the JSON "text".
ResultLines DescribeNothingToVerify() {
  Json object;
  object["type"] = "verify";
  object["result"] = "not_verified";
  object["reason"] = "no_version";
  object["text"] = kNothingToVerify;
  return {kNothingToVerify, Dump(object), true};
}

}  // namespace qtravix::cli
