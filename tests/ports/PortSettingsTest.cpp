#include <gtest/gtest.h>

#include "PortSettings.h"

namespace qtravix {
namespace {

TEST(SplitTest, Table) {
  struct Case {
    const char* text;
    const char* delimiter;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a||b", "|", {"a", "", "b"}},
      {"a|", "|", {"a", ""}},
      {"", "|", {""}},
      {"|", "|", {"", ""}},
      {"com|COM5:115200", "|", {"com", "COM5:115200"}},
      {"COM5:115200:8", ":", {"COM5", "115200", "8"}},
      {"abc", "|", {"abc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.text, c.delimiter), c.pieces) << c.text;
}

TEST(GetSettingTest, AbsentKeyIsEmptyAndNotAdded) {
  PortSettings s{{"baud", "abc"}};
  EXPECT_EQ(GetSetting(s, "name"), "");
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(GetSetting(s, "baud"), "abc");
  EXPECT_EQ(AtoI(GetSetting(s, "baud")), 0);
}

TEST(AtoITest, Table) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {{"115200", 115200}, {"  42x", 42}, {"-7", -7}, {"+8", 8}, {"", 0},
               {"abc", 0},         {"9999999999999", 2147483647}, {"-9999999999999", -2147483647 - 1}};
  for (const auto& c : cases) EXPECT_EQ(AtoI(c.text), c.value) << c.text;
}

TEST(PortSpecTest, Table) {
  struct Case {
    const char* spec;
    bool ok;
    const char* kind;
    PortSettings settings;
  } cases[] = {
      {"com|COM5:115200", true, "com", {{"mode", "direct"}, {"name", "COM5"}, {"baud", "115200"}}},
      {"tcp|192.168.0.10:35000", true, "tcp",
       {{"mode", "client"}, {"remote_ip", "192.168.0.10"}, {"remote_port", "35000"}}},
      {"com|COM5:115200:8|x", true, "com", {{"mode", "direct"}, {"name", "COM5"}, {"baud", "115200"}}},
      {"com|COM3:115200|x", true, "com", {{"mode", "direct"}, {"name", "COM3"}, {"baud", "115200"}}},
      {"com|:", true, "com", {{"mode", "direct"}, {"name", ""}, {"baud", ""}}},
      {"com|COM5:", true, "com", {{"mode", "direct"}, {"name", "COM5"}, {"baud", ""}}},
      {"COM|COM5:115200", false, "", {}},
      {"udp|1.2.3.4:5", false, "", {}},
      {"com|COM5", false, "", {}},
      {"com", false, "", {}},
      {"", false, "", {}},
      {"com||COM5:115200", false, "", {}},
      // The Bluetooth address holds colons: 17 characters, then the channel.
      {"bt|00:1D:A5:68:98:8B", true, "bt", {{"mode", "client"}, {"address", "00:1D:A5:68:98:8B"}}},
      {"bt|00:1D:A5:68:98:8B:5", true, "bt",
       {{"mode", "client"}, {"address", "00:1D:A5:68:98:8B"}, {"channel", "5"}}},
      {"bt|00:1D:A5:68:98:8B:5:x|y", true, "bt",
       {{"mode", "client"}, {"address", "00:1D:A5:68:98:8B"}, {"channel", "5"}}},
      {"bt|00:1D:A5:68:98:8B5", false, "", {}},
      {"bt|00:1D:A5:68:98", false, "", {}},
      {"BT|00:1D:A5:68:98:8B", false, "", {}},
  };
  for (const auto& c : cases) {
    PortSpec out;
    ASSERT_EQ(ParsePortSpec(c.spec, out), c.ok) << c.spec;
    if (!c.ok) continue;
    EXPECT_EQ(out.kind, c.kind) << c.spec;
    EXPECT_EQ(out.settings, c.settings) << c.spec;
  }
}

}  // namespace
}  // namespace qtravix
