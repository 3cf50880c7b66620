// Identification and the check against the adapter simulator, over a pty
// and over loopback TCP. Neither may send a command that starts a download
// or sets a value; the check must judge exactly as the update does: the
// same reports up to where it stops, the same refusal, the same engine
// values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "AdapterSimulator.h"
#include "FirmwareUpdater.h"
#include "ImageBuilder.h"
#include "ReportLog.h"
#include "ReportTexts.h"

namespace qtravix {
namespace {

enum class Link { kPty, kTcp };

// A failed start is recorded as a non-fatal failure and returns null, so each caller must still
// check the pointer.
std::unique_ptr<sim::AdapterSimulator> Start(Link link, const sim::SimulatorOptions& options) {
  std::string error;
  auto simulator = link == Link::kTcp ? sim::AdapterSimulator::StartTcp(options, &error)
                                      : sim::AdapterSimulator::StartPty(options, &error);
  EXPECT_TRUE(simulator) << error;
  return simulator;
}

// The simulator holds every command once a marker sent last has arrived.
Texts SettledCommands(const sim::AdapterSimulator& simulator, Port* port) {
  constexpr char kMarker[] = "ZQMARK\r";
  // sizeof minus one leaves out the terminating NUL. With no port or a failed write, the wait ends
  // only when the simulator stops or after 10 s.
  const bool sent = port != nullptr && port->Write(kMarker, sizeof kMarker - 1, 2000);
  simulator.WaitFor(
      [&] {
        const Texts commands = simulator.Commands();
        return !simulator.Running() || (sent && !commands.empty() && commands.back() == kMarker);
      },
      10000);
  Texts commands = simulator.Commands();
  // The marker is dropped so the list holds only the engine's commands. If it never arrived, the
  // list is returned as it stands.
  if (!commands.empty() && commands.back() == kMarker) commands.pop_back();
  return commands;
}

// Commands that start a download or set a value.
void ExpectNothingWritten(const Texts& commands) {
  for (const std::string& command : commands) {
    for (const char* writing : {"ZQUPDT03", "ZQDLKRS518", "ZQ DLBD", "ZQBL", "ZQDLDT", "ZQVADJ", "ZQ UCS_ATI"}) {
      // rfind at position 0 matches only at the start, so a command that merely contains one of
      // these texts later passes.
      EXPECT_NE(command.rfind(writing, 0), 0u) << "sent " << command;
    }
  }
}

// Suffix for the generated test names.
std::string Name(Link link) { return link == Link::kTcp ? "Tcp" : "Pty"; }

// --- identify ---------------------------------------------------------

struct IdentifyRow {
  std::string name;
  sim::Profile profile;
  AdapterIdentity::Kind kind;
  int model_index;
  std::string model_name;
  std::string firmware_version;
  std::string product_id;
};

void PrintTo(const IdentifyRow& row, std::ostream* out) { *out << row.name; }

// Each identity row runs once over a pty and once over TCP.
class Identify : public ::testing::TestWithParam<std::tuple<IdentifyRow, Link>> {};

TEST_P(Identify, AnswersReadWithTheIdentityTableAndNothingWritten) {
  const auto& [row, link] = GetParam();
  sim::SimulatorOptions options;
  options.profile = row.profile;
  auto simulator = Start(link, options);
  ASSERT_TRUE(simulator);
  FirmwareUpdater updater;
  // An empty image path is given, since identifying reads no file. The first slot opened is 0.
  const int slot = updater.Open(simulator->PortSpec(38400), "");
  ASSERT_EQ(slot, 0);
  // Kept so the engine's values can be compared once Identify has run.
  const EngineState before = updater.State();

  const AdapterIdentity identity = updater.Identify(slot);
  // Taken before Close, while the slot's port still exists to carry the marker.
  const Texts commands = SettledCommands(*simulator, updater.SlotPort(slot));
  updater.Close(slot);

  EXPECT_TRUE(identity.answered);
  EXPECT_EQ(identity.elm_version, "ELM327 v2.2");
  EXPECT_EQ(identity.kind, row.kind);
  EXPECT_EQ(identity.model_index, row.model_index);
  EXPECT_EQ(identity.model_name, row.model_name);
  EXPECT_EQ(identity.firmware_version, row.firmware_version);
  EXPECT_EQ(identity.product_id, row.product_id);
  // The exact order and count: these five queries and nothing else.
  EXPECT_EQ(commands, (Texts{"ATE1\r", "ATI\r", "ZQVERS\r", "ZQI\r", "ZQPROI\r"}));
  ExpectNothingWritten(commands);
  // An identification is no update: the engine's values stay.
  EXPECT_EQ(updater.State().device_kind, before.device_kind);
  EXPECT_EQ(updater.State().module_flag, before.module_flag);
}

sim::Profile ModuleWithProduct() {
  sim::Profile profile = sim::Profile::Module();
  profile.product_id = "QT-KRS518-0001";
  return profile;
}

// A model-1 profile with its own identity name and an older version. The row expects that name as
// the model name, with model index 1 and model one's product id.
sim::Profile DornAdapter() {
  sim::Profile profile = sim::Profile::Adapter(1);
  profile.identity_name = "Q_Dorn01";
  profile.firmware_version = "2.2.28";
  return profile;
}

INSTANTIATE_TEST_SUITE_P(
    Models, Identify,
    ::testing::Combine(
        ::testing::Values(
            IdentifyRow{"Sn", sim::Profile::Adapter(1), AdapterIdentity::Kind::kAdapter, 1, "qTravix SN", "2.2.29",
                        "QT-SN-0001"},
            IdentifyRow{"Te", sim::Profile::Adapter(2), AdapterIdentity::Kind::kAdapter, 2, "qTravix TE", "2.2.29",
                        "QT-TE-0001"},
            IdentifyRow{"Ra", sim::Profile::Adapter(3), AdapterIdentity::Kind::kAdapter, 3, "qTravix RA", "2.2.29",
                        "QT-RA-0001"},
            IdentifyRow{"DornIdentityOfModelOne", DornAdapter(), AdapterIdentity::Kind::kAdapter, 1, "Q_Dorn01",
                        "2.2.28", "QT-SN-0001"},
            IdentifyRow{"Module", ModuleWithProduct(), AdapterIdentity::Kind::kModule, 5, "qTravix LQ", "2.2.05",
                        "QT-KRS518-0001"}),
        ::testing::Values(Link::kPty, Link::kTcp)),
    [](const auto& info) { return std::get<0>(info.param).name + Name(std::get<1>(info.param)); });

TEST(IdentifySilent, AnAdapterThatDoesNotAnswerItsIdentityIsNotAnswered) {
  sim::SimulatorOptions options;
  sim::Rule silent;
  silent.command = "ZQI";
  silent.exact = true;
  sim::Action action;
  // kSilence: the simulator sends no reply to the matching command.
  action.kind = sim::Action::Kind::kSilence;
  silent.actions = {action};
  options.scenario.rules = {silent};
  auto simulator = Start(Link::kPty, options);
  ASSERT_TRUE(simulator);
  FirmwareUpdater updater;
  const int slot = updater.Open(simulator->PortSpec(38400), "");
  ASSERT_EQ(slot, 0);
  const AdapterIdentity identity = updater.Identify(slot);
  updater.Close(slot);

  // Without the identity answer, name, version and kind stay unset rather than guessed.
  EXPECT_FALSE(identity.answered);
  EXPECT_EQ(identity.model_name, std::nullopt);
  EXPECT_EQ(identity.firmware_version, std::nullopt);
  EXPECT_EQ(identity.kind, AdapterIdentity::Kind::kUnknown);
  // The others answered all the same.
  EXPECT_EQ(identity.elm_version, "ELM327 v2.2");
  EXPECT_EQ(identity.product_id, "QT-TE-0001");
}

TEST(IdentityText, UnknownIdentitiesAreTakenApartAsAnswered) {
  struct Case {
    std::string identity;
    std::optional<std::string> model_name;
    std::optional<std::string> version;
  };
  for (const Case& c : {Case{"OBDII v1.5", "OBDII", "1.5"}, Case{"qTravix-SN v2.2.2X", "qTravix-SN", "2.2.2X"},
                        Case{"Some adapter", "Some adapter", std::nullopt},
                        // Read as the version gate reads it: after what it shares with the lead-in.
                        Case{"qTravix TEv2.2.29", "qTravix TE", "v2.2.29"}}) {
    AdapterIdentity identity;
    // The identity text is split with no adapter involved. A string with no version part keeps the
    // whole text as the model name.
    ReadIdentityText(c.identity, identity);
    EXPECT_EQ(identity.model_name, c.model_name) << c.identity;
    EXPECT_EQ(identity.firmware_version, c.version) << c.identity;
  }
}

// --- check ------------------------------------------------------------

struct CheckRow {
  std::string name;
  sim::Profile profile = sim::Profile::Adapter(2);
  sim::Scenario scenario;
  std::string image = sim::BuildAdapterImage({}).bytes;
  CheckResult::Kind kind = CheckResult::Kind::kAccepted;
  std::string text;
  Texts commands;
};

// The commands of a check that gets past the model and product comparison. Rows refused earlier
// end their lists sooner.
const Texts kGated = {"ATE1\r", "ZQVERS\r", "ATI\r", "ZQI\r", "ZQPROI\r", "ATI\r", "ZQI\r"};

// A captureless lambda converts to this function pointer, and its one change is applied to the
// default image options.
std::string AdapterImageWith(void (*change)(sim::AdapterImageOptions&)) {
  sim::AdapterImageOptions options;
  change(options);
  return sim::BuildAdapterImage(options).bytes;
}

std::vector<CheckRow> CheckRows() {
  std::vector<CheckRow> rows;
  {
    CheckRow row;
    row.name = "Accepted";
    row.text = "would update qTravix TE from 2.2.29 to 2.2.31";
    row.commands = kGated;
    rows.push_back(row);
  }
  {
    CheckRow row;
    row.name = "OlderAdapterNeedsTheTransitionalImage";
    // The adapter reports 2.2.28, not the profile's 2.2.29, and the refusal names the transitional
    // image instead of the target.
    row.profile.firmware_version = "2.2.28";
    row.kind = CheckResult::Kind::kRefused;
    row.text = "Please upgrade to version qTravix_TE_V2.2.2X first!";
    row.commands = kGated;
    rows.push_back(row);
  }
  {
    CheckRow row;
    row.name = "OlderImageThanTheGate";
    // The image carries the transitional version text, which is refused on this 2.2.29 adapter.
    row.image = AdapterImageWith([](sim::AdapterImageOptions& o) { o.versionText = "qTravix_TE_V2.2.2X"; });
    row.kind = CheckResult::Kind::kRefused;
    row.text = "The device firmware version number is higher, please use the latest firmware file.!";
    row.commands = kGated;
    rows.push_back(row);
  }
  {
    CheckRow row;
    row.name = "WrongModel";
    // All three model fields point at model 3, so the refusal comes right after ZQI and ZQPROI is
    // never sent.
    row.image = AdapterImageWith([](sim::AdapterImageOptions& o) {
      o.productId = "QT-RA-0001";
      o.modelName = "KRS5182";
      o.versionText = "qTravix_RA_V2.2.31";
    });
    row.kind = CheckResult::Kind::kRefused;
    row.text = "**Failed** The upgrade file does not match the device model!";
    row.commands = {"ATE1\r", "ZQVERS\r", "ATI\r", "ZQI\r"};
    rows.push_back(row);
  }
  {
    CheckRow row;
    row.name = "WrongProduct";
    // Only the product id differs, so the model passes and the refusal comes right after ZQPROI.
    row.image = AdapterImageWith([](sim::AdapterImageOptions& o) { o.productId = "QT-TE-0002"; });
    row.kind = CheckResult::Kind::kRefused;
    row.text = "**Failed** The upgrade file does not match the device model!";
    row.commands = {"ATE1\r", "ZQVERS\r", "ATI\r", "ZQI\r", "ZQPROI\r"};
    rows.push_back(row);
  }
  {
    CheckRow row;
    row.name = "InvalidFile";
    row.image = AdapterImageWith([](sim::AdapterImageOptions& o) {
      o.headerIndex = -1;  // no header record
    });
    row.kind = CheckResult::Kind::kRefused;
    row.text = "**Failed** update file format error!";
    // Without a header record the file is refused after ZQVERS, before any identity query.
    row.commands = {"ATE1\r", "ZQVERS\r"};
    rows.push_back(row);
  }
  {
    CheckRow row;
    row.name = "TooShortFile";
    // Cut to 137 bytes, the file is refused before any command, so the row's command list stays
    // empty.
    row.image.resize(137);
    row.kind = CheckResult::Kind::kRefused;
    row.text = "**Failed** File is Invalid!";
    rows.push_back(row);
  }
  {
    CheckRow row;
    row.name = "ElmVersionTooNew";
    row.profile.elm_version = "2.3";
    row.kind = CheckResult::Kind::kRefused;
    row.text = "This software version is too low, please download the latest software version.!";
    // After the identity queries ATI is asked four more times before the refusal.
    row.commands = Texts{"ATE1\r", "ZQVERS\r", "ATI\r", "ZQI\r", "ZQPROI\r"} + Times(4, {"ATI\r"});
    rows.push_back(row);
  }
  {
    CheckRow row;
    row.name = "Module";
    row.profile = sim::Profile::Module();
    sim::ModuleImageOptions options;
    options.lineCount = 3;
    row.image = sim::BuildModuleImage(options).bytes;
    row.kind = CheckResult::Kind::kModule;
    row.text = "would send the module image to the KRS518 module";
    // A three-line module image: the check names the module and sends only ZQI after ZQVERS.
    row.commands = {"ATE1\r", "ZQVERS\r", "ZQI\r"};
    rows.push_back(row);
  }
  {
    CheckRow row;
    row.name = "AdapterImageForTheModule";
    row.profile = sim::Profile::Module();
    row.kind = CheckResult::Kind::kRefused;
    row.text = "**Failed** File is Invalid!";
    // The default adapter image offered to a module is refused as invalid right after ZQVERS.
    row.commands = {"ATE1\r", "ZQVERS\r"};
    rows.push_back(row);
  }
  {
    // Its connection check would be the download request itself.
    CheckRow row;
    row.name = "NoElmAnswerCannotBeConfirmed";
    sim::Rule rule;
    rule.command = "ATI";
    rule.exact = true;
    sim::Action action;
    action.kind = sim::Action::Kind::kReply;
    // ATI answers with a plain OBDII identity instead of the ELM one. The check stops after ATI,
    // and its text is not compared.
    action.text = "OBDII v1.5\r";
    rule.actions = {action};
    row.scenario.rules = {rule};
    row.kind = CheckResult::Kind::kUnconfirmed;
    row.commands = {"ATE1\r", "ZQVERS\r", "ATI\r"};
    rows.push_back(row);
  }
  return rows;
}

// Everything one run leaves: the return code, the check's result, the logged reports, the commands
// seen and the engine's state after Close.
struct Outcome {
  int result = 0;
  CheckResult check;
  Texts reports;
  Texts commands;
  EngineState state;
};

// One check, or one update, of the row's image on a simulator of its own.
Outcome RunOnce(const CheckRow& row, Link link, bool check) {
  Outcome outcome;
  sim::SimulatorOptions options;
  options.profile = row.profile;
  options.scenario = row.scenario;
  auto simulator = Start(link, options);
  // An empty outcome comes back on a failed start, since Start has already recorded the failure.
  if (!simulator) return outcome;
  // ctest runs the rows in parallel processes: each its own file, or one
  // row's clean-up removes the image another is reading.
  const std::string path = ::testing::TempDir() + "qtravix-check-" + row.name + Name(link) + "-" +
                           std::to_string(getpid()) + ".hex";
  EXPECT_TRUE(sim::WriteImageFile(path, row.image));
  FirmwareUpdater updater;
  ReportLog log;
  // Attached before Open so the log also holds the report of the port opening.
  log.Attach(updater);
  const int slot = updater.Open(simulator->PortSpec(38400), path);
  EXPECT_EQ(slot, 0);
  // Check fills outcome.check and returns kRunFinished or kRunFailed as Run does, while Run
  // performs the whole update.
  outcome.result = check ? updater.Check(slot, outcome.check) : updater.Run(slot);
  outcome.commands = SettledCommands(*simulator, updater.SlotPort(slot));
  updater.Close(slot);
  std::filesystem::remove(path);
  outcome.reports = log.entries;
  outcome.state = updater.State();
  return outcome;
}

void PrintTo(const CheckRow& row, std::ostream* out) { *out << row.name; }

class Check : public ::testing::TestWithParam<std::tuple<CheckRow, Link>> {};

TEST_P(Check, JudgesAsTheUpdateWithoutWriting) {
  const auto& [row, link] = GetParam();
  const Outcome check = RunOnce(row, link, true);
  // Each run gets a fresh simulator, so the update's commands cannot mix into the check's.
  const Outcome update = RunOnce(row, link, false);

  EXPECT_EQ(check.check.kind, row.kind);
  if (row.kind != CheckResult::Kind::kUnconfirmed) {
    EXPECT_EQ(check.check.text, row.text);
  }
  // Only an accepted adapter or a module image lets the check finish. Refusals and an unconfirmed
  // link fail it.
  const bool goes_on = row.kind == CheckResult::Kind::kAccepted || row.kind == CheckResult::Kind::kModule;
  EXPECT_EQ(check.result, goes_on ? kRunFinished : kRunFailed);
  EXPECT_EQ(check.commands, row.commands);
  ExpectNothingWritten(check.commands);

  // The update said the same up to where the check stopped, and refused
  // with the same words.
  ASSERT_GE(update.reports.size(), check.reports.size());
  // The check's reports must be a prefix of the update's, since the update carries on where the
  // check stops.
  EXPECT_EQ(Texts(update.reports.begin(), update.reports.begin() + static_cast<long>(check.reports.size())),
            check.reports);
  if (row.kind == CheckResult::Kind::kRefused) {
    EXPECT_EQ(update.result, kRunFailed);
    // A refusal stops the update at the same point, so both logs match and end with the refusal
    // text plus CR LF.
    EXPECT_EQ(check.reports, update.reports);
    EXPECT_EQ(update.reports.back(), row.text + "\r\n");
  } else {
    EXPECT_EQ(update.result, kRunFinished);
  }
  // ... and left the engine's values as the update's preparation did.
  EXPECT_EQ(check.state.module_flag, update.state.module_flag);
  EXPECT_EQ(check.state.model_index, update.state.model_index);
  EXPECT_EQ(check.state.product_id, update.state.product_id);
  EXPECT_EQ(check.state.model_name, update.state.model_name);
  EXPECT_EQ(check.state.version_text, update.state.version_text);
  EXPECT_EQ(check.state.device_kind, update.state.device_kind);
}

// Every gate row runs over both links.
INSTANTIATE_TEST_SUITE_P(Gates, Check, ::testing::Combine(::testing::ValuesIn(CheckRows()),
                                                          ::testing::Values(Link::kPty, Link::kTcp)),
                         [](const auto& info) { return std::get<0>(info.param).name + Name(std::get<1>(info.param)); });

TEST(CheckAccepted, NamesTheModelAndBothVersions) {
  // With the default row, the model 2 adapter at 2.2.29 meets the default image at 2.2.31.
  CheckRow row;
  row.name = "AcceptedDetails";
  const Outcome check = RunOnce(row, Link::kPty, true);
  EXPECT_EQ(check.check.model, "qTravix TE");
  EXPECT_EQ(check.check.from_version, "2.2.29");
  EXPECT_EQ(check.check.to_version, "2.2.31");
  // The check logs exactly these six reports in this order and nothing after them.
  EXPECT_EQ(check.reports, (Texts{kOpened, P(1), P(2), P(3), kConnectionOk, P(4)}));
}

}  // namespace
}  // namespace qtravix
