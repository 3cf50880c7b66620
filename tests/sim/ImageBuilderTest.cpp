/*
 * Checks the image builder for adapter and module firmware images, and the simulator's make-image
 * command that writes them. The layout tests build images from tables of options, split the bytes
 * by the chosen line end with SplitLines, and read each line with the local hex decoder to check
 * lengths, check sums, header or trailer fields and letter case. The fault test builds each image
 * twice, once clean and once with one fault, and requires every other line to stay the same. The
 * refusal tests expect std::invalid_argument from the builder and exit status 2 from the command.
 * The command test compares the written file byte for byte with the builder's bytes for the same
 * options.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ImageBuilder.h"

namespace qtravix::sim {
namespace {

// The test reads images with its own few lines of decoding: the builder
// must be checked against the layout, not against its own code.
using Bytes = std::vector<uint8_t>;

// Takes two digits at a time with std::stoi in base 16, so a trailing odd digit is dropped ("ABC"
// gives {0xAB}); a pair that does not start with a hex digit makes std::stoi throw.
Bytes Decode(const std::string& hex) {
  Bytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}

// Sums bytes in [from, to) with no wrap; callers apply % 256 where a byte-sized check is meant and
// use the full sum for the 32-bit totals.
unsigned Sum(const Bytes& b, size_t from, size_t to) {
  unsigned s = 0;
  for (size_t i = from; i < to; ++i) s += b[i];
  return s;
}

// Reads bytes at, at+1, at+2 and at+3, most significant first; the caller must make sure all four
// exist.
uint32_t BigEndian32(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Length byte ^ 0xC5, then the text ^ 0xA7; advances `at`.
std::string Text(const Bytes& b, size_t& at) {
  const size_t n = b[at++] ^ 0xC5;
  std::string text;
  for (size_t i = 0; i < n; ++i) text.push_back(static_cast<char>(b[at++] ^ 0xA7));
  return text;
}

// Splits on each occurrence of `end`; finalEnd tells whether the bytes end on it. Example:
// "a\nb\n" gives {"a","b"} with finalEnd true, "a\nb" gives {"a","b"} with finalEnd false, and
// empty input gives no lines with finalEnd true.
std::vector<std::string> SplitLines(const std::string& bytes, const std::string& end, bool& finalEnd) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t at; (at = bytes.find(end, from)) != std::string::npos; from = at + end.size()) {
    lines.push_back(bytes.substr(from, at - from));
  }
  finalEnd = from == bytes.size();
  if (!finalEnd) lines.push_back(bytes.substr(from));
  return lines;
}

// Concatenates without separators so that ExpectCase sees every digit of the image at once.
std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line;
  return all;
}

// Any LineEnd other than kLf and kCr maps to CRLF.
const char* EndText(LineEnd e) { return e == LineEnd::kLf ? "\n" : e == LineEnd::kCr ? "\r" : "\r\n"; }

// kUpper needs at least one A-F and no a-f, kLower the reverse, kMixed both; text made only of 0-9
// fails every case, and the ASSERT returns only from this helper.
void ExpectCase(const std::string& line, LetterCase letterCase) {
  bool upper = false, lower = false;
  for (char c : line) {
    ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(c))) << line;
    upper |= c >= 'A' && c <= 'F';
    lower |= c >= 'a' && c <= 'f';
  }
  EXPECT_EQ(upper, letterCase != LetterCase::kLower) << line;
  EXPECT_EQ(lower, letterCase != LetterCase::kUpper) << line;
}

// Each record must be 136 hex digits (68 bytes) whose bytes sum to 0xFF modulo 256, start with the
// device type, and carry the FF F1 header mark only at headerIndex; -1 asks for no header record.
TEST(ImageBuilderTest, AdapterLayout) {
  struct Case {
    int records, headerIndex;
    LineEnd lineEnd;
    LetterCase letterCase;
    bool finalLineEnd;
    uint8_t deviceType;
    const char *productId, *modelName, *versionText;
  } cases[] = {
      {8, 0, LineEnd::kCrLf, LetterCase::kUpper, true, 0x01, "QT-TE-0001", "KRS5181", "qTravix_TE_V2.2.31"},
      {5, 4, LineEnd::kLf, LetterCase::kLower, false, 0x00, "", "KRS5183", "V1.0.3"},
      {3, -1, LineEnd::kCr, LetterCase::kMixed, true, 0x02, "P", "M", "V"},
      {300, 150, LineEnd::kCrLf, LetterCase::kUpper, true, 0x03, "RA-77", "KRS5182", "qTravix_RA_V2.2.2X"},
  };
  for (const Case& c : cases) {
    AdapterImageOptions o;
    o.recordCount = c.records;
    o.headerIndex = c.headerIndex;
    o.lineEnd = c.lineEnd;
    o.letterCase = c.letterCase;
    o.finalLineEnd = c.finalLineEnd;
    o.deviceType = c.deviceType;
    o.productId = c.productId;
    o.modelName = c.modelName;
    o.versionText = c.versionText;
    const BuiltImage image = BuildAdapterImage(o);
    bool finalEnd = false;
    const auto lines = SplitLines(image.bytes, EndText(c.lineEnd), finalEnd);
    // The lines the builder reports must equal what splitting its bytes gives, so they carry no
    // line ends.
    ASSERT_EQ(lines, image.lines) << c.records;
    ASSERT_EQ(static_cast<int>(lines.size()), c.records);
    EXPECT_EQ(finalEnd, c.finalLineEnd);
    ExpectCase(Joined(lines), c.letterCase);
    for (int r = 0; r < c.records; ++r) {
      const std::string& line = lines[static_cast<size_t>(r)];
      ASSERT_EQ(line.size(), 136u) << "record " << r;
      const Bytes b = Decode(line);
      EXPECT_EQ(b[0], c.deviceType) << "record " << r;
      EXPECT_EQ(Sum(b, 0, 68) % 256, 0xFFu) << "record " << r;
      // Bytes 1 and 2 being FF F1 is what marks the header record.
      const bool header = b[1] == 0xFF && b[2] == 0xF1;
      EXPECT_EQ(header, r == c.headerIndex) << "record " << r;
      if (!header) continue;
      // In the header, bytes 63 to 66 hold the unwrapped sum of bytes 0 to 62.
      EXPECT_EQ(BigEndian32(b, 63), Sum(b, 0, 63));
      // The three texts follow one another from byte 7, each read by Text advancing `at`.
      size_t at = 7;
      EXPECT_EQ(Text(b, at), c.productId);
      EXPECT_EQ(Text(b, at), c.modelName);
      EXPECT_EQ(Text(b, at), c.versionText);
    }
  }
}

// Every data line is a two-byte big-endian count, that many data bytes and a check byte equal to
// the data's sum modulo 256; a trailer line always follows, even when lineCount is 0.
TEST(ImageBuilderTest, ModuleLayout) {
  struct Case {
    int lines, dataBytes;
    LineEnd lineEnd;
    LetterCase letterCase;
    const char *productId, *modelName;
  } cases[] = {
      {8, 64, LineEnd::kCrLf, LetterCase::kUpper, "QT-KRS518-0001", "KRS5183"},
      {3, 121, LineEnd::kLf, LetterCase::kLower, "", ""},
      {0, 64, LineEnd::kCr, LetterCase::kMixed, "P", "KRS5181"},
      {40, 1, LineEnd::kCrLf, LetterCase::kUpper, "X", "Y"},
  };
  for (const Case& c : cases) {
    ModuleImageOptions o;
    o.lineCount = c.lines;
    o.dataBytes = c.dataBytes;
    o.lineEnd = c.lineEnd;
    o.letterCase = c.letterCase;
    o.productId = c.productId;
    o.modelName = c.modelName;
    const BuiltImage image = BuildModuleImage(o);
    bool finalEnd = false;
    const auto lines = SplitLines(image.bytes, EndText(c.lineEnd), finalEnd);
    ASSERT_EQ(lines, image.lines);
    // One line more than lineCount: the trailer.
    ASSERT_EQ(static_cast<int>(lines.size()), c.lines + 1);
    EXPECT_TRUE(finalEnd);
    ExpectCase(Joined(lines), c.letterCase);
    // Covers every byte of every data line, counts and check bytes included, for the trailer's
    // 32-bit total.
    uint32_t total = 0;
    for (int l = 0; l < c.lines; ++l) {
      const Bytes b = Decode(lines[static_cast<size_t>(l)]);
      ASSERT_EQ(b.size(), static_cast<size_t>(c.dataBytes) + 3) << "line " << l;
      EXPECT_EQ(b[0] * 256 + b[1], c.dataBytes) << "line " << l;
      EXPECT_EQ(Sum(b, 2, b.size() - 1) % 256, b.back()) << "line " << l;
      total += Sum(b, 0, b.size());
    }
    const Bytes t = Decode(lines.back());
    ASSERT_GE(t.size(), 5u + 7u);
    EXPECT_EQ(t[0], 0xFF);
    EXPECT_EQ(t[1], 0xF1);
    // The length sits big-endian in bytes 2 and 3, and the trailer has five bytes more; for
    // "QT-KRS518-0001" and "KRS5183", n is 7 + 14 + 7 = 28 and the trailer 33 bytes.
    const size_t n = t[2] * 256u + t[3];
    ASSERT_EQ(t.size(), n + 5);
    EXPECT_EQ(n, 7 + std::string(c.productId).size() + std::string(c.modelName).size());
    EXPECT_EQ(Sum(t, 4, n + 4) % 256, t.back());
    // The four bytes at n hold the data lines' total plus the trailer's own bytes 0 to n-1.
    EXPECT_EQ(BigEndian32(t, n), total + Sum(t, 0, n));
    // The texts start at byte 5 and must end before the total at n.
    size_t at = 5;
    EXPECT_EQ(Text(t, at), c.productId);
    EXPECT_EQ(Text(t, at), c.modelName);
    EXPECT_LE(at, n);
  }
}

// Each fault changes its own line, the way its name says, and nothing else
// (a module total follows the bytes the image was meant to carry, so it
// stays as it was).
TEST(ImageBuilderTest, FaultsChangeOnlyTheirLine) {
  // Each value names the change expected on the faulty line.
  enum Check { kCheckOneBelow, kDataRaised, kDataAndCheckRaised, kOddDigits, kHasG, kTwoMore, kType03, kCount1More };
  struct Case {
    bool module;
    Fault fault;
    Check check;
  } cases[] = {
      {false, {ImageFault::kWrongCheckByte, 2}, kCheckOneBelow},
      {true, {ImageFault::kWrongCheckByte, 2}, kCheckOneBelow},
      {false, {ImageFault::kRaisedDataByte, 1}, kDataRaised},
      {true, {ImageFault::kRaisedDataByte, 1}, kDataRaised},
      {true, {ImageFault::kRaisedDataAndCheck, 3}, kDataAndCheckRaised},
      {true, {ImageFault::kOddDigitCount, 0}, kOddDigits},
      {false, {ImageFault::kNonHexCharacter, 4}, kHasG},
      {true, {ImageFault::kExtraDigits, 1, 2}, kTwoMore},
      {false, {ImageFault::kDeviceType, 3, 3}, kType03},
      {true, {ImageFault::kCountPastBytes, 2}, kCount1More},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.fault.kind)) + (c.module ? " module" : " adapter"));
    BuiltImage clean, faulty;
    if (c.module) {
      ModuleImageOptions o;
      o.lineCount = 5;
      clean = BuildModuleImage(o);
      o.faults = {c.fault};
      faulty = BuildModuleImage(o);
    } else {
      AdapterImageOptions o;
      o.recordCount = 6;
      clean = BuildAdapterImage(o);
      o.faults = {c.fault};
      faulty = BuildAdapterImage(o);
    }
    // No fault adds or removes a line.
    ASSERT_EQ(clean.lines.size(), faulty.lines.size());
    for (size_t i = 0; i < clean.lines.size(); ++i) {
      // Evening out a check byte for the odd digit count moves the total.
      const bool trailer = c.module && i + 1 == clean.lines.size();
      // Every line but the faulty one must match, the module trailer excepted only for the odd
      // digit count.
      if (static_cast<int>(i) != c.fault.line && !(trailer && c.check == kOddDigits)) {
        EXPECT_EQ(clean.lines[i], faulty.lines[i]) << i;
      }
    }
    const std::string& before = clean.lines[static_cast<size_t>(c.fault.line)];
    const std::string& after = faulty.lines[static_cast<size_t>(c.fault.line)];
    EXPECT_NE(before, after);
    // A line with 'G' cannot go through Decode, so `b` stays empty and only the string checks run.
    const bool hex = c.check != kHasG;
    const Bytes a = Decode(before), b = hex ? Decode(after) : Bytes{};
    const size_t data = c.module ? 2 : 3;  // first byte a raise may touch
    switch (c.check) {
      case kCheckOneBelow:
        // The uint8_t cast wraps a check byte of 0 to 0xFF; all bytes before it must be untouched.
        EXPECT_EQ(b.back(), static_cast<uint8_t>(a.back() - 1));
        EXPECT_TRUE(std::equal(a.begin(), a.end() - 1, b.begin()));
        break;
      case kDataRaised:
      case kDataAndCheckRaised: {
        int raised = 0;
        // The scan stops before the check byte and must find exactly one byte raised by one.
        for (size_t i = data; i + 1 < a.size(); ++i) {
          if (a[i] != b[i]) {
            EXPECT_EQ(b[i], a[i] + 1);
            ++raised;
          }
        }
        EXPECT_EQ(raised, 1);
        // kDataRaised leaves the check byte as it was, kDataAndCheckRaised raises it by one with
        // the data.
        EXPECT_EQ(b.back(), c.check == kDataRaised ? a.back() : a.back() + 1);
        break;
      }
      case kOddDigits: {
        ASSERT_EQ(after.size() % 2, 1u);
        // Padding with "0" completes the last byte, and the line's check over bytes 2 to the end
        // must still hold.
        const Bytes full = Decode(after + "0");
        EXPECT_EQ(Sum(full, 2, full.size() - 1) % 256, full.back());
        break;
      }
      case kHasG:
        EXPECT_EQ(after.size(), before.size());
        EXPECT_NE(after.find('G'), std::string::npos);
        break;
      case kTwoMore:
        // The extra digits are "00" appended to the end of the line.
        EXPECT_EQ(after, before + "00");
        break;
      case kType03:
        EXPECT_EQ(b[0], 3);
        // Only the type byte changes meaning: the record's sum still comes to 0xFF.
        EXPECT_EQ(Sum(b, 0, b.size()) % 256, 0xFFu);
        break;
      case kCount1More:
        EXPECT_EQ(b[0] * 256 + b[1], a[0] * 256 + a[1] + 1);
        // The count grows by one while every byte after it stays as it was.
        EXPECT_TRUE(std::equal(a.begin() + 2, a.end(), b.begin() + 2));
        break;
    }
  }
}

TEST(ImageBuilderTest, LineEndFaults) {
  AdapterImageOptions o;
  o.recordCount = 3;
  o.lineEnd = LineEnd::kLf;
  o.faults = {Fault{ImageFault::kLeadingLineEnd, 0}, Fault{ImageFault::kBlankLineAfter, 1}};
  const BuiltImage image = BuildAdapterImage(o);
  const auto& l = image.lines;
  EXPECT_EQ(image.bytes, "\n" + l[0] + "\n" + l[1] + "\n\n" + l[2] + "\n");

  ModuleImageOptions m;
  m.lineCount = 2;
  m.faults = {Fault{ImageFault::kNoTrailer, 0}};
  const BuiltImage module = BuildModuleImage(m);
  ASSERT_EQ(module.lines.size(), 2u);
  EXPECT_NE(module.lines[1].substr(0, 4), "FFF1");
}

TEST(ImageBuilderTest, RefusesOptionsThatMakeNoImage) {
  // Each helper applies a change to default options and returns a call that builds with a copy of
  // them, so the build runs only inside EXPECT_THROW.
  auto adapter = [](auto change) {
    AdapterImageOptions o;
    change(o);
    return [o] { BuildAdapterImage(o); };
  };
  auto module = [](auto change) {
    ModuleImageOptions o;
    change(o);
    return [o] { BuildModuleImage(o); };
  };
  const std::function<void()> refused[] = {
      adapter([](auto& o) { o.recordCount = 0; }),
      adapter([](auto& o) { o.headerIndex = 8; }),
      adapter([](auto& o) { o.productId = std::string(54, 'p'), o.modelName = "", o.versionText = ""; }),
      adapter([](auto& o) { o.faults = {Fault{ImageFault::kWrongCheckByte, 8}}; }),
      module([](auto& o) { o.dataBytes = 130; }),
      module([](auto& o) { o.modelName = std::string(128, 'm'); }),
      module([](auto& o) { o.trailerCount = 3; }),
      module([](auto& o) { o.productId = std::string(114, 'p'); }),  // trailer of 133 bytes
      module([](auto& o) { o.faults = {Fault{ImageFault::kRaisedDataByte, 9}}; }),
  };
  // The index in the message tells which refused case went through.
  for (size_t i = 0; i < std::size(refused); ++i) EXPECT_THROW(refused[i](), std::invalid_argument) << i;
  // With empty model and version, 53 product-id characters fit and 54 are refused; the same holds
  // for 113 and 114 in the module's trailer.
  EXPECT_NO_THROW(adapter([](auto& o) { o.productId = std::string(53, 'p'), o.modelName = "", o.versionText = ""; })());
  EXPECT_NO_THROW(module([](auto& o) { o.productId = std::string(113, 'p'); })());
}

class MakeImageCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random seed and the process id keep the directory apart from other runs; TearDown
    // removes it.
    dir_ = std::filesystem::temp_directory_path() /
           ("qtravix-make-image-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  int Run(const std::string& arguments) {
    // Runs the binary through the shell with stderr dropped; the arguments go in as written, so
    // callers quote paths themselves. A child ended by a signal gives -1.
    const std::string command = std::string("'") + QTRAVIX_SIM + "' make-image " + arguments + " 2>/dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // A missing file reads as an empty string.
  std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;
};

// The options and the command line describe the same images; a fault is named as kind:line with an
// optional third value, and a bare fault name uses the default line.
TEST_F(MakeImageCommandTest, WritesWhatTheBuilderBuilds) {
  AdapterImageOptions a;
  a.recordCount = 5;
  a.headerIndex = 2;
  a.productId = "RA-1";
  a.modelName = "KRS5182";
  a.versionText = "qTravix_RA_V2.2.2X";
  a.deviceType = 0x02;
  a.lineEnd = LineEnd::kLf;
  a.letterCase = LetterCase::kLower;
  a.finalLineEnd = false;
  a.seed = 7;
  a.faults = {Fault{ImageFault::kWrongCheckByte, 1}, Fault{ImageFault::kDeviceType, 3, 3}};
  const auto adapterPath = dir_ / "adapter.txt";
  ASSERT_EQ(Run("adapter -o '" + adapterPath.string() +
                "' --records 5 --header-index 2 --product-id RA-1 --model-name KRS5182"
                " --version-text qTravix_RA_V2.2.2X --device-type 0x02 --line-end lf --case lower"
                " --no-final-line-end --seed 7 --fault wrong-check-byte:1 --fault device-type:3:3"),
            0);
  EXPECT_EQ(Read(adapterPath), BuildAdapterImage(a).bytes);

  ModuleImageOptions m;
  m.lineCount = 3;
  m.dataBytes = 100;
  m.productId = "M-1";
  m.modelName = "KRS5183";
  m.trailerCount = 6;
  m.lineEnd = LineEnd::kCr;
  m.letterCase = LetterCase::kMixed;
  m.faults = {Fault{ImageFault::kLeadingLineEnd}};
  const auto modulePath = dir_ / "module.txt";
  ASSERT_EQ(Run("module --output '" + modulePath.string() +
                "' --lines 3 --data-bytes 100 --product-id M-1 --model-name KRS5183 --trailer-count 6"
                " --line-end cr --case mixed --fault leading-line-end"),
            0);
  EXPECT_EQ(Read(modulePath), BuildModuleImage(m).bytes);
}

TEST_F(MakeImageCommandTest, RefusesBadArguments) {
  const auto path = dir_ / "x.txt";
  const std::string o = " -o '" + path.string() + "'";
  const char* bad[] = {
      "",
      "firmware",
      "adapter --fault no-such-fault",
      "adapter --fault wrong-check-byte:x",
      "adapter --device-type 256",
      "adapter --line-end crcr",
      "adapter --records 2 --header-index 2",
      "module --data-bytes 130",
      "module --version-text V1",
  };
  for (const char* arguments : bad) {
    // Every refused command line must exit with 2 and must not create the output file.
    EXPECT_EQ(Run(arguments + o), 2) << arguments;
    EXPECT_FALSE(std::filesystem::exists(path)) << arguments;
  }
  EXPECT_EQ(Run("adapter --records 3"), 2);  // no output named
  // A missing output directory gives 1, apart from the 2 of a usage error.
  EXPECT_EQ(Run("adapter -o '" + (dir_ / "no-dir" / "x.txt").string() + "'"), 1);
}

}  // namespace
}  // namespace qtravix::sim
