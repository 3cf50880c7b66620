#include "UpdateProcedure.h"

#include <cstring>

#include "AdapterDownload.h"
#include "Exchange.h"
#include "FirmwareImage.h"
#include "FirmwareUpdater.h"
#include "Identification.h"
#include "ImageVerdict.h"
#include "ModuleDownload.h"

namespace qtravix {

namespace {

constexpr int32_t kProcedureTimeoutMs = kCommandTimeoutMs;  // every Exchange here, each way
constexpr int32_t kEndRecordPauseMs = 200;                  // before the end-record stop
constexpr int kElmVersionAttempts = 4;

bool BeginsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }
bool Contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

// A validation writes the engine's header texts only when it succeeds; the
// module layout carries no version text and leaves the earlier one.
void StoreModuleHeader(const ImageVerdict& verdict, EngineState& state) {
  state.product_id = verdict.header.productId;
  state.model_name = verdict.header.modelName;
}

void StoreAdapterHeader(const ImageVerdict& verdict, EngineState& state) {
  StoreModuleHeader(verdict, state);
  state.version_text = verdict.header.versionText;
}

int Ask(UpdateSession& session, const char* command, char (&reply)[kProcedureReplySize]) {
  return Exchange(session.port, command, reply, kProcedureTimeoutMs, kProcedureTimeoutMs, session.clock);
}

int Fail(UpdateSession& session, ReportId id) {
  session.Report(id);
  return kRunFailed;
}

// The module took "ZQDLKRS518": the module path to its end.
int RunModulePath(UpdateSession& session, const FirmwareImage& image) {
  session.state.model_index = kModuleModelIndex;
  session.Progress(kProgressDeviceAnswered);
  const int result = DownloadModuleImage(session, image.Data(), image.Size());
  session.Progress(kProgressFinished);
  if (result <= 0) return Fail(session, ReportId::kPowerOnAgain);
  return kRunFinished;
}

// What the first phase found: the image and whether the answer to
// "ZQVERS" lets the module path be offered.
struct Start {
  FirmwareImage image;
  int32_t size = 0;
  ImageVerdict verdict;
  double step = 0;
  bool vers_answered = false;  // "ZQDLKRS518" goes out
  bool module = false;         // the answer began with "KRS518"
};

// From the image to the module's identification; kRunFinished when the
// run goes on.
int PrepareStart(UpdateSession& session, const std::string& path, Start& start, char (&reply)[kProcedureReplySize]) {
  EngineState& state = session.state;
  session.Progress(kProgressStarted);

  start.size = ReadFileBytes(path, start.image);
  if (start.size < kMinImageSize) return Fail(session, ReportId::kFileInvalid);
  start.verdict = JudgeImage(start.image.Data(), start.size);
  // A line-end run at the very start is not counted here.
  start.step = ProgressStep(CountLineEnds(start.image.Data(), start.size, false));
  session.Progress(kProgressImageRead);

  Ask(session, "ATE1\r", reply);

  state.module_flag = false;
  if (Ask(session, "ZQVERS\r", reply) <= 0) return kRunFinished;
  start.vers_answered = true;
  if (BeginsWith(reply, "KRS518")) {
    start.module = true;
    state.model_index = kModuleModelIndex;
    state.device_kind = kModuleModelIndex;
    state.module_flag = true;
    if (start.verdict.module_refusal) return Fail(session, *start.verdict.module_refusal);
    StoreModuleHeader(start.verdict, state);
    if (IdentifyModule(session) < 0) return Fail(session, ReportId::kModelMismatch);
  }
  return kRunFinished;
}

// Up to the adapter's version gates; kRunFinished when the download may
// begin. Without the ELM327 answer the connection is confirmed by the
// download request itself, which is the download phase's.
int PrepareAdapter(UpdateSession& session, const ImageVerdict& verdict, AdapterPlan& plan,
                   char (&reply)[kProcedureReplySize]) {
  EngineState& state = session.state;
  // A module image that got here was not taken by a module.
  if (verdict.ModuleValid()) {
    StoreModuleHeader(verdict, state);
    return Fail(session, *verdict.adapter_refusal);
  }
  if (!verdict.AdapterValid()) return Fail(session, *verdict.adapter_refusal);
  StoreAdapterHeader(verdict, state);
  if (verdict.model_index >= 0) state.model_index = static_cast<uint8_t>(verdict.model_index);
  if (verdict.adapter_refusal) return Fail(session, *verdict.adapter_refusal);
  const int model_index = verdict.model_index;

  if (Ask(session, "ATI\r", reply) < 0) return Fail(session, ReportId::kPowerOnAgain);
  session.Progress(kProgressDeviceAnswered);
  plan.elm = Contains(reply, "ELM327 ");
  if (!plan.elm) return kRunFinished;
  session.Report(ReportId::kDeviceConnectionOk);
  session.Progress(kProgressDeviceReady);

  if (IdentifyAdapter(session, model_index) < 0) return Fail(session, ReportId::kModelMismatch);
  bool elm_version_ok = false;
  for (int attempt = 0; attempt < kElmVersionAttempts && !elm_version_ok; ++attempt) {
    elm_version_ok = CheckElmVersion(session) == kElmVersionOk;
  }
  if (!elm_version_ok) return Fail(session, ReportId::kSoftwareTooOld);
  // It has reported its own reason where there is one.
  FirmwareSeen seen;
  if (CheckFirmwareVersion(session, model_index, *verdict.version_number, &seen) < 0) return kRunFailed;
  plan.model_name = seen.model_name;
  plan.from_version = seen.version;
  return kRunFinished;
}

// The adapter's download, from the request (the connection check when
// there was no ELM327 answer) to the reported version.
int DownloadAdapter(UpdateSession& session, Start& start, const AdapterPlan& plan,
                    char (&reply)[kProcedureReplySize]) {
  if (!plan.elm) {
    const int result = Ask(session, "ZQUPDT03\r", reply);
    if (result < 0 || !Contains(reply, "OK")) {
      session.Report(ReportId::kDeviceConnectionError);
      return Fail(session, ReportId::kPowerOnAgain);
    }
    session.Report(ReportId::kDeviceConnectionOk);
    session.Progress(kProgressDeviceReady);
  }

  if (RequestDownload(session, reply) < 0) return Fail(session, ReportId::kStartDownloadFailed);
  session.Progress(kProgressDownloadStarted);
  if (DownloadAdapterImage(session, start.image.Data(), start.size, start.step) != kAdapterDownloadDone) {
    return Fail(session, ReportId::kStopDownloadFailed);
  }

  session.Progress(kProgressDownloadEnded);
  if (StopDownload(session) < 0) {
    session.clock.Sleep(kEndRecordPauseMs);
    if (StopWithEndRecord(session) < 0) return Fail(session, ReportId::kStopDownloadFailed);
  }
  start.image = FirmwareImage{};
  session.Report(ReportId::kDownloadFinished);
  // Without the ELM327 answer this is the device kind of an earlier run.
  UpdateReportedVersion(session, session.state.device_kind);
  session.Progress(kProgressFinished);
  return kRunFinished;
}

std::string WithoutLineEnd(const char* text) {
  std::string result(text);
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
  return result;
}

void DescribeRefusal(const UpdateSession& session, CheckResult& result) {
  result.kind = CheckResult::Kind::kRefused;
  const std::optional<ReportId> failure = session.LastFailure();
  result.text = failure ? WithoutLineEnd(CatalogueText(*failure)) : "the update would end without a report";
}

}  // namespace

std::string ImageVersion(const std::string& version_text) {
  const size_t v = version_text.find('V');
  return v == std::string::npos ? std::string() : version_text.substr(v + 1);
}

int RunUpdateProcedure(UpdateSession& session, const std::string& path) {
  char reply[kProcedureReplySize];
  Start start;
  const int started = PrepareStart(session, path, start, reply);
  if (started != kRunFinished) return started;
  if (start.vers_answered && Ask(session, "ZQDLKRS518\r", reply) > 0 && BeginsWith(reply, "OK")) {
    return RunModulePath(session, start.image);
  }

  AdapterPlan plan;
  const int prepared = PrepareAdapter(session, start.verdict, plan, reply);
  if (prepared != kRunFinished) return prepared;
  return DownloadAdapter(session, start, plan, reply);
}

int RunUpdateCheck(UpdateSession& session, const std::string& path, CheckResult& result) {
  result = CheckResult{};
  char reply[kProcedureReplySize];
  Start start;
  if (PrepareStart(session, path, start, reply) != kRunFinished) {
    DescribeRefusal(session, result);
    return kRunFailed;
  }
  // "ZQDLKRS518" would start the module's download. An adapter that is no
  // module refuses it, so the check goes on as the update then does.
  if (start.module) {
    result.kind = CheckResult::Kind::kModule;
    result.text = "would send the module image to the KRS518 module";
    return kRunFinished;
  }

  AdapterPlan plan;
  if (PrepareAdapter(session, start.verdict, plan, reply) != kRunFinished) {
    DescribeRefusal(session, result);
    return kRunFailed;
  }
  result.to_version = ImageVersion(start.verdict.header.versionText);
  if (!plan.elm) {
    // The update's connection check is its download request.
    result.kind = CheckResult::Kind::kUnconfirmed;
    result.text =
        "cannot tell without writing: the adapter did not answer ATI as an ELM327, so the update would send "
        "the download request (ZQUPDT03) at once and write the image without identification or version checks";
    return kRunFailed;
  }
  result.kind = CheckResult::Kind::kAccepted;
  result.model = plan.model_name;
  result.from_version = plan.from_version;
  result.text = "would update " + result.model + " from " + result.from_version + " to " + result.to_version;
  return kRunFinished;
}

}  // namespace qtravix
