#pragma once
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace qtravix::bench {

// The figures of one run: printed as one table and written as JSON.
class ResultTable {
 public:
  enum class Goal { kAtMost, kAtLeast, kNone };

  struct Row {
    std::string name;
    double value = 0.0;
    std::string unit;
    Goal goal = Goal::kNone;
    double limit = 0.0;
    // What the value was made of (floors, counts, times), for the JSON and
    // the table's last column.
    std::map<std::string, double> details;
    std::string note;

    bool Met() const;
  };

  void Add(Row row) { rows_.push_back(std::move(row)); }
  const std::vector<Row>& Rows() const { return rows_; }
  bool AllMet() const;

  void Print(std::ostream& out) const;
  // False when the file cannot be written.
  bool WriteJson(const std::string& path, const std::map<std::string, std::string>& context) const;

 private:
  std::vector<Row> rows_;
};

}  // namespace qtravix::bench
