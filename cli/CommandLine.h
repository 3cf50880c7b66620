#pragma once
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Outcome.h"
#include "PortTarget.h"

namespace qtravix::cli {

// The window's default line speed.
constexpr char kDefaultBaud[] = "38400";

struct UpdateOptions {
  std::string device;     // --port, as given
  std::string baud = kDefaultBaud;
  PortTarget tcp;         // --tcp HOST:PORT, as read; no kind when not given
  std::string bt_target;  // --bt ADDRESS[:CHANNEL], as given
  std::string firmware;
  std::string traffic_log;  // base directory, empty: no log
  bool json = false;
  int wait_s = 0;  // --wait: how long to wait for the device; 0 not at all
  bool check = false;       // --check: judge without writing
  int verify_seconds = 0;   // --verify[=SECONDS]; 0: no verification
};

// Verification waits this long unless told otherwise.
constexpr int kDefaultVerifySeconds = 120;

struct IdentifyOptions {
  std::string device;
  std::string baud = kDefaultBaud;
  PortTarget tcp;
  std::string bt_target;  // --bt ADDRESS[:CHANNEL], as given
  bool json = false;
};

struct InfoOptions {
  std::string firmware;
  bool json = false;
};

struct PortsOptions {
  bool json = false;
};

struct DoctorOptions {
  std::string device;  // --port; empty: every listed port
};


struct StationOptions {
  std::string firmware;
  std::vector<std::string> ports;     // --port, as given
  std::vector<std::string> patterns;  // --ports, glob patterns
  std::vector<std::string> tcp;       // --tcp HOST:PORT, checked
  std::string baud = kDefaultBaud;
  std::string record;                 // --record FILE, empty: none
  bool verify = false;
  bool loop = false;
  bool json = false;
};

enum class Command { kNone, kUpdate, kIdentify, kInfo, kPorts, kDoctor, kStation };

struct CommandLine {
  Command command = Command::kNone;
  UpdateOptions update;
  IdentifyOptions identify;
  InfoOptions info;
  PortsOptions ports;
  DoctorOptions doctor;
  StationOptions station;
};

// Reads the arguments into `line`. Gives an outcome when there is nothing
// left to run: help or version printed to `out` (kSucceeded), or a usage
// error explained on `err` (kUsageError). Gives nothing when `line.command`
// is to be run.
std::optional<Outcome> ParseCommandLine(int argc, const char* const* argv, CommandLine& line, std::ostream& out,
                                        std::ostream& err);

}  // namespace qtravix::cli
