#pragma once
#include <cstdint>
#include <optional>

#include "FirmwareImage.h"
#include "ReportCatalogue.h"

namespace qtravix {

// The update refuses smaller files before it looks inside.
constexpr int32_t kMinImageSize = 138;
constexpr int kFirstAdapterModel = 1;
constexpr int kLastAdapterModel = 3;

// Whether an update takes an image, judged from its bytes alone, before
// any adapter is asked. `module_refusal` is what an update reports when a
// module answers, `adapter_refusal` when an adapter does; none when it
// goes on.
struct ImageVerdict {
  int module_result = 0;   // ValidateModuleImage
  int adapter_result = 0;  // ValidateAdapterImage; 0 when not tried (the module layout is valid)
  // The texts of the layout that validated (the module layout has no
  // versionText); empty when none did.
  ImageHeader header;
  int model_index = -1;  // kModuleModelIndex for the module layout; -1 for an unknown model
  std::optional<int> version_number;
  std::optional<ReportId> module_refusal;
  std::optional<ReportId> adapter_refusal;

  bool ModuleValid() const { return module_result == kModuleImageValid; }
  bool AdapterValid() const { return adapter_result == kAdapterImageValid; }
  // Some adapter or module takes it.
  bool Acceptable() const { return !module_refusal || !adapter_refusal; }
};

ImageVerdict JudgeImage(const uint8_t* data, int32_t size);

}  // namespace qtravix
