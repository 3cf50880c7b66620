#include "UpdateCommand.h"

#include "Clock.h"
#include "DeviceDiagnosis.h"
#include "DeviceWait.h"
#include "InterruptWatcher.h"
#include "LogPlatform.h"
#include "Platform.h"
#include "PortTarget.h"
#include "SerialEnumeration.h"
#include "TrafficLog.h"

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
  std::string error;
  // Before the target is made: a by-path name resolves only once it is there.
  if (options.wait_s > 0 && !options.device.empty() &&
      !WaitForDevice(SerialDevicePath(options.device), options.wait_s, error)) {
    sink.Notice(error);
    return Outcome::kFailed;
  }
  PortTarget target;
  if (!MakePortTarget(options, target, error)) {
    sink.Notice(error);
    return Outcome::kFailed;
  }
  if (!options.traffic_log.empty()) SwitchTrafficLogOn(options.traffic_log);
  KeepRunningWithoutReader();

  const uint32_t start = TickCount();
  updater.Init(&sink, ReportSink::Receive);
  InterruptWatcher watcher([&updater, &sink] {
    updater.RequestCancel();
    sink.Notice("stopping at the next block or line; Ctrl-C again ends at once");
  });

  const int slot = updater.Open(target.port_spec, options.firmware);
  if (slot < 0) {
    if (!target.device.empty()) {
      const std::string path = SerialDevicePath(target.device);
      const std::string reason = DiagnoseDevice(path);
      if (!reason.empty()) sink.Notice("cannot open " + path + ": " + reason);
    }
    sink.Summary(false, watcher.Interrupted(), ElapsedMs(start));
    return Outcome::kFailed;
  }

  if (!target.device.empty()) {
    // Read once the port is open: opening asks the driver for low latency.
    const std::string path = SerialDevicePath(target.device);
    const std::string advice = LatencyAdvice(path, LatencyTimerMs(path));
    if (!advice.empty()) sink.Notice("note: " + advice);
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
