/*
 * Turns the rows of one run into a fixed-width text table and a JSON file, judging each row
 * against its goal through Row::Met in both. Format gives every number in the table the same look.
 * The JSON keeps the raw doubles, and AllMet folds the rows' verdicts into its "all_met" field.
 */
#include "ResultTable.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace qtravix::bench {

namespace {

// Nonzero values smaller than 0.01 in size keep three significant digits, so 0.00123 prints as
// "0.00123". Values of 1000 or more in size lose their fraction, so 1234.6 prints as "1235".
// Everything else, zero included, gets three decimals, so 12.5 prints as "12.500" and 0 prints as
// "0.000".
std::string Format(double value) {
  char text[32];
  if (value != 0.0 && (value < 0.01 && value > -0.01)) {
    std::snprintf(text, sizeof text, "%.3g", value);
  } else if (value >= 1000.0 || value <= -1000.0) {
    std::snprintf(text, sizeof text, "%.0f", value);
  } else {
    std::snprintf(text, sizeof text, "%.3f", value);
  }
  return text;
}

// A row without a goal shows "-" in the goal column.
std::string GoalText(const ResultTable::Row& row) {
  switch (row.goal) {
    case ResultTable::Goal::kAtMost: return "<= " + Format(row.limit);
    case ResultTable::Goal::kAtLeast: return ">= " + Format(row.limit);
    case ResultTable::Goal::kNone: break;
  }
  return "-";
}

// Pad never cuts text: text longer than the width goes out whole and pushes the later columns of
// that line to the right.
std::string Pad(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

}  // namespace

// Both limits are inclusive, and a row with no goal counts as met, so it can never make AllMet
// false.
bool ResultTable::Row::Met() const {
  switch (goal) {
    case Goal::kAtMost: return value <= limit;
    case Goal::kAtLeast: return value >= limit;
    case Goal::kNone: break;
  }
  return true;
}

bool ResultTable::AllMet() const {
  for (const Row& row : rows_) {
    if (!row.Met()) return false;
  }
  return true;
}

void ResultTable::Print(std::ostream& out) const {
  // The name column starts at 7, the width of the "measure" heading.
  size_t name_width = 7;
  for (const Row& row : rows_) name_width = std::max(name_width, row.name.size());
  out << Pad("measure", name_width) << " | " << Pad("value", 10) << " | " << Pad("unit", 6) << " | "
      << Pad("goal", 14) << " | met | made of\n";
  out << std::string(name_width, '-') << "-|-" << std::string(10, '-') << "-|-" << std::string(6, '-') << "-|-"
      << std::string(14, '-') << "-|-----|--------\n";
  for (const Row& row : rows_) {
    // The note comes first, then the details in the map's key order: note "x" with details {a: 1}
    // gives "x, a 1.000".
    std::string made_of = row.note;
    for (const auto& [key, value] : row.details) {
      if (!made_of.empty()) made_of += ", ";
      made_of += key + " " + Format(value);
    }
    // The met cell is four characters wide either way, so it lines up under the " met " heading.
    out << Pad(row.name, name_width) << " | " << Pad(Format(row.value), 10) << " | " << Pad(row.unit, 6) << " | "
        << Pad(GoalText(row), 14) << " | " << (row.goal == Goal::kNone ? " -  " : row.Met() ? "yes " : "NO  ")
        << "| " << made_of << '\n';
  }
}

bool ResultTable::WriteJson(const std::string& path, const std::map<std::string, std::string>& context) const {
  // ordered_json keeps keys in insertion order, so every item lists name, value, unit and then the
  // rest as written here.
  nlohmann::ordered_json root;
  root["context"] = context;
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const Row& row : rows_) {
    nlohmann::ordered_json item;
    item["name"] = row.name;
    item["value"] = row.value;
    item["unit"] = row.unit;
    // Goal, limit and met appear only for rows that have a goal.
    if (row.goal != Goal::kNone) {
      item["goal"] = row.goal == Goal::kAtMost ? "at most" : "at least";
      item["limit"] = row.limit;
      item["met"] = row.Met();
    }
    item["details"] = row.details;
    if (!row.note.empty()) item["note"] = row.note;
    results.push_back(std::move(item));
  }
  root["results"] = std::move(results);
  root["all_met"] = AllMet();

  // Directory creation reports through `error` rather than throwing; if it failed, the open below
  // fails and the method returns false.
  std::error_code error;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << root.dump(2) << '\n';
  // This is also false when the open succeeded but the write failed.
  return static_cast<bool>(out);
}

}  // namespace qtravix::bench
