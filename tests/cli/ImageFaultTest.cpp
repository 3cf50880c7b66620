// Every named fault of the image builder, at the first record or line,
// after the header (the second line) and at the last: `info` and a whole
// update against the simulator judge the file alike, and a file that is
// refused never reaches the adapter's download.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AdapterSimulator.h"
#include "FirmwareUpdater.h"
#include "ImageBuilder.h"
#include "InfoCommand.h"
#include "ReportListener.h"
#include "TestFiles.h"

namespace qtravix::cli {
namespace {

using sim::ImageFault;

constexpr char kFileInvalid[] = "**Failed** File is Invalid!\r\n";
constexpr char kFinished[] = "File download finished!\r\n";

struct Texts : ReportListener {
  std::vector<std::string> texts;
  void OnText(const TextReport& report) override { texts.emplace_back(report.text); }
  void OnProgress(int) override {}
  void OnUnknownReport(int, intptr_t) override {}
};

struct Update {
  int result = 0;
  std::vector<std::string> texts;
  std::vector<std::string> commands;
};

Update RunUpdate(const sim::Profile& profile, const std::string& path) {
  Update update;
  sim::SimulatorOptions options;
  options.profile = profile;
  std::string error;
  auto simulator = sim::AdapterSimulator::StartPty(options, &error);
  EXPECT_TRUE(simulator) << error;
  if (!simulator) return update;
  FirmwareUpdater updater;
  Texts log;
  updater.Init(static_cast<ReportListener*>(&log), DecodeReport);
  const int slot = updater.Open(simulator->PortSpec(38400), path);
  EXPECT_EQ(slot, 0);
  if (slot < 0) return update;
  update.result = updater.Run(slot);
  // A marker sent after the engine's last command arrives after all of them.
  constexpr char kMarker[] = "ZQMARK\r";
  updater.SlotPort(slot)->Write(kMarker, sizeof kMarker - 1, 2000);
  simulator->WaitFor(
      [&] {
        const auto commands = simulator->Commands();
        return !commands.empty() && commands.back() == kMarker;
      },
      10000);
  updater.Close(slot);
  update.commands = simulator->Commands();
  if (!update.commands.empty() && update.commands.back() == kMarker) update.commands.pop_back();
  update.texts = log.texts;
  return update;
}

bool Sent(const std::vector<std::string>& commands, const std::string& prefix) {
  for (const auto& command : commands) {
    if (command.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

const char* FaultName(ImageFault fault) {
  switch (fault) {
    case ImageFault::kWrongCheckByte: return "WrongCheckByte";
    case ImageFault::kRaisedDataByte: return "RaisedDataByte";
    case ImageFault::kRaisedDataAndCheck: return "RaisedDataAndCheck";
    case ImageFault::kOddDigitCount: return "OddDigitCount";
    case ImageFault::kNonHexCharacter: return "NonHexCharacter";
    case ImageFault::kExtraDigits: return "ExtraDigits";
    case ImageFault::kBlankLineAfter: return "BlankLineAfter";
    case ImageFault::kLeadingLineEnd: return "LeadingLineEnd";
    case ImageFault::kNoTrailer: return "NoTrailer";
    case ImageFault::kWrongTotal: return "WrongTotal";
    case ImageFault::kTextOverrun: return "TextOverrun";
    case ImageFault::kDeviceType: return "DeviceType";
    case ImageFault::kCountPastBytes: return "CountPastBytes";
  }
  return "?";
}

struct Placed {
  ImageFault fault;
  std::vector<int> lines;
};

int FaultValue(ImageFault fault) {
  if (fault == ImageFault::kDeviceType) return 3;
  if (fault == ImageFault::kExtraDigits) return 2;
  return 0;
}

// Judges one built file both ways. `harmless`: the downloads read past the
// fault (a blank line is one more line end), so both take the file.
void JudgeBoth(const std::string& name, const std::string& bytes, const sim::Profile& profile, bool module,
               bool harmless, int bad_line, bool first_device_type) {
  SCOPED_TRACE(name);
  TempDir dir;
  const std::string path = dir.Write("image.txt", bytes);
  const ImageFacts facts = ExamineImage(path);
  const Update update = RunUpdate(profile, path);
  ASSERT_FALSE(update.texts.empty());

  // The same verdict.
  EXPECT_EQ(facts.valid, harmless) << facts.reason;
  EXPECT_EQ(update.result == kRunFinished, harmless) << update.texts.back();
  if (harmless) {
    EXPECT_EQ(update.texts.back(), kFinished);
    return;
  }
  // Nothing written.
  EXPECT_FALSE(Sent(update.commands, module ? "ZQDLDT" : "ZQBL"));
  if (first_device_type) {
    // The download's own refusal, before its first record.
    EXPECT_EQ(facts.bad_line, 0);
    EXPECT_EQ(update.texts.back(), "**Failed** Request stop download fail,Upgrade again after power on!\r\n");
    return;
  }
  EXPECT_FALSE(Sent(update.commands, module ? "ZQDLKRS518\r" : "ZQUPDT03\r"));
  EXPECT_FALSE(Sent(update.commands, "ZQ DLBD"));
  // Past the header the whole-image check refuses it and names the line.
  if (bad_line >= 0) {
    EXPECT_EQ(facts.bad_line, bad_line) << facts.reason;
    EXPECT_EQ(update.texts.back(), kFileInvalid);
    const std::string named = (module ? "line " : "record ") + std::to_string(bad_line);
    EXPECT_EQ(facts.reason.rfind(named, 0), 0u) << facts.reason;
  }
}

// Each fault where the builder places it: record faults at the first record
// (the header), the second and the last; header faults at the header;
// faults of the whole file once.
TEST(ImageFaults, AdapterFaultsAtFirstAfterHeaderAndLast) {
  constexpr int kRecords = 8;
  const std::vector<int> record_lines = {0, 1, kRecords - 1};
  const std::vector<Placed> placed = {
      {ImageFault::kWrongCheckByte, record_lines},  {ImageFault::kRaisedDataByte, record_lines},
      {ImageFault::kRaisedDataAndCheck, record_lines}, {ImageFault::kOddDigitCount, record_lines},
      {ImageFault::kNonHexCharacter, record_lines}, {ImageFault::kExtraDigits, record_lines},
      {ImageFault::kBlankLineAfter, record_lines},  {ImageFault::kDeviceType, record_lines},
      {ImageFault::kWrongTotal, {0}},               {ImageFault::kTextOverrun, {0}},
      {ImageFault::kLeadingLineEnd, {0}},
  };
  for (const auto& p : placed) {
    for (int line : p.lines) {
      sim::AdapterImageOptions options;
      options.recordCount = kRecords;
      options.faults = {{p.fault, line, FaultValue(p.fault)}};
      const bool harmless = p.fault == ImageFault::kBlankLineAfter && line > 0;
      // The header is the first record: its faults are the validator's.
      const int bad_line = line > 0 ? line : -1;
      const bool first_device_type = p.fault == ImageFault::kDeviceType && line == 0;
      JudgeBoth(std::string("adapter ") + FaultName(p.fault) + " at " + std::to_string(line),
                sim::BuildAdapterImage(options).bytes, sim::Profile::Adapter(2), false, harmless, bad_line,
                first_device_type);
    }
  }
}

// Line faults at the first, the second and the last data line; trailer
// faults at the trailer; faults of the whole file once.
TEST(ImageFaults, ModuleFaultsAtFirstSecondAndLastLine) {
  constexpr int kLines = 4;
  const std::vector<int> data_lines = {0, 1, kLines - 1};
  const std::vector<Placed> placed = {
      {ImageFault::kWrongCheckByte, data_lines},   {ImageFault::kRaisedDataByte, data_lines},
      {ImageFault::kRaisedDataAndCheck, data_lines}, {ImageFault::kOddDigitCount, data_lines},
      {ImageFault::kNonHexCharacter, data_lines},  {ImageFault::kExtraDigits, data_lines},
      {ImageFault::kBlankLineAfter, data_lines},   {ImageFault::kCountPastBytes, data_lines},
      {ImageFault::kWrongTotal, {kLines}},         {ImageFault::kTextOverrun, {kLines}},
      {ImageFault::kWrongCheckByte, {kLines}},     {ImageFault::kLeadingLineEnd, {0}},
      {ImageFault::kNoTrailer, {0}},
  };
  for (const auto& p : placed) {
    for (int line : p.lines) {
      sim::ModuleImageOptions options;
      options.lineCount = kLines;
      options.faults = {{p.fault, line, FaultValue(p.fault)}};
      const bool harmless = p.fault == ImageFault::kBlankLineAfter;
      // Faults the module validator sees keep its refusal; the ones it
      // does not see are named by the whole-image check, from 1.
      const bool line_rule = p.fault == ImageFault::kOddDigitCount || p.fault == ImageFault::kExtraDigits;
      JudgeBoth(std::string("module ") + FaultName(p.fault) + " at " + std::to_string(line),
                sim::BuildModuleImage(options).bytes, sim::Profile::Module(), true, harmless,
                line_rule ? line + 1 : -1, false);
    }
  }
  // A line too long for a command: the validator takes 132 bytes, a
  // "ZQDLDT" command carries 248 digits.
  sim::ModuleImageOptions options;
  options.lineCount = kLines;
  options.dataBytes = 122;
  JudgeBoth("module line of 250 digits", sim::BuildModuleImage(options).bytes, sim::Profile::Module(), true, false,
            1, false);
}

}  // namespace
}  // namespace qtravix::cli
