/*
 * Table-driven checks of the port-string helpers. Split cuts text at every delimiter and keeps
 * empty pieces. AtoI reads a leading integer and clamps at the int range. ParsePortSpec turns a
 * "kind|address" spec into a kind plus a settings map. The PortTarget cases run a round trip: each
 * target's Spec() must read back through both ParsePortTarget and ParsePortSpec to the same target
 * and settings, while targets whose fields hold the grammar's own separators must report that they
 * do not fit.
 */
#include <gtest/gtest.h>

#include "PortSettings.h"
#include "PortTarget.h"

namespace qtravix {
namespace {

TEST(SplitTest, Table) {
  struct Case {
    const char* text;
    const char* delimiter;
    // n delimiters always give n+1 pieces, so an empty text gives one empty piece and "|" alone
    // gives two.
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
  // GetSetting reads without inserting: the map still holds its one entry after the absent key was
  // looked up.
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(GetSetting(s, "baud"), "abc");
  // A value that is not a number reads as 0, the same as a literal "0".
  EXPECT_EQ(AtoI(GetSetting(s, "baud")), 0);
}

TEST(AtoITest, Table) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {{"115200", 115200}, {"  42x", 42}, {"-7", -7}, {"+8", 8}, {"", 0},
               {"abc", 0},         {"9999999999999", 2147483647}, {"-9999999999999", -2147483647 - 1}};
  // The last two rows show saturation: thirteen nines clamp to 2147483647 and their negative to
  // -2147483648, with no wrapping.
  for (const auto& c : cases) EXPECT_EQ(AtoI(c.text), c.value) << c.text;
}

// Rows show that kind names match case-sensitively. Text after a second '|' and colon fields past
// the ones a kind reads are dropped, and com or tcp need the colon. Bluetooth takes a fixed
// 17-character address, so a channel glued on without its colon, or a short address, fails.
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
    // A failed parse skips the field checks, so what ParsePortSpec leaves in out on failure is not
    // looked at here.
    if (!c.ok) continue;
    EXPECT_EQ(out.kind, c.kind) << c.spec;
    EXPECT_EQ(out.settings, c.settings) << c.spec;
  }
}

// Each row pins both directions: Spec() formats the target, and that text must read back into an
// equal target and equal settings. Empty fields still give "com|:", which the parser accepts.
TEST(PortTargetTest, EachKindFormatsWhatItReads) {
  struct Case {
    PortTarget target;
    const char* spec;
  } cases[] = {
      {SerialTarget("COM5", "115200"), "com|COM5:115200"},
      {SerialTarget("/dev/rfcomm0", "38400"), "com|/dev/rfcomm0:38400"},
      {TcpTarget("192.168.0.10", "35000"), "tcp|192.168.0.10:35000"},
      {SerialTarget("", ""), "com|:"},
      {TcpTarget("", ""), "tcp|:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.target.Spec(), c.spec);
    PortTarget back;
    ASSERT_TRUE(ParsePortTarget(c.spec, back)) << c.spec;
    EXPECT_EQ(back, c.target) << c.spec;
    EXPECT_TRUE(c.target.FitsSpec()) << c.spec;
    PortSpec spec;
    ASSERT_TRUE(ParsePortSpec(c.spec, spec));
    EXPECT_EQ(spec.settings, c.target.Settings()) << c.spec;
  }
  // Cut where the grammar cuts: such a target does not read back as itself.
  for (const auto& target : {SerialTarget("pci-0000:00:14.0", "38400"), SerialTarget("tty|odd", "38400"),
                             TcpTarget("a|b", "35000"), SerialTarget("ttyS0", "1:2")}) {
    // A ':' or '|' inside a field moves where the grammar splits. For example, "pci-0000:00:14.0"
    // would read back as name "pci-0000" and baud "00", and baud "1:2" as "1".
    EXPECT_FALSE(target.FitsSpec()) << target.Spec();
  }
}

// ParseTargetAddress parses only the part after '|', with the grammar chosen by the kind passed
// separately.
TEST(PortTargetTest, AddressAloneByTheKindsGrammar) {
  PortTarget target;
  ASSERT_TRUE(ParseTargetAddress("tcp", "127.0.0.1:35000", target));
  EXPECT_EQ(target, TcpTarget("127.0.0.1", "35000"));
  ASSERT_TRUE(ParseTargetAddress("com", "ttyUSB0:9600:8", target));  // extras ignored
  EXPECT_EQ(target, SerialTarget("ttyUSB0", "9600"));
  // A tcp address without its port colon is refused, like "com|COM5" in the spec table.
  EXPECT_FALSE(ParseTargetAddress("tcp", "127.0.0.1", target));
  EXPECT_FALSE(ParseTargetAddress("udp", "1.2.3.4:5", target));
  EXPECT_EQ(target, SerialTarget("ttyUSB0", "9600"));  // a failed read leaves it alone
}

}  // namespace
}  // namespace qtravix
