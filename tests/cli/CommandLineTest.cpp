/*
 * Drives ParseCommandLine through a helper that puts the program name first and captures stdout
 * and stderr in two separate streams. When the parser returns an outcome, the command line ended
 * early, with a usage error or with help or version text. Its exit status comes from ExitCodeFor.
 * When it returns none, the parsed fields in CommandLine are checked directly. The cases cover
 * usage errors and their wording, each command's help text, how options map onto fields, TCP
 * address checks, and how a run's result maps to an outcome.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Outcome.h"

namespace qtravix::cli {
namespace {

// early is empty only when the command line was accepted, and only then do the tests read line.
struct Parsed {
  std::optional<Outcome> early;
  CommandLine line;
  std::string out;
  std::string err;
};

// args is taken by value, so putting the program name first leaves the caller's vector alone. argv
// has no terminating null; the count goes with it.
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
  // Every case must fail before anything runs. Bad --baud values, one for each form: not a number,
  // zero, negative, trailing text, too large. --baud and --wait are refused with --tcp. --port,
  // --tcp and --bt exclude each other. The --bt address must have six hex pairs, and ':0' and
  // ':31' as a channel are refused while ':30' is taken further down. The --traffic-log directory
  // is checked here as well.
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
      {"update", "--bt", "00:1D:A5:68:98", "a"},
      {"update", "--bt", "00:1D:A5:68:98:8G", "a"},
      {"update", "--bt", "00:1D:A5:68:98:8B5", "a"},
      {"update", "--bt", "00:1D:A5:68:98:8B:0", "a"},
      {"update", "--bt", "00:1D:A5:68:98:8B:31", "a"},
      {"update", "--bt", "00:1D:A5:68:98:8B", "--port", "x", "a"},
      {"update", "--bt", "00:1D:A5:68:98:8B", "--tcp", "127.0.0.1:35000", "a"},
      {"update", "--bt", "00:1D:A5:68:98:8B", "--baud", "115200", "a"},
      {"identify", "--bt", "00:1D:A5:68:98"},
      {"identify", "--bt", "00:1D:A5:68:98:8B", "--port", "x"},
      {"identify", "--bt", "00:1D:A5:68:98:8B", "--tcp", "127.0.0.1:35000"},
      {"identify", "--bt", "00:1D:A5:68:98:8B", "--baud", "115200"},
      {"info"},
      {"info", "a", "b"},
      {"ports", "extra"},
      {"update", "--port", "x", "--wait", "0", "a"},
      {"update", "--port", "x", "--wait", "soon", "a"},
      {"update", "--tcp", "127.0.0.1:35000", "--wait", "5", "a"},
      {"doctor", "--port", ""},
      {"doctor", "extra"},
  };
  // shown quotes each argument for failure messages; for the empty case it stays empty.
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += "'" + a + "' ";
    const Parsed p = Parse(args);
    ASSERT_TRUE(p.early.has_value()) << shown;
    EXPECT_EQ(*p.early, Outcome::kUsageError) << shown;
    EXPECT_EQ(ExitCodeFor(*p.early), 2) << shown;
    // Every usage error carries the program-name prefix and leaves stdout empty.
    EXPECT_NE(p.err.find("qtravix-flash: "), std::string::npos) << shown << p.err;
    EXPECT_TRUE(p.out.empty()) << shown;
  }
}

// The error names what was not understood, not what it then left missing.
TEST(CommandLine, UsageErrorsNameTheWordThatWasWrong) {
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  // Several cases also lack the adapter or the firmware; the message must still name the bad word
  // first.
  const std::vector<Case> cases = {
      {{"update", "--bogus", "fw.txt"}, "'--bogus' is not an option of update"},
      {{"update", "--bogus"}, "'--bogus' is not an option of update"},
      {{"update", "--port", "x", "--bogus", "fw.txt"}, "'--bogus' is not an option of update"},
      {{"update", "--port", "x", "fw.txt", "extra"}, "'extra'"},
      {{"info", "-z", "fw.txt"}, "'-z' is not an option of info"},
      {{"ports", "--bogus"}, "'--bogus' is not an option of ports"},
      {{"help"}, "'help' is not a command"},
      {{"flash", "fw.txt"}, "'flash' is not a command"},
      {{"--bogus"}, "'--bogus' is not an option"},
  };
  for (const auto& c : cases) {
    const Parsed p = Parse(c.args);
    ASSERT_TRUE(p.early.has_value()) << c.args[0];
    EXPECT_EQ(ExitCodeFor(*p.early), 2) << c.named;
    EXPECT_NE(p.err.find("qtravix-flash: "), std::string::npos) << p.err;
    EXPECT_NE(p.err.find(c.named), std::string::npos) << p.err;
    // No "required" wording, so the error never turns into a complaint about what the bad word
    // left missing.
    EXPECT_EQ(p.err.find("required"), std::string::npos) << p.err;
    EXPECT_TRUE(p.out.empty()) << p.out;
  }
}

// Each command's help tells its own exit statuses.
TEST(CommandLine, EachCommandsHelpHasItsOwnExitStatusText) {
  // Each command's help must not carry another command's text, so "the update" must not appear in
  // the ports help.
  const Parsed ports = Parse({"ports", "--help"});
  EXPECT_NE(ports.out.find("Exit status: 0 the list was printed"), std::string::npos) << ports.out;
  EXPECT_EQ(ports.out.find("the update"), std::string::npos) << ports.out;
  const Parsed info = Parse({"info", "--help"});
  EXPECT_NE(info.out.find("Exit status: 0 the image is valid"), std::string::npos) << info.out;
  const Parsed update = Parse({"update", "--help"});
  EXPECT_NE(update.out.find("Exit status: 0 the update finished"), std::string::npos) << update.out;
}

TEST(CommandLine, HelpAndVersionPrintOnStdoutAndSucceed) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // Help and version stop parsing with exit status 0 and write only to stdout.
  const std::vector<Case> cases = {
      {{"--help"}, "Usage: qtravix-flash [OPTIONS] SUBCOMMAND"},
      {{"--version"}, "qtravix-flash 3.1"},
      {{"update", "--help"}, "--traffic-log DIR"},
      {{"update", "--help"}, "Ctrl-C"},
      {{"info", "--help"}, "Usage: qtravix-flash info [OPTIONS] FIRMWARE"},
      {{"ports", "--help"}, "--json"},
      {{"update", "--help"}, "--wait SECONDS"},
      {{"doctor", "--help"}, "--port DEVICE"},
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
  // With no -b given, baud is the string "38400", json is off and traffic_log is empty.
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

  // With --tcp the device stays empty; host and port are kept as the two strings typed.
  p = Parse({"update", "--tcp", "127.0.0.1:35000", "fw.txt"});
  ASSERT_FALSE(p.early.has_value()) << p.err;
  EXPECT_TRUE(p.line.update.device.empty());
  EXPECT_EQ(p.line.update.tcp, TcpTarget("127.0.0.1", "35000"));

  // The address is accepted in either case, with or without a channel, and kept exactly as typed.
  for (const char* target : {"00:1D:A5:68:98:8B", "00:1d:a5:68:98:8b:30"}) {
    p = Parse({"update", "--bt", target, "fw.txt"});
    ASSERT_FALSE(p.early.has_value()) << p.err;
    EXPECT_TRUE(p.line.update.device.empty());
    EXPECT_EQ(p.line.update.bt_target, target);
  }
  p = Parse({"identify", "--bt", "00:1D:A5:68:98:8B"});
  ASSERT_FALSE(p.early.has_value()) << p.err;
  EXPECT_EQ(p.line.command, Command::kIdentify);
  EXPECT_EQ(p.line.identify.bt_target, "00:1D:A5:68:98:8B");

  p = Parse({"info", "--json", "fw.txt"});
  ASSERT_FALSE(p.early.has_value()) << p.err;
  EXPECT_EQ(p.line.command, Command::kInfo);
  EXPECT_EQ(p.line.info.firmware, "fw.txt");
  EXPECT_TRUE(p.line.info.json);

  p = Parse({"ports"});
  ASSERT_FALSE(p.early.has_value()) << p.err;
  EXPECT_EQ(p.line.command, Command::kPorts);
  EXPECT_FALSE(p.line.ports.json);

  // With no --wait, wait_s is 0, yet "--wait 0" itself is a usage error, so 0 can only mean the
  // option was not given.
  p = Parse({"update", "--port", "ttyUSB0", "--wait", "30", "fw.txt"});
  ASSERT_FALSE(p.early.has_value()) << p.err;
  EXPECT_EQ(p.line.update.wait_s, 30);
  p = Parse({"update", "--port", "ttyUSB0", "fw.txt"});
  EXPECT_EQ(p.line.update.wait_s, 0);

  p = Parse({"doctor", "--port", "ttyUSB0"});
  ASSERT_FALSE(p.early.has_value()) << p.err;
  EXPECT_EQ(p.line.command, Command::kDoctor);
  EXPECT_EQ(p.line.doctor.device, "ttyUSB0");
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
      // The expected split is at the last ':', so "localhost:35000" gives ("localhost", "35000").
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
  // Only a run result of 1 counts as success; 0, 2 and negative results all count as failure.
  EXPECT_EQ(OutcomeOfRun(1), Outcome::kSucceeded);  // kRunFinished
  for (int failed : {0, -1, -5, 2}) EXPECT_EQ(OutcomeOfRun(failed), Outcome::kFailed) << failed;
}

}  // namespace
}  // namespace qtravix::cli
