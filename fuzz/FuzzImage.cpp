// Arbitrary bytes as a firmware file: both validators, the line reader and
// the line counter must stay in bounds and keep their contracts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "FirmwareImage.h"

namespace {

using namespace qtravix;

// Aborts with the broken contract's name, so the fuzzer keeps the input as a crash.
void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_image: %s\n", what);
  std::abort();
}

// Lower-case 'a' to 'f' fail here: the line reader must hand on only upper-case digits.
bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

void RequireText(const std::string& text) {
  // Texts must fit their header field and hold no NUL, which would cut them short once used as C
  // strings.
  Require(text.size() <= kMaxHeaderText, "a header text longer than its field");
  Require(text.find('\0') == std::string::npos, "a header text with a NUL inside");
}

// Walks every line with a buffer of `capacity` and checks what the reader
// promises: progress, upper-case digits, honest counts, the whole data.
void WalkLines(const uint8_t* data, int32_t size, size_t capacity, int32_t lineEnds) {
  // One more than the largest capacity walked, so the guard byte always has room past the buffer.
  char digits[kValidatorDigitBuffer + 1];
  Require(capacity <= kValidatorDigitBuffer, "walk buffer");
  digits[capacity] = '#';  // guard just past the buffer
  int32_t position = 0;
  int32_t lines = 0;
  while (position < size) {
    size_t count = 0;
    const int32_t next = NextHexLine(data, size, position, digits, capacity, count);
    Require(next > position && next <= size, "the line reader did not move forward within the data");
    Require(digits[capacity] == '#', "the line reader wrote past its buffer");
    const size_t kept = std::strlen(digits);
    // The reader keeps at most capacity - 1 digits, leaving room for the terminator: with capacity
    // 3, a 10-digit line keeps 2 digits while count still says 10.
    Require(kept == (count < capacity ? count : capacity - 1), "kept digits differ from the count");
    // A line's digits come from its own bytes, so they can never outnumber the bytes the reader
    // moved over.
    Require(count <= static_cast<size_t>(next - position), "more digits than bytes");
    for (size_t i = 0; i < kept; ++i) Require(IsUpperHex(digits[i]), "a kept character that is not an upper-case digit");

    uint8_t bytes[kMaxModuleLineBytes + 1];
    // Guard byte past the decoder's limit, checked after decoding.
    bytes[kMaxModuleLineBytes] = 0x5A;
    const size_t made = HexTextToBytes(digits, bytes, kMaxModuleLineBytes);
    // An odd digit count rounds up: 5 digits give 3 bytes.
    Require(made == (kept + 1) / 2, "decoded byte count");
    Require(bytes[kMaxModuleLineBytes] == 0x5A, "the decoder wrote past its buffer");
    if (kept >= 2) Require(HexPairToByte(digits[0], digits[1]) == bytes[0], "pair and text decoding differ");
    ++lines;
    position = next;
  }
  // Each line but an unterminated last one ends in exactly one run; a
  // leading run makes an empty first line.
  const int32_t withLeading = CountLineEnds(data, size, true);
  // Counting a leading run of line ends adds at most one line, the empty first one.
  Require(withLeading >= lineEnds && withLeading - lineEnds <= 1, "leading run counted more than once");
  const bool terminated = size > 0 && (data[size - 1] == '\r' || data[size - 1] == '\n');
  // Data that does not end in CR or LF has one more line than line ends, for its unterminated
  // tail.
  Require(lines == withLeading + (size > 0 && !terminated ? 1 : 0), "lines and line ends disagree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length) {
  // The validators and reader take int32_t sizes, so longer inputs are skipped rather than
  // truncated.
  if (length > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return 0;
  const auto size = static_cast<int32_t>(length);

  const int32_t lineEnds = CountLineEnds(data, size, false);
  Require(lineEnds >= 0 && lineEnds <= size, "line-end count out of range");
  // The step must stay positive even for data with no line ends at all.
  Require(ProgressStep(lineEnds) > 0.0, "progress step");
  WalkLines(data, size, kValidatorDigitBuffer, lineEnds);
  WalkLines(data, size, kDownloadDigitBuffer, lineEnds);
  // A capacity of 3 keeps only 2 digits, which exercises truncation on nearly every line.
  WalkLines(data, size, 3, lineEnds);

  // Placeholder texts that reveal whether a validator wrote them.
  ImageHeader header{"p", "m", "v"};
  const int adapter = ValidateAdapterImage(data, size, header);
  Require(adapter == kAdapterImageValid || adapter == kAdapterImageBadRecord || adapter == kAdapterImageNoHeader,
          "adapter validator result");
  if (adapter == kAdapterImageValid) {
    RequireText(header.productId);
    RequireText(header.modelName);
    RequireText(header.versionText);
    // Together the three texts must fit in the one header record they came from.
    Require(header.productId.size() + header.modelName.size() + header.versionText.size() <= 53,
            "header texts beyond their record");
    Require(size >= kAdapterRecordDigits + 1, "a valid adapter image shorter than a record");
    const int model = FindModelIndex(header.modelName);
    // -1 stands for no matching model.
    Require(model >= -1 && model <= kModuleModelIndex, "model index");
    (void)ImageVersionNumber(header.versionText);
  } else {
    // A failed validation must leave the caller's header as it was.
    Require(header.productId == "p" && header.modelName == "m" && header.versionText == "v",
            "a failed adapter validation changed the texts");
  }

  ImageHeader moduleHeader{"p", "m", "v"};
  const int module = ValidateModuleImage(data, size, moduleHeader);
  Require(module == kModuleImageValid || module == kModuleImageBadTotal || module == kModuleImageBadLine ||
              module == kModuleImageShortTrailer,
          "module validator result");
  // The module validator never sets the version text, whether it succeeds or fails.
  Require(moduleHeader.versionText == "v", "the module validator wrote the version text");
  if (module == kModuleImageValid) {
    RequireText(moduleHeader.productId);
    RequireText(moduleHeader.modelName);
  } else {
    Require(moduleHeader.productId == "p" && moduleHeader.modelName == "m",
            "a failed module validation changed the texts");
  }

  // The version rule on arbitrary text as well.
  const std::string_view text(reinterpret_cast<const char*>(data), length < 512 ? length : 512);
  const std::optional<int> version = ImageVersionNumber(text);
  // A version number comes out exactly when the text holds a 'V' somewhere.
  Require(version.has_value() == (text.find('V') != std::string_view::npos), "version number without a V");
  return 0;
}
