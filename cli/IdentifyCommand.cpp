/*
 * Identifies an adapter without writing to it. It builds the target, opens it through the updater
 * with the engine's reports silenced, asks for the identity and closes the slot. The described
 * identity then goes to the sink as a result, and the outcome succeeds only when the adapter
 * answered.
 */
#include "IdentifyCommand.h"

#include "OpenFailure.h"
#include "Results.h"
#include "UpdateTarget.h"

namespace qtravix::cli {

namespace {

// A listener that drops every report, so the messages sent while the port opens never reach the
// sink.
class Unheard : public ReportListener {
 public:
  void OnText(const TextReport&) override {}
  void OnProgress(int) override {}
};

}  // namespace

Outcome RunIdentifyCommand(FirmwareUpdater& updater, const IdentifyOptions& options, ReportSink& sink) {
  PortTarget target;
  std::string error;
  if (!MakeIdentifyTarget(options, target, error)) {
    sink.Notice(error);
    return Outcome::kFailed;
  }
  // The name used in messages: the serial device if given, else the Bluetooth target, else the TCP
  // address and value joined by a colon.
  const std::string named = !options.device.empty()    ? options.device
                            : !options.bt_target.empty() ? options.bt_target
                                                         : options.tcp.address + ":" + options.tcp.value;

  Unheard unheard;
  updater.Init(static_cast<ReportListener*>(&unheard), DecodeReport);
  AdapterIdentity identity;
  const int slot = updater.Open(target.Spec(), "");
  // On a failed open the identity stays default-constructed, and the result after the notice is
  // still described from it.
  if (slot < 0) {
    const OpenFailure& failure = updater.LastOpenFailure();
    if (target.kind == kSerialKind && failure.Failed()) {
      sink.Notice("cannot open " + failure.target + ": " + DescribeOpenFailure(failure));
    } else if (target.kind == kBluetoothKind && failure.Failed()) {
      sink.Notice("cannot connect to " + named + ": " + DescribeOpenFailure(failure));
    } else {
      sink.Notice("cannot open " + named);
    }
  } else {
    identity = updater.Identify(slot);
    updater.Close(slot);
  }
  const ResultLines lines = DescribeIdentity(named, identity);
  sink.Result(lines.text, lines.json, lines.failure);
  return identity.answered ? Outcome::kSucceeded : Outcome::kFailed;
}

}  // namespace qtravix::cli
