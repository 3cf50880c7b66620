#pragma once
#include <functional>
#include <string>
#include <vector>

#include "FirmwareUpdater.h"

namespace qtravix {

// The engine's report stream as one list: texts as they are, progress
// values as "progress:N", so a whole run compares in one assertion.
inline std::string P(int percent) { return "progress:" + std::to_string(percent); }

struct ReportLog {
  std::vector<std::string> entries;
  std::function<void(int)> on_progress;  // runs inside the report, on the engine's thread

  void Attach(FirmwareUpdater& updater) {
    updater.Init(this, [](void* user, int kind, intptr_t value) {
      auto* log = static_cast<ReportLog*>(user);
      if (kind == kReportText) {
        log->entries.emplace_back(reinterpret_cast<const char*>(value));
      } else if (kind == kReportProgress) {
        log->entries.push_back(P(static_cast<int>(value)));
        if (log->on_progress) log->on_progress(static_cast<int>(value));
      } else {
        log->entries.push_back("kind:" + std::to_string(kind));
      }
    });
  }
};

}  // namespace qtravix
