#include "JsonReportPrinter.h"

#include <nlohmann/json.hpp>

namespace qtravix::cli {

namespace {

// Keys in the order written, and bytes that are not UTF-8 (an adapter's
// reply can carry any) replaced rather than thrown on.
std::string Dump(const nlohmann::ordered_json& object) {
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

JsonReportPrinter::JsonReportPrinter(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}

void JsonReportPrinter::OnText(const TextReport& report) {
  nlohmann::ordered_json object;
  object["type"] = "text";
  object["text"] = report.text;
  // Only where true, so that every other line stays as it always was.
  if (report.failure) object["failure"] = true;
  Emit(Dump(object));
}

void JsonReportPrinter::OnProgress(int percent) {
  nlohmann::ordered_json object;
  object["type"] = "progress";
  object["value"] = percent;
  Emit(Dump(object));
}

void JsonReportPrinter::Notice(const std::string& text) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::fprintf(err_, "qtravix-flash: %s\n", text.c_str());
  std::fflush(err_);
}

// The exit status tells the outcome; stdout stays reports only.
void JsonReportPrinter::Summary(bool, bool, int64_t) {}

void JsonReportPrinter::Result(const std::string&, const std::string& json, bool) { Emit(json); }

void JsonReportPrinter::Waiting(int seconds_left) {
  nlohmann::ordered_json object;
  object["type"] = "verify";
  object["state"] = "waiting";
  object["seconds_left"] = seconds_left;
  Emit(Dump(object));
}

void JsonReportPrinter::Emit(const std::string& line) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::fprintf(out_, "%s\n", line.c_str());
  std::fflush(out_);
}

}  // namespace qtravix::cli
