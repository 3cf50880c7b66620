// Whole updates through FirmwareUpdater (Init, Open, Run, Close), and one
// through a session of its own, against
// the adapter simulator on a real pseudo-terminal, a few over loopback
// TCP and over a Bluetooth link that a mock BlueZ hands to our profile. Each row states the exact report stream and the exact commands the
// simulator received; after every success the image it received must be
// the file's records (adapter) or lines (module).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "AdapterSimulator.h"
#include "FirmwareUpdater.h"
#include "ImageBuilder.h"
#include "MockBluez.h"
#include "ReportLog.h"
#include "ReportTexts.h"
#include "UpdateProcedure.h"

namespace qtravix {
namespace {


// Chooses how RunRow starts the simulator. Over Bluetooth the port spec is the mock's fixed target
// rather than one the simulator names.
enum class Link { kPty, kTcp, kBluetooth };

// The paired adapter of the mock BlueZ whose link reaches the simulator.
constexpr char kBluetoothTarget[] = "bt|00:1D:A5:68:98:8B";

// Variants are made by copying a row and changing a few fields, so the defaults matter: PTY link,
// adapter profile, empty scenario and a finished run.
struct Row {
  std::string name;
  Link link = Link::kPty;
  sim::Profile profile = sim::Profile::Adapter(2);
  sim::Scenario scenario;
  sim::BuiltImage image;
  int cancel_at = 0;  // the test asks to cancel when this progress is reported; 0: never
  // Failing rows set kRunFailed, and RunRow then expects the last text report to be judged a
  // failure.
  int result = kRunFinished;
  Texts reports;
  Texts commands;
  int received = -1;  // records or lines, from the file's start, the simulator must hold; -1: not checked
};

// Report texts beside the shared ones.
constexpr char kFileInvalid[] = "**Failed** File is Invalid!\r\n";
// kTooLow and kHigher lack the "**Failed**" mark, yet the rows ending on them expect a failure
// flag.
constexpr char kFormatError[] = "**Failed** update file format error!\r\n";
constexpr char kConnectionError[] = "**Failed** Device connection error!\r\n";
constexpr char kTooLow[] = "This software version is too low, please download the latest software version.!\r\n";
constexpr char kStartFail[] = "**Failed** Request start download fail!\r\n";
constexpr char kModuleStopFail[] = "**Failed** Request stop download fail!\r\n";
constexpr char kUpgradeTeFirst[] = "Please upgrade to version qTravix_TE_V2.2.2X first!\r\n";
constexpr char kHigher[] = "The device firmware version number is higher, please use the latest firmware file.!\r\n";

// Built through AtLine so a row can name the index the engine reports. For adapter records this
// counts from 0, as DeviceTypeError(0) for a fault at the first record shows.
std::string DeviceTypeError(int line) { return AtLine("**Failed** Device type error on %d line!\r\n", line); }
std::string ReplyError(int line) { return AtLine("**Failed** Reply error on %d line!\r\n", line); }
std::string RepeatError(int line) { return AtLine("**Failed** Repeat three times error on %d line!\r\n", line); }

// Sent after ZQFL. EndRecordRefused matches it as a simulator command with the trailing CR
// removed, the form in which rules name commands.
const std::string kEndRecord = "ZQBLFFF1" + std::string(129, '0') + "F\r";

// Commands of the adapter path.
const Texts kStart = {"ATE1\r", "ZQVERS\r", "ZQDLKRS518\r"};
// In order: the first ELM check, IdentifyAdapter's ZQI and ZQPROI, CheckElmVersion's ATI, the
// firmware gate's ZQI, and the download request.
const Texts kIdentified = {"ATI\r", "ZQI\r", "ZQPROI\r", "ATI\r", "ZQI\r", "ZQUPDT03\r"};
// "ZQFL" is read with its echo, so it never counts as confirmed: the
// end record always follows.
const Texts kStop = {"ZQFL\r", kEndRecord, "ZQFL\r"};
// The closing version update for device kind 2, the kind that successful adapter runs leave in the
// engine.
const Texts kSetVersion = {"ZQVERS\r", "ZQ UCS_ATI ELM327 v2.2\r"};

// Reports of the adapter path.
const Texts kAdapterHead = {kOpened, P(1), P(2), P(3), kConnectionOk, P(4), P(5)};
// P(99) comes before the stop exchange, so a refused end record ends on P(99) and kStopFail, with
// no P(100).
const Texts kAdapterTail = {P(99), kFinished, P(100)};
// 8 records, 8 line ends: 90 / 8 per record.
const Texts kEightRecordProgress = {P(27), P(50), P(72), P(95)};

// Commands of the module path.
const Texts kModuleSwitch = {"ZQDLKRS518\r", "ZQ DLBD 02\r", "\r"};

// Expected commands carry upper-case hex whatever case the image lines use.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Record `index` as its "ZQBL" command: the device type byte stays home.
std::string Record(const sim::BuiltImage& image, size_t index) {
  // at() throws on an index past the image, so a row asking for a missing record fails the test
  // instead of reading out of range.
  return "ZQBL" + Upper(image.lines.at(index).substr(2)) + "\r";
}
// Takes indexes in the given order, repeats allowed, to spell out resent pairs such as {0, 1, 0,
// 1}.
Texts Records(const sim::BuiltImage& image, std::initializer_list<size_t> indexes) {
  Texts commands;
  for (size_t i : indexes) commands.push_back(Record(image, i));
  return commands;
}
// Covers from up to but not including to.
Texts RecordRange(const sim::BuiltImage& image, size_t from, size_t to) {
  Texts commands;
  for (size_t i = from; i < to; ++i) commands.push_back(Record(image, i));
  return commands;
}
// Module lines are sent whole, unlike adapter records.
std::string Line(const sim::BuiltImage& image, size_t index) { return "ZQDLDT" + Upper(image.lines.at(index)) + "\r"; }
Texts LineRange(const sim::BuiltImage& image, size_t from, size_t to) {
  Texts commands;
  for (size_t i = from; i < to; ++i) commands.push_back(Line(image, i));
  return commands;
}

// Turns a line's hex text into the bytes the simulator should hold, two digits per byte, so "1A"
// gives 1*16+10 = 26. A trailing odd digit is dropped, and only hex digits are expected.
std::vector<uint8_t> HexBytes(const std::string& digits) {
  auto value = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10; };
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) bytes.push_back(static_cast<uint8_t>(value(digits[i]) * 16 + value(digits[i + 1])));
  return bytes;
}

// Eight records by default; OddRecordCountLeavesTheLastRecordHome uses seven.
sim::BuiltImage AdapterImage(int records = 8) {
  sim::AdapterImageOptions options;
  options.recordCount = records;
  return sim::BuildAdapterImage(options);
}

sim::BuiltImage ModuleImage() {
  sim::ModuleImageOptions options;
  options.lineCount = 3;
  return sim::BuildModuleImage(options);
}

// The rows use replies in turn for each match after the first `after` matches, which get the
// natural answer. An empty text also means the natural answer. repeat_last keeps giving the last
// reply once the list runs out.
sim::Rule Reply(const std::string& command, std::vector<std::string> replies, int after = 0, bool repeat_last = false) {
  sim::Rule rule;
  rule.command = command;
  rule.exact = true;
  rule.after = after;
  rule.repeat_last = repeat_last;
  for (auto& text : replies) {
    sim::Action action;
    if (text.empty()) {
      action.kind = sim::Action::Kind::kNatural;
    } else {
      action.kind = sim::Action::Kind::kReply;
      action.text = text;
    }
    rule.actions.push_back(action);
  }
  return rule;
}
// Not exact, so the rule applies to every ZQBL record command.
sim::Rule RecordReplies(std::vector<std::string> replies, int after = 0, bool repeat_last = false) {
  sim::Rule rule = Reply("ZQBL", std::move(replies), after, repeat_last);
  rule.exact = false;
  return rule;
}
// Likewise for every ZQDLDT module line.
sim::Rule LineReplies(std::vector<std::string> replies, int after = 0, bool repeat_last = false) {
  sim::Rule rule = Reply("ZQDLDT", std::move(replies), after, repeat_last);
  rule.exact = false;
  return rule;
}
// One action of the given kind, such as silence or hang-up, on one exact command, with neither
// after nor repeat_last set.
sim::Rule Act(const std::string& command, sim::Action::Kind kind) {
  sim::Rule rule;
  rule.command = command;
  rule.exact = true;
  sim::Action action;
  action.kind = kind;
  rule.actions.push_back(action);
  return rule;
}

// The adapter path over the eight-record image: the success row, its TCP and Bluetooth copies,
// then failures and variants, each with its full expected report and command stream.
std::vector<Row> AdapterRows() {
  std::vector<Row> rows;
  const sim::BuiltImage image = AdapterImage();
  const Texts all_records = RecordRange(image, 0, 8);

  Row success;
  success.name = "AdapterWithElmAnswer";
  success.image = image;
  success.reports = kAdapterHead + kEightRecordProgress + kAdapterTail;
  success.commands = kStart + kIdentified + all_records + kStop + kSetVersion;
  success.received = 8;
  rows.push_back(success);

  // The copies keep every expected stream unchanged, so the link must not alter a single report or
  // command.
  Row tcp = success;
  tcp.name = "AdapterWithElmAnswerOverTcp";
  tcp.link = Link::kTcp;
  rows.push_back(tcp);

  Row bluetooth = success;
  bluetooth.name = "AdapterWithElmAnswerOverBluetooth";
  bluetooth.link = Link::kBluetooth;
  rows.push_back(bluetooth);

  {
    // No identification; the device kind is the one of no earlier run (0),
    // whose "v" marker is the first lower-case "v" of the identity: the
    // version text is too long and no set command goes out.
    Row row = success;
    row.name = "AdapterWithoutElmAnswer";
    row.scenario.rules = {Reply("ATI", {"OBDII v1.5\r"})};
    // With no ELM answer the identification commands are skipped and ZQUPDT03 goes out twice. The
    // run still finishes with the same reports and all eight records received.
    row.commands = kStart + Texts{"ATI\r", "ZQUPDT03\r", "ZQUPDT03\r"} + all_records + kStop + Texts{"ZQI\r"};
    rows.push_back(row);
  }
  {
    Row row = success;
    row.name = "AdapterSilentToVersionQueryTakesAdapterPath";
    // A silent ZQVERS still leads to the adapter path, but kStart's ZQDLKRS518 is never sent.
    row.scenario.rules = {Act("ZQVERS", sim::Action::Kind::kSilence)};
    row.commands = Texts{"ATE1\r", "ZQVERS\r"} + kIdentified + all_records + kStop + kSetVersion;
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "OddRecordCountLeavesTheLastRecordHome";
    row.image = AdapterImage(7);
    // Progress is 5 plus 90 times the records sent, divided by the seven in the file and
    // truncated: 5 + 180/7 = 30, then 56 and 82. The same rule gives 27, 50, 72 and 95 for eight
    // records.
    row.reports = kAdapterHead + Texts{P(30), P(56), P(82)} + kAdapterTail;
    row.commands = kStart + kIdentified + RecordRange(row.image, 0, 6) + kStop + kSetVersion;
    row.received = 6;
    rows.push_back(row);
  }
  {
    Row row = success;
    row.name = "PackRepeatedTwice";
    // Each RepPack makes the engine resend the record, so record 0 goes out three times; the last
    // of these is counted in all_records.
    row.scenario.rules = {RecordReplies({"RepPack\r", "RepPack\r"})};
    row.commands = kStart + kIdentified + Records(image, {0, 0}) + all_records + kStop + kSetVersion;
    rows.push_back(row);
  }
  {
    Row row = success;
    row.name = "BlockRepeatedTwice";
    // With after = 1, record 0 passes and record 1 gets RepBlock. The resent 0 gets the natural
    // answer and the resent 1 gets RepBlock again, giving 0, 1, 0, 1 before the pair is accepted.
    row.scenario.rules = {RecordReplies({"RepBlock\r", "", "RepBlock\r"}, 1)};
    row.commands = kStart + kIdentified + Records(image, {0, 1, 0, 1}) + all_records + kStop + kSetVersion;
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "BlockRepeatedThreeTimes";
    row.image = image;
    row.scenario.rules = {RecordReplies({"RepBlock\r", "", "RepBlock\r", "", "RepBlock\r"}, 3)};
    row.result = kRunFailed;
    row.reports = kAdapterHead + Texts{P(27), RepeatError(2), kStopFail};
    // The third RepBlock on the pair 2 and 3 ends the run. The error names record 2, and kStopFail
    // is reported though no ZQFL is sent.
    row.commands = kStart + kIdentified + Records(image, {0, 1, 2, 3, 2, 3, 2, 3});
    rows.push_back(row);
  }
  {
    // A failure of the last block still ends the loop as done.
    Row row;
    row.name = "LastBlockRepeatedThreeTimesStillFinishes";
    row.image = image;
    row.scenario.rules = {RecordReplies({"RepBlock\r", "", "RepBlock\r", "", "RepBlock\r"}, 7)};
    // The error on the last pair is reported and no 95 follows. Yet the stop exchange and version
    // update still run, and the simulator holds only the six accepted records.
    row.reports = kAdapterHead + Texts{P(27), P(50), P(72), RepeatError(6)} + kAdapterTail;
    row.commands = kStart + kIdentified + RecordRange(image, 0, 8) + Records(image, {6, 7, 6, 7}) + kStop + kSetVersion;
    row.received = 6;
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "PackNeverAcknowledged";
    row.image = image;
    row.scenario.rules = {RecordReplies({"RepPack\r"}, 2, true)};
    row.result = kRunFailed;
    row.reports = kAdapterHead + Texts{P(27)} + Times(4, {SendingError(2)}) + Texts{kStopFail};
    // Four rounds of six sends of record 2, 24 in all, each round ending in one SendingError(2).
    row.commands = kStart + kIdentified + Records(image, {0, 1}) + Times(24, {Record(image, 2)});
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "DeviceTypeErrorSendsNothing";
    sim::AdapterImageOptions options;
    options.faults = {{sim::ImageFault::kDeviceType, 0, 3}};
    row.image = sim::BuildAdapterImage(options);
    row.result = kRunFailed;
    row.reports = kAdapterHead + Times(4, {DeviceTypeError(0)}) + Texts{kStopFail};
    // No record is sent: the device type error on record 0 is reported four times before
    // kStopFail.
    row.commands = kStart + kIdentified;
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "UnexpectedRecordReply";
    row.image = image;
    row.scenario.rules = {RecordReplies({"?\r"}, 0, true)};
    row.result = kRunFailed;
    row.reports = kAdapterHead + Times(4, {ReplyError(0)}) + Texts{kStopFail};
    // Every record reply is "?", so record 0 is sent four times, each followed by ReplyError(0).
    row.commands = kStart + kIdentified + Times(4, {Record(image, 0)});
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "EndRecordRefused";
    row.image = image;
    row.scenario.rules = {Reply(kEndRecord.substr(0, kEndRecord.size() - 1), {"ERR\r"})};
    row.result = kRunFailed;
    row.reports = kAdapterHead + kEightRecordProgress + Texts{P(99), kStopFail};
    // The refused end record is the last command; no second ZQFL or version update follows.
    row.commands = kStart + kIdentified + all_records + Texts{"ZQFL\r", kEndRecord};
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "CancelStopsAtTheNextBlock";
    row.image = image;
    // RunRow requests the cancel inside the report of 27, after the first pair. The next pair is
    // never sent, and kStopFail closes the stream.
    row.cancel_at = 27;
    row.result = kRunFailed;
    row.reports = kAdapterHead + Texts{P(27), kStopFail};
    row.commands = kStart + kIdentified + Records(image, {0, 1});
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "NoAnswerToAti";
    row.image = image;
    row.scenario.rules = {Act("ATI", sim::Action::Kind::kSilence)};
    row.result = kRunFailed;
    // With no answer to ATI the run stops after P(2) with kPowerOn, before any identification
    // command.
    row.reports = {kOpened, P(1), P(2), kPowerOn};
    row.commands = kStart + Texts{"ATI\r"};
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "NeitherElmNorDownloadRequestAccepted";
    row.image = image;
    row.scenario.rules = {Reply("ATI", {"OBDII v1.5\r"}), Reply("ZQUPDT03", {"?\r"})};
    row.result = kRunFailed;
    // No kConnectionOk is reported: the refused download request gives kConnectionError and then
    // kPowerOn.
    row.reports = {kOpened, P(1), P(2), P(3), kConnectionError, kPowerOn};
    row.commands = kStart + Texts{"ATI\r", "ZQUPDT03\r"};
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "LineDroppedAtDownloadRequest";
    row.image = image;
    row.scenario.rules = {Act("ZQUPDT03", sim::Action::Kind::kHangUp)};
    row.result = kRunFailed;
    row.reports = {kOpened, P(1), P(2), P(3), kConnectionOk, P(4), kStartFail};
    row.commands = kStart + kIdentified;
    rows.push_back(row);

    // The radio link drops: the port fails at once, as the pty does.
    row.name = "LinkDroppedAtDownloadRequestOverBluetooth";
    // The row was pushed by value, so changing it here adds a second, independent row.
    row.link = Link::kBluetooth;
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "ImageOfAnotherModel";
    sim::AdapterImageOptions options;
    options.productId = "QT-RA-0001";
    options.modelName = "KRS5182";
    options.versionText = "qTravix_RA_V2.2.31";
    row.image = sim::BuildAdapterImage(options);
    row.result = kRunFailed;
    row.reports = {kOpened, P(1), P(2), P(3), kConnectionOk, P(4), kMismatch};
    // The identity check fails, so ZQPROI is never asked.
    row.commands = kStart + Texts{"ATI\r", "ZQI\r"};
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "ImageOfAnotherProduct";
    sim::AdapterImageOptions options;
    options.productId = "QT-TE-0002";
    row.image = sim::BuildAdapterImage(options);
    row.result = kRunFailed;
    row.reports = {kOpened, P(1), P(2), P(3), kConnectionOk, P(4), kMismatch};
    // The identity matches, so ZQPROI is asked before the mismatch is reported.
    row.commands = kStart + Texts{"ATI\r", "ZQI\r", "ZQPROI\r"};
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "ElmVersionTooNew";
    row.image = image;
    row.profile.elm_version = "2.3";
    row.result = kRunFailed;
    row.reports = {kOpened, P(1), P(2), P(3), kConnectionOk, P(4), kTooLow};
    // ATI goes out four more times before kTooLow ends the run.
    row.commands = kStart + Texts{"ATI\r", "ZQI\r", "ZQPROI\r"} + Times(4, {"ATI\r"});
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "OldAdapterNeedsTheTransitionalImageFirst";
    row.image = image;
    row.profile.firmware_version = "2.2.28";
    row.result = kRunFailed;
    row.reports = {kOpened, P(1), P(2), P(3), kConnectionOk, P(4), kUpgradeTeFirst};
    // The firmware gate's ZQI is the last command; the refusal names the TE transitional build.
    row.commands = kStart + Texts{"ATI\r", "ZQI\r", "ZQPROI\r", "ATI\r", "ZQI\r"};
    rows.push_back(row);
  }
  {
    sim::AdapterImageOptions options;
    options.versionText = "qTravix_TE_V2.2.2X";
    // The transitional image is refused with kHigher for the profile's default firmware and
    // accepted in full for an adapter at 2.2.28.
    const sim::BuiltImage transitional = sim::BuildAdapterImage(options);

    Row refused;
    refused.name = "TransitionalImageRefusedFromTheGateOn";
    refused.image = transitional;
    refused.result = kRunFailed;
    refused.reports = {kOpened, P(1), P(2), P(3), kConnectionOk, P(4), kHigher};
    refused.commands = kStart + Texts{"ATI\r", "ZQI\r", "ZQPROI\r", "ATI\r", "ZQI\r"};
    rows.push_back(refused);

    Row taken;
    taken.name = "TransitionalImageTakenBeforeTheGate";
    taken.image = transitional;
    taken.profile.firmware_version = "2.2.28";
    taken.reports = kAdapterHead + kEightRecordProgress + kAdapterTail;
    taken.commands = kStart + kIdentified + RecordRange(transitional, 0, 8) + kStop + kSetVersion;
    taken.received = 8;
    rows.push_back(taken);
  }
  return rows;
}

// Rows where the file or its model decides the outcome, each a failed run built by row_for.
std::vector<Row> ImageCheckRows() {
  std::vector<Row> rows;
  auto row_for = [](const std::string& name, sim::BuiltImage image, Texts reports, Texts commands) {
    Row row;
    row.name = name;
    row.image = std::move(image);
    row.result = kRunFailed;
    row.reports = std::move(reports);
    row.commands = std::move(commands);
    return row;
  };
  sim::BuiltImage short_file;
  short_file.bytes = std::string(137, '0');
  // 137 bytes fail right after opening, before any command is sent.
  rows.push_back(row_for("FileOf137Bytes", short_file, {kOpened, P(1), kFileInvalid}, {}));
  sim::BuiltImage just_long_enough;
  just_long_enough.bytes = std::string(136, '0') + "\r\n";  // one record whose bytes sum to 0
  // One byte more passes that check and gets through kStart before the format error.
  rows.push_back(row_for("FileOf138Bytes", just_long_enough, {kOpened, P(1), P(2), kFormatError}, kStart));
  // A module image sent to an adapter profile ends with kPowerOn after kStart.
  rows.push_back(row_for("ModuleImageOnAnAdapter", ModuleImage(), {kOpened, P(1), P(2), kPowerOn}, kStart));

  struct ModelCase {
    const char* name;
    const char* model;
    const char* version;
    const char* report;
  } models[] = {
      {"ModelIndexZero", "Zolt03", "qTravix_TE_V2.2.31", kFileInvalid},
      {"ModelIndexFour", "Zolt01", "qTravix_TE_V2.2.31", kFileInvalid},
      {"UnknownModel", "krs5181", "qTravix_TE_V2.2.31", kFormatError},
      {"EmptyModelNameIsTheModule", "", "qTravix_TE_V2.2.31", kPowerOn},
      {"VersionWithoutCapitalV", "KRS5181", "qTravix_TE_v2.2.31", kFormatError},
  };
  // Zolt03 and Zolt01 give kFileInvalid. A lower-case model name or a lower-case "v" in the
  // version gives kFormatError, and an empty model name gives kPowerOn.
  for (const auto& m : models) {
    sim::AdapterImageOptions options;
    options.modelName = m.model;
    options.versionText = m.version;
    rows.push_back(row_for(m.name, sim::BuildAdapterImage(options), {kOpened, P(1), P(2), m.report}, kStart));
  }
  return rows;
}

std::vector<Row> ModuleRows() {
  std::vector<Row> rows;
  const sim::BuiltImage image = ModuleImage();  // 3 lines and the trailer: 4 line ends
  // The module path asks ZQI right after ZQVERS, with no ATI.
  const Texts module_start = {"ATE1\r", "ZQVERS\r", "ZQI\r"};
  // Module runs report P(4) and the speed change, but never kConnectionOk.
  const Texts head = {kOpened, P(1), P(2), P(3), P(4), kBaudChanged};

  Row success;
  success.name = "ModuleWithSpeedSwitch";
  success.profile = sim::Profile::Module();
  success.image = image;
  success.reports = head + Texts{P(27), P(50), P(72), kFinished, P(100)};
  // The module path closes with ZQDLED alone: no ZQFL, end record or version update.
  success.commands = module_start + kModuleSwitch + LineRange(image, 0, 3) + Texts{"ZQDLED\r"};
  success.received = 3;
  rows.push_back(success);

  Row tcp = success;
  tcp.name = "ModuleOverTcp";
  tcp.link = Link::kTcp;
  rows.push_back(tcp);

  // The speed switch changes nothing on the radio link.
  Row bluetooth = success;
  bluetooth.name = "ModuleOverBluetooth";
  bluetooth.link = Link::kBluetooth;
  rows.push_back(bluetooth);

  {
    Row row;
    row.name = "ModuleGivenAnAdapterImage";
    row.profile = sim::Profile::Module();
    row.image = AdapterImage();
    row.result = kRunFailed;
    row.reports = {kOpened, P(1), P(2), kFileInvalid};
    // The file is refused before ZQI is asked.
    row.commands = {"ATE1\r", "ZQVERS\r"};
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "ExcludedModuleBuild";
    row.profile = sim::Profile::Module();
    row.profile.firmware_version = "2.2.01";
    row.image = image;
    row.result = kRunFailed;
    // The excluded build 2.2.01 is refused with kMismatch after ZQI, matching IdentifyModule's -1.
    row.reports = {kOpened, P(1), P(2), kMismatch};
    row.commands = module_start;
    rows.push_back(row);
  }
  {
    // Without "KRS518" in the version answer the module flag stays off:
    // no validation, no identification, and "ERR02" is retried.
    Row row = success;
    row.name = "ModuleFlagOffRetriesErr02";
    row.profile.vers_answer = "V1.0";
    row.scenario.rules = {LineReplies({"ERR02\r", "ERR02\r"}, 1)};
    row.commands = Texts{"ATE1\r", "ZQVERS\r"} + kModuleSwitch + LineRange(image, 0, 2) + Times(2, {Line(image, 1)}) +
                   LineRange(image, 2, 3) + Texts{"ZQDLED\r"};
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "Err02WithModuleFlagStillEndsTheDownload";
    row.profile = sim::Profile::Module();
    row.image = image;
    row.scenario.rules = {LineReplies({"ERR02\r"}, 1)};
    row.result = kRunFailed;
    row.reports = head + Texts{P(27), kFileInvalid, P(100), kPowerOn};
    row.commands = module_start + kModuleSwitch + LineRange(image, 0, 2) + Texts{"ZQDLED\r"};
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "ModuleLineRefused";
    row.profile = sim::Profile::Module();
    row.image = image;
    row.scenario.rules = {LineReplies({"ERR05\r"}, 1, true)};
    row.result = kRunFailed;
    row.reports = head + Texts{P(27), SendingError(2), P(100), kPowerOn};
    row.commands = module_start + kModuleSwitch + LineRange(image, 0, 1) + Times(3, {Line(image, 1)});
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "ModuleEndNotConfirmed";
    row.profile = sim::Profile::Module();
    row.image = image;
    sim::Rule refuse = Reply("ZQDLED", {"NO\r"}, 0, true);
    // The first reply's prompt is switched off. ZQDLED then goes out three times and the run ends
    // with kModuleStopFail, P(100) and kPowerOn.
    refuse.actions[0].prompt = false;
    row.scenario.rules = {refuse};
    row.result = kRunFailed;
    row.reports = head + Texts{P(27), P(50), P(72), kModuleStopFail, P(100), kPowerOn};
    row.commands = module_start + kModuleSwitch + LineRange(image, 0, 3) + Times(3, {"ZQDLED\r"});
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "ModuleLineWithWrongCheckByte";
    row.profile = sim::Profile::Module();
    row.profile.vers_answer = "V1.0";
    sim::ModuleImageOptions options;
    options.lineCount = 3;
    options.faults = {{sim::ImageFault::kWrongCheckByte, 1, 0}};
    row.image = sim::BuildModuleImage(options);
    row.result = kRunFailed;
    row.reports = head + Texts{P(27), kFileInvalid, P(100), kPowerOn};
    row.commands = Texts{"ATE1\r", "ZQVERS\r"} + kModuleSwitch + LineRange(row.image, 0, 1);
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "ModuleImageWithoutTrailer";
    row.profile = sim::Profile::Module();
    row.profile.vers_answer = "V1.0";
    sim::ModuleImageOptions options;
    options.lineCount = 3;
    options.faults = {{sim::ImageFault::kNoTrailer, 0, 0}};
    row.image = sim::BuildModuleImage(options);
    row.reports = head + Texts{P(35), P(65), P(95), kFinished, P(100)};  // 3 line ends
    row.commands = Texts{"ATE1\r", "ZQVERS\r"} + kModuleSwitch + LineRange(row.image, 0, 3) + Texts{"ZQDLED\r"};
    row.received = 3;
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "CancelStopsBeforeTheNextLine";
    row.profile = sim::Profile::Module();
    row.image = image;
    row.cancel_at = 27;
    row.result = kRunFailed;
    row.reports = head + Texts{P(27), P(100), kPowerOn};
    row.commands = module_start + kModuleSwitch + LineRange(image, 0, 1);
    rows.push_back(row);
  }
  return rows;
}

// Built anew on each call, so each test owns its rows and can edit them.
std::vector<Row> AllRows() {
  std::vector<Row> rows = AdapterRows();
  for (auto& row : ImageCheckRows()) rows.push_back(std::move(row));
  for (auto& row : ModuleRows()) rows.push_back(std::move(row));
  return rows;
}

// Every command the simulator received, once it has surely taken them
// all: a marker sent after the engine's last command arrives after them.
Texts SettledCommands(const sim::AdapterSimulator& simulator, Port* port) {
  constexpr char kMarker[] = "ZQMARK\r";
  constexpr int kSafetyNetMs = 10000;
  // With no port or a failed write there is no marker, so the wait ends only when the simulator
  // stops or the safety net runs out.
  const bool sent = port != nullptr && port->Write(kMarker, sizeof kMarker - 1, 2000);
  simulator.WaitFor(
      [&] {
        // A stopped simulator takes no more commands, so there is nothing left to wait for.
        if (!simulator.Running()) return true;
        const Texts commands = simulator.Commands();
        return sent && !commands.empty() && commands.back() == kMarker;
      },
      kSafetyNetMs);
  Texts commands = simulator.Commands();
  // The marker is removed so rows compare only the engine's own commands.
  if (!commands.empty() && commands.back() == kMarker) commands.pop_back();
  return commands;
}

// gtest prints the parameter by name alone instead of dumping its fields.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class UpdateEndToEnd : public ::testing::TestWithParam<Row> {};

// Up from the first Bluetooth row to the end of the process.
test::MockBluez& Bluez() {
  // A function-local static, so suites that use no Bluetooth row never start it.
  static test::MockBluez mock("devices");
  return mock;
}

// The simulator on one end of a socketpair, the other end with the mock
// BlueZ, which hands it to the engine's port when it connects.
std::unique_ptr<sim::AdapterSimulator> StartOverBluetooth(const sim::SimulatorOptions& options, std::string* error) {
  if (!Bluez().Ready()) {
    *error = Bluez().Error();
    return nullptr;
  }
  int ends[2];
  // SOCK_CLOEXEC keeps both ends out of any process the test starts.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    *error = "socketpair failed";
    return nullptr;
  }
  if (!Bluez().HandOverSerialEnd(ends[1])) {
    // ends[0] is still held here and is closed; only StartOnSocket would have taken it.
    close(ends[0]);
    *error = "the mock BlueZ did not take the link";
    return nullptr;
  }
  return sim::AdapterSimulator::StartOnSocket(options, ends[0], error);
}

// One update of `row` on `updater`, checked against the row.
void RunRow(FirmwareUpdater& updater, const Row& row) {
  SCOPED_TRACE(row.name);
  sim::SimulatorOptions options;
  options.profile = row.profile;
  options.scenario = row.scenario;
  std::string error;
  std::unique_ptr<sim::AdapterSimulator> simulator;
  std::string port_spec;
  switch (row.link) {
    case Link::kPty:
      simulator = sim::AdapterSimulator::StartPty(options, &error);
      break;
    case Link::kTcp:
      simulator = sim::AdapterSimulator::StartTcp(options, &error);
      break;
    case Link::kBluetooth:
      simulator = StartOverBluetooth(options, &error);
      // The engine reaches the simulator through the mock's paired device, not through a spec from
      // the simulator.
      port_spec = kBluetoothTarget;
      break;
  }
  ASSERT_TRUE(simulator) << error;
  // PTY and TCP simulators name their own port, with 38400 written in as the baud.
  if (port_spec.empty()) port_spec = simulator->PortSpec(38400);

  // One file per row name, removed once the port is closed.
  const std::string path = ::testing::TempDir() + "qtravix-e2e-" + row.name + ".hex";
  ASSERT_TRUE(sim::WriteImageFile(path, row.image.bytes));

  ReportLog log;
  log.Attach(updater);
  if (row.cancel_at > 0) {
    // RequestCancel runs within the engine's own report of that percent, so Run is still going
    // when it takes effect.
    log.on_progress = [&](int percent) {
      if (percent == row.cancel_at) updater.RequestCancel();
    };
  }
  const int slot = updater.Open(port_spec, path);
  // On a failed Open, the last report, if there is one, tells why.
  ASSERT_EQ(slot, 0) << (log.entries.empty() ? "" : log.entries.back());

  EXPECT_EQ(updater.Run(slot), row.result);
  // Collected before Close, while the port can still carry the marker.
  const Texts commands = SettledCommands(*simulator, updater.SlotPort(slot));
  updater.Close(slot);
  std::filesystem::remove(path);

  EXPECT_EQ(log.entries, row.reports);
  // As the front ends see it: a failed run ends on a failure report, a
  // finished one does not.
  ASSERT_FALSE(log.failures.empty());
  EXPECT_EQ(log.failures.back(), row.result != kRunFinished);
  EXPECT_EQ(commands, row.commands);
  if (row.received >= 0) {
    std::vector<std::vector<uint8_t>> expected;
    // Each expected record is the full line as bytes, including the two digits that Record leaves
    // out of the command.
    for (int i = 0; i < row.received; ++i) expected.push_back(HexBytes(row.image.lines[static_cast<size_t>(i)]));
    EXPECT_EQ(simulator->ReceivedRecords(), expected);
  }
}

TEST_P(UpdateEndToEnd, ReportsAndCommands) {
  // A new updater per row, so no engine values carry over; the test below shares one.
  FirmwareUpdater updater;
  RunRow(updater, GetParam());
}

// The module flag and the device kind live in the engine from run to run.
TEST(UpdateEndToEndAcrossRuns, EngineValuesOutliveTheRun) {
  const std::vector<Row> rows = AllRows();
  auto row_named = [&](const std::string& name) {
    // The row is copied out by name, so later edits leave the list untouched.
    return *std::find_if(rows.begin(), rows.end(), [&](const Row& row) { return row.name == name; });
  };
  FirmwareUpdater updater;
  RunRow(updater, row_named("AdapterWithElmAnswer"));
  EXPECT_EQ(updater.State().device_kind, 2);

  // Nothing is identified without the ELM327 answer, so the device kind of
  // the earlier run chooses how the reported version is set.
  Row unidentified = row_named("AdapterWithoutElmAnswer");
  // Checks that the row ends on the lone ZQI sent for kind 0. That ZQI is then replaced with kind
  // 2's ZQVERS exchange, since kind 2 is left over from the run before.
  ASSERT_EQ(unidentified.commands.back(), "ZQI\r");
  unidentified.commands.pop_back();
  unidentified.commands = unidentified.commands + kSetVersion;
  RunRow(updater, unidentified);

  RunRow(updater, row_named("ModuleWithSpeedSwitch"));
  // Set by the module run and kept by the updater after Run returns.
  EXPECT_TRUE(updater.State().module_flag);
  // The next run clears the module flag before it asks: "ERR02" is retried.
  RunRow(updater, row_named("ModuleFlagOffRetriesErr02"));
  EXPECT_FALSE(updater.State().module_flag);
  EXPECT_EQ(updater.State().device_kind, 5);
}

// The clock the session runs by, telling its pauses.
class RecordingClock : public ClockSource {
 public:
  uint32_t TickCount() override { return qtravix::TickCount(); }
  // Delegates to the real clock, so timing is unchanged; only sleeps are recorded.
  void SleepMs(int32_t ms) override {
    sleeps.push_back(ms);
    // The qtravix:: qualification calls the free function, not this override, so there is no
    // recursion.
    qtravix::SleepMs(ms);
  }
  std::vector<int32_t> sleeps;
};

// A session needs no updater's slot, callback or cancel flag: the same
// update as a row, over a port the updater opened, with the session's own
// engine values, listener and clock.
TEST(UpdateSessionEndToEnd, RunsOverAnyPortWithItsOwnListenerAndClock) {
  const std::vector<Row> rows = AllRows();
  const Row& row = *std::find_if(rows.begin(), rows.end(), [](const Row& r) { return r.name == "AdapterWithElmAnswer"; });
  sim::SimulatorOptions options;
  options.profile = row.profile;
  std::string error;
  auto simulator = sim::AdapterSimulator::StartPty(options, &error);
  ASSERT_TRUE(simulator) << error;
  const std::string path = ::testing::TempDir() + "qtravix-e2e-session.hex";
  ASSERT_TRUE(sim::WriteImageFile(path, row.image.bytes));
  FirmwareUpdater updater;
  const int slot = updater.Open(simulator->PortSpec(38400), path);
  ASSERT_EQ(slot, 0);

  EngineState state;
  ReportLog log;
  RecordingClock clock;
  // The session borrows the updater's open port but uses its own state, log and clock.
  UpdateSession session(*updater.SlotPort(slot), state, log, {}, EngineClock(clock));
  // Runs without the updater, so the opening report the updater gave at Open never reaches this
  // log.
  EXPECT_EQ(RunUpdateProcedure(session, path), kRunFinished);
  const Texts commands = SettledCommands(*simulator, updater.SlotPort(slot));
  updater.Close(slot);
  std::filesystem::remove(path);

  // Opening reported through the updater; the rest came to the listener.
  EXPECT_EQ(log.entries, Texts(row.reports.begin() + 1, row.reports.end()));
  EXPECT_EQ(commands, row.commands);
  EXPECT_EQ(state.device_kind, 2);
  // The updater's own engine values stay at 0, so the session wrote only to its own state.
  EXPECT_EQ(updater.State().device_kind, 0);
  // The pause before the end record, and no other.
  EXPECT_EQ(clock.sleeps, std::vector<int32_t>{200});
}

// Each row becomes a test named after row.name, so names must be unique and valid as gtest names.
INSTANTIATE_TEST_SUITE_P(Scenarios, UpdateEndToEnd, ::testing::ValuesIn(AllRows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace qtravix
