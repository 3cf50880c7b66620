/*
 * Builds hex-text test images: adapter images of fixed 68-byte records, one of which may be a
 * header, and module images of count-prefixed data lines closed by a trailer that carries a
 * running total. Each builder fills raw bytes from a seeded generator and computes the sums and
 * check bytes. It then applies the requested faults to the bytes, then to the hex text through
 * Finish. Join lays out the lines with the chosen line end. Bad options throw
 * std::invalid_argument through Refuse, and WriteImageFile stores the finished bytes.
 */
#include "ImageBuilder.h"

#include <cstdio>
#include <memory>

namespace qtravix::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// Length bytes and text bytes are stored XORed with these masks; CheckText caps each text at
// kMaxText characters.
constexpr uint8_t kLengthMask = 0xC5;
constexpr uint8_t kTextMask = 0xA7;
constexpr size_t kMaxText = 127;

// Adapter records.
constexpr int kRecordBytes = 68;
// Index of the check byte, the record's last byte.
constexpr int kRecordCheck = 67;
// Header texts begin at this index, after the device type, the marker and four further bytes.
constexpr int kHeaderTexts = 7;
constexpr int kHeaderSum = 63;  // bytes 63 to 66 hold the sum of bytes 0 to 62

// Module lines.
constexpr int kMaxModuleBytes = 132;
// Trailer texts begin at this index, after marker, count and one unexamined byte.
constexpr int kTrailerTexts = 5;

// Xorshift32 generator: the same seed always yields the same image, and a zero seed is replaced
// because a zero xorshift state never changes.
class Random {
 public:
  explicit Random(uint32_t seed) : state_(seed ? seed : 0x9E3779B9u) {}
  uint8_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return static_cast<uint8_t>(state_ >> 24);
  }

 private:
  uint32_t state_;
};

[[noreturn]] void Refuse(const std::string& why) { throw std::invalid_argument(why); }

// Sum of b[from, to) modulo 256, e.g. 0xF0 + 0x20 = 0x110 gives 0x10.
uint8_t Sum8(const Bytes& b, size_t from, size_t to) {
  unsigned sum = 0;
  for (size_t i = from; i < to; ++i) sum += b[i];
  return static_cast<uint8_t>(sum);
}

void PutBigEndian32(Bytes& b, size_t at, uint32_t value) {
  b[at] = static_cast<uint8_t>(value >> 24);
  b[at + 1] = static_cast<uint8_t>(value >> 16);
  b[at + 2] = static_cast<uint8_t>(value >> 8);
  b[at + 3] = static_cast<uint8_t>(value);
}

// Length byte and masked text bytes; returns the index after the text.
size_t PutText(Bytes& b, size_t at, const std::string& text) {
  b[at++] = static_cast<uint8_t>(text.size() ^ kLengthMask);
  for (char c : text) b[at++] = static_cast<uint8_t>(c) ^ kTextMask;
  return at;
}

void CheckText(const std::string& name, const std::string& text) {
  if (text.size() > kMaxText) Refuse(name + " is longer than 127 characters");
}

// In mixed case, only the letter digits alternate, counting across the whole line and starting
// upper, so bytes AB CD become "AbCd".
std::string Hex(const Bytes& b, LetterCase letterCase) {
  static const char kUpper[] = "0123456789ABCDEF";
  static const char kLower[] = "0123456789abcdef";
  std::string text;
  text.reserve(b.size() * 2);
  int letters = 0;
  for (uint8_t byte : b) {
    for (int nibble : {byte >> 4, byte & 0x0F}) {
      bool lower = letterCase == LetterCase::kLower;
      if (letterCase == LetterCase::kMixed && nibble >= 10) lower = letters++ % 2 == 1;
      text.push_back((lower ? kLower : kUpper)[nibble]);
    }
  }
  return text;
}

const char* LineEndText(LineEnd lineEnd) {
  switch (lineEnd) {
    case LineEnd::kLf:
      return "\n";
    case LineEnd::kCr:
      return "\r";
    case LineEnd::kCrLf:
      break;
  }
  return "\r\n";
}

bool Has(const std::vector<Fault>& faults, ImageFault kind, int line) {
  for (const Fault& f : faults) {
    if (f.kind == kind && f.line == line) return true;
  }
  return false;
}

bool HasAny(const std::vector<Fault>& faults, ImageFault kind) {
  for (const Fault& f : faults) {
    if (f.kind == kind) return true;
  }
  return false;
}

// These kinds act on the whole image, so their line field is never range-checked.
bool IsLineless(ImageFault kind) {
  return kind == ImageFault::kLeadingLineEnd || kind == ImageFault::kNoTrailer;
}

void CheckFaultLines(const std::vector<Fault>& faults, int lines) {
  for (const Fault& f : faults) {
    if (!IsLineless(f.kind) && (f.line < 0 || f.line >= lines)) {
      Refuse("a fault names line " + std::to_string(f.line) + ", which the image does not have");
    }
  }
}

// A data byte in [from, to) that can be raised by 1 without wrapping.
size_t RaisableByte(const Bytes& b, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (b[i] != 0xFF) return i;
  }
  Refuse("no data byte below 0xFF to raise");
}

// Faults on the written text of one line, and its line end.
std::string Finish(std::string text, const std::vector<Fault>& faults, int line) {
  // Only text-level kinds act here, in list order; byte-level kinds were applied before the hex
  // was made. A negative kExtraDigits value adds nothing.
  for (const Fault& f : faults) {
    if (f.line != line) continue;
    switch (f.kind) {
      case ImageFault::kOddDigitCount:
        if (!text.empty()) text.pop_back();
        break;
      case ImageFault::kNonHexCharacter:
        if (!text.empty()) text[text.size() / 2] = 'G';
        break;
      case ImageFault::kExtraDigits:
        text.append(static_cast<size_t>(f.value > 0 ? f.value : 0), '0');
        break;
      default:
        break;
    }
  }
  return text;
}

// A line end follows every line except the last, unless finalLineEnd is set. A blank-line fault
// adds one more end, even after the last line.
BuiltImage Join(std::vector<std::string> lines, const std::vector<Fault>& faults, LineEnd lineEnd,
                bool finalLineEnd) {
  const std::string end = LineEndText(lineEnd);
  BuiltImage image;
  if (HasAny(faults, ImageFault::kLeadingLineEnd)) image.bytes += end;
  for (size_t i = 0; i < lines.size(); ++i) {
    image.bytes += lines[i];
    if (i + 1 < lines.size() || finalLineEnd) image.bytes += end;
    if (Has(faults, ImageFault::kBlankLineAfter, static_cast<int>(i))) image.bytes += end;
  }
  image.lines = std::move(lines);
  return image;
}

}  // namespace

BuiltImage BuildAdapterImage(const AdapterImageOptions& o) {
  if (o.recordCount < 1) Refuse("an adapter image needs at least one record");
  // A headerIndex of -1 means the image has no header record.
  if (o.headerIndex < -1 || o.headerIndex >= o.recordCount) Refuse("the header index is outside the records");
  CheckText("productId", o.productId);
  CheckText("modelName", o.modelName);
  CheckText("versionText", o.versionText);
  // Texts start at 7 and need three length bytes, so they must end by byte 63: e.g. 20 + 20 + 13
  // characters fit exactly.
  if (kHeaderTexts + 3 + o.productId.size() + o.modelName.size() + o.versionText.size() > kHeaderSum) {
    Refuse("the three header texts need more than 53 bytes");
  }
  CheckFaultLines(o.faults, o.recordCount);

  Random random(o.seed);
  std::vector<std::string> lines;
  for (int r = 0; r < o.recordCount; ++r) {
    Bytes b(kRecordBytes, 0);
    b[0] = o.deviceType;
    const bool header = r == o.headerIndex;
    if (header) {
      b[1] = 0xFF;
      b[2] = 0xF1;
      size_t at = PutText(b, kHeaderTexts, o.productId);
      at = PutText(b, at, o.modelName);
      const size_t versionAt = at;
      at = PutText(b, at, o.versionText);
      // With versionAt 30, the length becomes 64 - 31 = 33, covering bytes 31 to 63.
      if (Has(o.faults, ImageFault::kTextOverrun, r)) {
        // Claims every byte up to and including the first byte of the sum.
        b[versionAt] = static_cast<uint8_t>((kHeaderSum + 1 - (versionAt + 1)) ^ kLengthMask);
      }
    } else {
      // A load address that never reads as the "FFF1" marker.
      const uint32_t address = static_cast<uint32_t>(r) * 0x40u;
      // Record 5 gives 0x0140, so b[1] = 0x01 and b[2] = 0x40; the low byte is always a multiple
      // of 0x40, never 0xF1.
      b[1] = static_cast<uint8_t>(address >> 8);
      b[2] = static_cast<uint8_t>(address);
      for (int i = 3; i < kRecordCheck; ++i) b[i] = random.Next();
    }
    // Applied before the sums, so the header total and check byte cover the altered type.
    for (const Fault& f : o.faults) {
      if (f.line == r && f.kind == ImageFault::kDeviceType) b[0] = static_cast<uint8_t>(f.value);
    }
    if (header) {
      uint32_t sum = 0;
      for (int i = 0; i < kHeaderSum; ++i) sum += b[i];
      if (Has(o.faults, ImageFault::kWrongTotal, r)) ++sum;
      PutBigEndian32(b, kHeaderSum, sum);
    }
    // Makes bytes 0 to 67 sum to 0xFF modulo 256: if bytes 0 to 66 sum to 0x1234, the check is
    // 0xFF - 0x34 = 0xCB.
    b[kRecordCheck] = static_cast<uint8_t>(0xFF - Sum8(b, 0, kRecordCheck));
    // Applied after the check byte, so each of these kinds leaves the record's sum wrong. The
    // raised byte is the first below 0xFF from byte 3, which in a header lands in the texts.
    for (const Fault& f : o.faults) {
      if (f.line != r) continue;
      if (f.kind == ImageFault::kWrongCheckByte) {
        --b[kRecordCheck];
      } else if (f.kind == ImageFault::kRaisedDataByte) {
        ++b[RaisableByte(b, 3, kRecordCheck)];
      } else if (f.kind == ImageFault::kRaisedDataAndCheck) {
        ++b[RaisableByte(b, 3, kRecordCheck)];
        ++b[kRecordCheck];
      }
    }
    lines.push_back(Finish(Hex(b, o.letterCase), o.faults, r));
  }
  return Join(std::move(lines), o.faults, o.lineEnd, o.finalLineEnd);
}

BuiltImage BuildModuleImage(const ModuleImageOptions& o) {
  if (o.lineCount < 0) Refuse("the line count is negative");
  // A line holds two count bytes, the data and a check byte, at most 132 bytes in all.
  if (o.dataBytes < 0 || o.dataBytes + 3 > kMaxModuleBytes) Refuse("data lines hold 0 to 129 data bytes");
  CheckText("productId", o.productId);
  CheckText("modelName", o.modelName);
  // Texts start at 5 and take two length bytes; by default the total follows them directly. E.g.
  // texts of 4 and 6 characters give n = 17 and a 22-byte trailer.
  const int fitting = 7 + static_cast<int>(o.productId.size() + o.modelName.size());
  const int n = o.trailerCount > 0 ? o.trailerCount : fitting;
  if (n < 4) Refuse("the trailer needs at least the four bytes of its total");
  if (n + 5 > kMaxModuleBytes) Refuse("the trailer would hold more than 132 bytes");
  // Line index lineCount names the trailer.
  CheckFaultLines(o.faults, o.lineCount + 1);

  Random random(o.seed);
  std::vector<Bytes> lines;
  uint32_t total = 0;
  for (int l = 0; l < o.lineCount; ++l) {
    const int count = o.dataBytes;
    Bytes b(static_cast<size_t>(count) + 3, 0);
    b[0] = static_cast<uint8_t>(count >> 8);
    b[1] = static_cast<uint8_t>(count);
    for (int i = 2; i < 2 + count; ++i) b[i] = random.Next();
    // With kOddDigitCount, the last data byte is lowered by the sum's low nibble, so the check
    // byte's hex ends in '0'. E.g. a check of 0x37 becomes 0x30, and Finish drops that final '0'.
    uint8_t check = Sum8(b, 2, 2 + count);
    if (count > 0 && Has(o.faults, ImageFault::kOddDigitCount, l)) {
      b[1 + count] = static_cast<uint8_t>(b[1 + count] - (check & 0x0F));  // check byte ends in 0
    }
    // If the data sum is 0xFF, the later raise of the check byte would wrap, so one nonzero data
    // byte is lowered first.
    if (count > 0 && Has(o.faults, ImageFault::kRaisedDataAndCheck, l)) {
      // Keep room to raise both without wrapping.
      if (Sum8(b, 2, 2 + count) == 0xFF) {
        for (int i = 2; i < 2 + count; ++i) {
          if (b[i] > 0) {
            --b[i];
            break;
          }
        }
      }
    }
    // Unlike adapter records, the check byte here is the plain data sum.
    b[2 + count] = Sum8(b, 2, 2 + count);
    // The running total takes every byte of each line, count and check included, before the later
    // byte faults.
    for (uint8_t byte : b) total += byte;
    lines.push_back(std::move(b));
  }

  // Trailer: marker, count, an unexamined byte, the texts, padding, the
  // running total in its last four data bytes, check byte.
  Bytes t(static_cast<size_t>(n) + 5, 0);
  {
    Bytes texts(kTrailerTexts + 2 + o.productId.size() + o.modelName.size(), 0);
    const size_t modelAt = PutText(texts, kTrailerTexts, o.productId);
    PutText(texts, modelAt, o.modelName);
    // E.g. with modelAt 10 and n = 17, the length claims 17 + 1 - 11 = 7 bytes, 11 to 17.
    if (Has(o.faults, ImageFault::kTextOverrun, o.lineCount)) {
      // Claims every byte up to and including the first byte of the total.
      texts[modelAt] = static_cast<uint8_t>((n + 1 - static_cast<int>(modelAt + 1)) ^ kLengthMask);
    }
    // A trailer count too small for the texts keeps only what fits.
    for (size_t i = kTrailerTexts; i < texts.size() && i < static_cast<size_t>(n); ++i) t[i] = texts[i];
  }
  t[0] = 0xFF;
  t[1] = 0xF1;
  t[2] = static_cast<uint8_t>(n >> 8);
  t[3] = static_cast<uint8_t>(n);
  // The trailer total adds trailer bytes 0 to n-1 to the data lines' total and is stored
  // big-endian at byte n.
  uint32_t trailerTotal = total;
  for (int i = 0; i < n; ++i) trailerTotal += t[i];
  if (Has(o.faults, ImageFault::kWrongTotal, o.lineCount)) ++trailerTotal;
  PutBigEndian32(t, static_cast<size_t>(n), trailerTotal);
  // The trailer's check byte covers bytes 4 to n+3, the total included.
  t[static_cast<size_t>(n) + 4] = Sum8(t, 4, static_cast<size_t>(n) + 4);
  // Without a trailer, faults naming line lineCount match no line here.
  if (!HasAny(o.faults, ImageFault::kNoTrailer)) lines.push_back(std::move(t));

  std::vector<std::string> texts;
  for (int l = 0; l < static_cast<int>(lines.size()); ++l) {
    Bytes& b = lines[static_cast<size_t>(l)];
    // The count excludes the check byte; the trailer's counted bytes start after its count field.
    const bool trailer = l == o.lineCount;
    const int start = trailer ? 4 : 2;
    const int count = static_cast<int>(b.size()) - start - 1;
    for (const Fault& f : o.faults) {
      if (f.line != l) continue;
      if (f.kind == ImageFault::kWrongCheckByte) {
        --b.back();
      } else if (f.kind == ImageFault::kRaisedDataByte && count > 0) {
        ++b[RaisableByte(b, static_cast<size_t>(start), b.size() - 1)];
      } else if (f.kind == ImageFault::kRaisedDataAndCheck && count > 0) {
        // Refused here, because a raised trailer byte or a data line with a check of exactly 0xFF
        // would wrap.
        if (b.back() == 0xFF) Refuse("the check byte would wrap");
        ++b[RaisableByte(b, static_cast<size_t>(start), b.size() - 1)];
        ++b.back();
      } else if (f.kind == ImageFault::kCountPastBytes && !trailer) {
        const int raised = count + 1;
        b[0] = static_cast<uint8_t>(raised >> 8);
        b[1] = static_cast<uint8_t>(raised);
      }
    }
    texts.push_back(Finish(Hex(b, o.letterCase), o.faults, l));
  }
  return Join(std::move(texts), o.faults, o.lineEnd, o.finalLineEnd);
}

// An early return closes the file through the unique_ptr. release hands the final fclose its own
// call, so its result is checked and the file is closed once.
bool WriteImageFile(const std::string& path, const std::string& bytes) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) return false;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) return false;
  return std::fclose(file.release()) == 0;
}

}  // namespace qtravix::sim
