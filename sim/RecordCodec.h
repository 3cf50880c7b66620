#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qtravix::sim {

// The device's own reading of what travels in "ZQBL" and "ZQDLDT"
// commands and of the header it was flashed with. Written apart from the
// engine's image code on purpose: a bug shared by both sides would pass
// every test.
namespace record_codec {

constexpr size_t kSentRecordBytes = 67;  // a record without its device type byte
constexpr size_t kRecordBytes = 68;
constexpr size_t kMaxModuleLineBytes = 132;

// Hex digits (either case), an even number of them, nothing else.
bool DecodeHex(std::string_view digits, std::vector<uint8_t>* out);
std::string EncodeHex(const std::vector<uint8_t>& bytes);  // upper case

// The whole record sums to 0xFF, so the device type byte that was not sent
// is what the 67 sent bytes lack of it.
uint8_t RecoverDeviceType(const std::vector<uint8_t>& sent);

// "FFF1", 64 zero bytes and 0x0F: the record that ends a download whose
// "ZQFL\r" was refused.
bool IsEndRecord(const std::vector<uint8_t>& sent);

// Count N (big-endian), N data bytes, check byte = sum of the data.
bool ModuleLineValid(const std::vector<uint8_t>& line);

struct HeaderTexts {
  std::string product_id;
  std::string model_name;
  std::string version_text;
};

// The texts of a header record (68 bytes, bytes 1 and 2 0xFF 0xF1); false
// when it is not one or a text runs past byte 62.
bool DecodeHeaderRecord(const std::vector<uint8_t>& record, HeaderTexts* out);

// The version in a header's version text: what follows its first "V"
// ("qTravix_RA_V2.2.31" gives "2.2.31"); empty without a "V".
std::string VersionOfText(std::string_view version_text);

}  // namespace record_codec
}  // namespace qtravix::sim
