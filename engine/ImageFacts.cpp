/*
 * Reads a firmware file, runs JudgeImage over it and turns the verdict into ImageFacts: layout,
 * both validator results, line and line-end counts, header texts and, for a refused file, a reason
 * in words. The layout is module when the module validator accepts; otherwise it is adapter when
 * the adapter validator accepts or the first line holds exactly 136 digits. Reasons are picked by
 * the first failing check, in the order the update applies its image checks.
 */
#include "ImageFacts.h"

#include <filesystem>

#include "FirmwareImage.h"
#include "ImageVerdict.h"

namespace qtravix {

namespace {

// Words for ValidateAdapterImage's negative results; any other value, the valid 1 included, gives
// "refused".
std::string AdapterRefusal(int result) {
  switch (result) {
    case kAdapterImageBadRecord:
      return "a record has a wrong length, a character that is not a hex digit, a wrong check byte, or the "
             "header record a wrong sum";
    case kAdapterImageNoHeader:
      return "the data ends before a header record";
    default:
      return "refused";
  }
}

std::string ModuleRefusal(int result) {
  switch (result) {
    case kModuleImageBadTotal:
      return "no trailer line, or the running total is wrong";
    case kModuleImageBadLine:
      return "a line's check byte is wrong, or the line is too long or shorter than its count";
    case kModuleImageShortTrailer:
      return "the trailer's count is below 7";
    default:
      return "refused";
  }
}

// One count per NextHexLine call until the end: "AB\r\nCD" and "AB\r\nCD\r\n" both give 2, an
// empty file 0. Truncated digits do not matter here.
int CountLines(const FirmwareImage& image) {
  char digits[kValidatorDigitBuffer];
  size_t count = 0;
  int lines = 0;
  for (int32_t position = 0; position < image.Size();) {
    position = NextHexLine(image.Data(), image.Size(), position, digits, count);
    ++lines;
  }
  return lines;
}

// Adapter records are 136 digits; judged by the first line when neither
// validator accepts the file.
bool LooksLikeAdapterLayout(const FirmwareImage& image) {
  char digits[kValidatorDigitBuffer];
  size_t count = 0;
  // Only the count is used; a first line longer than the buffer reports its full count, which
  // cannot equal 136.
  NextHexLine(image.Data(), image.Size(), 0, digits, count);
  return count == static_cast<size_t>(kAdapterRecordDigits);
}

}  // namespace

ImageFacts ExamineImage(const std::string& path) {
  ImageFacts facts;
  FirmwareImage image;
  facts.size = ReadFileBytes(path, image);
  if (facts.size < 0) {
    std::error_code error;
    // The error_code form does not throw; the size only separates the oversize case. A 70 MiB file
    // gives "the file has 73400320 bytes…".
    const auto bytes = std::filesystem::file_size(path, error);
    facts.reason = !error && bytes > static_cast<uintmax_t>(kMaxImageFileSize)
                       ? "the file has " + std::to_string(bytes) + " bytes, more than any image (64 MiB)"
                       : "the file cannot be read";
    return facts;
  }
  facts.readable = true;

  const ImageVerdict verdict = JudgeImage(image.Data(), image.Size());
  facts.module_result = verdict.module_result;
  facts.adapter_result = verdict.adapter_result;
  // For example, a file that neither validator accepts but whose first line has 136 digits is
  // reported as adapter.
  const bool module = verdict.ModuleValid() || (!verdict.AdapterValid() && !LooksLikeAdapterLayout(image));
  facts.layout = module ? "module" : "adapter";
  facts.lines = CountLines(image);
  // The leading run counts only for the module layout: "\r\nAB\r\n" gives 2 as module and 1 as
  // adapter.
  facts.line_ends = CountLineEnds(image.Data(), image.Size(), module);
  facts.product_id = verdict.header.productId;
  facts.model_name = verdict.header.modelName;
  // A file the update refuses for its size is not looked into further.
  if (facts.size >= kMinImageSize && verdict.model_index >= 0) facts.model_index = verdict.model_index;
  // The module validator leaves versionText unset, so version facts come only from an
  // adapter-valid image.
  if (facts.size >= kMinImageSize && verdict.AdapterValid()) {
    facts.version_text = verdict.header.versionText;
    facts.version_number = verdict.version_number;
  }
  facts.valid = verdict.Acceptable();
  if (facts.valid) return facts;

  // Why the update would refuse it, in more words than its report.
  if (facts.size < kMinImageSize) {
    facts.reason = "the file has " + std::to_string(facts.size) + " bytes, fewer than " +
                   std::to_string(kMinImageSize);
  } else if (verdict.bad_line) {
    // Numbered as the update's reports number them.
    facts.bad_line = verdict.bad_line->number;
    facts.bad_line_fault = DescribeLineFault(verdict.bad_line->fault);
    facts.reason = (module ? "line " : "record ") + std::to_string(*facts.bad_line) +
                   (module ? " (counted from 1)" : " (counted from 0)") + ": " + facts.bad_line_fault;
  } else if (module) {
    facts.reason = "not a firmware image: " + ModuleRefusal(facts.module_result);
  } else if (!verdict.AdapterValid()) {
    facts.reason = "not a firmware image: " + AdapterRefusal(facts.adapter_result);
  } else if (verdict.model_index < 0) {
    facts.reason = "the model name is not in the model table";
  } else if (verdict.model_index < kFirstAdapterModel || verdict.model_index > kLastAdapterModel) {
    facts.reason =
        "model index " + std::to_string(verdict.model_index) + " is not an adapter the update takes (1 to 3)";
  } else {
    // Reached only when every earlier case fails, which leaves the missing version number as the
    // cause.
    facts.reason = "the version text holds no \"V\"";
  }
  return facts;
}

}  // namespace qtravix
