/*
 * Runs one firmware update, or a check with --check, from the command line. It first makes sure
 * the firmware file gives a byte, waits for the device when asked, builds the port target and
 * turns on the traffic log; it then opens the port on this thread and runs the engine's Run or
 * Check, then Close, on a worker thread. An interrupt watcher turns Ctrl-C into a cancel request.
 * After a successful update with verification asked, it waits for the power-cycled adapter to come
 * back with the expected version. The atomics `waiting` and `stop_waiting` link the watcher to
 * that wait.
 */
#include "UpdateCommand.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Clock.h"
#include "DeviceWait.h"
#include "Doctor.h"
#include "FirmwareImage.h"
#include "ImageVerdict.h"
#include "InterruptWatcher.h"
#include "LogPlatform.h"
#include "OpenFailure.h"
#include "Platform.h"
#include "Results.h"
#include "SerialEnumeration.h"
#include "SerialPort.h"
#include "TrafficLog.h"
#include "UpdateTarget.h"

namespace qtravix::cli {

namespace {

// Only an ASCII capital is lowered, so strerror's sentence-case text reads well after a colon:
// "Permission denied" becomes "permission denied".
std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Whether the file gives its first byte; a directory opens but fails there.
bool CanRead(const std::string& path, std::string& reason) {
  // Cleared so that the message comes from this open and not from an earlier call.
  errno = 0;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    reason = LowerFirst(std::strerror(errno));
    return false;
  }
  char byte;
  // A zero-byte read alone is also the end of an empty file, which counts as readable; only ferror
  // marks a failure, such as reading a directory.
  const bool failed = std::fread(&byte, 1, 1, file) == 0 && std::ferror(file);
  if (failed) reason = LowerFirst(std::strerror(errno));
  std::fclose(file);
  return !failed;
}

// The log is a help, not a condition of the update: a file it cannot make
// is said once, and the update goes on without it.
void SwitchTrafficLogOn(const std::string& directory, ReportSink& sink) {
  SetLogBaseDirectory(TrafficLogBase(directory, PathSeparator()));
  SetTrafficLogLevel(kTrafficLogOnLevel);
  const std::string path = TrafficLogPath();
  errno = 0;
  // Opening for append and closing at once only proves the file can be made. An empty path stands
  // for one too long to build, and then the message names the directory instead.
  std::FILE* file = path.empty() ? nullptr : OpenForAppend(path);
  if (file) {
    std::fclose(file);
    return;
  }
  // The log stays switched on even when this fails; the notice is the only effect of the failure.
  const std::string reason = path.empty() ? std::string("the path is too long") : LowerFirst(std::strerror(errno));
  sink.Notice("warning: cannot write the traffic log " + (path.empty() ? directory : path) + ": " + reason +
              "; the update goes on without it");
}

// Hands the text, JSON and failure flag of a result to the sink unchanged.
void Publish(ReportSink& sink, const ResultLines& lines) { sink.Result(lines.text, lines.json, lines.failure); }

}  // namespace

// Examples: "logs" with '/' gives "logs/"; "C:\logs\" with '\' stays as it is; an empty directory
// gives just the separator, because `last` is then '\0'.
std::string TrafficLogBase(const std::string& directory, char separator) {
  // The base is put in front of the log's own directory name as it is.
  const char last = directory.empty() ? '\0' : directory.back();
  if (last == '/' || last == separator) return directory;
  return directory + separator;
}

Outcome RunUpdateCommand(FirmwareUpdater& updater, const UpdateOptions& options, ReportSink& sink) {
  std::string reason;
  // Checked before anything touches the device, so a bad firmware path fails without opening the
  // port.
  if (!CanRead(options.firmware, reason)) {
    sink.Notice("cannot read " + options.firmware + ": " + reason);
    return Outcome::kFailed;
  }
  std::string error;
  // Before the target is made: a by-path name resolves only once it is there.
  if (options.wait_s > 0 && !options.device.empty() &&
      !WaitForDevice(SerialDevicePath(options.device), options.wait_s, error)) {
    // WaitForDevice's error already tells apart a device that never appeared from one that
    // appeared but could not be opened. It runs only when a wait time and a --port device are both
    // given.
    sink.Notice(error);
    return Outcome::kFailed;
  }
  PortTarget target;
  if (!MakeUpdateTarget(options, target, error)) {
    sink.Notice(error);
    return Outcome::kFailed;
  }
  // Only when a log directory was given; a failure here is reported as a notice and does not stop
  // the update.
  if (!options.traffic_log.empty()) SwitchTrafficLogOn(options.traffic_log, sink);
  KeepRunningWithoutReader();

  // Found before the update: afterwards the device may be gone.
  const bool verify = options.verify_seconds > 0 && !options.check;
  // Empty unless verification will run on a serial target. Verification is off in check mode,
  // because a check changes no firmware.
  const std::string stable_path = verify && target.kind == kSerialKind ? StableDevicePath(target.address) : "";

  // Start tick for the elapsed time shown in each summary.
  const uint32_t start = TickCount();
  updater.Init(static_cast<ReportListener*>(&sink), DecodeReport);
  std::atomic<bool> waiting{false};
  std::atomic<bool> stop_waiting{false};
  // While `waiting` is set (during the verify wait), Ctrl-C only sets `stop_waiting`, which
  // `watch.stop` reads; before that it asks the engine to cancel. The watcher is declared after
  // the atomics it captures, so it is destroyed before them.
  InterruptWatcher watcher([&updater, &sink, &waiting, &stop_waiting] {
    if (waiting) {
      stop_waiting = true;
      return;
    }
    updater.RequestCancel();
    sink.Notice("stopping at the next block or line; Ctrl-C again ends at once");
  });

  // A negative slot means the open failed; LastOpenFailure then holds the last attempt's step and
  // errno.
  const int slot = updater.Open(target.Spec(), options.firmware);
  if (slot < 0) {
    // The reason of the last attempt, with the path the port opened.
    const OpenFailure& failure = updater.LastOpenFailure();
    // Doctor's advice is added only for the open, lock and exclusive steps with a real errno, and
    // only when it says more than the description already printed.
    if (target.kind == kSerialKind && failure.Failed()) {
      const std::string words = DescribeOpenFailure(failure);
      sink.Notice("cannot open " + failure.target + ": " + words);
      // doctor's check for the same reason says what to do about it.
      const bool device_step = failure.step == OpenFailure::Step::kOpen ||
                               failure.step == OpenFailure::Step::kLock ||
                               failure.step == OpenFailure::Step::kExclusive;
      if (device_step && failure.error != 0) {
        const std::string advice = DoctorHintFor(failure.target, failure.error);
        if (advice != words) sink.Notice(advice);
      }
    } else if (failure.step == OpenFailure::Step::kResolve) {
      sink.Notice(DescribeOpenFailure(failure));
    }
    // A Bluetooth failure is reported on its own with the address as given on the command line.
    if (target.kind == kBluetoothKind && failure.Failed()) {
      sink.Notice("cannot connect to " + options.bt_target + ": " + DescribeOpenFailure(failure));
    }
    // In check mode the result, text and JSON, carries the failure. Otherwise a failed summary
    // says whether Ctrl-C was pressed.
    if (options.check) {
      CheckResult refused;
      refused.text = "the port did not open";
      Publish(sink, DescribeCheck(refused));
    } else {
      sink.Summary(false, watcher.Interrupted(), ElapsedMs(start));
    }
    return Outcome::kFailed;
  }

  // LatencyAdvice returns an empty string when the timer needs no remark, and then nothing is
  // printed.
  if (target.kind == kSerialKind) {
    // Read once the port is open: opening asks the driver for low latency.
    const std::string path = SerialDevicePath(target.address);
    const std::string advice = LatencyAdvice(path, LatencyTimerMs(path));
    if (!advice.empty()) sink.Notice("note: " + advice);
  }

  // Both start as failures, so a cancel before the start or a worker that never ran gives kFailed,
  // and the check result reads the cancel text.
  int result = kRunFailed;
  CheckResult check;
  check.text = "cancelled before the check started";
  // Ctrl-C came after the watcher started but before any work: the port closes without a byte
  // being sent.
  if (watcher.Interrupted()) {
    // Nothing has been sent yet: leave the adapter alone.
    updater.Close(slot);
    sink.Notice(options.check ? "cancelled before the check started" : "cancelled before the update started");
  } else {
    const bool checking = options.check;
    // `result` and `check` are captured by reference; they are read only after Join. Close runs on
    // the worker right after Run or Check.
    auto worker = StartThreadWithoutSigint([&updater, &result, &check, slot, checking] {
      result = checking ? updater.Check(slot, check) : updater.Run(slot);
      updater.Close(slot);
    });
    // The worker's body did not run, so the port is closed here instead.
    if (!worker->Started()) {
      updater.Close(slot);
      sink.Notice("cannot start the update thread");
    }
    worker->Join();
  }
  if (options.check) {
    Publish(sink, DescribeCheck(check));
    // A check succeeds only when it returns kRunFinished.
    return result == kRunFinished ? Outcome::kSucceeded : Outcome::kFailed;
  }
  const Outcome outcome = OutcomeOfRun(result);
  sink.Summary(outcome == Outcome::kSucceeded, watcher.Interrupted(), ElapsedMs(start));
  // Verification follows only a successful update with --verify-seconds above 0.
  if (outcome != Outcome::kSucceeded || !verify) return outcome;

  const std::string expected = ExpectedVersion(options.firmware);
  // Without an expected version from the image, there is nothing to compare against, so the result
  // is kNotVerified, not a failure.
  if (expected.empty()) {
    Publish(sink, DescribeNothingToVerify());
    return Outcome::kNotVerified;
  }
  sink.Notice("power the adapter off and on again; waiting up to " + std::to_string(options.verify_seconds) +
              " s for it to come back");
  // From here on, Ctrl-C ends the wait instead of cancelling the engine.
  waiting = true;
  VerifyWatch watch;
  watch.stop = [&stop_waiting] { return stop_waiting.load(); };
  watch.waiting = [&sink](int seconds_left) { sink.Waiting(seconds_left); };
  const VerifyOutcome verified =
      WaitForUpdatedAdapter(MakeReopener(target, stable_path), expected, options.verify_seconds, watch);
  Publish(sink, DescribeVerify(verified));
  // Any result other than kVerified gives kNotVerified, so the update itself still counts as done.
  return verified.result == VerifyOutcome::Result::kVerified ? Outcome::kSucceeded : Outcome::kNotVerified;
}

}  // namespace qtravix::cli
