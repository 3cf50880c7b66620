/*
 * Exercises the image checks and parsing helpers declared in FirmwareImage.h against images built
 * by sim::BuildAdapterImage and sim::BuildModuleImage from option structs, each optionally
 * carrying injected faults. The table tests run every built image through the adapter or module
 * validator and check the result code. They also check that a refused image leaves the caller's
 * ImageHeader exactly as Untouched filled it. Smaller tables cover hex line scanning, hex
 * decoding, model lookup, version numbers, and line-end counting with progress arithmetic. A
 * fixture with its own temporary directory checks ReadFileBytes on regular, empty, special, sparse
 * and short files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "FirmwareImage.h"
#include "ImageBuilder.h"

namespace qtravix {
namespace {

using sim::AdapterImageOptions;
using sim::Fault;
using sim::ImageFault;
using sim::LetterCase;
using sim::LineEnd;
using sim::ModuleImageOptions;

// Reads the string's storage as the unsigned bytes the validators take. Because data() and size()
// are used rather than a C string, embedded zero bytes stay in the image.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
// Narrows to the int32_t length the validators take; every image built here is far below that
// range.
int32_t Size(const std::string& s) { return static_cast<int32_t>(s.size()); }

// Texts a failed validation must leave alone.
ImageHeader Untouched() { return {"old product", "old model", "old version"}; }

// Both wrappers pass the whole string. The header is an in/out argument that the validator fills
// only on success.
int ValidateAdapter(const std::string& image, ImageHeader& header) {
  return ValidateAdapterImage(Bytes(image), Size(image), header);
}

int ValidateModule(const std::string& image, ImageHeader& header) {
  return ValidateModuleImage(Bytes(image), Size(image), header);
}

TEST(ValidateAdapterImageTest, Table) {
  auto with = [](auto change) {
    AdapterImageOptions o;
    o.recordCount = 6;
    o.headerIndex = 3;
    change(o);
    return o;
  };
  // Builds the base options with exactly one fault on the given zero-based record line; value
  // defaults to 0 for faults that need no amount.
  auto fault = [&](ImageFault kind, int line, int value = 0) {
    return with([=](AdapterImageOptions& o) { o.faults = {Fault{kind, line, value}}; });
  };
  struct Case {
    const char* name;
    AdapterImageOptions options;
    int result;
  } cases[] = {
      {"CRLF", with([](auto&) {}), kAdapterImageValid},
      {"LF", with([](auto& o) { o.lineEnd = LineEnd::kLf; }), kAdapterImageValid},
      {"CR", with([](auto& o) { o.lineEnd = LineEnd::kCr; }), kAdapterImageValid},
      {"lower case", with([](auto& o) { o.letterCase = LetterCase::kLower; }), kAdapterImageValid},
      {"mixed case", with([](auto& o) { o.letterCase = LetterCase::kMixed; }), kAdapterImageValid},
      {"header last", with([](auto& o) { o.headerIndex = 5; }), kAdapterImageValid},
      {"header last, unterminated", with([](auto& o) {
         // With its line end the last-placed header is valid, but without one it is refused as a
         // bad record rather than accepted.
         o.headerIndex = 5;
         o.finalLineEnd = false;
       }),
       kAdapterImageBadRecord},
      {"no FFF1 record", with([](auto& o) { o.headerIndex = -1; }), kAdapterImageNoHeader},
      {"no FFF1 record, unterminated", with([](auto& o) {
         // With no header and no final line end, the malformed last record is reported (bad
         // record) instead of the missing header.
         o.headerIndex = -1;
         o.finalLineEnd = false;
       }),
       kAdapterImageBadRecord},
      {"record summing to 0xFE", fault(ImageFault::kWrongCheckByte, 1), kAdapterImageBadRecord},
      {"header summing to 0xFE", fault(ImageFault::kWrongCheckByte, 3), kAdapterImageBadRecord},
      {"bad record after the header", fault(ImageFault::kWrongCheckByte, 4), kAdapterImageValid},
      {"raised data byte", fault(ImageFault::kRaisedDataByte, 0), kAdapterImageBadRecord},
      {"blank CRLF line before the header", fault(ImageFault::kBlankLineAfter, 2), kAdapterImageBadRecord},
      // A doubled one-character line end is two characters, like CR LF.
      {"blank LF line before the header", with([](auto& o) {
         // The CR LF variant of this blank line is refused above, while the LF one passes.
         o.lineEnd = LineEnd::kLf;
         o.faults = {Fault{ImageFault::kBlankLineAfter, 2}};
       }),
       kAdapterImageValid},
      {"leading line end", fault(ImageFault::kLeadingLineEnd, 0), kAdapterImageBadRecord},
      {"non-hex character", fault(ImageFault::kNonHexCharacter, 0), kAdapterImageBadRecord},
      {"135 digits", fault(ImageFault::kOddDigitCount, 2), kAdapterImageBadRecord},
      {"135 digits, LF", with([](auto& o) {
         // The odd digit count is refused whichever line end follows it.
         o.lineEnd = LineEnd::kLf;
         o.faults = {Fault{ImageFault::kOddDigitCount, 2}};
       }),
       kAdapterImageBadRecord},
      {"138 digits", fault(ImageFault::kExtraDigits, 0, 2), kAdapterImageBadRecord},
      {"line longer than the digit buffer", fault(ImageFault::kExtraDigits, 1, 3000), kAdapterImageBadRecord},
      {"wrong header sum", fault(ImageFault::kWrongTotal, 3), kAdapterImageBadRecord},
      {"version text into the sum", fault(ImageFault::kTextOverrun, 3), kAdapterImageBadRecord},
      // The download checks the device type byte, not the validator.
      {"device type 03", fault(ImageFault::kDeviceType, 0, 3), kAdapterImageValid},
  };
  // Each built image is validated into a header preset to the old texts. A valid image must yield
  // exactly the builder's three texts; any refusal must keep all three old ones.
  for (const Case& c : cases) {
    const std::string image = sim::BuildAdapterImage(c.options).bytes;
    ImageHeader header = Untouched();
    EXPECT_EQ(ValidateAdapter(image, header), c.result) << c.name;
    if (c.result == kAdapterImageValid) {
      EXPECT_EQ(header.productId, c.options.productId) << c.name;
      EXPECT_EQ(header.modelName, c.options.modelName) << c.name;
      EXPECT_EQ(header.versionText, c.options.versionText) << c.name;
    } else {
      EXPECT_EQ(header.productId, "old product") << c.name;
      EXPECT_EQ(header.modelName, "old model") << c.name;
      EXPECT_EQ(header.versionText, "old version") << c.name;
    }
  }
}

// The header is the only and first record, so validation ends there. The appended non-record line
// and raw control bytes must not change the result or the decoded model name.
TEST(ValidateAdapterImageTest, HeaderFirstIgnoresWhatFollows) {
  AdapterImageOptions o;
  o.recordCount = 1;
  o.headerIndex = 0;
  o.productId = "P";
  o.modelName = "KRS5182";
  o.versionText = "qTravix_RA_V2.2.2X";
  const std::string image = sim::BuildAdapterImage(o).bytes + "not a record\r\n\x01\x02";
  ImageHeader header;
  ASSERT_EQ(ValidateAdapter(image, header), kAdapterImageValid);
  EXPECT_EQ(header.modelName, "KRS5182");
}

// 136 digits and one other character before an LF have the length of a
// CR LF record: the record must still be refused.
TEST(ValidateAdapterImageTest, RecordsHoldOnlyDigits) {
  // Two LF records with the header second: offsets 0, 70 and 136 fall at the start, middle and
  // just before the LF of the first record. Every insertion therefore hits a record the validator
  // still has to read.
  AdapterImageOptions o;
  o.recordCount = 2;
  o.headerIndex = 1;
  o.lineEnd = LineEnd::kLf;
  const std::string image = sim::BuildAdapterImage(o).bytes;
  ImageHeader header;
  ASSERT_EQ(ValidateAdapter(image, header), kAdapterImageValid);
  // std::string(stray, 1) takes exactly one character, so the "\0" case inserts a real zero byte
  // instead of an empty string.
  for (const char* stray : {"x", " ", "\t", "\0"}) {
    for (size_t at : {size_t{0}, size_t{70}, size_t{136}}) {
      std::string edited = image;
      edited.insert(at, std::string(stray, 1));
      // int{stray[0]} prints the character as a number so tab, space and zero stay readable in a
      // failure message.
      EXPECT_EQ(ValidateAdapter(edited, header), kAdapterImageBadRecord) << int{stray[0]} << " at " << at;
    }
  }
}

TEST(ValidateAdapterImageTest, HeaderTextsAtTheirLimits) {
  struct Case {
    std::string productId, modelName, versionText;
    // Null means the decoded product ID must equal the text given; it is set only where decoding
    // stops early.
    const char* decodedProductId;
  } cases[] = {
      {"", "", "", ""},
      {std::string(53, 'p'), "", "", nullptr},  // fills bytes 7 to 62 exactly
      {std::string(20, 'p'), std::string(20, 'm'), std::string(13, 'v'), nullptr},
      // A zero byte ends the text, as in a zero-terminated field.
      {std::string("AB\0CD", 5), "KRS5181", "V1", "AB"},
  };
  // Every case must validate. Empty texts, texts that reach the header's space and a text with an
  // embedded zero all round-trip except for what follows the zero.
  for (const Case& c : cases) {
    AdapterImageOptions o;
    o.productId = c.productId;
    o.modelName = c.modelName;
    o.versionText = c.versionText;
    ImageHeader header = Untouched();
    ASSERT_EQ(ValidateAdapter(sim::BuildAdapterImage(o).bytes, header), kAdapterImageValid) << c.productId;
    // For "AB\0CD" the expected product ID is "AB", while model and version come back whole.
    EXPECT_EQ(header.productId, c.decodedProductId ? c.decodedProductId : c.productId);
    EXPECT_EQ(header.modelName, c.modelName);
    EXPECT_EQ(header.versionText, c.versionText);
  }
}

// Each case starts from four data lines of 40 bytes, so line index 4 is the trailer that the
// trailer faults target. Per the table, a line whose check byte disagrees is a bad line, but
// raising a data byte together with its check byte passes the line check and is caught by the
// running total instead.
TEST(ValidateModuleImageTest, Table) {
  auto with = [](auto change) {
    ModuleImageOptions o;
    o.lineCount = 4;
    o.dataBytes = 40;
    change(o);
    return o;
  };
  auto fault = [&](ImageFault kind, int line, int value = 0) {
    return with([=](ModuleImageOptions& o) { o.faults = {Fault{kind, line, value}}; });
  };
  struct Case {
    const char* name;
    ModuleImageOptions options;
    int result;
  } cases[] = {
      {"CRLF", with([](auto&) {}), kModuleImageValid},
      {"LF", with([](auto& o) { o.lineEnd = LineEnd::kLf; }), kModuleImageValid},
      {"CR, unterminated", with([](auto& o) {
         // Unlike the adapter validator, the module validator accepts a last line with no line
         // end.
         o.lineEnd = LineEnd::kCr;
         o.finalLineEnd = false;
       }),
       kModuleImageValid},
      {"lower case", with([](auto& o) { o.letterCase = LetterCase::kLower; }), kModuleImageValid},
      {"blank lines", fault(ImageFault::kBlankLineAfter, 1), kModuleImageValid},
      {"trailer only", with([](auto& o) { o.lineCount = 0; }), kModuleImageValid},
      {"132-byte lines", with([](auto& o) { o.dataBytes = 129; }), kModuleImageValid},
      {"odd digit count", fault(ImageFault::kOddDigitCount, 2), kModuleImageValid},
      {"trailer count 7", with([](auto& o) {
         // A trailer count of 7 validates here with empty texts, while counts of 6 and 4 below are
         // refused as a short trailer.
         o.productId = "";
         o.modelName = "";
         o.trailerCount = 7;
       }),
       kModuleImageValid},
      {"trailer count 6", with([](auto& o) { o.trailerCount = 6; }), kModuleImageShortTrailer},
      {"trailer count 4", with([](auto& o) { o.trailerCount = 4; }), kModuleImageShortTrailer},
      {"raised data byte", fault(ImageFault::kRaisedDataByte, 1), kModuleImageBadLine},
      {"raised data and check byte", fault(ImageFault::kRaisedDataAndCheck, 1), kModuleImageBadTotal},
      {"wrong check byte", fault(ImageFault::kWrongCheckByte, 0), kModuleImageBadLine},
      {"wrong trailer check byte", fault(ImageFault::kWrongCheckByte, 4), kModuleImageBadLine},
      {"wrong running total", fault(ImageFault::kWrongTotal, 4), kModuleImageBadTotal},
      {"no trailer", fault(ImageFault::kNoTrailer, 0), kModuleImageBadTotal},
      {"count past the line", fault(ImageFault::kCountPastBytes, 3), kModuleImageBadLine},
      {"133-byte line", with([](auto& o) {
         // 129 data bytes is the largest size accepted above; two extra digits on such a line make
         // it too long and it is refused.
         o.dataBytes = 129;
         o.faults = {Fault{ImageFault::kExtraDigits, 0, 2}};
       }),
       kModuleImageBadLine},
      {"line longer than the digit buffer", fault(ImageFault::kExtraDigits, 0, 3000), kModuleImageBadLine},
      {"leading empty line", fault(ImageFault::kLeadingLineEnd, 0), kModuleImageBadLine},
      {"model name into the total", fault(ImageFault::kTextOverrun, 4), kModuleImageShortTrailer},
  };
  // The module validator never writes the version text, valid or not. Product and model follow the
  // adapter rule: set on success, untouched on failure.
  for (const Case& c : cases) {
    const std::string image = sim::BuildModuleImage(c.options).bytes;
    ImageHeader header = Untouched();
    EXPECT_EQ(ValidateModule(image, header), c.result) << c.name;
    // Checked for every case, including valid ones.
    EXPECT_EQ(header.versionText, "old version") << c.name;
    if (c.result == kModuleImageValid) {
      EXPECT_EQ(header.productId, c.options.productId) << c.name;
      EXPECT_EQ(header.modelName, c.options.modelName) << c.name;
    } else {
      EXPECT_EQ(header.productId, "old product") << c.name;
      EXPECT_EQ(header.modelName, "old model") << c.name;
    }
  }
}

// Hand-written images: an empty image and a zero-count line followed by the end fail the running
// total. Lines too short to hold a count and data, and a count of 0xFFFF that runs past the line,
// are bad lines.
TEST(ValidateModuleImageTest, LineShapesThatAreNotModuleLines) {
  struct Case {
    const char* name;
    std::string image;
    int result;
  } cases[] = {
      {"empty", "", kModuleImageBadTotal},
      {"one byte", "00\r\n", kModuleImageBadLine},
      {"count only", "0000\r\n", kModuleImageBadLine},
      {"marker only", "FFF1\r\n", kModuleImageBadLine},
      {"empty data line, then the end", "000000\r\n", kModuleImageBadTotal},
      {"count 0xFFFF", "FFFF00\r\n", kModuleImageBadLine},
  };
  for (const Case& c : cases) {
    ImageHeader header = Untouched();
    EXPECT_EQ(ValidateModule(c.image, header), c.result) << c.name;
  }
}

// The update procedure offers every image to the module validator first.
TEST(ValidateModuleImageTest, RejectsAdapterImages) {
  // 40 seeds times device types 0 to 2, with the header index cycling 0 to 7 through seed % 8.
  // Each image is first confirmed valid as an adapter image, then must get a negative module
  // result.
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    for (uint8_t type : {0, 1, 2}) {
      AdapterImageOptions o;
      o.seed = seed;
      o.deviceType = type;
      o.headerIndex = static_cast<int>(seed % 8);
      ImageHeader header;
      const std::string image = sim::BuildAdapterImage(o).bytes;
      ASSERT_EQ(ValidateAdapter(image, header), kAdapterImageValid);
      EXPECT_LT(ValidateModule(image, header), 0) << "seed " << seed << " type " << int{type};
    }
  }
}

// Per the table, NextHexLine copies the hex digits of one line uppercased and skips other
// characters, including a zero byte. It writes a zero-terminated string into digits and returns
// the position after the whole run of CR and LF that ends the line. From "x1-g2 z\n\r\r\n3" at 0
// it yields "12" and returns 11. A position at or past the end returns unchanged with no digits.
TEST(NextHexLineTest, Table) {
  struct Case {
    std::string data;
    int32_t position;
    size_t capacity;
    const char* digits;
    size_t digitCount;
    int32_t next;
  } cases[] = {
      {"0a1B\r\n22", 0, 16, "0A1B", 4, 6},
      {"0a1B\r\n22", 6, 16, "22", 2, 8},
      {"0a1B\r\n22", 8, 16, "", 0, 8},
      {"0a1B\r\n22", 9, 16, "", 0, 9},
      {"x1-g2 z\n\r\r\n3", 0, 16, "12", 2, 11},
      {"\r\n\r\nAB", 0, 16, "", 0, 4},
      {"ABCDEF", 0, 4, "ABC", 6, 6},
      {"ABCDEF\n", 0, 1, "", 6, 7},
      {std::string("A\0B\r", 4), 0, 16, "AB", 2, 4},
  };
  for (const Case& c : cases) {
    // '#' filler and the count of 99 make a missing terminator or an unwritten count show up as a
    // failure.
    std::vector<char> digits(c.capacity, '#');
    size_t count = 99;
    const int32_t next = NextHexLine(Bytes(c.data), Size(c.data), c.position, digits.data(), c.capacity, count);
    EXPECT_EQ(next, c.next) << c.data << " @" << c.position;
    EXPECT_STREQ(digits.data(), c.digits) << c.data << " @" << c.position;
    EXPECT_EQ(count, c.digitCount) << c.data << " @" << c.position;
  }
}

TEST(HexDecodingTest, Table) {
  // A zero character as the low digit counts as 0, so '7' with '\0' gives 0x70.
  EXPECT_EQ(HexPairToByte('A', '5'), 0xA5);
  EXPECT_EQ(HexPairToByte('0', 'F'), 0x0F);
  EXPECT_EQ(HexPairToByte('7', '\0'), 0x70);

  // Per the table, HexTextToBytes decodes consecutive character pairs, with a non-hex character
  // counting as 0: "G1x2" gives 0x01 0x02, and an odd last digit pairs with the terminator, so
  // "ABC" gives 0xAB 0xC0. It writes at most capacity bytes but returns the number of pairs, 3 for
  // "112233" with capacity 2.
  struct Case {
    const char* digits;
    size_t capacity;
    std::vector<uint8_t> bytes;  // what lands in the buffer
    size_t result;
  } cases[] = {
      {"0A1b", 8, {0x0A, 0x1B}, 2},
      {"ABC", 8, {0xAB, 0xC0}, 2},
      {"G1x2", 8, {0x01, 0x02}, 2},
      {"", 8, {}, 0},
      {"112233", 2, {0x11, 0x22}, 3},
  };
  for (const Case& c : cases) {
    // One extra byte of 0xEE sentinel beyond the capacity.
    std::vector<uint8_t> buffer(c.capacity + 1, 0xEE);
    EXPECT_EQ(HexTextToBytes(c.digits, buffer.data(), c.capacity), c.result) << c.digits;
    for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(buffer[i], c.bytes[i]) << c.digits << " byte " << i;
    // The first byte after what may be written must still be the sentinel; min() keeps the index
    // inside the buffer when the result exceeds the capacity.
    EXPECT_EQ(buffer[std::min(c.result, c.capacity)], 0xEE) << c.digits << ": wrote past its bytes";
  }
}

// The indices pin the order of six known names, the empty name last. Matching is exact and
// case-sensitive, with no prefix, extension or leading-space tolerance.
TEST(FindModelIndexTest, Table) {
  struct Case {
    const char* name;
    int index;
  } cases[] = {{"Zolt03", 0}, {"KRS5183", 1}, {"KRS5181", 2}, {"KRS5182", 3}, {"Zolt01", 4},
               {"", 5},       {"krs5181", -1}, {"KRS518", -1}, {"KRS51811", -1}, {" KRS5181", -1}};
  for (const Case& c : cases) EXPECT_EQ(FindModelIndex(c.name), c.index) << c.name;
}

// Per the table, the number is read after the first uppercase 'V', with dots dropped. A final X
// counts as 9 ("V2.2.2X" gives 2229), but not when more text follows ("V2.2.2Xa" gives 222).
// Reading stops at the next non-digit ("AV1.2V3" gives 12). A space before or a sign is accepted,
// overflow clamps to INT_MAX, and with no 'V' there is no number.
TEST(ImageVersionNumberTest, Table) {
  struct Case {
    const char* text;
    std::optional<int> number;
  } cases[] = {
      {"qTravix_RA_V2.2.2X", 2229}, {"V2.2.2", 222},       {"V1.0.3", 103},     {"2.2.2X", std::nullopt},
      {"qtravix_v2.2.2", std::nullopt}, {"", std::nullopt}, {"V", 0},         {"VX", 9},
      {"V2.2.2Xa", 222},            {"AV1.2V3", 12},      {"V 12", 12},        {"V-1.2", -12},
      {"V99999999999", std::numeric_limits<int>::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(ImageVersionNumber(c.text), c.number) << c.text;
}

// A run of CR and LF counts once, and a last line with no line end is not counted. The flag
// decides whether a run at the very start of the data counts, so "\n\n\n" gives 0 without it and 1
// with it.
TEST(CountLineEndsTest, Table) {
  struct Case {
    std::string data;
    int32_t withoutLeadingRun;
    int32_t withLeadingRun;
  } cases[] = {
      {"", 0, 0},
      {"AB", 0, 0},
      {"AB\r\nCD\r\n", 2, 2},
      {"AB\r\nCD", 1, 1},
      {"AB\n\n\r\nCD\r", 2, 2},
      {"\r\nAB\r\n", 1, 2},
      {"\n\n\n", 0, 1},
      {"A\rB\nC\r\n", 3, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CountLineEnds(Bytes(c.data), Size(c.data), false), c.withoutLeadingRun) << c.data;
    EXPECT_EQ(CountLineEnds(Bytes(c.data), Size(c.data), true), c.withLeadingRun) << c.data;
  }
  // The step is 90 divided by the line count: 45 lines give 2.0, and a count of 0 is treated as
  // one line.
  EXPECT_DOUBLE_EQ(ProgressStep(45), 2.0);
  EXPECT_DOUBLE_EQ(ProgressStep(0), 90.0);  // one unterminated line
  // Truncated, never rounded, and never past 99 when the count falls short
  // of the records sent.
  struct {
    int sent;
    double step;
    int progress;
  } progress_cases[] = {{0, 2.0, 5}, {2, 0.99, 6}, {45, 2.0, 95}, {47, 2.0, 99}, {2, 90.0, 99}, {100, 90.0, 99}};
  // The expected values equal 5 plus sent times step, truncated and capped at 99. For example, 2 x
  // 0.99 gives 6.98 and so 6, 47 x 2.0 gives 99, and 2 x 90.0 would be 185 but caps at 99.
  for (const auto& c : progress_cases) EXPECT_EQ(ProgressAfter(c.sent, c.step), c.progress) << c.sent << " x " << c.step;
}

// Line ends are searched for eight bytes at a time: put one at every
// offset of a word and in the bytes after the last whole word.
TEST(CountLineEndsTest, LineEndsAtEveryOffsetOfAWord) {
  // Prefix lengths 0 to 19 move the line end through every offset of the first two 8-byte words
  // and into the tail.
  for (size_t before = 0; before < 20; ++before) {
    // "\n\r\n" is one run of line-end characters, counted once like the others.
    for (const std::string end : {"\r", "\n", "\r\n", "\n\r\n"}) {
      const std::string data = std::string(before, 'a') + end + "B1z2";
      const std::string where = std::to_string(before) + " bytes, then " + std::to_string(end.size());
      // With no prefix the line end is a leading run, so it counts only when leading runs are
      // included.
      EXPECT_EQ(CountLineEnds(Bytes(data), Size(data), false), before > 0 ? 1 : 0) << where;
      EXPECT_EQ(CountLineEnds(Bytes(data), Size(data), true), 1) << where;
      char digits[32];
      size_t count = 0;
      // The second call starts from the returned position and must consume the rest, yielding
      // "B12" with the 'z' dropped.
      const int32_t next = NextHexLine(Bytes(data), Size(data), 0, digits, count);
      EXPECT_EQ(next, static_cast<int32_t>(before + end.size())) << where;
      EXPECT_EQ(std::string(digits), std::string(before, 'A')) << where;
      EXPECT_EQ(NextHexLine(Bytes(data), Size(data), next, digits, count), Size(data)) << where;
      EXPECT_STREQ(digits, "B12") << where;
    }
  }
}

// Seven records with a blank line merged into one run and a leading line end: 7 without the
// leading run, 8 with it.
TEST(CountLineEndsTest, BuiltImagesCountTheirLines) {
  AdapterImageOptions o;
  o.recordCount = 7;
  o.faults = {Fault{ImageFault::kBlankLineAfter, 2}, Fault{ImageFault::kLeadingLineEnd, 0}};
  const std::string image = sim::BuildAdapterImage(o).bytes;
  EXPECT_EQ(CountLineEnds(Bytes(image), Size(image), false), 7);
  EXPECT_EQ(CountLineEnds(Bytes(image), Size(image), true), 8);
}

// Each test gets its own temporary directory, named from the run's random seed and the test name,
// and removed with everything in it afterwards.
class ReadFileBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qtravix-image-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const char* name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    // Binary mode writes CR, LF and zero bytes unchanged. The temporary stream is flushed and
    // closed at the end of the statement, before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(ReadFileBytesTest, ReadsExactBytes) {
  // The explicit length keeps the zero byte, and the 70000 filler bytes take the size past 65535.
  const std::string content = std::string("AB\r\n\0\xFF\n", 7) + std::string(70000, 'x');
  FirmwareImage image;
  ASSERT_EQ(ReadFileBytes(Write("image.txt", content), image), Size(content));
  EXPECT_EQ(image.Size(), Size(content));
  EXPECT_EQ(std::string(image.bytes.begin(), image.bytes.end()), content);

  FirmwareImage empty;
  EXPECT_EQ(ReadFileBytes(Write("empty.txt", ""), empty), 0);
  EXPECT_EQ(empty.Size(), 0);
}

// Each failure must return -1 and leave the image empty, even though it starts with three bytes.
TEST_F(ReadFileBytesTest, FailsCleanly) {
  FirmwareImage image;
  image.bytes = {1, 2, 3};
  EXPECT_EQ(ReadFileBytes((dir_ / "missing").string(), image), -1);
  EXPECT_EQ(image.Size(), 0);
  EXPECT_EQ(ReadFileBytes(dir_.string(), image), -1);
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The FIFO has no writer, so the read must fail at once rather than wait for one.
  EXPECT_EQ(ReadFileBytes(fifo, image), -1);  // at once, not when a writer comes
  EXPECT_EQ(ReadFileBytes("/dev/zero", image), -1);

  // Sparse: takes no disk space, and must be refused before any allocation.
  const std::filesystem::path large = dir_ / "large";
  // resize_file on an empty file makes a 2 GiB sparse file without writing data.
  std::ofstream(large).close();
  std::error_code error;
  std::filesystem::resize_file(large, uint64_t{1} << 31, error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(ReadFileBytes(large.string(), image), -1);
}

// A file far larger than any image is refused by its size, before a byte
// of it is read: 64 MiB is the most that is read.
TEST_F(ReadFileBytesTest, RefusesFilesAbove64MiB) {
  // Exactly 64 MiB must be read in full, while one byte more and 1 GiB are refused; the sparse
  // files read as zeros.
  for (const uint64_t size : {uint64_t{64} << 20, (uint64_t{64} << 20) + 1, uint64_t{1} << 30}) {
    const std::filesystem::path sparse = dir_ / ("sparse-" + std::to_string(size));
    std::ofstream(sparse).close();
    std::error_code error;
    std::filesystem::resize_file(sparse, size, error);
    ASSERT_FALSE(error) << error.message();
    FirmwareImage image;
    const bool within = size <= (uint64_t{64} << 20);
    EXPECT_EQ(ReadFileBytes(sparse.string(), image), within ? static_cast<int32_t>(size) : -1) << size;
    EXPECT_EQ(image.Size(), within ? static_cast<int32_t>(size) : 0) << size;
  }
}

// A sysfs attribute claims 4096 bytes and delivers a few: the file is
// shorter than its size by the time it is read.
TEST_F(ReadFileBytesTest, FailsOnAFileShorterThanItsSize) {
  // If this sysfs file is absent or reports 64 bytes or less, the test has nothing to check and is
  // skipped.
  const char* path = "/sys/devices/system/cpu/online";
  if (!std::filesystem::exists(path) || std::filesystem::file_size(path) <= 64) {
    GTEST_SKIP() << path << " does not claim more than it holds here";
  }
  FirmwareImage image;
  EXPECT_EQ(ReadFileBytes(path, image), -1);
  EXPECT_EQ(image.Size(), 0);
}

}  // namespace
}  // namespace qtravix
