/*
 * Runs the doctor command. It collects CheckDevice findings for the port named by --port, or for
 * each distinct enumerated port, then adds CheckSystem's findings and prints them all, one line
 * each. Any kProblem finding makes the outcome kFailed, while warnings alone still succeed.
 */
#include <algorithm>

#include "Doctor.h"
#include "SerialPort.h"
#include "SerialEnumeration.h"

namespace qtravix::cli {

namespace {

// The words are padded to one width so that the finding texts line up in a column. A level not
// matched above falls through to "problem".
const char* LevelWord(DoctorFinding::Level level) {
  switch (level) {
    case DoctorFinding::Level::kOk:
      return "ok       ";
    case DoctorFinding::Level::kWarning:
      return "warning  ";
    case DoctorFinding::Level::kProblem:
      break;
  }
  return "problem  ";
}

}  // namespace

void PrintFindings(const std::vector<DoctorFinding>& findings, std::ostream& out) {
  for (const auto& finding : findings) out << LevelWord(finding.level) << finding.text << '\n';
}

Outcome RunDoctorCommand(const DoctorOptions& options, std::ostream& out) {
  const DoctorPlaces places;
  std::vector<DoctorFinding> findings;
  if (!options.device.empty()) {
    findings = CheckDevice(SerialDevicePath(options.device), places);
  } else {
    std::vector<std::string> checked;
    for (const auto& port : EnumerateSerialPortDetails()) {
      // The enumeration can list a device more than once, so a path already checked is skipped and
      // its findings are not repeated.
      if (std::find(checked.begin(), checked.end(), port.path) != checked.end()) continue;
      checked.push_back(port.path);
      const auto more = CheckDevice(port.path, places);
      findings.insert(findings.end(), more.begin(), more.end());
    }
    if (checked.empty()) {
      findings.push_back({DoctorFinding::Level::kWarning,
                          "there are no serial ports here: plug the adapter in, or name it with --port"});
    }
  }
  const auto system = CheckSystem(places);
  findings.insert(findings.end(), system.begin(), system.end());
  PrintFindings(findings, out);
  const bool problem = std::any_of(findings.begin(), findings.end(), [](const DoctorFinding& f) {
    return f.level == DoctorFinding::Level::kProblem;
  });
  return problem ? Outcome::kFailed : Outcome::kSucceeded;
}

}  // namespace qtravix::cli
