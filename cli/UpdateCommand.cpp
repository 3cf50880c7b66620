#include "UpdateCommand.h"

#include "BluetoothPort.h"
#include "Clock.h"
#include "DeviceDiagnosis.h"
#include "InterruptWatcher.h"
#include "LogPlatform.h"
#include "Platform.h"
#include "PortTarget.h"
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
  PortTarget target;
  std::string error;
  if (!MakePortTarget(options, target, error)) {
    sink.Notice(error);
    return Outcome::kFailed;
  }
  // A Bluetooth port knows why it did not connect; keep the last reason.
  std::string bluetooth_failure;
  if (!options.bt_target.empty()) {
    updater.SetPortFactory([&bluetooth_failure](const std::string& kind, const PortSettings& settings, bool& ok) {
      auto port = CreatePort(kind, settings, ok);
      if (auto* bluetooth = dynamic_cast<BluetoothPort*>(port.get()); bluetooth && !ok)
        bluetooth_failure = bluetooth->FailureReason();
      return port;
    });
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
  if (!options.bt_target.empty()) updater.SetPortFactory(CreatePort);  // it refers to this frame
  if (slot < 0) {
    if (!target.device.empty()) {
      const std::string path = SerialDevicePath(target.device);
      const std::string reason = DiagnoseDevice(path);
      if (!reason.empty()) sink.Notice("cannot open " + path + ": " + reason);
    }
    if (!bluetooth_failure.empty()) sink.Notice("cannot connect to " + options.bt_target + ": " + bluetooth_failure);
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
