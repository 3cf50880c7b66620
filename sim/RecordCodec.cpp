/*
 * Decodes hex text into bytes and checks records and module lines as the device reads them:
 * recovering a record's unsent device type from its sum, recognising the end record, validating a
 * module line's count and check byte, and unmasking a header record's texts. Header texts are
 * consecutive length-prefixed runs between bytes 7 and 62, length bytes and text bytes each XORed
 * with its own mask.
 */
#include "RecordCodec.h"

namespace qtravix::sim::record_codec {

namespace {

constexpr uint8_t kLengthMask = 0xC5;
constexpr uint8_t kTextMask = 0xA7;
constexpr size_t kFirstTextByte = 7;
constexpr size_t kLastTextByte = 62;

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool DecodeHex(std::string_view digits, std::vector<uint8_t>* out) {
  out->clear();
  // An odd count fails before the loop, so digits[i + 1] always exists; on a bad digit later, out
  // keeps the bytes decoded before it.
  if (digits.size() % 2 != 0) return false;
  out->reserve(digits.size() / 2);
  for (size_t i = 0; i < digits.size(); i += 2) {
    const int high = DigitValue(digits[i]);
    const int low = DigitValue(digits[i + 1]);
    if (high < 0 || low < 0) return false;
    out->push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return true;
}

std::string EncodeHex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

uint8_t RecoverDeviceType(const std::vector<uint8_t>& sent) {
  unsigned sum = 0;
  for (uint8_t b : sent) sum += b;
  // Sent bytes summing to 0x1F3 leave 0xF3, giving 0xFF - 0xF3 = 0x0C, so that the full record
  // sums to 0xFF modulo 256.
  return static_cast<uint8_t>(0xFF - (sum & 0xFF));
}

bool IsEndRecord(const std::vector<uint8_t>& sent) {
  if (sent.size() != kSentRecordBytes) return false;
  if (sent[0] != 0xFF || sent[1] != 0xF1 || sent[kSentRecordBytes - 1] != 0x0F) return false;
  for (size_t i = 2; i + 1 < kSentRecordBytes; ++i) {
    if (sent[i] != 0) return false;
  }
  return true;
}

bool ModuleLineValid(const std::vector<uint8_t>& line) {
  if (line.size() < 3 || line.size() > kMaxModuleLineBytes) return false;
  // The count is big-endian; 0x00 0x40 says 64 data bytes, so the line must be 67 bytes: count,
  // data, check byte, where the check byte is the data sum modulo 256.
  const size_t count = static_cast<size_t>(line[0]) * 256 + line[1];
  if (line.size() != count + 3) return false;
  unsigned sum = 0;
  for (size_t i = 2; i < 2 + count; ++i) sum += line[i];
  return static_cast<uint8_t>(sum) == line[2 + count];
}

bool DecodeHeaderRecord(const std::vector<uint8_t>& record, HeaderTexts* out) {
  if (record.size() != kRecordBytes || record[1] != 0xFF || record[2] != 0xF1) return false;
  std::string* texts[] = {&out->product_id, &out->model_name, &out->version_text};
  size_t at = kFirstTextByte;
  for (std::string* text : texts) {
    if (at > kLastTextByte) return false;
    const size_t length = record[at] ^ kLengthMask;
    ++at;
    // With at = 8 and a length of 10, the text is bytes 8 to 17 and the next length byte is 18; a
    // text reaching past byte 62 fails.
    if (at + length > kLastTextByte + 1) return false;
    text->clear();
    for (size_t i = 0; i < length; ++i) text->push_back(static_cast<char>(record[at + i] ^ kTextMask));
    at += length;
  }
  return true;
}

std::string VersionOfText(std::string_view version_text) {
  const size_t v = version_text.find('V');
  if (v == std::string_view::npos) return {};
  return std::string(version_text.substr(v + 1));
}

}  // namespace qtravix::sim::record_codec
