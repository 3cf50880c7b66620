/*
 * Tests FirmwareUpdater's port opening and slot bookkeeping through a fixture. The fixture records
 * each report passed to the Init callback and replaces the port factory with one that counts
 * attempts and remembers the kind and settings it was given. That factory always returns a
 * NullPort, succeeding only from a chosen attempt onward. The tests cover slot reuse, the single
 * text each refusal reports, retries, slot exhaustion, the path length limit and ignored slot
 * numbers. A last test uses the default factory.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FirmwareUpdater.h"
#include "NullPort.h"

namespace qtravix {
namespace {

struct Report {
  int kind;
  std::string text;
  intptr_t value;
};

class UpdaterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // For kReportText the value is a pointer to the text, which is copied into the report; other
    // kinds keep an empty text and the raw value.
    updater.Init(this, [](void* user, int kind, intptr_t value) {
      auto* self = static_cast<UpdaterFixture*>(user);
      Report r{kind, kind == kReportText ? reinterpret_cast<const char*>(value) : "", value};
      self->reports.push_back(r);
    });
    // Attempts succeed from attempt number `opens_on` on (1-based); 0: never.
    updater.SetPortFactory([this](const std::string& kind, const PortSettings& settings, bool& ok, OpenFailure&) {
      ++attempts;
      last_kind = kind;
      last_settings = settings;
      // The port is returned even on failure; only ok tells the updater whether the attempt
      // opened.
      ok = opens_on != 0 && attempts >= opens_on;
      return std::unique_ptr<Port>(new NullPort);
    });
  }

  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& r : reports) out.push_back(r.text);
    return out;
  }

  FirmwareUpdater updater;
  std::vector<Report> reports;
  int attempts = 0;
  int opens_on = 1;
  std::string last_kind;
  PortSettings last_settings;
};

TEST_F(UpdaterFixture, OpenFillsLowestFreeSlotAndReportsOnce) {
  // The spec "com|COM3:115200" is split into the factory kind "com" and settings with mode
  // "direct", name "COM3" and baud "115200".
  EXPECT_EQ(updater.Open("com|COM3:115200", "/tmp/fw.bin"), 0);
  EXPECT_EQ(Texts(), std::vector<std::string>{"Port is opened!\r\n"});
  EXPECT_EQ(reports[0].kind, kReportText);
  EXPECT_EQ(last_kind, "com");
  EXPECT_EQ(last_settings, (PortSettings{{"mode", "direct"}, {"name", "COM3"}, {"baud", "115200"}}));
  EXPECT_EQ(updater.SlotPath(0), "/tmp/fw.bin");

  EXPECT_EQ(updater.Open("tcp|127.0.0.1:35000", "b"), 1);
  EXPECT_EQ(updater.Open("com|x:1", "c"), 2);
  updater.Close(1);
  EXPECT_EQ(updater.SlotPort(1), nullptr);
  // The freed slot is taken again before higher ones.
  EXPECT_EQ(updater.Open("com|y:1", "d"), 1);
  EXPECT_EQ(updater.SlotPath(1), "d");
  EXPECT_EQ(updater.Open("com|z:1", "e"), 3);
}

// Malformed specs, such as a wrong-case or unknown kind, a missing baud or a doubled separator,
// are refused before the factory runs. An unopenable port gets three attempts. "com|:" parses with
// an empty name and baud and so reaches the factory.
TEST_F(UpdaterFixture, FailuresReportOneTextAndLeaveSlotsAlone) {
  struct Case {
    const char* spec;
    int opens_on;
    const char* text;
    int attempts;
  } cases[] = {
      {"COM|COM3:115200", 1, "**Failed** Port parameter error!\r\n", 0},
      {"udp|1.2.3.4:5", 1, "**Failed** Port parameter error!\r\n", 0},
      {"com|COM3", 1, "**Failed** Port parameter error!\r\n", 0},
      {"com", 1, "**Failed** Port parameter error!\r\n", 0},
      {"com||COM5:115200", 1, "**Failed** Port parameter error!\r\n", 0},
      {"com|COM3:115200", 0, "**Failed** Port connection error!\r\n", 3},
      {"com|:", 0, "**Failed** Port connection error!\r\n", 3},
  };
  for (const auto& c : cases) {
    reports.clear();
    attempts = 0;
    opens_on = c.opens_on;
    EXPECT_EQ(updater.Open(c.spec, "p"), -1) << c.spec;
    EXPECT_EQ(Texts(), std::vector<std::string>{c.text}) << c.spec;
    EXPECT_EQ(attempts, c.attempts) << c.spec;
    EXPECT_EQ(updater.SlotPort(0), nullptr) << c.spec;
  }
}

TEST_F(UpdaterFixture, ThirdAttemptStillOpens) {
  opens_on = 3;
  EXPECT_EQ(updater.Open("com|COM3:115200", "p"), 0);
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(Texts(), std::vector<std::string>{"Port is opened!\r\n"});
}

// The full-slot check comes before the spec is parsed, so even "nonsense" reports memory and never
// reaches the factory. Closing slot 200 makes it the lowest free one.
TEST_F(UpdaterFixture, AllSlotsInUseIsNotEnoughMemoryEvenForABadPortSpec) {
  for (int i = 0; i < kSlotCount; ++i) ASSERT_EQ(updater.Open("com|COM3:1", "p"), i);
  for (const char* spec : {"com|COM3:1", "nonsense"}) {
    reports.clear();
    attempts = 0;
    EXPECT_EQ(updater.Open(spec, "p"), -1);
    EXPECT_EQ(Texts(), std::vector<std::string>{"**Failed** Not enough memory!\r\n"});
    EXPECT_EQ(attempts, 0);
  }
  updater.Close(200);
  reports.clear();
  EXPECT_EQ(updater.Open("com|COM3:1", "p"), 200);
}

TEST_F(UpdaterFixture, OverlongPathIsRefused) {
  // A 1024-character path is refused before any attempt, while 1023 characters are accepted.
  EXPECT_EQ(updater.Open("com|COM3:1", std::string(1024, 'a')), -1);
  EXPECT_EQ(Texts(), std::vector<std::string>{"**Failed** File is Invalid!\r\n"});
  EXPECT_EQ(attempts, 0);
  EXPECT_EQ(updater.SlotPort(0), nullptr);
  reports.clear();
  EXPECT_EQ(updater.Open("com|COM3:1", std::string(1023, 'a')), 0);
}

TEST_F(UpdaterFixture, RunAndCloseIgnoreBadSlots) {
  // Out-of-range numbers and the unopened slots 0 and 255 alike make Run return a negative value,
  // and no call reports anything.
  for (int slot : {-1, 0, 255, 256}) {
    EXPECT_LT(updater.Run(slot), 0) << slot;
    updater.Close(slot);
  }
  EXPECT_TRUE(reports.empty());
}

TEST_F(UpdaterFixture, CancelFlagIsClearedOnlyByInit) {
  EXPECT_FALSE(updater.CancelRequested());
  updater.RequestCancel();
  EXPECT_TRUE(updater.CancelRequested());
  // Only Init clears the cancel request, and it accepts a null user pointer and callback.
  updater.Init(nullptr, nullptr);
  EXPECT_FALSE(updater.CancelRequested());
}

TEST(UpdaterDefaultFactoryTest, UnopenableSerialPortGivesConnectionError) {
  std::vector<std::string> texts;
  FirmwareUpdater updater;
  updater.Init(&texts, [](void* user, int kind, intptr_t value) {
    if (kind == kReportText) static_cast<std::vector<std::string>*>(user)->push_back(reinterpret_cast<const char*>(value));
  });
  // With the default factory, an empty serial port name cannot be opened and yields the connection
  // error text.
  EXPECT_EQ(updater.Open("com|:", "p"), -1);
  EXPECT_EQ(texts, std::vector<std::string>{"**Failed** Port connection error!\r\n"});
}

}  // namespace
}  // namespace qtravix
