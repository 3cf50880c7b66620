/*
 * Judges an image the way the update procedure does before it talks to a device. JudgeImage runs
 * the module validator, and the adapter validator only when the module one fails; it then reads
 * the model index and version and decides a refusal ReportId for each layout. An image with no
 * refusal is also scanned line by line with stricter checks than the validators make: ReadRawLine
 * splits lines as the downloads do, Digits separates hex values from other characters, and
 * AdapterRecordFault or ModuleLineFault gives each line's first fault. The first bad line found is
 * kept with its number and fault.
 */
#include "ImageVerdict.h"

#include <vector>

namespace qtravix {

namespace {

// 255 - 6 for "ZQDLDT" - 1 for "\r" = 248.
constexpr size_t kMaxModuleLineDigits = 248;  // "ZQDLDT" + digits + "\r" within 255 characters

bool IsLineEnd(uint8_t c) { return c == '\r' || c == '\n'; }

// Gives -1 for a non-hex character, where HexPairToByte counts it as 0, so the scans can notice
// stray characters.
int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One line as the downloads read it: its bytes up to the line end, the
// position after its run of line ends.
struct RawLine {
  const uint8_t* begin;
  const uint8_t* end;
  int32_t next;
};

// Runs of line ends are skipped together, so blank lines vanish: "AB\r\n\r\nCD" from 0 gives begin
// 0, end 2, next 6. On the last line next equals size.
RawLine ReadRawLine(const uint8_t* data, int32_t size, int32_t position) {
  const uint8_t* const stop = data + size;
  const uint8_t* p = data + position;
  while (p < stop && !IsLineEnd(*p)) ++p;
  const uint8_t* next = p;
  while (next < stop && IsLineEnd(*next)) ++next;
  return {data + position, p, static_cast<int32_t>(next - data)};
}

// The line's hex digits as values; how many characters were not digits.
size_t Digits(const RawLine& line, std::vector<uint8_t>& values) {
  values.clear();
  size_t others = 0;
  for (const uint8_t* p = line.begin; p < line.end; ++p) {
    const int value = HexValue(*p);
    if (value < 0)
      ++others;
    else
      values.push_back(static_cast<uint8_t>(value));
  }
  // Returns the count of other characters, while the digit values go out in `values`.
  return others;
}

// Checks run in order and the first failure is returned: a 137-digit line is too long, not odd.
// The sum of all 68 bytes must end in 0xFF (0x1FF passes), and the first byte is the device type,
// 00 to 02.
std::optional<LineFault> AdapterRecordFault(const RawLine& line) {
  std::vector<uint8_t> digits;
  if (Digits(line, digits) != 0) return LineFault::kNotHex;
  if (digits.size() > static_cast<size_t>(kAdapterRecordDigits)) return LineFault::kTooLong;
  if (digits.size() % 2 != 0) return LineFault::kOddDigitCount;
  if (digits.size() < static_cast<size_t>(kAdapterRecordDigits)) return LineFault::kTooShort;
  unsigned sum = 0;
  for (size_t i = 0; i < digits.size(); i += 2) sum += digits[i] * 16u + digits[i + 1];
  if (sum % 256 != 0xFF) return LineFault::kCheckByte;
  const unsigned type = digits[0] * 16u + digits[1];
  if (type > 2) return LineFault::kDeviceType;
  return std::nullopt;
}

// Bytes are a big-endian count, count data bytes and a check byte equal to the data sum mod 256:
// "000201020 3" read as 00 02 01 02 03 has count 2, sum 3 and passes. The line must be exactly
// count + 3 bytes.
std::optional<LineFault> ModuleLineFault(const std::vector<uint8_t>& digits) {
  if (digits.size() > kMaxModuleLineDigits) return LineFault::kTooLong;
  if (digits.size() % 2 != 0) return LineFault::kOddDigitCount;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < digits.size(); i += 2) bytes.push_back(static_cast<uint8_t>(digits[i] * 16 + digits[i + 1]));
  if (bytes.size() < 3) return LineFault::kTooShort;
  const size_t count = static_cast<size_t>(bytes[0]) << 8 | bytes[1];
  if (count + 3 > bytes.size()) return LineFault::kCountPastBytes;
  if (count + 3 < bytes.size()) return LineFault::kExtraBytes;
  unsigned sum = 0;
  for (size_t i = 2; i < 2 + count; ++i) sum += bytes[i];
  if (sum % 256 != bytes[2 + count]) return LineFault::kCheckByte;
  return std::nullopt;
}

// The order matters: an adapter-layout image whose model name is empty gets index 5 from
// FindModelIndex and is refused like a module image, not as a format error.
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

const char* DescribeLineFault(LineFault fault) {
  switch (fault) {
    case LineFault::kNotHex:
      return "a character that is not a hex digit";
    case LineFault::kTooLong:
      return "too long";
    case LineFault::kOddDigitCount:
      return "an odd number of hex digits";
    case LineFault::kTooShort:
      return "too short";
    case LineFault::kCountPastBytes:
      return "its count runs past its bytes";
    case LineFault::kExtraBytes:
      return "bytes after its check byte";
    case LineFault::kCheckByte:
      return "wrong check byte";
    case LineFault::kDeviceType:
      return "wrong device type (not 00, 01 or 02)";
  }
  // Reached only by a value outside the enumeration.
  return "refused";
}

// Records are numbered from 0; the scan stops at the first fault or at the end of the data.
std::optional<BadLine> FindBadAdapterRecord(const uint8_t* data, int32_t size) {
  int index = 0;
  for (int32_t position = 0; position < size; ++index) {
    const RawLine line = ReadRawLine(data, size, position);
    if (const auto fault = AdapterRecordFault(line)) return BadLine{index, *fault};
    position = line.next;
  }
  return std::nullopt;
}

// Lines are numbered from 1. Lines after the trailer are never checked, and without a trailer
// every line is.
std::optional<BadLine> FindBadModuleLine(const uint8_t* data, int32_t size) {
  std::vector<uint8_t> digits;
  int number = 1;
  for (int32_t position = 0; position < size; ++number) {
    const RawLine line = ReadRawLine(data, size, position);
    Digits(line, digits);
    // The trailer ends what the download sends.
    if (digits.size() >= 4 && digits[0] == 0xF && digits[1] == 0xF && digits[2] == 0xF && digits[3] == 0x1) break;
    if (const auto fault = ModuleLineFault(digits)) return BadLine{number, *fault};
    position = line.next;
  }
  return std::nullopt;
}

// The module validator runs first, and the adapter validator only when the module one fails, so
// `header` holds the texts of whichever layout accepted.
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
  // A file below kMinImageSize is refused for both layouts and not scanned, so bad_line stays
  // empty.
  if (size < kMinImageSize) {
    verdict.module_refusal = verdict.adapter_refusal = ReportId::kFileInvalid;
    return verdict;
  }
  if (verdict.ModuleValid()) {
    verdict.bad_line = FindBadModuleLine(data, size);
    if (verdict.bad_line) verdict.module_refusal = ReportId::kFileInvalid;
  } else {
    verdict.module_refusal = ReportId::kFileInvalid;
  }
  // For a module-valid image this always gives kPowerOnAgain, so the adapter scan below never
  // replaces the bad_line found by the module scan.
  verdict.adapter_refusal = AdapterRefusal(verdict);
  if (!verdict.adapter_refusal) {
    verdict.bad_line = FindBadAdapterRecord(data, size);
    // The download refuses a wrong device type in the first record with
    // its own reports, before anything is written.
    const bool first_type = verdict.bad_line && verdict.bad_line->number == 0 &&
                            verdict.bad_line->fault == LineFault::kDeviceType;
    // A first-record device-type fault is still kept in bad_line, but it leaves adapter_refusal
    // empty.
    if (verdict.bad_line && !first_type) verdict.adapter_refusal = ReportId::kFileInvalid;
  }
  return verdict;
}

}  // namespace qtravix
