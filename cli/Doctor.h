#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Outcome.h"

namespace qtravix::cli {

// One thing `doctor` looked at: what it found and, unless all is well,
// what to do about it.
struct DoctorFinding {
  enum class Level { kOk, kWarning, kProblem };
  Level level = Level::kOk;
  std::string text;
};

// Where the checks look. Tests point them at folders of their own: a
// prepared process table, device tree or rules folder.
struct DoctorPlaces {
  std::string proc = "/proc";
  std::string sys = "/sys";
  // udev's rules folders; a file in an earlier one hides one of the same
  // name in a later one.
  std::vector<std::string> udev_rules = {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d",
                                         "/lib/udev/rules.d"};
};

// The rules file this project ships for adapters (packaging/udev/).
inline constexpr char kAdapterRulesFile[] = "60-qtravix-adapters.rules";

// What stands between this user and the serial device at `path`: whether
// it exists, whether the user may open it, whether another process holds
// it, its latency timer, an rfcomm link without a connection.
std::vector<DoctorFinding> CheckDevice(const std::string& path, const DoctorPlaces& places);

// What on this system gets in the way of every adapter: a braille display
// service's rules that claim USB serial chips, ModemManager.
std::vector<DoctorFinding> CheckSystem(const DoctorPlaces& places);

// The hint for a device that did not open, from the system's reason for
// it (errno on Linux, the Win32 error on Windows): the findings of the
// check that reason points at, in one line. Never empty.
std::string DoctorHintFor(const std::string& path, int error, const DoctorPlaces& places = {});

// "ok       ...", "warning  ...", "problem  ...": one line per finding.
void PrintFindings(const std::vector<DoctorFinding>& findings, std::ostream& out);

// Checks the system and the device of --port (every listed port without
// it); failed when any check found a problem.
Outcome RunDoctorCommand(const DoctorOptions& options, std::ostream& out);

}  // namespace qtravix::cli
