/*
 * Parses a scenario from JSON text or a file into Scenario, Rule, Action and RestartPlan values.
 * FromFile reads the whole file and hands the text to FromJson, which checks the top-level keys
 * and then descends through ParseRule, ParseAction and ParseRestart. The helpers report problems
 * by throwing std::invalid_argument. FromJson catches every std::exception, including parse errors
 * from nlohmann::json, and turns it into a false return with the message in `error`. `out` is
 * assigned only once the whole document has parsed, so a failure leaves it as it was.
 */
#include "Scenario.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace qtravix::sim {

namespace {

using nlohmann::json;

// Stores the message only when the caller passed a place for it, and returns false so a failing
// path can return the call directly.
bool Fail(std::string* error, const std::string& message) {
  if (error) *error = message;
  return false;
}

// An absent key gives the fallback. A present key of any non-integer type throws instead of being
// coerced, even a float such as 2.0 or a string "2".
int IntOf(const json& object, const char* key, int fallback) {
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (!it->is_number_integer()) throw std::invalid_argument(std::string("\"") + key + "\" must be an integer");
  return it->get<int>();
}

// Same contract as IntOf: only JSON true and false count, so 0 or 1 throw.
bool BoolOf(const json& object, const char* key, bool fallback) {
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (!it->is_boolean()) throw std::invalid_argument(std::string("\"") + key + "\" must be true or false");
  return it->get<bool>();
}

// Rejects any key not listed in `known`, so a misspelt key fails the load instead of being
// ignored. `what` names the object in the message.
void CheckKeys(const json& object, std::initializer_list<const char*> known, const char* what) {
  for (const auto& item : object.items()) {
    bool found = false;
    for (const char* key : known) found = found || item.key() == key;
    if (!found) throw std::invalid_argument("unknown key \"" + item.key() + "\" in " + what);
  }
}

// A bare string is shorthand for a reply with that text. When an object sets no kind key, the kind
// stays kNatural, so {"delay_ms": 50} is the device's own answer after a 50 ms wait.
Action ParseAction(const json& value) {
  Action action;
  if (value.is_string()) {
    action.kind = Action::Kind::kReply;
    action.text = value.get<std::string>();
    return action;
  }
  if (!value.is_object()) throw std::invalid_argument("an action is a string or an object");
  CheckKeys(value, {"natural", "reply", "silence", "garbage", "flood_ms", "hang_up", "prompt", "delay_ms", "nul_every"},
            "an action");
  // Counts the kind keys that take effect. A boolean kind set to false does not count, so
  // {"silence": false, "reply": "X"} is a single reply.
  int kinds = 0;
  if (BoolOf(value, "natural", false)) {
    action.kind = Action::Kind::kNatural;
    ++kinds;
  }
  if (value.contains("reply")) {
    if (!value["reply"].is_string()) throw std::invalid_argument("\"reply\" must be a string");
    action.kind = Action::Kind::kReply;
    action.text = value["reply"].get<std::string>();
    ++kinds;
  }
  if (BoolOf(value, "silence", false)) {
    action.kind = Action::Kind::kSilence;
    ++kinds;
  }
  if (value.contains("garbage")) {
    action.kind = Action::Kind::kGarbage;
    action.count = IntOf(value, "garbage", 0);
    if (action.count < 0) throw std::invalid_argument("\"garbage\" must not be negative");
    ++kinds;
  }
  if (value.contains("flood_ms")) {
    action.kind = Action::Kind::kFlood;
    action.flood_ms = IntOf(value, "flood_ms", 0);
    if (action.flood_ms < 0) throw std::invalid_argument("\"flood_ms\" must not be negative");
    ++kinds;
  }
  if (BoolOf(value, "hang_up", false)) {
    action.kind = Action::Kind::kHangUp;
    ++kinds;
  }
  if (kinds > 1) throw std::invalid_argument("an action has more than one of natural/reply/silence/garbage/flood_ms/hang_up");
  // `prompt` stays unset unless the key is present, which leaves the per-kind default. BoolOf's
  // fallback is never used here because the key exists.
  if (value.contains("prompt")) action.prompt = BoolOf(value, "prompt", true);
  action.delay_ms = IntOf(value, "delay_ms", 0);
  action.nul_every = IntOf(value, "nul_every", 0);
  if (action.delay_ms < 0 || action.nul_every < 0) throw std::invalid_argument("\"delay_ms\" and \"nul_every\" must not be negative");
  return action;
}

// "command" and a non-empty "actions" array are required. "exact", "after" and "repeat_last"
// default to false, 0 and false.
Rule ParseRule(const json& value) {
  if (!value.is_object()) throw std::invalid_argument("a rule is an object");
  CheckKeys(value, {"command", "exact", "after", "actions", "repeat_last"}, "a rule");
  Rule rule;
  const auto command = value.find("command");
  if (command == value.end() || !command->is_string()) throw std::invalid_argument("a rule needs a \"command\" string");
  rule.command = command->get<std::string>();
  rule.exact = BoolOf(value, "exact", false);
  rule.after = IntOf(value, "after", 0);
  if (rule.after < 0) throw std::invalid_argument("\"after\" must not be negative");
  rule.repeat_last = BoolOf(value, "repeat_last", false);
  const auto actions = value.find("actions");
  if (actions == value.end() || !actions->is_array() || actions->empty())
    throw std::invalid_argument("a rule needs a non-empty \"actions\" array");
  for (const json& action : *actions) rule.actions.push_back(ParseAction(action));
  return rule;
}

// A present "restart" object makes after_download default to true, unlike the struct's false, so
// an empty {} already schedules a restart. down_ms keeps the struct's default when the key is
// absent.
RestartPlan ParseRestart(const json& value) {
  if (!value.is_object()) throw std::invalid_argument("\"restart\" is an object");
  CheckKeys(value, {"after_download", "down_ms", "comes_back"}, "\"restart\"");
  RestartPlan plan;
  plan.after_download = BoolOf(value, "after_download", true);
  plan.down_ms = IntOf(value, "down_ms", plan.down_ms);
  if (plan.down_ms < 0) throw std::invalid_argument("\"down_ms\" must not be negative");
  if (const auto comes_back = value.find("comes_back"); comes_back != value.end()) {
    // ComesBackFromName writes plan.comes_back only for a known name. A non-string value or an
    // unknown name throws.
    if (!comes_back->is_string() || !RestartPlan::ComesBackFromName(comes_back->get<std::string>(), &plan.comes_back))
      throw std::invalid_argument("\"comes_back\" must be \"new\", \"old\" or \"never\"");
  }
  return plan;
}

}  // namespace

// Leaves *out unchanged when the name is not one of the three.
bool RestartPlan::ComesBackFromName(const std::string& name, ComesBack* out) {
  if (name == "new") {
    *out = ComesBack::kNew;
  } else if (name == "old") {
    *out = ComesBack::kOld;
  } else if (name == "never") {
    *out = ComesBack::kNever;
  } else {
    return false;
  }
  return true;
}

// Every top-level key is optional. Unlike the other numbers, hang_up_after_records is not
// range-checked, so any negative value passes.
bool Scenario::FromJson(const std::string& json_text, Scenario* out, std::string* error) {
  try {
    const json root = json::parse(json_text);
    if (!root.is_object()) return Fail(error, "a scenario is a JSON object");
    CheckKeys(root, {"rules", "processing_delay_ms", "hang_up_after_records", "throttle", "wire_baud", "restart"},
              "the scenario");
    // The fields are built in a local so that `out` is assigned only after every field and rule
    // has parsed.
    Scenario scenario;
    scenario.processing_delay_ms = IntOf(root, "processing_delay_ms", 0);
    scenario.hang_up_after_records = IntOf(root, "hang_up_after_records", -1);
    scenario.throttle = BoolOf(root, "throttle", false);
    scenario.wire_baud = IntOf(root, "wire_baud", 0);
    if (scenario.processing_delay_ms < 0 || scenario.wire_baud < 0)
      return Fail(error, "\"processing_delay_ms\" and \"wire_baud\" must not be negative");
    // A missing "rules" key leaves the list empty. A key present with null fails the array check.
    if (const auto rules = root.find("rules"); rules != root.end()) {
      if (!rules->is_array()) return Fail(error, "\"rules\" must be an array");
      for (const json& rule : *rules) scenario.rules.push_back(ParseRule(rule));
    }
    if (const auto restart = root.find("restart"); restart != root.end()) scenario.restart = ParseRestart(*restart);
    *out = std::move(scenario);
    return true;
  } catch (const std::exception& e) {
    return Fail(error, e.what());
  }
}

// The file is read in binary mode, so its bytes reach the parser unchanged. On a parse failure the
// path is put in front of FromJson's message, for example "s.json: unknown key ...".
bool Scenario::FromFile(const std::string& path, Scenario* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(error, "cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (!FromJson(text.str(), out, error)) {
    if (error) *error = path + ": " + *error;
    return false;
  }
  return true;
}

}  // namespace qtravix::sim
