/*
 * Follows one update child and turns it into a verdict and a record line. Take runs on each stdout
 * line while the child runs and keeps the stage, percent, first failure report and final verify
 * event. JudgeUnit runs after the child ends and weighs its exit status against that state.
 * RecordObject and RecordLine then lay the unit out with a fixed key order.
 */
#include "StationUnit.h"

#include <cstdio>

namespace qtravix::cli {

namespace {

// Statuses with their own meaning; any other status, and any signal, counts as failed.
constexpr int kExitFinished = 0;
constexpr int kExitFailed = 1;
constexpr int kExitNotVerified = 3;

// Only trailing CR and LF are removed; line ends inside the text stay.
std::string WithoutLineEnds(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == '\n')) trimmed.pop_back();
  return trimmed;
}

std::optional<std::string> TextOf(const nlohmann::ordered_json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// An absent value becomes JSON null, so the key is still in every record.
nlohmann::ordered_json Optional(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json();
}

}  // namespace

// Floors to whole milliseconds, splits off the day and prints the date and time of day: 1.5 s
// after midnight UTC prints as T00:00:01.500Z.
std::string IsoUtc(WallTime time) {
  using namespace std::chrono;
  const auto millis = floor<milliseconds>(time);
  const auto day = floor<days>(millis);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> clock{millis - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
  return text;
}

// Returns true for any JSON object, even of an unknown type, so the caller still passes it on to
// the display.
bool UpdateStream::Take(const std::string& line, nlohmann::ordered_json& event) {
  event = nlohmann::ordered_json::parse(line, nullptr, false);
  if (event.is_discarded() || !event.is_object()) return false;
  const std::optional<std::string> type = TextOf(event, "type");
  if (type == "text") {
    const std::string text = WithoutLineEnds(TextOf(event, "text").value_or(""));
    // The stage is the last line of the trimmed text: "Erasing\nWriting 3/9\n" gives "Writing
    // 3/9"; an empty text keeps the old stage.
    if (!text.empty()) stage_ = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    const auto failure = event.find("failure");
    // Only the first text event flagged as a failure is kept, with its whole trimmed text.
    if (failure != event.end() && failure->is_boolean() && failure->get<bool>() && !first_failure_) {
      first_failure_ = text;
    }
  } else if (type == "progress") {
    const auto value = event.find("value");
    // Values that are not integers are ignored; a later value always replaces an earlier one.
    if (value != event.end() && value->is_number_integer()) percent_ = value->get<int>();
  } else if (type == "verify" && event.contains("result")) {
    // Only a verify event that carries a result is kept, and a later one replaces it.
    verify_end_ = event;
  }
  return true;
}

// version_after comes from the verify event whatever the status is.
UnitVerdict JudgeUnit(int status, bool verify, const UpdateStream& stream, const std::string& child_error) {
  UnitVerdict verdict;
  const std::optional<nlohmann::ordered_json>& end = stream.VerifyEnd();
  if (end) verdict.version_after = TextOf(*end, "version");
  if (status == kExitFinished) {
    // Status 0 counts as "verified" only when verify was asked for and the final verify result
    // says so; otherwise it is "finished".
    const bool verified = verify && end && TextOf(*end, "result") == "verified";
    verdict.outcome = verified ? "verified" : "finished";
    return verdict;
  }
  if (status == kExitNotVerified) {
    verdict.outcome = "not verified";
    // The verify event's text, or "not verified" when the event or its text is missing.
    verdict.failure = end ? TextOf(*end, "text") : std::nullopt;
    if (!verdict.failure) verdict.failure = "not verified";
    return verdict;
  }
  verdict.outcome = "failed";
  // The child's own failure report wins over anything taken from its status.
  if (stream.FirstFailure()) {
    verdict.failure = stream.FirstFailure();
  } else if (status == kChildNotStarted) {
    verdict.failure = "the update could not start: " + child_error;
  } else if (status < 0) {
    verdict.failure = "the update ended by signal " + std::to_string(-status);
  } else if (status == kExitFailed) {
    verdict.failure = "the update failed";
  } else {
    verdict.failure = "the update ended with status " + std::to_string(status);
  }
  // The child's own words, when it gave no failure report (usage, a port
  // it could not find).
  if (!stream.FirstFailure() && !child_error.empty() && status != kChildNotStarted) {
    *verdict.failure += ": " + WithoutLineEnds(child_error.substr(0, child_error.find('\n')));
  }
  return verdict;
}

// ordered_json keeps this insertion order in the output; seconds comes from whole milliseconds, so
// 83456 ms gives 83.456.
nlohmann::ordered_json RecordObject(const UnitRecord& record) {
  nlohmann::ordered_json object;
  object["start"] = IsoUtc(record.start);
  object["end"] = IsoUtc(record.end);
  object["host"] = record.host;
  object["port"] = record.port;
  object["path"] = record.path;
  object["identity"] = record.identity;
  object["image"] = record.image;
  object["sha256"] = record.sha256;
  object["image_version"] = Optional(record.image_version);
  object["outcome"] = record.verdict.outcome;
  object["failure"] = Optional(record.verdict.failure);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(record.end - record.start).count();
  object["seconds"] = static_cast<double>(millis) / 1000.0;
  object["version_after"] = Optional(record.verdict.version_after);
  return object;
}

std::string RecordLine(const UnitRecord& record) {
  // Invalid UTF-8 from a device's answer must not make the line unreadable.
  return RecordObject(record).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace qtravix::cli
