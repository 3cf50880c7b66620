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

// What is wrong with a record or line that a download would refuse.
enum class LineFault {
  kNotHex,          // a character that is neither a hex digit nor a line end
  kTooLong,         // more digits than a record holds (adapter) or a command carries (module)
  kOddDigitCount,   // half a byte at the end
  kTooShort,        // fewer digits than a record holds, or than a module line's count and check byte
  kCountPastBytes,  // module: the count runs past the bytes the line holds
  kExtraBytes,      // module: bytes after the check byte
  kCheckByte,       // the check byte does not match
  kDeviceType,      // adapter: the device type byte is not 00, 01 or 02
};

// Words for people.
const char* DescribeLineFault(LineFault fault);

// The first record (adapter, counted from 0 as the download's "on N
// line" reports count records sent) or line (module, counted from 1 as the
// module download's reports count lines) that a download would refuse.
struct BadLine {
  int number = 0;
  LineFault fault = LineFault::kCheckByte;
};

// The download's rules for every record of an adapter image: 136 hex
// digits and nothing else before the line end, a check byte that makes
// the sum 0xFF, and a device type of 00, 01 or 02. (The update leaves a
// wrong device type in the very first record to the download, which
// refuses it with its own reports before anything is written.)
std::optional<BadLine> FindBadAdapterRecord(const uint8_t* data, int32_t size);

// The module download's rules for every line before the trailer (or to the
// end): at most 248 digits, whole bytes, exactly its count of data bytes
// and a check byte that is their sum. Characters other than hex digits are
// skipped, as the download skips them.
std::optional<BadLine> FindBadModuleLine(const uint8_t* data, int32_t size);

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
  // The record or line that refuses an image of a valid layout: the whole
  // image is checked before the download is asked for, so a bad record
  // after the first is never half written.
  std::optional<BadLine> bad_line;
  std::optional<ReportId> module_refusal;
  std::optional<ReportId> adapter_refusal;

  bool ModuleValid() const { return module_result == kModuleImageValid; }
  bool AdapterValid() const { return adapter_result == kAdapterImageValid; }
  // Some adapter or module takes it, and no download would refuse a record
  // or line of it.
  bool Acceptable() const { return (!module_refusal || !adapter_refusal) && !bad_line; }
};

ImageVerdict JudgeImage(const uint8_t* data, int32_t size);

}  // namespace qtravix
