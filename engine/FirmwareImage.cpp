#include "FirmwareImage.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>

#include "PortSettings.h"
#include "ReportCatalogue.h"

namespace qtravix {
namespace {

bool IsLineEnd(uint8_t c) { return c == '\r' || c == '\n'; }

constexpr std::array<uint8_t, 256> MakeHexValues() {
  std::array<uint8_t, 256> values{};
  for (int c = '0'; c <= '9'; ++c) values[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) values[c] = static_cast<uint8_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) values[c] = static_cast<uint8_t>(c - 'a' + 10);
  return values;
}
constexpr std::array<uint8_t, 256> kHexValues = MakeHexValues();

uint8_t HexValue(char c) { return kHexValues[static_cast<uint8_t>(c)]; }

// Each byte as the line reader keeps it: a hex digit in upper case, or 0
// for anything it skips.
constexpr std::array<char, 256> MakeKeptDigits() {
  std::array<char, 256> kept{};
  for (int c = '0'; c <= '9'; ++c) kept[c] = static_cast<char>(c);
  for (int c = 'A'; c <= 'F'; ++c) kept[c] = static_cast<char>(c);
  for (int c = 'a'; c <= 'f'; ++c) kept[c] = static_cast<char>(c - 'a' + 'A');
  return kept;
}
constexpr std::array<char, 256> kKeptDigits = MakeKeptDigits();

// The first CR or LF in [p, end), or end. Images are megabytes of long
// lines: eight bytes per step until one of them is a line end.
const uint8_t* FindLineEnd(const uint8_t* p, const uint8_t* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, sizeof word);
      const uint64_t cr = word ^ (kOnes * '\r');
      const uint64_t lf = word ^ (kOnes * '\n');
      // A high bit for each zero byte of cr or lf, exact for the lowest.
      const uint64_t found = (((cr - kOnes) & ~cr) | ((lf - kOnes) & ~lf)) & kHighs;
      if (found != 0) return p + std::countr_zero(found) / 8;
      p += 8;
    }
  }
  while (p < end && !IsLineEnd(*p)) ++p;
  return p;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Texts are stored as a length byte (XOR kLengthMask) and that many bytes
// (XOR kTextMask), one after another from `at`. Every byte read must lie
// below `end`. Returns the index after the last text, or -1 when a text
// reaches past `end` or is longer than a header field holds.
int DecodeTexts(const uint8_t* bytes, int at, int end, std::string* const* texts, int count) {
  for (int t = 0; t < count; ++t) {
    if (at >= end) return -1;
    const int n = bytes[at++] ^ kLengthMask;
    if (n > static_cast<int>(kMaxHeaderText) || n > end - at) return -1;
    std::string& text = *texts[t];
    text.clear();
    for (int i = 0; i < n; ++i) {
      const char c = static_cast<char>(bytes[at + i] ^ kTextMask);
      if (c == '\0') break;  // the zero-terminated field ends here
      text.push_back(c);
    }
    at += n;
  }
  return at;
}

uint32_t BigEndian32(const uint8_t* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

}  // namespace

int32_t ReadFileBytes(const std::string& path, FirmwareImage& image) {
  image.bytes.clear();
  // A directory or a device has no size to read; a FIFO would block the
  // worker until someone writes into it.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return -1;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return -1;
  if (std::fseek(file.get(), 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(file.get());
  if (end < 0 || end > kMaxImageFileSize) return -1;
  if (std::fseek(file.get(), 0, SEEK_SET) != 0) return -1;
  const auto size = static_cast<int32_t>(end);
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  size_t filled = 0;
  while (filled < bytes.size()) {
    const size_t got = std::fread(bytes.data() + filled, 1, bytes.size() - filled, file.get());
    if (got == 0) return -1;  // shrank, or a read error
    filled += got;
  }
  image.bytes = std::move(bytes);
  return size;
}

int32_t NextHexLine(const uint8_t* data, int32_t size, int32_t position, char* digits,
                    size_t capacity, size_t& digitCount) {
  const uint8_t* const end = data + size;
  const uint8_t* const line_end = FindLineEnd(data + position, end);
  const size_t room = capacity > 0 ? capacity - 1 : 0;  // the terminator's place stays free
  size_t count = 0;
  size_t kept = 0;
  for (const uint8_t* p = data + position; p < line_end; ++p) {
    const char digit = kKeptDigits[*p];
    if (digit == '\0') continue;
    if (kept < room) digits[kept++] = digit;
    ++count;
  }
  const uint8_t* next = line_end;
  while (next < end && IsLineEnd(*next)) ++next;
  if (capacity > 0) digits[kept] = '\0';
  digitCount = count;
  return static_cast<int32_t>(next - data);
}

uint8_t HexPairToByte(char high, char low) {
  return static_cast<uint8_t>(HexValue(high) * 16 + HexValue(low));
}

size_t HexTextToBytes(std::string_view digits, uint8_t* bytes, size_t capacity) {
  const size_t pairs = digits.size() / 2;
  const size_t whole = std::min(pairs, capacity);
  for (size_t i = 0; i < whole; ++i) bytes[i] = HexPairToByte(digits[2 * i], digits[2 * i + 1]);
  // An odd last digit makes a byte with low nibble 0.
  if (digits.size() % 2 != 0 && pairs < capacity) bytes[pairs] = static_cast<uint8_t>(HexValue(digits.back()) << 4);
  return (digits.size() + 1) / 2;
}

int ValidateAdapterImage(const uint8_t* data, int32_t size, ImageHeader& header) {
  // Header record bytes: the texts start at byte 7 and end before the
  // 32-bit sum at bytes 63 to 66.
  constexpr int kTextsStart = 7;
  constexpr int kSumStart = 63;
  char digits[kValidatorDigitBuffer];
  int32_t position = 0;
  for (;;) {
    size_t digitCount = 0;
    const int32_t next = NextHexLine(data, size, position, digits, digitCount);
    // 136 digits and a line end of one or two characters: 137 or 138 bytes.
    const int32_t consumed = next - position;
    if (consumed != kAdapterRecordDigits + 1 && consumed != kAdapterRecordDigits + 2) {
      return kAdapterImageBadRecord;
    }
    // 136 digits and then only the line end: nothing skipped, nothing
    // missing. The line holds 136 digits, so when its line end comes right
    // after 136 bytes, every byte before it is a digit.
    if (digitCount != static_cast<size_t>(kAdapterRecordDigits)) return kAdapterImageBadRecord;
    if (!IsLineEnd(data[position + kAdapterRecordDigits])) return kAdapterImageBadRecord;
    uint8_t record[kAdapterRecordBytes];
    unsigned sum = 0;
    for (int i = 0; i < kAdapterRecordBytes; ++i) {
      record[i] = HexPairToByte(digits[2 * i], digits[2 * i + 1]);
      sum += record[i];
    }
    if (sum % 256 != 0xFF) return kAdapterImageBadRecord;
    if (std::memcmp(digits + 2, "FFF1", 4) == 0) {
      uint32_t headerSum = 0;
      for (int i = 0; i < kSumStart; ++i) headerSum += record[i];
      if (BigEndian32(record + kSumStart) != headerSum) return kAdapterImageBadRecord;
      ImageHeader decoded;
      std::string* texts[] = {&decoded.productId, &decoded.modelName, &decoded.versionText};
      if (DecodeTexts(record, kTextsStart, kSumStart, texts, 3) < 0) return kAdapterImageBadRecord;
      header = std::move(decoded);
      return kAdapterImageValid;
    }
    position = next;
    if (position == size) return kAdapterImageNoHeader;
  }
}

int ValidateModuleImage(const uint8_t* data, int32_t size, ImageHeader& header) {
  constexpr int kMinTrailerCount = 7;
  constexpr int kTextsStart = 5;  // trailer byte of productId's length
  char digits[kValidatorDigitBuffer];
  uint8_t b[kMaxModuleLineBytes];
  uint32_t total = 0;
  int32_t position = 0;
  for (;;) {
    if (position == size) return kModuleImageBadTotal;
    size_t digitCount = 0;
    position = NextHexLine(data, size, position, digits, digitCount);
    if (digitCount >= kValidatorDigitBuffer) return kModuleImageBadLine;
    const size_t held = HexTextToBytes(digits, b, kMaxModuleLineBytes);
    if (held > kMaxModuleLineBytes) return kModuleImageBadLine;
    const bool trailer = digitCount >= 4 && std::memcmp(digits, "FFF1", 4) == 0;
    // Count bytes (and the trailer's marker), data, check byte.
    const int start = trailer ? 4 : 2;
    if (static_cast<int>(held) < start) return kModuleImageBadLine;
    const int n = trailer ? b[2] * 256 + b[3] : b[0] * 256 + b[1];
    if (start + n + 1 > static_cast<int>(held)) return kModuleImageBadLine;
    for (int i = 0; i < start; ++i) total += b[i];
    unsigned lineSum = 0;
    for (int i = start; i < start + n; ++i) {
      total += b[i];
      lineSum += b[i];
    }
    const uint8_t check = b[start + n];
    if (lineSum % 256 != check) return kModuleImageBadLine;
    total += check;
    if (!trailer) continue;

    if (n < kMinTrailerCount) return kModuleImageShortTrailer;
    // The last four data bytes (b[n] to b[n+3]) hold the total of
    // everything before them.
    total -= check;
    for (int i = n; i < n + 4; ++i) total -= b[i];
    if (BigEndian32(b + n) != total) return kModuleImageBadTotal;
    ImageHeader decoded;
    decoded.versionText = header.versionText;
    std::string* texts[] = {&decoded.productId, &decoded.modelName};
    if (DecodeTexts(b, kTextsStart, n, texts, 2) < 0) return kModuleImageShortTrailer;
    header = std::move(decoded);
    return kModuleImageValid;
  }
}

int FindModelIndex(std::string_view name) {
  for (size_t i = 0; i < ModelNames.size(); ++i) {
    if (ModelNames[i] == name) return static_cast<int>(i);
    if (ModelNames[i].empty()) break;
  }
  return -1;
}

std::optional<int> ImageVersionNumber(std::string_view versionText) {
  const size_t v = versionText.find('V');
  if (v == std::string_view::npos) return std::nullopt;
  std::string number;
  for (char c : versionText.substr(v + 1)) {
    if (c != '.') number.push_back(c);
  }
  if (!number.empty() && number.back() == 'X') number.back() = '9';
  return AtoI(number);
}

int32_t CountLineEnds(const uint8_t* data, int32_t size, bool countLeadingRun) {
  int32_t count = 0;
  bool afterLineEnd = !countLeadingRun;
  const uint8_t* const end = data + size;
  for (const uint8_t* p = data; p < end;) {
    const uint8_t* run = FindLineEnd(p, end);
    if (run > p) afterLineEnd = false;
    if (run == end) break;
    if (!afterLineEnd) ++count;
    afterLineEnd = true;
    while (run < end && IsLineEnd(*run)) ++run;
    p = run;
  }
  return count;
}

double ProgressStep(int32_t lineEnds) { return 90.0 / (lineEnds > 0 ? lineEnds : 1); }

int ProgressAfter(int sent, double step) {
  constexpr double kLastDownloadProgress = static_cast<double>(kProgressDownloadEnded);
  const double value = sent * step + static_cast<double>(kProgressDownloadStarted);
  return static_cast<int>(value < kLastDownloadProgress ? value : kLastDownloadProgress);
}

}  // namespace qtravix
