#pragma once
#include <functional>
#include <optional>

#include "EngineClock.h"
#include "EngineState.h"
#include "Port.h"
#include "ReportCatalogue.h"
#include "ReportListener.h"

namespace qtravix {

// What one run on one port needs: the port, the engine's values that live
// from run to run (referred to, never reset here), where reports go, the
// cancel query and the clock. Every protocol step takes the session. It
// needs no FirmwareUpdater: any Port and any listener make one.
class UpdateSession {
 public:
  using CancelQuery = std::function<bool()>;

  UpdateSession(Port& port, EngineState& state, ReportListener& listener, CancelQuery cancel = {},
                EngineClock clock = {})
      : port(port), state(state), clock(clock), listener_(listener), cancel_(std::move(cancel)) {}

  UpdateSession(const UpdateSession&) = delete;
  UpdateSession& operator=(const UpdateSession&) = delete;

  void Report(ReportId id);
  // A numbered report: the record or line it names.
  void ReportAtLine(ReportId id, int line);
  void Progress(int percent) { listener_.OnProgress(percent); }
  bool CancelRequested() const { return cancel_ && cancel_(); }
  // The last failure reported in this session, if any.
  std::optional<ReportId> LastFailure() const { return last_failure_; }

  Port& port;
  EngineState& state;
  const EngineClock clock;

 private:
  ReportListener& listener_;
  CancelQuery cancel_;
  std::optional<ReportId> last_failure_;
};

}  // namespace qtravix
