/*
 * Table-driven tests of the adapter and module download steps, each run against a fresh
 * ScriptedPort that plays back scripted answers in order and records every command written and
 * every baud rate set. Each case wraps the port in a StepSession, calls one step, and compares the
 * step's return code and the exact command list with the expected ones. The cases pin down the
 * rules that callers depend on: how often a pack or block may be repeated, which records are
 * refused before sending, how retries stop, and which code each failure returns.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "AdapterDownload.h"
#include "Exchange.h"
#include "FirmwareUpdater.h"
#include "ModuleDownload.h"
#include "ReportLog.h"
#include "ScriptedPort.h"

namespace qtravix {
namespace {

using Texts = std::vector<std::string>;

// An answer as the adapter ends it: body, then "\r>".
std::string A(const std::string& body) { return body + "\r>"; }

// Copies both records with strcpy. The 253-character record in RecordsThatCannotBeSent needs 254
// bytes, so each record field must be at least that long.
AdapterBlock MakeBlock(const char* record1, const char* record2) {
  AdapterBlock block;
  std::strcpy(block.record1, record1);
  std::strcpy(block.record2, record2);
  return block;
}

Texts Repeat(const std::string& text, int times) { return Texts(static_cast<size_t>(times), text); }

// Concatenates the lists in order, so that expectations like three repeats followed by an
// acknowledgement read as one list.
Texts Join(std::initializer_list<Texts> parts) {
  Texts all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The results used here are 0 for a block taken, -1 for a pack not taken in time, -3 for an answer
// that is neither the expected acknowledgement nor a repeat request, and -4 for a block asked for
// a third time. A pack counts only if it is acknowledged within its first four sends.
TEST(AdapterDownloadStepTest, BlockAcknowledgementsAndRepeatRequests) {
  const std::string r1 = "ZQBLAAAA\r";  // record 1 "01AAAA" without its device type byte
  const std::string r2 = "ZQBLBBBB\r";
  // "..." acknowledges pack 1 and "OK" acknowledges pack 2. "RepPack" asks for the same pack
  // again, and "RepBlock" asks for the whole block starting again from pack 1.
  const std::string ack1 = A("...\r"), ok = A("OK\r"), rep_pack = A("RepPack\r"), rep_block = A("RepBlock\r");
  struct Case {
    const char* name;
    Texts answers;
    int result;
    Texts commands;
  } cases[] = {
      {"both packs at once", {ack1, ok}, 0, {r1, r2}},
      {"pack 1 after two repeats", {rep_pack, rep_pack, ack1, ok}, 0, {r1, r1, r1, r2}},
      {"pack 1 on its fourth send", Join({Repeat(rep_pack, 3), {ack1, ok}}), 0, Join({Repeat(r1, 4), {r2}})},
      {"pack 1 on its fifth send does not count", Join({Repeat(rep_pack, 4), {ack1}}), -1, Repeat(r1, 5)},
      {"pack 1 repeated six times", Repeat(rep_pack, 6), -1, Repeat(r1, 6)},
      {"pack 1 unexpected after four repeats", Join({Repeat(rep_pack, 4), {A("?")}}), -3, Repeat(r1, 5)},
      {"pack 1 unexpected", {A("OK\r")}, -3, {r1}},
      {"pack 2 repeated, then taken", {ack1, rep_pack, rep_pack, rep_pack, ok}, 0, Join({{r1}, Repeat(r2, 4)})},
      {"pack 2 on its fifth send does not count", Join({{ack1}, Repeat(rep_pack, 4), {ok}}), -1,
       Join({{r1}, Repeat(r2, 5)})},
      {"pack 2 repeat request wins over OK", {ack1, A("RepPack\rOK\r"), ok}, 0, {r1, r2, r2}},
      {"pack 2 unexpected", {ack1, A("...\r")}, -3, {r1, r2}},
      {"block repeated twice, then taken", {ack1, rep_block, ack1, rep_block, ack1, ok}, 0, {r1, r2, r1, r2, r1, r2}},
      {"block asked for a third time", {ack1, rep_block, ack1, rep_block, ack1, rep_block}, -4,
       {r1, r2, r1, r2, r1, r2}},
      {"block repeat request wins over OK", {ack1, A("OK\rRepBlock\r"), ack1, ok}, 0, {r1, r2, r1, r2}},
      // Each record goes through three exchanges before the pack fails.
      {"silent adapter", {}, -1, Repeat(r1, 3)},
      {"prompt-less acknowledgement is a failed exchange", {"...\r", ack1, ok}, 0, {r1, r1, r2}},
  };
  // Each case gets its own port, so the recorded commands start empty and the scripted answers
  // start at the first one.
  for (const auto& c : cases) {
    ScriptedPort port(c.answers);
    // Every block here is built from "01AAAA" and "02BBBB", so the only commands possible are r1
    // and r2.
    EXPECT_EQ(SendBlock(StepSession(port), MakeBlock("01AAAA", "02BBBB")), c.result) << c.name;
    EXPECT_EQ(port.commands, c.commands) << c.name;
  }
}

// Device types 00, 01 and 02 are sent and others give -2 with nothing written. Record 2 is checked
// only after record 1 has gone out. A record whose command would exceed 255 characters gives -1
// before anything is sent.
TEST(AdapterDownloadStepTest, RecordsThatCannotBeSent) {
  const std::string ack1 = A("...\r"), ok = A("OK\r");
  struct Case {
    const char* name;
    std::string record1, record2;
    int result;
    Texts commands;
  } cases[] = {
      {"device type 03 in record 1", "03AAAA", "01BBBB", -2, {}},
      {"device type 10 in record 1", "10AAAA", "01BBBB", -2, {}},
      {"device type 03 in record 2", "01AAAA", "03BBBB", -2, {"ZQBLAAAA\r"}},
      {"empty record", "", "01BBBB", -2, {}},
      {"device types 00 and 02", "00AAAA", "02BBBB", 0, {"ZQBLAAAA\r", "ZQBLBBBB\r"}},
      // "ZQBL" + 250 digits + "\r" is exactly 255 characters.
      {"longest record", "01" + std::string(250, 'C'), "01BBBB", 0, {"ZQBL" + std::string(250, 'C') + "\r", "ZQBLBBBB\r"}},
      {"record one digit too long", "01" + std::string(251, 'C'), "01BBBB", -1, {}},
  };
  for (const auto& c : cases) {
    // Every case is given the answers for a complete block, so only the validation of the records
    // decides the outcome.
    ScriptedPort port({ack1, ok});
    EXPECT_EQ(SendBlock(StepSession(port), MakeBlock(c.record1.c_str(), c.record2.c_str())), c.result) << c.name;
    EXPECT_EQ(port.commands, c.commands) << c.name;
  }
}

// ExchangeRetry resends until an exchange returns a prompt-ended answer. "no prompt" fails, and
// then "OK\r>" succeeds with its length, 4. RequestDownload makes three attempts, whether the port
// stays silent or every write fails.
TEST(AdapterDownloadStepTest, RetryStopsAtTheFirstAnswer) {
  ScriptedPort port({"no prompt", A("OK")});
  char reply[kStepReplySize];
  EXPECT_EQ(ExchangeRetry(StepSession(port), "ZQUPDT03\r", reply, 2000, 2000), 4);
  EXPECT_EQ(port.commands, Repeat("ZQUPDT03\r", 2));

  ScriptedPort silent;
  EXPECT_EQ(RequestDownload(StepSession(silent), reply), kExchangeNoByte);
  EXPECT_EQ(silent.commands, Repeat("ZQUPDT03\r", 3));

  ScriptedPort broken;
  broken.write_fails = true;
  EXPECT_EQ(RequestDownload(StepSession(broken), reply), kExchangeSendError);
  EXPECT_EQ(broken.commands.size(), 3u);
}

TEST(AdapterDownloadStepTest, StopSequences) {
  // With the echo on, the reply read begins with "ZQFL" and never with "OK".
  ScriptedPort echoed({A("OK")});
  // StopDownload sends "ZQFL\r" and needs the reply to start with "OK". With echo on, the reply
  // starts with the echoed command instead.
  EXPECT_EQ(StopDownload(StepSession(echoed)), kStopNotOk);
  ScriptedPort plain({A("OK")}, false);
  EXPECT_EQ(StopDownload(StepSession(plain)), kStopConfirmed);
  ScriptedPort silent;
  EXPECT_EQ(StopDownload(StepSession(silent)), kStopExchangeFailed);
  EXPECT_EQ(silent.commands, Texts{"ZQFL\r"});

  // 8 characters of "ZQBLFFF1", 129 zeros and "F\r" make 139. The tests cover four outcomes: both
  // answers OK return 1; an ERR to the end record stops before "ZQFL\r" is sent; an ERR to
  // "ZQFL\r" returns -1; silence returns the exchange's own code.
  const std::string end_record = "ZQBLFFF1" + std::string(129, '0') + "F\r";
  ASSERT_EQ(end_record.size(), 139u);
  struct Case {
    Texts answers;
    int result;
    Texts commands;
  } cases[] = {
      {{A("OK"), A("OK")}, 1, {end_record, "ZQFL\r"}},
      {{A("ERR"), A("OK")}, -1, {end_record}},
      {{A("OK"), A("ERR")}, -1, {end_record, "ZQFL\r"}},
      {{}, kExchangeNoByte, {end_record}},
  };
  for (const auto& c : cases) {
    ScriptedPort port(c.answers);
    EXPECT_EQ(StopWithEndRecord(StepSession(port)), c.result);
    EXPECT_EQ(port.commands, c.commands);
  }
}

// The cases expect this order: the request "ZQ DLBD 02\r" is sent and must be answered with an OK
// line; after that the speed is set; then the "KRS518 Update" announcement must follow; and
// finally an empty "\r" command must get OK. Failures before the announcement (-4, -8) restore
// 115200. Failures after it (-6, -7) leave 2000000 set. A refused or unanswered request (-2, -1)
// sets no speed at all.
TEST(ModuleDownloadStepTest, SpeedSwitch) {
  struct Case {
    const char* name;
    Texts answers;  // the announcement rides on the answer to "ZQ DLBD 02\r"
    int32_t set_baud_result;
    int result;
    std::vector<int32_t> bauds;
    Texts commands;
  } cases[] = {
      {"switched", {"OK\rKRS518 Update\r", A("OK")}, 0, 1, {2000000}, {"ZQ DLBD 02\r", "\r"}},
      {"request refused", {"ERR\r"}, 0, -2, {}, {"ZQ DLBD 02\r"}},
      {"request unanswered", {}, 0, -1, {}, {"ZQ DLBD 02\r"}},
      {"speed not settable", {"OK\rKRS518 Update\r"}, -1, -3, {2000000}, {"ZQ DLBD 02\r"}},
      {"no announcement", {"OK\r"}, 0, -4, {2000000, 115200}, {"ZQ DLBD 02\r"}},
      {"another announcement", {"OK\rKRS517 Update\r"}, 0, -8, {2000000, 115200}, {"ZQ DLBD 02\r"}},
      {"empty command refused", {"OK\rKRS518 Update\r", A("ERR")}, 0, -7, {2000000}, {"ZQ DLBD 02\r", "\r"}},
      {"empty command unanswered", {"OK\rKRS518 Update\r"}, 0, -6, {2000000}, {"ZQ DLBD 02\r", "\r"}},
  };
  for (const auto& c : cases) {
    // No echo here, because these answers are read as lines rather than through prompt-ended
    // exchanges.
    ScriptedPort port(c.answers, false);
    port.set_baud_result = c.set_baud_result;
    EXPECT_EQ(SwitchModuleBaud(StepSession(port), 2000000), c.result) << c.name;
    EXPECT_EQ(port.bauds, c.bauds) << c.name;
    EXPECT_EQ(port.commands, c.commands) << c.name;
  }
}

// A line is sent as "ZQDLDT" + digits + "\r", at most three times. Success returns the exchange
// length, 5 for "OK\r\r>". ERR02 is retried unless module_flag is set, in which case it ends the
// line with -2. Only "OK\r" acknowledges a line. A prompt-less OK is not resent, but its result is
// the exchange's failure code.
TEST(ModuleDownloadStepTest, LineAttemptsAndTheEnd) {
  const std::string line = "ZQDLDT0002AABB65\r";
  struct Case {
    const char* name;
    bool module_flag;
    Texts answers;
    int result;
    int sends;
  } cases[] = {
      {"taken", false, {A("OK\r")}, 5, 1},
      {"ERR02 retried without the module flag", false, {A("ERR02"), A("ERR02"), A("OK\r")}, 5, 3},
      {"ERR02 ends the line with the module flag", true, {A("ERR02"), A("OK\r")}, -2, 1},
      {"refused three times", false, Repeat(A("ERR02"), 3), -1, 3},
      {"OK without carriage return is no acknowledgement", true, Repeat("OK>", 3), -1, 3},
      // The acceptance is judged by the text, so a prompt-less OK still counts.
      {"prompt-less OK", false, {"OK\r"}, kExchangeNoByte, 1},
  };
  for (const auto& c : cases) {
    ScriptedPort port(c.answers);
    StepSession step(port);
    // module_flag lives in the session state, so the session is named and set before the call.
    step.state.module_flag = c.module_flag;
    EXPECT_EQ(SendModuleLine(step, "0002AABB65"), c.result) << c.name;
    EXPECT_EQ(port.commands, Repeat(line, c.sends)) << c.name;
  }

  ScriptedPort ended({"NO\r", "OK\r"});
  // EndModuleDownload resends "ZQDLED\r" until it gets "OK\r", for at most three sends. It returns
  // the line length 3 on success, and -1 after three refusals; the fourth scripted answer is never
  // read.
  EXPECT_EQ(EndModuleDownload(StepSession(ended)), 3);
  EXPECT_EQ(ended.commands, Repeat("ZQDLED\r", 2));
  ScriptedPort never({"NO\r", "NO\r", "NO\r", "OK\r"});
  EXPECT_EQ(EndModuleDownload(StepSession(never)), -1);
  EXPECT_EQ(never.commands, Repeat("ZQDLED\r", 3));
}

}  // namespace
}  // namespace qtravix
