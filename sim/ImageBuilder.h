#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qtravix::sim {

// Writes firmware images from a few parameters, with named faults for
// tests. It only writes; it shares no code with the engine's reader.

enum class LineEnd { kCrLf, kLf, kCr };
enum class LetterCase { kUpper, kLower, kMixed };  // kMixed: every other hex letter lower case

// Faults apply to line `line` (0-based; in a module image the trailer is
// line `lineCount`); `value` is used where said.
enum class ImageFault {
  kWrongCheckByte,      // check byte one below the right one (adapter record sums to 0xFE)
  kRaisedDataByte,      // a data byte raised by 1, check byte left as it was
  kRaisedDataAndCheck,  // a data byte and the check byte both raised by 1 (neither wraps)
  kOddDigitCount,       // the last digit left out (module data lines: check byte made to end in 0 first)
  kNonHexCharacter,     // one digit in the middle replaced by 'G'
  kExtraDigits,         // `value` "0" digits appended to the line
  kBlankLineAfter,      // a second line end after the line
  kLeadingLineEnd,      // a line end before the first line (line unused)
  kNoTrailer,           // module: the trailer is left out (line unused)
  kWrongTotal,          // adapter header sum / module running total one too high, check byte right
  kTextOverrun,         // the last text's length byte claims more bytes than its region holds
  kDeviceType,          // adapter: the line's device type byte is `value`, check byte right
  kCountPastBytes,      // module data line: count one above the data it holds, check byte as before
};

struct Fault {
  ImageFault kind;
  int line = 0;
  int value = 0;
};

struct AdapterImageOptions {
  int recordCount = 8;     // all records, the header record included
  int headerIndex = 0;     // position of the header record; -1: no "FFF1" record
  std::string productId = "QT-TE-0001";
  std::string modelName = "KRS5181";
  std::string versionText = "qTravix_TE_V2.2.31";
  uint8_t deviceType = 0x01;
  LineEnd lineEnd = LineEnd::kCrLf;
  LetterCase letterCase = LetterCase::kUpper;
  bool finalLineEnd = true;
  uint32_t seed = 1;       // of the record contents
  std::vector<Fault> faults;
};

struct ModuleImageOptions {
  int lineCount = 8;       // data lines, the trailer not included
  int dataBytes = 64;      // count N of each data line (at most 121 for the download)
  std::string productId = "QT-KRS518-0001";
  std::string modelName = "KRS5183";
  int trailerCount = 0;    // the trailer's N (4 or more); 0: the smallest that holds the texts,
                           // a smaller one keeps only the text bytes that fit
  LineEnd lineEnd = LineEnd::kCrLf;
  LetterCase letterCase = LetterCase::kUpper;
  bool finalLineEnd = true;
  uint32_t seed = 1;
  std::vector<Fault> faults;
};

struct BuiltImage {
  std::string bytes;               // the file
  std::vector<std::string> lines;  // each line's text as written, without its line end
};

// Both throw std::invalid_argument on options that make no image (texts
// that do not fit, counts out of range, a fault on a line that is not there).
BuiltImage BuildAdapterImage(const AdapterImageOptions& options);
BuiltImage BuildModuleImage(const ModuleImageOptions& options);

// Writes `bytes` to `path`; false on any failure.
bool WriteImageFile(const std::string& path, const std::string& bytes);

}  // namespace qtravix::sim
