/*
 * Parses the qtravix-flash command line with CLI11 into a CommandLine. Exactly one subcommand is
 * required, and each fills its own part of `line`; validators reject bad rates, devices, TCP
 * targets and Bluetooth addresses while parsing. ParseCommandLine returns nullopt when the caller
 * should go on to run line.command. It returns an Outcome when the caller should stop: success
 * after --help or --version, a usage error otherwise. Parse errors are reworded so that a stray
 * word is reported before what it left missing. After parsing, update, identify and station are
 * checked for having at least one adapter.
 */
#include "CommandLine.h"

#include <CLI/CLI.hpp>

#include <climits>
#include <string>
#include <vector>

#include "Bluetooth.h"

#include "TcpAddress.h"

#ifndef QTRAVIX_VERSION
#define QTRAVIX_VERSION "unknown"
#endif

namespace qtravix::cli {

namespace {

// RFCOMM channels are accepted from 1 to this value.
constexpr int kMaxRfcommChannel = 30;

// With at most ten digits, std::stoll below cannot overflow. A sign, spaces or an eleventh digit
// make the text not decimal, and it gets the same range message.
bool IsDecimal(const std::string& text) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Positive decimal up to `max`; the empty text when it is one.
std::string CheckPositive(const std::string& text, long long max, const char* what) {
  // CLI11 validators treat an empty returned string as success.
  if (!IsDecimal(text) || std::stoll(text) < 1 || std::stoll(text) > max) {
    return std::string(what) + " must be a whole number from 1 to " + std::to_string(max) + ", not '" + text + "'";
  }
  return {};
}

// Validators without a name of their own: the option's type name says it.
const CLI::Validator kRate([](std::string& text) { return CheckPositive(text, INT_MAX, "the rate"); }, "");

const CLI::Validator kDevice(
    [](std::string& text) { return text.empty() ? std::string("the device name is empty") : std::string(); }, "");

// HOST:PORT, read by the TCP kind's own grammar; the command line also
// wants a host and a port, and nothing the grammar would cut away or at.
std::string ReadTcpTarget(const std::string& text, PortTarget& target) {
  PortTarget read;
  // Text that the TCP grammar cannot read, or that leaves no host, is rejected with the HOST:PORT
  // message.
  if (!ParseTargetAddress(kTcpKind, text, read) || read.address.empty()) {
    return "give the adapter as HOST:PORT, not '" + text + "'";
  }
  // The target is rebuilt as the kind's name, '|' and the text, and must come back exactly as
  // given. Any host whose text the grammar would change is refused, and the message quotes
  // everything before the last ':'.
  if (!read.FitsSpec() || read.Spec() != std::string(kTcpKind) + "|" + text) {
    return "the host '" + text.substr(0, text.rfind(':')) + "' may not contain '|' or ':'";
  }
  // The same checks as the window's, before anything is connected.
  std::string error = CheckTcpAddress(read.address, read.value);
  // `target` is written only when every check passed. A rejected value leaves its kind empty,
  // which the later needs-an-adapter check reads as no TCP target.
  if (error.empty()) target = read;
  return error;
}

// AA:BB:CC:DD:EE:FF, then optionally ":" and the RFCOMM channel.
const CLI::Validator kBluetoothTarget(
    [](std::string& text) -> std::string {
      // Text shorter than an address is taken whole and then fails the address check.
      const std::string address = text.substr(0, kBluetoothAddressLength);
      if (!IsBluetoothAddress(address)) return "give the adapter as AA:BB:CC:DD:EE:FF[:CHANNEL], not '" + text + "'";
      // An address alone, with no channel, is accepted.
      if (text.size() == address.size()) return {};
      if (text[address.size()] != ':') return "give the adapter as AA:BB:CC:DD:EE:FF[:CHANNEL], not '" + text + "'";
      // For example, "00:1D:A5:68:98:8B:3" passes because "3" falls within 1 to 30.
      return CheckPositive(text.substr(address.size() + 1), kMaxRfcommChannel, "the RFCOMM channel");
    },
    "");

// The top-level help and update's help both end with this footer.
constexpr char kFooter[] =
    "Exit status: 0 the update finished (info: the image is valid), 1 the update failed\n"
    "(info: the image is not valid), 2 usage error, 3 the update finished but --verify\n"
    "did not see the new version.";

// One day in seconds, the upper bound for --verify.
constexpr int kMaxVerifySeconds = 86400;

std::string HelpCommand(const CLI::App& command, bool top) {
  return top ? "qtravix-flash --help" : "qtravix-flash " + command.get_name() + " --help";
}

// The commands by name, "a, b and c".
std::string CommandNames(CLI::App& app) {
  // The predicate accepts every subcommand, so all of them are listed in the order they were
  // added.
  const std::vector<CLI::App*> commands = app.get_subcommands([](CLI::App*) { return true; });
  std::string names;
  for (size_t i = 0; i < commands.size(); ++i) {
    // Three commands a, b and c give "a, b and c"; a single command gives just its name.
    if (i > 0) names += i + 1 == commands.size() ? " and " : ", ";
    names += commands[i]->get_name();
  }
  return names;
}

std::string Unexpected(const CLI::App& command, const std::string& word, bool top, const std::string& commands) {
  const bool option = !word.empty() && word.front() == '-';
  // get_subcommands() with no arguments lists the subcommands that were selected. A plain word at
  // the top level with none selected is taken as a mistyped command.
  if (top && !option && command.get_subcommands().empty()) {
    return "'" + word + "' is not a command; the commands are " + commands;
  }
  const std::string where = top ? std::string() : " of " + command.get_name();
  if (option) return "'" + word + "' is not an option" + where;
  // Any other word is an extra argument, named with the command it was given to.
  return "unexpected argument '" + word + "'" + (top ? std::string() : " for " + command.get_name());
}

}  // namespace

std::optional<Outcome> ParseCommandLine(int argc, const char* const* argv, CommandLine& line, std::ostream& out,
                                        std::ostream& err) {
  CLI::App app{"Writes firmware into qTravix OBD-II adapters over a serial device, TCP or Bluetooth.", "qtravix-flash"};
  // CLI11 reports --version as a ParseError with exit code 0, which the handler below prints and
  // treats as success.
  app.set_version_flag("--version", std::string("qtravix-flash ") + QTRAVIX_VERSION);
  app.require_subcommand(1);
  app.footer(kFooter);
  // Every CLI11 error message gets the program's prefix and a pointer to --help.
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return std::string("qtravix-flash: ") + e.what() + "\nRun 'qtravix-flash --help' for more information.\n";
  });

  auto* update = app.add_subcommand("update", "Flash a firmware image into an adapter.");
  update->footer(
      "Examples:\n"
      "  qtravix-flash update --port /dev/rfcomm0 --baud 115200 firmware.txt\n"
      "  qtravix-flash update --tcp 127.0.0.1:35000 --json firmware.txt\n"
      "  qtravix-flash update --bt 00:1D:A5:68:98:8B firmware.txt\n"
      "Ctrl-C stops the download at the next block or line; a second Ctrl-C ends at once.\n\n" +
      std::string(kFooter));
  auto* port = update->add_option("-p,--port", line.update.device, "serial device, e.g. /dev/ttyUSB0 or ttyUSB0")
                   ->check(kDevice)
                   ->type_name("DEVICE");
  std::string tcp_text;
  // The validator stores the parsed target in line.update.tcp as it checks; `tcp_text` only
  // receives the raw text.
  const CLI::Validator tcp_target(
      [&line](std::string& text) { return ReadTcpTarget(text, line.update.tcp); }, "");
  auto* tcp = update->add_option("-t,--tcp", tcp_text, "WIFI adapter address, e.g. 192.168.0.10:35000")
                  ->check(tcp_target)
                  ->type_name("HOST:PORT");
  auto* bt = update->add_option("--bt", line.update.bt_target,
                                "paired Bluetooth adapter (see 'ports'), e.g. 00:1D:A5:68:98:8B; a channel after ':' "
                                "connects to it directly")
                 ->check(kBluetoothTarget)
                 ->type_name("ADDRESS[:CHANNEL]");
  // These three exclusions make --port, --tcp and --bt pairwise exclusive.
  port->excludes(tcp);
  bt->excludes(port);
  bt->excludes(tcp);
  // --baud is accepted only together with --port; the default is shown in the help as
  // kDefaultBaud.
  update->add_option("-b,--baud", line.update.baud, "line speed of the serial device")
      ->check(kRate)
      ->type_name("RATE")
      ->needs(port)
      ->default_str(kDefaultBaud);
  update->add_option("FIRMWARE", line.update.firmware, "firmware image file")->required()->type_name("FILE");
  update->add_flag("--json", line.update.json, "one JSON object per report on stdout, nothing else");
  auto* check = update->add_flag("--check", line.update.check,
                                 "judge the image and the adapter as the update would, writing nothing");
  const CLI::Validator verify_range(
      [](std::string& text) { return CheckPositive(text, kMaxVerifySeconds, "the time to wait"); }, "");
  // The braces give the flag an optional value. A bare --verify takes kDefaultVerifySeconds, while
  // --verify=SECONDS takes that number, checked from 1 to 86400. --verify cannot be combined with
  // --check.
  update
      ->add_flag("--verify{" + std::to_string(kDefaultVerifySeconds) + "}", line.update.verify_seconds,
                 "after the update, wait for the adapter's power cycle (120 s unless --verify=SECONDS) and "
                 "check that it reports the image's version")
      ->check(verify_range)
      ->excludes(check);
  update->add_option("--traffic-log", line.update.traffic_log,
                     "write the serial traffic log under DIR/ZizivazozIvudavlog/")
      ->check(CLI::Validator(CLI::ExistingDirectory).description(""))
      ->type_name("DIR");

  // --wait is accepted only with --port.
  update->add_option("--wait", line.update.wait_s,
                     "wait up to SECONDS for the device to appear and become openable")
      ->check(CLI::Range(1, 86400).description(""))
      ->type_name("SECONDS")
      ->needs(port);

  auto* identify = app.add_subcommand("identify", "Ask the adapter what it is, writing nothing.");
  identify->footer("Exit status: 0 the adapter answered its identity, 1 it did not, 2 usage error.");
  auto* id_port = identify->add_option("-p,--port", line.identify.device, "serial device")
                      ->check(kDevice)
                      ->type_name("DEVICE");
  std::string id_tcp_text;
  const CLI::Validator id_tcp_target(
      [&line](std::string& text) { return ReadTcpTarget(text, line.identify.tcp); }, "");
  auto* id_tcp = identify->add_option("-t,--tcp", id_tcp_text, "WIFI adapter address")
                     ->check(id_tcp_target)
                     ->type_name("HOST:PORT");
  auto* id_bt = identify->add_option("--bt", line.identify.bt_target, "paired Bluetooth adapter (see 'ports')")
                    ->check(kBluetoothTarget)
                    ->type_name("ADDRESS[:CHANNEL]");
  id_port->excludes(id_tcp);
  id_bt->excludes(id_port);
  id_bt->excludes(id_tcp);
  identify->add_option("-b,--baud", line.identify.baud, "line speed of the serial device")
      ->check(kRate)
      ->type_name("RATE")
      ->needs(id_port)
      ->default_str(kDefaultBaud);
  identify->add_flag("--json", line.identify.json, "one JSON object on stdout");

  auto* info = app.add_subcommand("info", "Show what a firmware image holds and whether it is valid.");
  info->footer("Exit status: 0 the image is valid, 1 it is not, 2 usage error.");
  info->add_option("FIRMWARE", line.info.firmware, "firmware image file")->required()->type_name("FILE");
  info->add_flag("--json", line.info.json, "one JSON object on stdout");

  auto* ports = app.add_subcommand("ports", "List the serial devices and paired Bluetooth adapters, as the window lists them.");
  ports->footer("Exit status: 0 the list was printed, 2 usage error.");
  ports->add_flag("--json", line.ports.json, "one JSON object on stdout");

  auto* doctor = app.add_subcommand("doctor", "Check what keeps a serial device from opening, and say what to do.");
  doctor->footer("Exit status: 0 nothing in the way, 1 a problem was found, 2 usage error.");
  doctor->add_option("-p,--port", line.doctor.device, "the serial device to check (default: every listed one)")
      ->check(kDevice)
      ->type_name("DEVICE");

  auto* station = app.add_subcommand("station", "Flash many adapters at once, one process each, and record every unit.");
  station->footer(
      "Examples:\n"
      "  qtravix-flash station --port /dev/ttyUSB0 --port /dev/ttyUSB1 --record units.jsonl firmware.txt\n"
      "  qtravix-flash station --ports '/dev/serial/by-id/*FT232R*' --loop --verify --record units.jsonl firmware.txt\n"
      "Ctrl-C lets the running units finish and stops; a second Ctrl-C cancels them.\n\n"
      "Exit status: 0 every unit finished (or was verified), 1 a unit failed or was not verified, or none ran,\n"
      "2 usage error.");
  station->add_option("-p,--port", line.station.ports, "serial device; repeat for more")
                           ->check(kDevice)
                           ->type_name("DEVICE");
  station->add_option("--ports", line.station.patterns, "glob of serial devices, matched again as they come and go")
          ->type_name("PATTERN");
  // Each station TCP target is checked with the same grammar, but the parsed form is thrown away;
  // line.station.tcp keeps the texts as given.
  const CLI::Validator station_tcp([](std::string& text) {
    PortTarget ignored;
    return ReadTcpTarget(text, ignored);
  }, "");
  station->add_option("-t,--tcp", line.station.tcp, "WIFI adapter address; repeat for more")
      ->check(station_tcp)
      ->type_name("HOST:PORT");
  station->add_option("-b,--baud", line.station.baud, "line speed of the serial devices")
      ->check(kRate)
      ->type_name("RATE")
      ->default_str(kDefaultBaud);
  station->add_option("FIRMWARE", line.station.firmware, "firmware image file")->required()->type_name("FILE");
  station->add_flag("--verify", line.station.verify, "ask each adapter its version again after the update");
  station->add_option("--record", line.station.record, "append one JSON line per unit to FILE")->type_name("FILE");
  station->add_flag("--loop", line.station.loop, "flash each adapter as it is connected, until Ctrl-C");
  station->add_flag("--json", line.station.json, "the units' events as JSON lines on stdout, tagged with the port");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Exit code 0 means --help or --version; app.exit prints the text and returns that code.
    if (e.get_exit_code() == 0) return app.exit(e, out, err) == 0 ? Outcome::kSucceeded : Outcome::kUsageError;
    // What was not understood explains more than what it then left missing.
    for (const CLI::App* command : {static_cast<const CLI::App*>(update), static_cast<const CLI::App*>(info),
                                    static_cast<const CLI::App*>(ports), static_cast<const CLI::App*>(&app)}) {
      // remaining() holds the words a command did not consume. Subcommands that were not selected
      // are skipped, and the app itself is always checked, last.
      const std::vector<std::string> stray = command->remaining();
      if (stray.empty() || (command != &app && !command->parsed())) continue;
      err << "qtravix-flash: " << Unexpected(*command, stray.front(), command == &app, CommandNames(app)) << '\n'
          << "Run '" << HelpCommand(*command, command == &app) << "' for more information.\n";
      return Outcome::kUsageError;
    }
    // With no stray word, the error goes out as CLI11 words it, through the failure message set
    // above.
    return app.exit(e, out, err) == 0 ? Outcome::kSucceeded : Outcome::kUsageError;
  }

  if (update->parsed()) {
    // An empty kind means no TCP target passed ReadTcpTarget; the exclusions above mean that no
    // more than one of the three is set.
    if (line.update.device.empty() && line.update.tcp.kind.empty() && line.update.bt_target.empty()) {
      err << "qtravix-flash: update needs the adapter: --port DEVICE, --tcp HOST:PORT or --bt ADDRESS\n"
          << "Run 'qtravix-flash --help' for more information.\n";
      return Outcome::kUsageError;
    }
    line.command = Command::kUpdate;
  } else if (identify->parsed()) {
    if (line.identify.device.empty() && line.identify.tcp.kind.empty() && line.identify.bt_target.empty()) {
      err << "qtravix-flash: identify needs the adapter: --port DEVICE, --tcp HOST:PORT or --bt ADDRESS\n"
          << "Run 'qtravix-flash --help' for more information.\n";
      return Outcome::kUsageError;
    }
    line.command = Command::kIdentify;
  } else if (info->parsed()) {
    line.command = Command::kInfo;
  } else if (ports->parsed()) {
    line.command = Command::kPorts;
  } else if (doctor->parsed()) {
    line.command = Command::kDoctor;
  } else if (station->parsed()) {
    // Any one of the three lists is enough to give the station adapters.
    if (line.station.ports.empty() && line.station.patterns.empty() && line.station.tcp.empty()) {
      err << "qtravix-flash: station needs adapters: --port DEVICE, --ports PATTERN or --tcp HOST:PORT\n"
          << "Run 'qtravix-flash --help' for more information.\n";
      return Outcome::kUsageError;
    }
    line.command = Command::kStation;
  }
  // nullopt tells the caller to run line.command; require_subcommand(1) ensures that one of the
  // branches above was taken.
  return std::nullopt;
}

}  // namespace qtravix::cli
