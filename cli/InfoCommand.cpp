/*
 * Examines a firmware image with ExamineImage and prints its facts, either as one JSON object on a
 * single line or as aligned "name: value" lines. The outcome is kSucceeded only for a valid image,
 * so an invalid file fails in both forms.
 */
#include "InfoCommand.h"

#include <nlohmann/json.hpp>


namespace qtravix::cli {

namespace {

// ordered_json keeps the keys in the order set here. Facts that are absent (an empty layout, the
// reason of a valid image, a missing model index or version) become null rather than being left
// out, so every key is present.
void PrintJson(const std::string& path, const ImageFacts& facts, std::ostream& out) {
  nlohmann::ordered_json object;
  object["file"] = path;
  object["readable"] = facts.readable;
  object["layout"] = facts.layout.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(facts.layout);
  object["valid"] = facts.valid;
  object["reason"] = facts.valid ? nlohmann::ordered_json() : nlohmann::ordered_json(facts.reason);
  // A negative size is written as 0.
  object["size"] = facts.size < 0 ? 0 : facts.size;
  object["adapterResult"] = facts.adapter_result;
  object["moduleResult"] = facts.module_result;
  object["productId"] = facts.product_id;
  object["modelName"] = facts.model_name;
  object["modelIndex"] = facts.model_index ? nlohmann::ordered_json(*facts.model_index) : nlohmann::ordered_json();
  object["versionText"] = facts.version_text ? nlohmann::ordered_json(*facts.version_text) : nlohmann::ordered_json();
  object["versionNumber"] =
      facts.version_number ? nlohmann::ordered_json(*facts.version_number) : nlohmann::ordered_json();
  object["lines"] = facts.lines;
  object["lineEnds"] = facts.line_ends;
  // Compact, on one line. Bytes that are not UTF-8 are replaced instead of making dump throw.
  out << object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
}

void PrintForPeople(const std::string& path, const ImageFacts& facts, std::ostream& out) {
  out << "file:          " << path << '\n';
  // An unreadable file gets only its name and the reason; no other fact is printed.
  if (!facts.readable) {
    out << "valid:         no (" << facts.reason << ")\n";
    return;
  }
  out << "size:          " << facts.size << " bytes\n";
  out << "layout:        " << facts.layout << '\n';
  out << "valid:         " << (facts.valid ? std::string("yes") : "no (" + facts.reason + ")") << '\n';
  out << "productId:     " << facts.product_id << '\n';
  out << "modelName:     " << facts.model_name;
  if (facts.model_index) out << " (model index " << *facts.model_index << ")";
  out << '\n';
  if (facts.version_text) {
    out << "versionText:   " << *facts.version_text;
    if (facts.version_number) out << " (version number " << *facts.version_number << ")";
    out << '\n';
  }
  // Adapter images count records and other layouts count lines; the label follows the layout.
  out << (facts.layout == "adapter" ? "records:       " : "lines:         ") << facts.lines << '\n';
  out << "line ends:     " << facts.line_ends << '\n';
}

}  // namespace

Outcome RunInfoCommand(const InfoOptions& options, std::ostream& out, std::ostream& err) {
  const ImageFacts facts = ExamineImage(options.firmware);
  if (options.json) {
    PrintJson(options.firmware, facts, out);
  } else {
    PrintForPeople(options.firmware, facts, out);
    // The JSON form writes nothing on err; only the form for people adds the "cannot read"
    // message.
    if (!facts.readable) err << "qtravix-flash: cannot read " << options.firmware << '\n';
  }
  return facts.valid ? Outcome::kSucceeded : Outcome::kFailed;
}

}  // namespace qtravix::cli
