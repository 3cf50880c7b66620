#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Outcome.h"

namespace qtravix::cli {
namespace {

struct Parsed {
  std::optional<Outcome> early;
  CommandLine line;
  std::string out;
  std::string err;
};

Parsed Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "qtravix-flash");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  Parsed p;
  std::ostringstream out, err;
  p.early = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), p.line, out, err);
  p.out = out.str();
  p.err = err.str();
  return p;
}

TEST(CommandLine, UsageErrorsExplainThemselvesOnStderr) {
  const std::vector<std::vector<std::string>> cases = {
      {},                                                  // no command
      {"flash"},                                           // unknown command
      {"update", "fw.txt"},                                // no adapter
      {"update", "--port", "/dev/ttyUSB0"},                // no firmware
      {"update", "--port", "/dev/ttyUSB0", "a", "b"},      // extra argument
      {"update", "--port", "/dev/ttyUSB0", "--bogus", "a"},
      {"update", "--port", "", "a"},
      {"update", "--port", "x", "--tcp", "127.0.0.1:35000", "a"},
      {"update", "--tcp", "127.0.0.1:35000", "--baud", "115200", "a"},
      {"update", "--port", "x", "--baud", "fast", "a"},
      {"update", "--port", "x", "--baud", "0", "a"},
      {"update", "--port", "x", "--baud", "-9600", "a"},
      {"update", "--port", "x", "--baud", "115200x", "a"},
      {"update", "--port", "x", "--baud", "99999999999", "a"},
      {"update", "--tcp", "127.0.0.1", "a"},
      {"update", "--tcp", ":35000", "a"},
      {"update", "--tcp", "127.0.0.1:0", "a"},
      {"update", "--tcp", "127.0.0.1:65536", "a"},
      {"update", "--tcp", "127.0.0.1:port", "a"},
      {"update", "--tcp", "a|b:35000", "a"},
      {"update", "--tcp", "a:b:35000", "a"},
      {"update", "--port", "x", "--traffic-log", "/nonexistent/dir", "a"},
      {"info"},
      {"info", "a", "b"},
      {"ports", "extra"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += "'" + a + "' ";
    const Parsed p = Parse(args);
    ASSERT_TRUE(p.early.has_value()) << shown;
    EXPECT_EQ(*p.early, Outcome::kUsageError) << shown;
    EXPECT_EQ(ExitCodeFor(*p.early), 2) << shown;
    EXPECT_NE(p.err.find("qtravix-flash: "), std::string::npos) << shown << p.err;
    EXPECT_TRUE(p.out.empty()) << shown;
  }
}

TEST(CommandLine, HelpAndVersionPrintOnStdoutAndSucceed) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"--help"}, "Usage: qtravix-flash [OPTIONS] SUBCOMMAND"},
      {{"--version"}, "qtravix-flash 3.1"},
      {{"update", "--help"}, "--traffic-log DIR"},
      {{"update", "--help"}, "Ctrl-C"},
      {{"info", "--help"}, "Usage: qtravix-flash info [OPTIONS] FIRMWARE"},
      {{"ports", "--help"}, "--json"},
  };
  for (const auto& c : cases) {
    const Parsed p = Parse(c.args);
    ASSERT_TRUE(p.early.has_value()) << c.args[0];
    EXPECT_EQ(ExitCodeFor(*p.early), 0);
    EXPECT_NE(p.out.find(c.expected), std::string::npos) << p.out;
    EXPECT_TRUE(p.err.empty()) << p.err;
  }
}

TEST(CommandLine, UpdateOptionsAreTakenApart) {
  Parsed p = Parse({"update", "--port", "/dev/rfcomm0", "fw.txt"});
  ASSERT_FALSE(p.early.has_value()) << p.err;
  EXPECT_EQ(p.line.command, Command::kUpdate);
  EXPECT_EQ(p.line.update.device, "/dev/rfcomm0");
  EXPECT_EQ(p.line.update.baud, "38400");  // the window's default
  EXPECT_EQ(p.line.update.firmware, "fw.txt");
  EXPECT_FALSE(p.line.update.json);
  EXPECT_TRUE(p.line.update.traffic_log.empty());

  p = Parse({"update", "-p", "ttyUSB0", "-b", "2000000", "--json", "--traffic-log", "/tmp", "fw.txt"});
  ASSERT_FALSE(p.early.has_value()) << p.err;
  EXPECT_EQ(p.line.update.device, "ttyUSB0");
  EXPECT_EQ(p.line.update.baud, "2000000");
  EXPECT_TRUE(p.line.update.json);
  EXPECT_EQ(p.line.update.traffic_log, "/tmp");

  p = Parse({"update", "--tcp", "127.0.0.1:35000", "fw.txt"});
  ASSERT_FALSE(p.early.has_value()) << p.err;
  EXPECT_TRUE(p.line.update.device.empty());
  EXPECT_EQ(p.line.update.tcp, TcpTarget("127.0.0.1", "35000"));

  p = Parse({"info", "--json", "fw.txt"});
  ASSERT_FALSE(p.early.has_value()) << p.err;
  EXPECT_EQ(p.line.command, Command::kInfo);
  EXPECT_EQ(p.line.info.firmware, "fw.txt");
  EXPECT_TRUE(p.line.info.json);

  p = Parse({"ports"});
  ASSERT_FALSE(p.early.has_value()) << p.err;
  EXPECT_EQ(p.line.command, Command::kPorts);
  EXPECT_FALSE(p.line.ports.json);
}

// Addresses are judged before anything connects: exit 2 with the reason,
// or taken as typed (a name is resolved when the port opens).
TEST(CommandLine, TcpAddressesAreCheckedBeforeAnyConnection) {
  struct Case {
    std::string address;
    std::string error;  // empty: taken
  };
  const std::vector<Case> cases = {
      {"localhost:35000", ""},
      {"adapter-7.local:1", ""},
      {"192.168.0.10:65535", ""},
      {"0.0.0.0:35000", ""},
      {"999.1.1.1:35000", "the address '999.1.1.1' is not an IPv4 address (four numbers from 0 to 255)"},
      {"1.2.3:35000", "the address '1.2.3' is not an IPv4 address"},
      {"1.2.3.4.5:35000", "the address '1.2.3.4.5' is not an IPv4 address"},
      {"010.0.0.1:35000", "the address '010.0.0.1' is not an IPv4 address"},
      {"not a host:35000", "the address 'not a host' is neither an IPv4 address nor a host name"},
      {"-adapter:35000", "neither an IPv4 address nor a host name"},
      {"adapter..local:35000", "neither an IPv4 address nor a host name"},
      {"adapter_1:35000", "neither an IPv4 address nor a host name"},
      {"localhost:70000", "the TCP port must be a whole number from 1 to 65535, not '70000'"},
      {"localhost:abc", "the TCP port must be a whole number from 1 to 65535, not 'abc'"},
  };
  for (const auto& c : cases) {
    const Parsed p = Parse({"update", "--tcp", c.address, "fw.txt"});
    if (c.error.empty()) {
      EXPECT_FALSE(p.early.has_value()) << c.address << p.err;
      const auto colon = c.address.rfind(':');
      EXPECT_EQ(p.line.update.tcp, TcpTarget(c.address.substr(0, colon), c.address.substr(colon + 1)));
      continue;
    }
    ASSERT_TRUE(p.early.has_value()) << c.address;
    EXPECT_EQ(ExitCodeFor(*p.early), 2) << c.address;
    EXPECT_NE(p.err.find(c.error), std::string::npos) << c.address << ": " << p.err;
  }
}

TEST(Outcome, EachOutcomeHasItsExitStatus) {
  EXPECT_EQ(ExitCodeFor(Outcome::kSucceeded), 0);
  EXPECT_EQ(ExitCodeFor(Outcome::kFailed), 1);
  EXPECT_EQ(ExitCodeFor(Outcome::kUsageError), 2);
  EXPECT_EQ(OutcomeOfRun(1), Outcome::kSucceeded);  // kRunFinished
  for (int failed : {0, -1, -5, 2}) EXPECT_EQ(OutcomeOfRun(failed), Outcome::kFailed) << failed;
}

}  // namespace
}  // namespace qtravix::cli
