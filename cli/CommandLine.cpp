#include "CommandLine.h"

#include <CLI/CLI.hpp>

#include <climits>

#ifndef QTRAVIX_VERSION
#define QTRAVIX_VERSION "unknown"
#endif

namespace qtravix::cli {

namespace {

constexpr int kMaxTcpPort = 65535;

bool IsDecimal(const std::string& text) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Positive decimal up to `max`; the empty text when it is one.
std::string CheckPositive(const std::string& text, long long max, const char* what) {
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
  if (!ParseTargetAddress(kTcpKind, text, read) || read.address.empty()) {
    return "give the adapter as HOST:PORT, not '" + text + "'";
  }
  if (!read.FitsSpec() || read.Spec() != std::string(kTcpKind) + "|" + text) {
    return "the host '" + text.substr(0, text.rfind(':')) + "' may not contain '|' or ':'";
  }
  std::string error = CheckPositive(read.value, kMaxTcpPort, "the TCP port");
  if (error.empty()) target = read;
  return error;
}

constexpr char kFooter[] =
    "Exit status: 0 the update finished (info: the image is valid), 1 the update failed\n"
    "(info: the image is not valid), 2 usage error.";

}  // namespace

std::optional<Outcome> ParseCommandLine(int argc, const char* const* argv, CommandLine& line, std::ostream& out,
                                        std::ostream& err) {
  CLI::App app{"Writes firmware into qTravix OBD-II adapters over a serial device or TCP.", "qtravix-flash"};
  app.set_version_flag("--version", std::string("qtravix-flash ") + QTRAVIX_VERSION);
  app.require_subcommand(1);
  app.footer(kFooter);
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return std::string("qtravix-flash: ") + e.what() + "\nRun 'qtravix-flash --help' for more information.\n";
  });

  auto* update = app.add_subcommand("update", "Flash a firmware image into an adapter.");
  update->footer(
      "Examples:\n"
      "  qtravix-flash update --port /dev/rfcomm0 --baud 115200 firmware.txt\n"
      "  qtravix-flash update --tcp 127.0.0.1:35000 --json firmware.txt\n"
      "Ctrl-C stops the download at the next block or line; a second Ctrl-C ends at once.\n\n" +
      std::string(kFooter));
  auto* port = update->add_option("-p,--port", line.update.device, "serial device, e.g. /dev/ttyUSB0 or ttyUSB0")
                   ->check(kDevice)
                   ->type_name("DEVICE");
  std::string tcp_text;
  const CLI::Validator tcp_target(
      [&line](std::string& text) { return ReadTcpTarget(text, line.update.tcp); }, "");
  auto* tcp = update->add_option("-t,--tcp", tcp_text, "WIFI adapter address, e.g. 192.168.0.10:35000")
                  ->check(tcp_target)
                  ->type_name("HOST:PORT");
  port->excludes(tcp);
  update->add_option("-b,--baud", line.update.baud, "line speed of the serial device")
      ->check(kRate)
      ->type_name("RATE")
      ->needs(port)
      ->default_str(kDefaultBaud);
  update->add_option("FIRMWARE", line.update.firmware, "firmware image file")->required()->type_name("FILE");
  update->add_flag("--json", line.update.json, "one JSON object per report on stdout, nothing else");
  update->add_option("--traffic-log", line.update.traffic_log,
                     "write the serial traffic log under DIR/ZizivazozIvudavlog/")
      ->check(CLI::Validator(CLI::ExistingDirectory).description(""))
      ->type_name("DIR");

  auto* info = app.add_subcommand("info", "Show what a firmware image holds and whether it is valid.");
  info->footer("Exit status: 0 the image is valid, 1 it is not, 2 usage error.");
  info->add_option("FIRMWARE", line.info.firmware, "firmware image file")->required()->type_name("FILE");
  info->add_flag("--json", line.info.json, "one JSON object on stdout");

  auto* ports = app.add_subcommand("ports", "List the serial devices, as the window lists them.");
  ports->add_flag("--json", line.ports.json, "one JSON object on stdout");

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
    return app.exit(e, out, err) == 0 ? Outcome::kSucceeded : Outcome::kUsageError;
  }

  if (update->parsed()) {
    if (line.update.device.empty() && line.update.tcp.kind.empty()) {
      err << "qtravix-flash: update needs the adapter: --port DEVICE or --tcp HOST:PORT\n"
          << "Run 'qtravix-flash --help' for more information.\n";
      return Outcome::kUsageError;
    }
    line.command = Command::kUpdate;
  } else if (info->parsed()) {
    line.command = Command::kInfo;
  } else if (ports->parsed()) {
    line.command = Command::kPorts;
  } else if (station->parsed()) {
    if (line.station.ports.empty() && line.station.patterns.empty() && line.station.tcp.empty()) {
      err << "qtravix-flash: station needs adapters: --port DEVICE, --ports PATTERN or --tcp HOST:PORT\n"
          << "Run 'qtravix-flash --help' for more information.\n";
      return Outcome::kUsageError;
    }
    line.command = Command::kStation;
  }
  return std::nullopt;
}

}  // namespace qtravix::cli
