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

// Up to the adapter's version gates; kRunFinished when the download may
// begin.
int PrepareAdapter(UpdateSession& session, const ImageVerdict& verdict, char (&reply)[kProcedureReplySize]) {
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
  const bool elm = Contains(reply, "ELM327 ");
  if (!elm) {
    const int result = Ask(session, "ZQUPDT03\r", reply);
    if (result < 0 || !Contains(reply, "OK")) {
      session.Report(ReportId::kDeviceConnectionError);
      return Fail(session, ReportId::kPowerOnAgain);
    }
  }
  session.Report(ReportId::kDeviceConnectionOk);
  session.Progress(kProgressDeviceReady);
  if (!elm) return kRunFinished;

  if (IdentifyAdapter(session, model_index) < 0) return Fail(session, ReportId::kModelMismatch);
  bool elm_version_ok = false;
  for (int attempt = 0; attempt < kElmVersionAttempts && !elm_version_ok; ++attempt) {
    elm_version_ok = CheckElmVersion(session) == kElmVersionOk;
  }
  if (!elm_version_ok) return Fail(session, ReportId::kSoftwareTooOld);
  // It has reported its own reason where there is one.
  if (CheckFirmwareVersion(session, model_index, *verdict.version_number) < 0) return kRunFailed;
  return kRunFinished;
}

}  // namespace

int RunUpdateProcedure(UpdateSession& session, const std::string& path) {
  EngineState& state = session.state;
  session.Progress(kProgressStarted);

  FirmwareImage image;
  const int32_t size = ReadFileBytes(path, image);
  if (size < kMinImageSize) return Fail(session, ReportId::kFileInvalid);
  const ImageVerdict verdict = JudgeImage(image.Data(), size);
  // A line-end run at the very start is not counted here.
  const double step = ProgressStep(CountLineEnds(image.Data(), size, false));
  session.Progress(kProgressImageRead);

  char reply[kProcedureReplySize];
  Ask(session, "ATE1\r", reply);

  state.module_flag = false;
  if (Ask(session, "ZQVERS\r", reply) > 0) {
    if (BeginsWith(reply, "KRS518")) {
      state.model_index = kModuleModelIndex;
      state.device_kind = kModuleModelIndex;
      state.module_flag = true;
      if (verdict.module_refusal) return Fail(session, *verdict.module_refusal);
      StoreModuleHeader(verdict, state);
      if (IdentifyModule(session) < 0) return Fail(session, ReportId::kModelMismatch);
    }
    if (Ask(session, "ZQDLKRS518\r", reply) > 0 && BeginsWith(reply, "OK")) {
      return RunModulePath(session, image);
    }
  }

  const int prepared = PrepareAdapter(session, verdict, reply);
  if (prepared != kRunFinished) return prepared;

  if (RequestDownload(session, reply) < 0) return Fail(session, ReportId::kStartDownloadFailed);
  session.Progress(kProgressDownloadStarted);
  if (DownloadAdapterImage(session, image.Data(), size, step) != kAdapterDownloadDone) {
    return Fail(session, ReportId::kStopDownloadFailed);
  }

  session.Progress(kProgressDownloadEnded);
  if (StopDownload(session) < 0) {
    session.clock.Sleep(kEndRecordPauseMs);
    if (StopWithEndRecord(session) < 0) return Fail(session, ReportId::kStopDownloadFailed);
  }
  image = FirmwareImage{};
  session.Report(ReportId::kDownloadFinished);
  // Without the ELM327 answer this is the device kind of an earlier run.
  UpdateReportedVersion(session, state.device_kind);
  session.Progress(kProgressFinished);
  return kRunFinished;
}

}  // namespace qtravix
