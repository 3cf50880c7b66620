/*
 * Tests the station helpers: a SHA-256 hex digest, millisecond UTC timestamps, the verdict for one
 * unit and the one-line JSON record for that unit. Update lines are fed through an UpdateStream
 * with Take. JudgeUnit then combines the stream with the child's exit status, the verify flag and
 * the child's error text. RecordLine serialises a filled UnitRecord.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Sha256.h"
#include "StationUnit.h"

namespace qtravix::cli {
namespace {

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string message;
    const char* digest;
  };
  // The empty message is padding alone in one 64-byte block. 1,000,000 = 15,625 × 64, so the long
  // message ends on a block boundary and its padding fills a whole extra block.
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the block, the padding takes a second one.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The byte count names the failing case, since printing the million-byte input would swamp the
  // output.
  for (const auto& c : cases) EXPECT_EQ(Sha256Hex(c.message), c.digest) << c.message.size() << " bytes";
}

TEST(StationUnit, TimesAreUtcWithMilliseconds) {
  // 1,700,000,000 s after the epoch is 2023-11-14 22:13:20 UTC, and the 123 ms remainder becomes
  // the three-digit fraction.
  const WallTime time{std::chrono::milliseconds(1700000000123)};
  EXPECT_EQ(IsoUtc(time), "2023-11-14T22:13:20.123Z");
  // A default WallTime is the epoch itself, and its fraction still prints with three digits.
  EXPECT_EQ(IsoUtc(WallTime{}), "1970-01-01T00:00:00.000Z");
}

// A unit's outcome from the update child's status and what it printed.
TEST(StationUnit, OutcomeFromStatusAndStream) {
  const std::string failure = R"({"type":"text","text":"**Failed** first\r\n","failure":true})";
  const std::string later = R"({"type":"text","text":"**Failed** second\r\n","failure":true})";
  const std::string verified = R"({"type":"verify","result":"verified","version":"2.2.31"})";
  const std::string still_old =
      R"({"type":"verify","result":"not_verified","reason":"still_old","version":"2.2.29","text":"not verified: the adapter still reports 2.2.29"})";
  // status is the child's exit status: negative for a signal, or kChildNotStarted. child_error is
  // the extra text handed to JudgeUnit for when the stream holds no failure.
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    int status;
    bool verify;
    std::string child_error;
    std::string outcome;
    std::optional<std::string> failure;
    std::optional<std::string> version_after;
  };
  // Status 3 with a not_verified event gives "not verified". Status 2 with verify asked and no
  // event is a plain failure. A verify request with no verdict still counts as finished, and -9
  // reads as signal 9.
  const std::vector<Case> cases = {
      {"finished", {R"({"type":"progress","value":100})"}, 0, false, "", "finished", std::nullopt, std::nullopt},
      {"verified", {R"({"type":"verify","state":"waiting","seconds_left":3})", verified}, 0, true, "", "verified",
       std::nullopt, "2.2.31"},
      {"finished although asked, no verdict", {}, 0, true, "", "finished", std::nullopt, std::nullopt},
      {"not verified", {still_old}, 3, true, "", "not verified", "not verified: the adapter still reports 2.2.29",
       "2.2.29"},
      {"first failure wins", {"not json", failure, later}, 1, false, "", "failed", "**Failed** first", std::nullopt},
      {"failed without a report", {}, 1, false, "qtravix-flash: cannot find the device x\n", "failed",
       "the update failed: qtravix-flash: cannot find the device x", std::nullopt},
      {"killed", {}, -9, false, "", "failed", "the update ended by signal 9", std::nullopt},
      {"usage", {}, 2, true, "", "failed", "the update ended with status 2", std::nullopt},
      {"never started", {}, kChildNotStarted, false, "No such file or directory", "failed",
       "the update could not start: No such file or directory", std::nullopt},
  };
  // Each case gets a fresh stream, so nothing carries over between rows.
  for (const auto& c : cases) {
    UpdateStream stream;
    for (const auto& line : c.lines) {
      nlohmann::ordered_json event;
      stream.Take(line, event);
    }
    const UnitVerdict verdict = JudgeUnit(c.status, c.verify, stream, c.child_error);
    EXPECT_EQ(verdict.outcome, c.outcome) << c.what;
    EXPECT_EQ(verdict.failure, c.failure) << c.what;
    EXPECT_EQ(verdict.version_after, c.version_after) << c.what;
  }
}

TEST(StationUnit, StreamKeepsTheLastTextAndPercentForTheRow) {
  UpdateStream stream;
  nlohmann::ordered_json event;
  // Take returns true for a JSON object line and hands the parsed object back through event.
  EXPECT_TRUE(stream.Take(R"({"type":"text","text":"Port is opened!\r\n"})", event));
  EXPECT_TRUE(stream.Take(R"({"type":"progress","value":42})", event));
  EXPECT_EQ(event["value"], 42);
  // Text that is not JSON, or JSON that is not an object, returns false and leaves the kept stage
  // and percent as they were.
  EXPECT_FALSE(stream.Take("garbage", event));
  EXPECT_FALSE(stream.Take("[1]", event));
  // The stage is the last text with its trailing CR LF stripped. Text lines without a failure flag
  // leave FirstFailure empty.
  EXPECT_EQ(stream.Stage(), "Port is opened!");
  EXPECT_EQ(stream.Percent(), 42);
  EXPECT_FALSE(stream.FirstFailure());
}

TEST(StationUnit, RecordIsOneParsableLineWithEveryField) {
  UnitRecord record;
  record.start = WallTime{std::chrono::milliseconds(1700000000000)};
  // 2,500 ms after the start, so seconds must read 2.5.
  record.end = record.start + std::chrono::milliseconds(2500);
  record.host = "bench-1";
  record.port = "/dev/ttyUSB0";
  record.path = "/dev/serial/by-id/usb-x-if00-port0";
  record.identity = nlohmann::ordered_json{{"type", "identify"}, {"firmware_version", "2.2.29"}};
  record.image = "fw.txt";
  record.sha256 = std::string(64, 'a');
  record.image_version = "qTravix_TE_V2.2.31";
  // A failure text with a line end and bytes that are not UTF-8 still make one line.
  record.verdict = {"failed", std::string("**Failed** x\r\nsecond \xff line"), std::nullopt};

  const std::string line = RecordLine(record);
  ASSERT_EQ(line.back(), '\n');
  // The only newline is the terminator, so the CR LF inside the failure text must come out
  // escaped.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const auto parsed = nlohmann::json::parse(line);
  EXPECT_EQ(parsed["start"], "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(parsed["end"], "2023-11-14T22:13:22.500Z");
  EXPECT_EQ(parsed["seconds"], 2.5);
  EXPECT_EQ(parsed["host"], "bench-1");
  EXPECT_EQ(parsed["port"], "/dev/ttyUSB0");
  EXPECT_EQ(parsed["path"], "/dev/serial/by-id/usb-x-if00-port0");
  EXPECT_EQ(parsed["identity"]["firmware_version"], "2.2.29");
  EXPECT_EQ(parsed["image"], "fw.txt");
  EXPECT_EQ(parsed["sha256"], std::string(64, 'a'));
  EXPECT_EQ(parsed["image_version"], "qTravix_TE_V2.2.31");
  EXPECT_EQ(parsed["outcome"], "failed");
  // rfind at 0 is a starts-with test, so only the part before the 0xff byte is compared.
  EXPECT_EQ(parsed["failure"].get<std::string>().rfind("**Failed** x\r\nsecond ", 0), 0u);
  // An empty version_after is written as JSON null, not left out.
  EXPECT_TRUE(parsed["version_after"].is_null());
}

}  // namespace
}  // namespace qtravix::cli
