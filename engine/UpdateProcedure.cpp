#include "UpdateProcedure.h"

#include <cstring>

#include "AdapterDownload.h"
#include "Clock.h"
#include "Exchange.h"
#include "FirmwareImage.h"
#include "FirmwareUpdater.h"
#include "Identification.h"
#include "ModuleDownload.h"

namespace qtravix {

namespace {

constexpr int32_t kMinImageSize = 138;
constexpr int32_t kProcedureTimeoutMs = kCommandTimeoutMs;  // every Exchange here, each way
constexpr int32_t kEndRecordPauseMs = 200;                  // before the end-record stop
constexpr int kElmVersionAttempts = 4;

constexpr char kFileInvalid[] = "**Failed** File is Invalid!\r\n";
constexpr char kModelMismatch[] = "**Failed** The upgrade file does not match the device model!\r\n";
constexpr char kPowerOnAgain[] = "**Failed** Please power on the device again!\r\n";
constexpr char kFormatError[] = "**Failed** update file format error!\r\n";
constexpr char kDeviceConnectionError[] = "**Failed** Device connection error!\r\n";
constexpr char kDeviceConnectionOk[] = "Device connection ok!\r\n";
constexpr char kSoftwareTooOld[] =
    "This software version is too low, please download the latest software version.!\r\n";
constexpr char kStartDownloadFailed[] = "**Failed** Request start download fail!\r\n";
constexpr char kStopDownloadFailed[] = "**Failed** Request stop download fail,Upgrade again after power on!\r\n";
constexpr char kDownloadFinished[] = "File download finished!\r\n";

bool BeginsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }
bool Contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

ImageHeader HeaderOf(const EngineState& state) { return {state.product_id, state.model_name, state.version_text}; }

void StoreHeader(const ImageHeader& header, EngineState& state) {
  state.product_id = header.productId;
  state.model_name = header.modelName;
  state.version_text = header.versionText;
}

// A validation writes the engine's header texts only when it succeeds.
int ValidateModule(const FirmwareImage& image, EngineState& state) {
  ImageHeader header = HeaderOf(state);
  const int result = ValidateModuleImage(image.Data(), image.Size(), header);
  if (result > 0) StoreHeader(header, state);
  return result;
}

int ValidateAdapter(const FirmwareImage& image, EngineState& state) {
  ImageHeader header = HeaderOf(state);
  const int result = ValidateAdapterImage(image.Data(), image.Size(), header);
  if (result >= 0) StoreHeader(header, state);
  return result;
}

int Ask(Port& port, const char* command, char (&reply)[kProcedureReplySize]) {
  return Exchange(port, command, reply, kProcedureTimeoutMs, kProcedureTimeoutMs);
}

int Fail(FirmwareUpdater& updater, const char* text) {
  updater.ReportText(text);
  return kRunFailed;
}

// The module took "ZQDLKRS518": the module path to its end.
int RunModulePath(FirmwareUpdater& updater, Port& port, const FirmwareImage& image) {
  updater.State().model_index = kModuleModelIndex;
  updater.ReportProgress(3);
  const int result = DownloadModuleImage(updater, port, image.Data(), image.Size());
  updater.ReportProgress(100);
  if (result <= 0) return Fail(updater, kPowerOnAgain);
  return kRunFinished;
}

}  // namespace

int RunUpdateProcedure(FirmwareUpdater& updater, Port& port, const std::string& path) {
  EngineState& state = updater.State();
  updater.ReportProgress(1);

  FirmwareImage image;
  const int32_t size = ReadFileBytes(path, image);
  if (size < kMinImageSize) return Fail(updater, kFileInvalid);
  // A line-end run at the very start is not counted here.
  const double step = ProgressStep(CountLineEnds(image.Data(), size, false));
  updater.ReportProgress(2);

  char reply[kProcedureReplySize];
  Ask(port, "ATE1\r", reply);

  state.module_flag = false;
  if (Ask(port, "ZQVERS\r", reply) > 0) {
    if (BeginsWith(reply, "KRS518")) {
      state.model_index = kModuleModelIndex;
      state.device_kind = kModuleModelIndex;
      state.module_flag = true;
      if (ValidateModule(image, state) < 0) return Fail(updater, kFileInvalid);
      if (IdentifyModule(port) < 0) return Fail(updater, kModelMismatch);
    }
    if (Ask(port, "ZQDLKRS518\r", reply) > 0 && BeginsWith(reply, "OK")) {
      return RunModulePath(updater, port, image);
    }
  }

  // Adapter path. A module image that got here was not taken by a module.
  if (ValidateModule(image, state) > 0) return Fail(updater, kPowerOnAgain);
  if (ValidateAdapter(image, state) < 0) return Fail(updater, kFormatError);
  const int model_index = FindModelIndex(state.model_name);
  if (model_index < 0) return Fail(updater, kFormatError);
  state.model_index = static_cast<uint8_t>(model_index);
  if (model_index == kModuleModelIndex) return Fail(updater, kPowerOnAgain);
  if (model_index < 1 || model_index > 3) return Fail(updater, kFileInvalid);
  const std::optional<int> image_version = ImageVersionNumber(state.version_text);
  if (!image_version) return Fail(updater, kFormatError);

  if (Ask(port, "ATI\r", reply) < 0) return Fail(updater, kPowerOnAgain);
  updater.ReportProgress(3);
  const bool elm = Contains(reply, "ELM327 ");
  if (!elm) {
    const int result = Ask(port, "ZQUPDT03\r", reply);
    if (result < 0 || !Contains(reply, "OK")) {
      updater.ReportText(kDeviceConnectionError);
      return Fail(updater, kPowerOnAgain);
    }
  }
  updater.ReportText(kDeviceConnectionOk);
  updater.ReportProgress(4);

  if (elm) {
    if (IdentifyAdapter(updater, port, model_index) < 0) return Fail(updater, kModelMismatch);
    bool elm_version_ok = false;
    for (int attempt = 0; attempt < kElmVersionAttempts && !elm_version_ok; ++attempt) {
      elm_version_ok = CheckElmVersion(port) == kElmVersionOk;
    }
    if (!elm_version_ok) return Fail(updater, kSoftwareTooOld);
    // It has reported its own reason where there is one.
    if (CheckFirmwareVersion(updater, port, model_index, *image_version) < 0) return kRunFailed;
  }

  if (RequestDownload(port, reply) < 0) return Fail(updater, kStartDownloadFailed);
  updater.ReportProgress(5);
  if (DownloadAdapterImage(updater, port, image.Data(), size, step) != kAdapterDownloadDone) {
    return Fail(updater, kStopDownloadFailed);
  }

  updater.ReportProgress(99);
  if (StopDownload(port) < 0) {
    SleepMs(kEndRecordPauseMs);
    if (StopWithEndRecord(port) < 0) return Fail(updater, kStopDownloadFailed);
  }
  image = FirmwareImage{};
  updater.ReportText(kDownloadFinished);
  // Without the ELM327 answer this is the device kind of an earlier run.
  UpdateReportedVersion(port, state.device_kind);
  updater.ReportProgress(100);
  return kRunFinished;
}

}  // namespace qtravix
