/*
 * Tests the low-level exchange primitives against a ScriptedPort. Exchange purges the port, sends
 * the command, drops the echo and everything before it, and stores the answer up to the prompt
 * without NULs. ExchangeLine stops instead at the first carriage return. ReadUntilPrompt and
 * ReadLine only read from bytes fed in directly. Further tests check the time budget measured by
 * an injected clock, the rule that no primitive writes past the caller's buffer, and the text
 * helpers SkipPrefix and RemoveChar.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "Exchange.h"
#include "ScriptedPort.h"

namespace qtravix {
namespace {

using namespace std::string_literals;

struct ExchangeCase {
  const char* name;
  bool line;                 // ExchangeLine instead of Exchange
  std::string command;
  bool echo;
  std::vector<std::string> script;
  int result;
  std::string reply;
  size_t left_unread;        // bytes after the end of the reply stay in the port
};

// Exchange returns the count of stored characters, and on failure keeps whatever partial text was
// stored. Bytes after the prompt stay unread: "tail" leaves 4 bytes. ExchangeLine keeps '>' and
// the closing CR but still drops NULs.
TEST(ExchangeTest, CollectsTheAnswerAfterTheEcho) {
  const ExchangeCase cases[] = {
      {"echo dropped, line ends kept", false, "ATI\r", true, {"ELM327 v2.2\r\r>"}, 14, "ELM327 v2.2\r\r>", 0},
      {"NUL bytes not stored", false, "ATI\r", true, {"O\0K\0\r>"s}, 4, "OK\r>", 0},
      {"nothing after the prompt is read", false, "ZQFL\r", true, {"OK\r>tail"}, 4, "OK\r>", 4},
      {"text before the echo is dropped with it", false, "ZQI\r", false, {"junkZQI\rqTravix RA v2.2.31>"}, 19,
       "qTravix RA v2.2.31>", 0},
      {"without echo the answer comes as it is", false, "ZQVERS\r", false, {"V2.3\r>"}, 6, "V2.3\r>", 0},
      {"echo interrupted by NUL still recognised", false, "ATI\r", false, {"AT\0I\rOK>"s}, 3, "OK>", 0},
      {"nothing arrives", false, "ATI\r", false, {}, kExchangeNoByte, "", 0},
      {"the echo and then silence", false, "ATI\r", true, {}, kExchangeNoByte, "", 0},
      {"answer cut off before the prompt", false, "ATI\r", true, {"ELM3"}, kExchangeNoByte, "ELM3", 0},
      {"line ends at the first carriage return", true, "ZQDLED\r", true, {"OK\r>"}, 3, "OK\r", 1},
      {"line: an answer that starts with CR is that CR", true, "ZQ DLBD 02\r", true, {"\rOK\r"}, 1, "\r", 3},
      {"line: NUL and prompt are just characters", true, "ZQDLED\r", true, {"O\0K>\r"s}, 4, "OK>\r", 0},
  };
  for (const auto& c : cases) {
    ScriptedPort port(c.script, c.echo);
    char reply[kProcedureReplySize];
    // The stale text shows that every outcome, including silence, overwrites the reply.
    std::strcpy(reply, "stale>");
    const int result = c.line ? ExchangeLine(port, c.command, reply, 2000, 2000)
                              : Exchange(port, c.command, reply, 2000, 2000);
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(std::string(reply), c.reply) << c.name;
    EXPECT_EQ(port.commands, std::vector<std::string>{c.command}) << c.name;
    // Each exchange purges the port exactly once, before sending.
    EXPECT_EQ(port.purges, 1) << c.name;
    EXPECT_EQ(port.Pending(), c.left_unread) << c.name;
  }
}

TEST(ExchangeTest, PurgesWhatWaitedBeforeTheCommand) {
  ScriptedPort port({"OK>"});
  // The bytes fed before the exchange are discarded by its purge, so only the scripted answer is
  // returned.
  port.Feed("stale answer>");
  char reply[kStepReplySize];
  EXPECT_EQ(Exchange(port, "ZQFL\r", reply, 2000, 2000), 3);
  EXPECT_STREQ(reply, "OK>");
}

// An empty command returns kExchangeTimeout with the reply cleared, and the port is not touched at
// all. A failed write returns kExchangeSendError before any read is made.
TEST(ExchangeTest, EmptyCommandAndFailedSendAreRefused) {
  for (bool line : {false, true}) {
    ScriptedPort port({"OK>"});
    char reply[kStepReplySize] = "stale>";
    EXPECT_EQ(line ? ExchangeLine(port, "", reply, 2000, 2000) : Exchange(port, "", reply, 2000, 2000),
              kExchangeTimeout);
    EXPECT_STREQ(reply, "");
    EXPECT_TRUE(port.commands.empty());
    EXPECT_EQ(port.purges, 0);
    EXPECT_EQ(port.reads, 0);
    EXPECT_EQ(SendCommand(port, "", 2000), -1);
    EXPECT_TRUE(port.commands.empty());
    EXPECT_EQ(port.purges, 0);

    port.write_fails = true;
    EXPECT_EQ(line ? ExchangeLine(port, "ATI\r", reply, 2000, 2000) : Exchange(port, "ATI\r", reply, 2000, 2000),
              kExchangeSendError);
    EXPECT_EQ(port.reads, 0);
    EXPECT_EQ(SendCommand(port, "ATI\r", 2000), -1);
  }
}

TEST(ExchangeTest, EndlessTextWithoutPromptEndsWhenTheTimeIsUsedUp) {
  ScriptedPort port({}, true);
  port.flood = 'A';
  char reply[kProcedureReplySize];
  // With 50 ms budgets on the real clock, an endless stream without a prompt ends in a timeout,
  // and the partial reply holds only the flood bytes.
  EXPECT_EQ(Exchange(port, "ATI\r", reply, 50, 50), kExchangeTimeout);
  // The time ran out long before the buffer could fill.
  EXPECT_LT(port.reads, 1000);
  EXPECT_EQ(std::strspn(reply, "A"), std::strlen(reply));
}

// A clock that moves 10 ms each time it is read.
class SteppingClock : public ClockSource {
 public:
  // Time advances only when the clock is read, so the number of bytes read depends on how often
  // the code reads the clock, not on real elapsed time.
  uint32_t TickCount() override { return now_ += 10; }
  void SleepMs(int32_t) override {}

 private:
  uint32_t now_ = 0;
};

// The budget is judged by the clock handed in, once per byte: 10, 20, 30
// and 40 ms leave time for a byte each, 50 does not.
TEST(ExchangeTest, TheReplyBudgetRunsByTheClockHandedIn) {
  ScriptedPort port({}, false);
  port.flood = 'A';
  SteppingClock clock;
  char reply[kProcedureReplySize];
  EXPECT_EQ(Exchange(port, "ATI\r", reply, 50, 50, EngineClock(clock)), kExchangeTimeout);
  EXPECT_EQ(port.reads, 4);
  EXPECT_STREQ(reply, "AAAA");
}

// Every reading primitive stops at the end of the caller's buffer: the
// last byte of the buffer holds the terminator, nothing beyond is written.
TEST(ExchangeTest, RepliesLongerThanTheBufferNeverWritePastIt) {
  const std::string flood(40, 'x');
  enum Primitive { kExchange, kExchangeLine, kUntilPrompt, kLine };
  for (Primitive primitive : {kExchange, kExchangeLine, kUntilPrompt, kLine}) {
    ScriptedPort port({flood + ">\r"}, true);
    std::array<char, 32> memory;
    memory.fill('#');
    std::span<char> reply(memory.data(), 16);
    int result = 0;
    switch (primitive) {
      case kExchange: result = Exchange(port, "ATI\r", reply, 2000, 2000); break;
      case kExchangeLine: result = ExchangeLine(port, "ATI\r", reply, 2000, 2000); break;
      case kUntilPrompt:
        // ReadUntilPrompt and ReadLine send nothing, so their input is fed into the port directly.
        port.Feed(flood + ">\r");
        result = ReadUntilPrompt(port, reply, 2000);
        break;
      case kLine:
        port.Feed(flood + ">\r");
        result = ReadLine(port, reply, 2000);
        break;
    }
    EXPECT_EQ(result, -1) << primitive;
    EXPECT_EQ(std::string(memory.data()), std::string(15, 'x')) << primitive;
    EXPECT_EQ(std::string(memory.data() + 16, 16), std::string(16, '#')) << primitive;
  }
  // A reply that just fits is whole.
  ScriptedPort port({std::string(14, 'y') + ">"});
  char reply[16];
  EXPECT_EQ(Exchange(port, "ATI\r", reply, 2000, 2000), 15);
  EXPECT_EQ(std::string(reply), std::string(14, 'y') + ">");
}

// CR, LF and NUL are not stored, and the result counts only what was stored. Input without a
// prompt returns -1 but keeps the partial text. These reads never purge the port.
TEST(ExchangeTest, ReadUntilPromptDropsLineEnds) {
  struct Case {
    std::string bytes;
    int result;
    std::string reply;
  } cases[] = {
      {"OK\r\r>", 3, "OK>"},
      {"ATI\r\nELM327 v2.2\r\r>", 15, "ATIELM327 v2.2>"},
      {"O\0K\n>"s, 3, "OK>"},
      {">", 1, ">"},
      {"OK\r", -1, "OK"},
      {"", -1, ""},
  };
  for (const auto& c : cases) {
    ScriptedPort port;
    port.Feed(c.bytes);
    char reply[kStepReplySize] = "stale>";
    EXPECT_EQ(ReadUntilPrompt(port, reply, 2000), c.result) << c.reply;
    EXPECT_EQ(std::string(reply), c.reply);
    EXPECT_EQ(port.purges, 0);
  }
}

// The result counts the ending character but stores only the text before it: "OK\r" gives 3. '>'
// also ends a line and is stored, so "OK>" gives 4, while "OK" with no end gives -1. A leading LF
// is skipped, and the bytes after the line end stay unread.
TEST(ExchangeTest, ReadLineCountsOneMoreThanItStores) {
  struct Case {
    std::string bytes;
    int result;
    std::string reply;
    size_t left_unread;
  } cases[] = {
      {"\r", 1, "", 0},
      {"OK\r", 3, "OK", 0},
      {"OK>", 4, "OK>", 0},
      {"\nKRS518 Update\r\nnext", 14, "KRS518 Update", 5},
      {"O\0K\r"s, 3, "OK", 0},
      {"OK", -1, "OK", 0},
      {"", -1, "", 0},
  };
  for (const auto& c : cases) {
    ScriptedPort port;
    port.Feed(c.bytes);
    char reply[kStepReplySize] = "stale>";
    EXPECT_EQ(ReadLine(port, reply, 2000), c.result) << c.reply;
    EXPECT_EQ(std::string(reply), c.reply);
    EXPECT_EQ(port.Pending(), c.left_unread) << c.reply;
  }
}

// SkipPrefix returns the text advanced past the characters it shares with the prefix, stopping at
// the first difference, at the end of either string, or at the limit. A limit of zero or less
// returns the text unchanged, and the comparison is case-sensitive. RemoveChar deletes every
// occurrence in place.
TEST(ExchangeTest, TextHelpers) {
  const char* text = "ZQIqTravix RA v2.2.31>";
  EXPECT_EQ(SkipPrefix(text, "ZQI", kPrefixLimit), text + 3);
  EXPECT_EQ(SkipPrefix(text, "ZQIqTravix RA v", kPrefixLimit), text + 15);
  EXPECT_EQ(SkipPrefix(text, "ZQIqTravix TE v", kPrefixLimit), text + 11);  // stops at the difference
  EXPECT_EQ(SkipPrefix(text, "ZQIqTravix RA v2.2.31>and more", kPrefixLimit), text + 22);  // end of text
  EXPECT_EQ(SkipPrefix(text, "ZQI", 2), text + 2);
  EXPECT_EQ(SkipPrefix(text, "ZQI", 0), text);
  EXPECT_EQ(SkipPrefix(text, "ZQI", -5), text);
  EXPECT_EQ(SkipPrefix(text, "zqi", kPrefixLimit), text);  // case counts

  char version[] = "2.2.31>";
  RemoveChar(version, '.');
  EXPECT_STREQ(version, "2231>");
  RemoveChar(version, '>');
  EXPECT_STREQ(version, "2231");
  RemoveChar(version, 'z');
  EXPECT_STREQ(version, "2231");
  char dots[] = "...";
  RemoveChar(dots, '.');
  EXPECT_STREQ(dots, "");
}

}  // namespace
}  // namespace qtravix
