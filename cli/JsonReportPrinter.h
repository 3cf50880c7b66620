#pragma once
#include <cstdio>
#include <mutex>

#include "ReportSink.h"

namespace qtravix::cli {

// Output for programs: exactly one JSON object per report on `out`, in
// order, one per line, and nothing else there. Notices go to `err`.
class JsonReportPrinter : public ReportSink {
 public:
  JsonReportPrinter(std::FILE* out, std::FILE* err);

  void OnText(const TextReport& report) override;
  void OnProgress(int percent) override;
  void Notice(const std::string& text) override;
  void Summary(bool succeeded, bool cancelled, int64_t elapsed_ms) override;
  void Result(const std::string& text, const std::string& json, bool failure) override;
  void Waiting(int seconds_left) override;

 private:
  void Emit(const std::string& line);

  std::FILE* out_;
  std::FILE* err_;
  std::mutex mutex_;
};

}  // namespace qtravix::cli
