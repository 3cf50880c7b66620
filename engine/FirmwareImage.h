#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qtravix {

// The whole update file, exactly as read: no terminator added.
struct FirmwareImage {
  std::vector<uint8_t> bytes;

  const uint8_t* Data() const { return bytes.data(); }
  int32_t Size() const { return static_cast<int32_t>(bytes.size()); }
};

// Texts taken from an image's header. Each is at most kMaxHeaderText
// characters; a text byte that decodes to NUL ends the text, as it would in
// the 128-byte zero-terminated field the adapter tools use.
struct ImageHeader {
  std::string productId;
  std::string modelName;
  std::string versionText;
};

constexpr size_t kMaxHeaderText = 127;
constexpr uint8_t kLengthMask = 0xC5;  // XORed into each text's length byte
constexpr uint8_t kTextMask = 0xA7;    // XORed into each text byte

// Digit buffers, terminating zero included.
constexpr size_t kValidatorDigitBuffer = 2048;  // the validators keep up to 2047 digits
constexpr size_t kDownloadDigitBuffer = 256;    // the download loops keep up to 255
constexpr size_t kMaxModuleLineBytes = 132;     // a decoded module line

constexpr int kAdapterRecordBytes = 68;
constexpr int kAdapterRecordDigits = 2 * kAdapterRecordBytes;

enum AdapterImageResult : int {
  kAdapterImageValid = 1,
  kAdapterImageBadRecord = -1,  // length, digits, check byte, header sum or header texts
  kAdapterImageNoHeader = -2,   // the data ends before a header record
};

enum ModuleImageResult : int {
  kModuleImageValid = 1,
  kModuleImageBadTotal = -1,      // no trailer line, or the running total differs
  kModuleImageBadLine = -2,       // check byte wrong, or the line too long or shorter than its count
  kModuleImageShortTrailer = -3,  // trailer count below 7, or its texts reach into the total
};

// Far larger than any image: refused by its size before it is read.
constexpr long kMaxImageFileSize = 64L * 1024 * 1024;

// Reads the whole file. Returns its size (0 or more) with the bytes in
// `image`, or -1 with `image` emptied: not a regular file (directory,
// device, FIFO), not openable, larger than kMaxImageFileSize, or fewer
// bytes delivered than its size.
int32_t ReadFileBytes(const std::string& path, FirmwareImage& image);

// Reads the line that starts at `position` and returns the position of the
// next line (the first byte after the line's run of CR/LF), or `size`.
// The line's hex digits, upper case, go into `digits` zero-terminated, at
// most capacity - 1 of them; `digitCount` receives how many the line holds.
// A digitCount above capacity - 1 means the line did not fit: reject such a
// line, never use it truncated. capacity must be at least 1.
int32_t NextHexLine(const uint8_t* data, int32_t size, int32_t position, char* digits,
                    size_t capacity, size_t& digitCount);

template <size_t N>
int32_t NextHexLine(const uint8_t* data, int32_t size, int32_t position, char (&digits)[N],
                    size_t& digitCount) {
  return NextHexLine(data, size, position, digits, N, digitCount);
}

// "0"-"9", "A"-"F" (and "a"-"f") have their values; any other character,
// the terminator after an odd digit count included, counts as 0.
uint8_t HexPairToByte(char high, char low);

// One byte per two digits, high nibble first; an odd last digit makes a
// byte with low nibble 0; non-hex characters count as 0. Writes at most
// `capacity` bytes and returns the number the digits make, (length + 1) / 2:
// a result above capacity means the bytes did not fit.
size_t HexTextToBytes(std::string_view digits, uint8_t* bytes, size_t capacity);

// The adapter layout: checks every record up to the header record and
// decodes its three texts into `header` (untouched unless the result is
// kAdapterImageValid).
int ValidateAdapterImage(const uint8_t* data, int32_t size, ImageHeader& header);

// The module layout: checks every line, the trailer and the running total,
// and decodes productId and modelName into `header` (versionText is left
// as it was; nothing is touched unless the result is kModuleImageValid).
int ValidateModuleImage(const uint8_t* data, int32_t size, ImageHeader& header);

// Model names by model index; the empty entry ends the table.
inline constexpr std::array<std::string_view, 6> ModelNames = {
    "Zolt03", "KRS5183", "KRS5181", "KRS5182", "Zolt01", "",
};
constexpr int kModuleModelIndex = 5;

// Index of the first entry equal to `name` (case counts; "" gives 5), or -1.
int FindModelIndex(std::string_view name);

// The number after the first upper-case "V" with every "." removed and a
// final "X" read as "9", converted as atoi does ("qTravix_RA_V2.2.2X" gives
// 2229). Empty when the text holds no "V".
std::optional<int> ImageVersionNumber(std::string_view versionText);

// The number of maximal runs of CR and LF characters. A run at the very
// start counts only with countLeadingRun; an unterminated last line adds
// nothing.
int32_t CountLineEnds(const uint8_t* data, int32_t size, bool countLeadingRun);

// Progress per record or line: 90 over the line-end count. An image without
// any line end is one unterminated line, so a count of 0 divides by 1.
double ProgressStep(int32_t lineEnds);

// Progress after `sent` records or lines: trunc(sent x step + 5.0), kept
// at 99 at most. An image with fewer line ends than records (an
// unterminated last record) would otherwise report past 100; the update's
// own 99 and 100 come after the loop.
int ProgressAfter(int sent, double step);

}  // namespace qtravix
