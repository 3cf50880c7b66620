#include "UpdateCommand.h"

#include "Clock.h"
#include "InterruptWatcher.h"
#include "LogPlatform.h"
#include "Platform.h"
#include "OpenFailure.h"
#include "TrafficLog.h"
#include "UpdateTarget.h"

namespace qtravix::cli {

namespace {

void SwitchTrafficLogOn(const std::string& directory) {
  SetLogBaseDirectory(TrafficLogBase(directory, PathSeparator()));
  SetTrafficLogLevel(kTrafficLogOnLevel);
}

}  // namespace

std::string TrafficLogBase(const std::string& directory, char separator) {
  // The base is put in front of the log's own directory name as it is.
  const char last = directory.empty() ? '\0' : directory.back();
  if (last == '/' || last == separator) return directory;
  return directory + separator;
}

Outcome RunUpdateCommand(FirmwareUpdater& updater, const UpdateOptions& options, ReportSink& sink) {
  PortTarget target;
  std::string error;
  if (!MakeUpdateTarget(options, target, error)) {
    sink.Notice(error);
    return Outcome::kFailed;
  }
  if (!options.traffic_log.empty()) SwitchTrafficLogOn(options.traffic_log);
  KeepRunningWithoutReader();

  const uint32_t start = TickCount();
  updater.Init(static_cast<ReportListener*>(&sink), DecodeReport);
  InterruptWatcher watcher([&updater, &sink] {
    updater.RequestCancel();
    sink.Notice("stopping at the next block or line; Ctrl-C again ends at once");
  });

  const int slot = updater.Open(target.Spec(), options.firmware);
  if (slot < 0) {
    // The reason of the last attempt, with the path the port opened.
    const OpenFailure& failure = updater.LastOpenFailure();
    if (target.kind == kSerialKind && failure.Failed()) {
      sink.Notice("cannot open " + failure.target + ": " + DescribeOpenFailure(failure));
    } else if (failure.step == OpenFailure::Step::kResolve) {
      sink.Notice(DescribeOpenFailure(failure));
    }
    sink.Summary(false, watcher.Interrupted(), ElapsedMs(start));
    return Outcome::kFailed;
  }

  int result = kRunFailed;
  if (watcher.Interrupted()) {
    // Nothing has been sent yet: leave the adapter alone.
    updater.Close(slot);
    sink.Notice("cancelled before the update started");
  } else {
    auto worker = StartThreadWithoutSigint([&updater, &result, slot] {
      result = updater.Run(slot);
      updater.Close(slot);
    });
    if (!worker->Started()) {
      updater.Close(slot);
      sink.Notice("cannot start the update thread");
    }
    worker->Join();
  }
  const Outcome outcome = OutcomeOfRun(result);
  sink.Summary(outcome == Outcome::kSucceeded, watcher.Interrupted(), ElapsedMs(start));
  return outcome;
}

}  // namespace qtravix::cli
