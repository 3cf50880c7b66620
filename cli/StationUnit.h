#pragma once
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qtravix::cli {

// One unit at the station: what its update child said, what it came to,
// and its line in the record.

using WallTime = std::chrono::system_clock::time_point;

// "2026-12-13T05:30:00.123Z"
std::string IsoUtc(WallTime time);

// Follows the `update --json` stream of one child.
class UpdateStream {
 public:
  // Reads one line of the stream; false when it is not a JSON object.
  bool Take(const std::string& line, nlohmann::ordered_json& event);

  // The last report text without its line ends, for the live row.
  const std::string& Stage() const { return stage_; }
  int Percent() const { return percent_; }
  const std::optional<std::string>& FirstFailure() const { return first_failure_; }
  // The verification's final event, when there was one.
  const std::optional<nlohmann::ordered_json>& VerifyEnd() const { return verify_end_; }

 private:
  std::string stage_;
  int percent_ = 0;
  std::optional<std::string> first_failure_;
  std::optional<nlohmann::ordered_json> verify_end_;
};

struct UnitVerdict {
  std::string outcome;  // "finished", "failed", "verified" or "not verified"
  std::optional<std::string> failure;
  std::optional<std::string> version_after;
};

// What a unit came to from the update child's end (its exit status, or
// the negative signal number; kChildNotStarted when it never ran) and its
// stream.
constexpr int kChildNotStarted = -1000;
UnitVerdict JudgeUnit(int status, bool verify, const UpdateStream& stream, const std::string& child_error);

struct UnitRecord {
  WallTime start;
  WallTime end;
  std::string host;
  std::string port;
  std::string path;
  nlohmann::ordered_json identity;  // null when not known
  std::string image;
  std::string sha256;
  std::optional<std::string> image_version;
  UnitVerdict verdict;
};

// The unit's line in the record, with its line end.
std::string RecordLine(const UnitRecord& record);
// The same fields as an object, for the station's own JSON output.
nlohmann::ordered_json RecordObject(const UnitRecord& record);

}  // namespace qtravix::cli
