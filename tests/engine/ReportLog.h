#pragma once
#include <functional>
#include <string>
#include <vector>

#include "FirmwareUpdater.h"
#include "ReportListener.h"
#include "UpdateSession.h"

namespace qtravix {

// The engine's report stream as one list: texts as they are, progress
// values as "progress:N", so a whole run compares in one assertion.
inline std::string P(int percent) { return "progress:" + std::to_string(percent); }

struct ReportLog : ReportListener {
  std::vector<std::string> entries;
  std::vector<bool> failures;  // of each text, as the engine's decoder judged it
  std::function<void(int)> on_progress;  // runs inside the report, on the engine's thread

  void Attach(FirmwareUpdater& updater) { updater.Init(static_cast<ReportListener*>(this), DecodeReport); }

  void OnText(const TextReport& report) override {
    entries.emplace_back(report.text);
    failures.push_back(report.failure);
  }
  void OnProgress(int percent) override {
    entries.push_back(P(percent));
    if (on_progress) on_progress(percent);
  }
  void OnUnknownReport(int kind, intptr_t) override { entries.push_back("kind:" + std::to_string(kind)); }
};

// A session for one protocol step over a test's port: its own engine
// values, its reports in `log`.
struct StepSession {
  explicit StepSession(Port& port) : session(port, state, log) {}
  operator UpdateSession&() { return session; }

  EngineState state;
  ReportLog log;
  UpdateSession session;
};

}  // namespace qtravix
