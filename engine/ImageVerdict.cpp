#include "ImageVerdict.h"

namespace qtravix {

namespace {

std::optional<ReportId> AdapterRefusal(const ImageVerdict& verdict) {
  // A module image is one an adapter cannot take, whatever it holds.
  if (verdict.ModuleValid()) return ReportId::kPowerOnAgain;
  if (!verdict.AdapterValid() || verdict.model_index < 0) return ReportId::kFormatError;
  if (verdict.model_index == kModuleModelIndex) return ReportId::kPowerOnAgain;
  if (verdict.model_index < kFirstAdapterModel || verdict.model_index > kLastAdapterModel) {
    return ReportId::kFileInvalid;
  }
  if (!verdict.version_number) return ReportId::kFormatError;
  return std::nullopt;
}

}  // namespace

ImageVerdict JudgeImage(const uint8_t* data, int32_t size) {
  ImageVerdict verdict;
  verdict.module_result = ValidateModuleImage(data, size, verdict.header);
  if (verdict.ModuleValid()) {
    verdict.model_index = kModuleModelIndex;
  } else {
    verdict.adapter_result = ValidateAdapterImage(data, size, verdict.header);
    if (verdict.AdapterValid()) {
      verdict.model_index = FindModelIndex(verdict.header.modelName);
      verdict.version_number = ImageVersionNumber(verdict.header.versionText);
    }
  }
  if (size < kMinImageSize) {
    verdict.module_refusal = verdict.adapter_refusal = ReportId::kFileInvalid;
    return verdict;
  }
  if (!verdict.ModuleValid()) verdict.module_refusal = ReportId::kFileInvalid;
  verdict.adapter_refusal = AdapterRefusal(verdict);
  return verdict;
}

}  // namespace qtravix
