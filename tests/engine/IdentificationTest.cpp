/*
 * Unit tests of the identification steps, each run over a ScriptedPort that records every command
 * and queues canned answers after the echo. Each test walks a table of cases and checks the return
 * code, the exact commands sent and, where it matters, the device kind or report texts left
 * behind. The fixture keeps one EngineState and ReportLog for all of a test's cases and builds a
 * new UpdateSession for each case through Over. The last three tests use a separate StepSession
 * per case instead, so nothing carries over between their rows.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "FirmwareUpdater.h"
#include "Identification.h"
#include "ReportLog.h"
#include "ScriptedPort.h"

namespace qtravix {
namespace {

using Texts = std::vector<std::string>;

// These are compared whole, CRLF included. The gate rows expect the SN text for model index 1, the
// TE text for 2 and the RA text for 3.
constexpr char kUpgradeSn[] = "Please upgrade to version qTravix_SN_V2.2.2X first!\r\n";
constexpr char kUpgradeTe[] = "Please upgrade to version qTravix_TE_V2.2.2X first!\r\n";
constexpr char kUpgradeRa[] = "Please upgrade to version qTravix_RA_V2.2.2X first!\r\n";
// Expected when an adapter at v2.2.29, v2.2.2X or later is offered an image below 2230.
constexpr char kHigher[] = "The device firmware version number is higher, please use the latest firmware file.!\r\n";

class IdentificationTest : public ::testing::Test {
 protected:
  // A step's session over the port, with the fixture's engine values and log.
  UpdateSession& Over(Port& port) {
    // emplace destroys the previous case's session before it builds the new one. The port is new
    // for each case, while state and log are shared and outlive every session.
    session.emplace(port, state, log);
    return *session;
  }
  EngineState state;
  ReportLog log;
  // Kept in an optional because an UpdateSession is built from references to one port, so each
  // call to Over has to construct it again.
  std::optional<UpdateSession> session;
};

// A wrong identity stops after ZQI and leaves the kind untouched. A matching identity sets the
// kind and then asks ZQPROI, whose answer only has to contain the product id. For example, "ID:
// RA-2019-77 rev>" passes, while an empty expected id fails. Model indexes 0, 4 and 5 match
// nothing.
TEST_F(IdentificationTest, AdapterMatchesOnlyItsModelsIdentityAndProductId) {
  struct Case {
    int model_index;
    const char* zqi;    // the adapter's answer to "ZQI\r" after the echo; nullptr: silent
    const char* proi;   // its answer to "ZQPROI\r"
    const char* product_id;
    int result;
    int device_kind;    // 9: left as it was
    Texts commands;
  } cases[] = {
      {3, "qTravix RA v2.2.31\r\r>", "RA-2019-77\r\r>", "RA-2019-77", 0, 3, {"ZQI\r", "ZQPROI\r"}},
      {3, "qTravix RA v2.2.31\r\r>", "ID: RA-2019-77 rev>", "RA-2019-77", 0, 3, {"ZQI\r", "ZQPROI\r"}},
      // The identity matched, so the device kind is set before the product id fails.
      {3, "qTravix RA v2.2.31\r\r>", "RA-2019-78\r\r>", "RA-2019-77", -1, 3, {"ZQI\r", "ZQPROI\r"}},
      {3, "qTravix RA v2.2.31\r\r>", nullptr, "RA-2019-77", -1, 3, {"ZQI\r", "ZQPROI\r"}},
      {3, "qTravix RA v2.2.31\r\r>", "\r\r>", "", -1, 3, {"ZQI\r", "ZQPROI\r"}},
      {1, "Q_Dorn01 v2.2.10>", "P1>", "P1", 0, 1, {"ZQI\r", "ZQPROI\r"}},
      {1, "qTravix SN v2.2.40>", "P1>", "P1", 0, 1, {"ZQI\r", "ZQPROI\r"}},
      {1, "qTravix-SN v2.2.28>", "P1>", "P1", 0, 1, {"ZQI\r", "ZQPROI\r"}},
      {2, "qTravix TE v2.2.29>", "P2>", "P2", 0, 2, {"ZQI\r", "ZQPROI\r"}},
      {2, "qTravix RA v2.2.31>", "P2>", "P2", -1, 9, {"ZQI\r"}},
      {2, "qtravix TE v2.2.31>", "P2>", "P2", -1, 9, {"ZQI\r"}},
      {1, "Q_Dorn0 v2.2.31>", "P1>", "P1", -1, 9, {"ZQI\r"}},
      {3, nullptr, "P3>", "P3", -1, 9, {"ZQI\r"}},
      {0, "qTravix RA v2.2.31>", "P3>", "P3", -1, 9, {"ZQI\r"}},
      {4, "qTravix RA v2.2.31>", "P3>", "P3", -1, 9, {"ZQI\r"}},
      {5, "qTravix RA v2.2.31>", "P3>", "P3", -1, 9, {"ZQI\r"}},
  };
  for (const auto& c : cases) {
    // A nullptr zqi leaves the port silent for both questions, and a nullptr proi silences only
    // the second. Each Write takes the next queued answer.
    std::vector<std::string> script;
    if (c.zqi) {
      script.push_back(c.zqi);
      if (c.proi) script.push_back(c.proi);
    }
    ScriptedPort port(script);
    // Reset to 9 before each call so the row can tell whether IdentifyAdapter wrote the kind.
    // Without the reset, a kind set by an earlier case would show through.
    state.device_kind = 9;
    state.product_id = c.product_id;
    EXPECT_EQ(IdentifyAdapter(Over(port), c.model_index), c.result) << c.model_index << " " << c.zqi;
    EXPECT_EQ(state.device_kind, c.device_kind) << c.model_index << " " << c.zqi;
    EXPECT_EQ(port.commands, c.commands) << c.model_index << " " << c.zqi;
  }
  // The log collects across the whole table, so this proves that no case, passing or failing,
  // reports anything.
  EXPECT_TRUE(log.entries.empty());
}

// Adapters at v2.2.28 or older (including Q_Dorn01 v2.2.10) accept only images below 2230 and
// return 3; from 2230 up they get their family's upgrade text. Adapters at v2.2.29, v2.2.2X or
// v2.2.40 accept only images from 2230 and return 2; below that they get kHigher. A wrong
// identity, a bad model index or silence returns -1 with no report.
TEST_F(IdentificationTest, FirmwareGateAroundTheTransitionalVersion) {
  struct Case {
    int model_index;
    const char* zqi;
    int image_version;
    int result;
    const char* report;  // nullptr: nothing reported
  } cases[] = {
      {3, "qTravix RA v2.2.28\r\r>", 2229, 3, nullptr},
      {3, "qTravix RA v2.2.28\r\r>", 2229 - 100, 3, nullptr},
      {3, "qTravix RA v2.2.28\r\r>", 2231, -1, kUpgradeRa},
      {3, "qTravix RA v2.2.28\r\r>", 2230, -1, kUpgradeRa},
      {1, "qTravix-SN v2.2.28>", 2231, -1, kUpgradeSn},
      {1, "Q_Dorn01 v2.2.10>", 2230, -1, kUpgradeSn},
      {1, "qTravix SN v2.2.28>", 2229, 3, nullptr},
      {2, "qTravix TE v2.2.28>", 2300, -1, kUpgradeTe},
      {2, "qTravix TE v2.2.29>", 2229, -1, kHigher},
      {2, "qTravix TE v2.2.29>", 2230, 2, nullptr},
      {2, "qTravix TE v2.2.2X>", 2229, -1, kHigher},
      {2, "qTravix TE v2.2.2X>", 2230, 2, nullptr},
      // Compared with the gate, not with the adapter's own version.
      {3, "qTravix RA v2.2.40>", 2231, 2, nullptr},
      {3, "qTravix RA v2.2.40>", 2229, -1, kHigher},
      {3, "qTravix TE v2.2.40>", 2231, -1, nullptr},
      {4, "qTravix RA v2.2.28>", 2229, -1, nullptr},
      {0, "qTravix RA v2.2.28>", 2229, -1, nullptr},
      {3, nullptr, 2229, -1, nullptr},
  };
  for (const auto& c : cases) {
    // Cleared for each case, unlike the test above, because each row names the one report it
    // expects, or none.
    log.entries.clear();
    // A nullptr zqi gives an empty script. ZQI is still written and recorded, but nothing follows
    // its echo.
    ScriptedPort port(c.zqi ? std::vector<std::string>{c.zqi} : std::vector<std::string>{});
    EXPECT_EQ(CheckFirmwareVersion(Over(port), c.model_index, c.image_version), c.result)
        << c.zqi << " image " << c.image_version;
    EXPECT_EQ(log.entries, c.report ? Texts{c.report} : Texts{}) << c.zqi << " image " << c.image_version;
    // Exactly one ZQI in every row: the gate never asks ZQPROI, even when the identity matches.
    EXPECT_EQ(port.commands, Texts{"ZQI\r"});
  }
}

// Only a version above 2.2 gives -5. An answer without a readable version, silence included,
// passes as 0.
TEST_F(IdentificationTest, ElmVersionUpToTwoPointTwoPasses) {
  struct Case {
    const char* answer;
    int result;
  } cases[] = {
      {"ELM327 v2.2\r\r>", 0},
      {"ELM327 v2.1>", 0},
      {"ELM327 v1.5>", 0},
      {"ELM327 v2.3\r\r>", -5},
      {"ELM327 v3.0>", -5},
      {"OBDII v1.5>", 0},  // no digit after the common part "ATI"
      {"", 0},             // silent: the answer is taken as empty
  };
  for (const auto& c : cases) {
    // An empty answer stands for silence: the port gets no script, so after the echo of ATI
    // nothing more arrives.
    ScriptedPort port(*c.answer ? std::vector<std::string>{c.answer} : std::vector<std::string>{});
    EXPECT_EQ(CheckElmVersion(StepSession(port)), c.result) << c.answer;
    EXPECT_EQ(port.commands, Texts{"ATI\r"});
  }
}

// Returns -1 only when the answer holds v2.2.01 in full, with or without the KRS518 prefix.
// v2.2.02, a shorter v2.2.0 and silence all give 1.
TEST_F(IdentificationTest, ModuleRefusedOnlyForItsExcludedBuild) {
  struct Case {
    const char* answer;
    int result;
  } cases[] = {
      {"KRS518 qTravix LQ v2.2.01\r>", -1},
      {"qTravix LQ v2.2.01>", -1},
      {"qTravix LQ v2.2.02>", 1},
      {"qTravix LQ v2.2.0>", 1},
      {"", 1},
  };
  for (const auto& c : cases) {
    ScriptedPort port(*c.answer ? std::vector<std::string>{c.answer} : std::vector<std::string>{});
    EXPECT_EQ(IdentifyModule(StepSession(port)), c.result) << c.answer;
    EXPECT_EQ(port.commands, Texts{"ZQI\r"});
  }
}

// Kinds 1, 2, 3 and 5 ask ZQVERS and send the version back in a ZQ UCS_ATI command; kind 3 sends
// v2.2 where the adapter answered V2.1. Kind 0 asks ZQI and sends ZQVADJ instead, and only an
// ELM327 banner counts as success there. A three-part version gives -3, an answer without "V" or
// no answer gives -2, and kinds 4, 6 and -1 send nothing and give -1.
TEST_F(IdentificationTest, ReportedVersionFollowsTheDeviceKind) {
  struct Case {
    int device_kind;
    Texts answers;
    int result;
    Texts commands;
  } cases[] = {
      {1, {"V2.3\r>", "OK\r>"}, 1, {"ZQVERS\r", "ZQ UCS_ATI ELM327 v2.3\r"}},
      {3, {"V2.1>", "OK>"}, 1, {"ZQVERS\r", "ZQ UCS_ATI ELM327 v2.2\r"}},
      {5, {"V2.4>", "?>"}, -4, {"ZQVERS\r", "ZQ UCS_ATI ELM327 v2.4\r"}},
      {2, {"V2.3>", "ELM327>"}, -4, {"ZQVERS\r", "ZQ UCS_ATI ELM327 v2.3\r"}},
      // The adapter has just started again: its banner makes it ask once more.
      {1, {"ELM327 v2.2\r\r>", "V2.3>", "OK>"}, 1, {"ZQVERS\r", "ZQVERS\r", "ZQ UCS_ATI ELM327 v2.3\r"}},
      {2, {"V2.2.31>"}, -3, {"ZQVERS\r"}},
      {2, {"2.3>"}, -2, {"ZQVERS\r"}},
      {2, {}, -2, {"ZQVERS\r"}},
      {0, {"v2.4>", "ELM327 v2.4>"}, 1, {"ZQI\r", "ZQVADJ v2.4\r"}},
      {0, {"v1.9>", "OK>"}, -4, {"ZQI\r", "ZQVADJ v2.2\r"}},
      // The first lower-case "v" wherever it stands: here inside the name.
      {0, {"qTravix RA v2.2.31>"}, -3, {"ZQI\r"}},
      {4, {"V2.3>", "OK>"}, -1, {}},
      {6, {"V2.3>", "OK>"}, -1, {}},
      {-1, {"V2.3>", "OK>"}, -1, {}},
  };
  for (const auto& c : cases) {
    ScriptedPort port(c.answers);
    // The command count goes into the message because the rows differ mostly in how far the
    // exchange got.
    EXPECT_EQ(UpdateReportedVersion(StepSession(port), c.device_kind), c.result) << c.device_kind << " " << port.commands.size();
    EXPECT_EQ(port.commands, c.commands) << c.device_kind;
  }
}

}  // namespace
}  // namespace qtravix
