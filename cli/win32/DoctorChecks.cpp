/*
 * Windows checks for the doctor command. CheckDevice opens the path exclusively. On failure it
 * maps the Win32 error to a single problem finding. On success it reports the port as usable, and
 * it adds an FTDI latency timer finding when LatencyTimerMs returns a value. CheckSystem has
 * nothing to check here, and DoctorHintFor reuses the same error mapping as one line of text.
 */
#include <windows.h>

#include "Doctor.h"
#include "OpenFailure.h"
#include "SerialEnumeration.h"

namespace qtravix::cli {

namespace {

using Level = DoctorFinding::Level;

std::string PortListText() {
  std::string text;
  // Port paths are joined with ", ".
  for (const auto& port : EnumerateSerialPortDetails()) text += (text.empty() ? "" : ", ") + port.path;
  // An empty list turns the advice into plugging the adapter in.
  return text.empty() ? "there are no serial ports here: plug the adapter in" : "the serial ports here: " + text;
}

// Windows has no device groups, and a port open elsewhere answers with
// access denied: the error alone says what is in the way.
DoctorFinding FindingFor(const std::string& path, DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST:
      return {Level::kProblem, path + " was never there, or vanished: no such device; " + PortListText()};
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return {Level::kProblem, path + " is held by another program: close it and try again"};
    default:
      return {Level::kProblem, path + ": " + DescribeOpenError(static_cast<int>(error), {})};
  }
}

}  // namespace

std::vector<DoctorFinding> CheckDevice(const std::string& path, const DoctorPlaces&) {
  std::vector<DoctorFinding> findings;
  const HANDLE handle =
      CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    findings.push_back(FindingFor(path, GetLastError()));
    return findings;
  }
  CloseHandle(handle);
  findings.push_back({Level::kOk, path + " exists and opens"});
  const int latency_ms = LatencyTimerMs(path);
  // A negative latency means no value was read, and no finding is added.
  if (latency_ms >= 0) {
    const std::string advice = LatencyAdvice(path, latency_ms);
    // Empty advice means the timer is fine and is reported as OK; otherwise the advice becomes a
    // warning.
    findings.push_back(advice.empty() ? DoctorFinding{Level::kOk, "the FTDI latency timer of " + path + " is " +
                                                                      std::to_string(latency_ms) + " ms"}
                                      : DoctorFinding{Level::kWarning, advice});
  }
  return findings;
}

std::vector<DoctorFinding> CheckSystem(const DoctorPlaces&) { return {}; }

std::string DoctorHintFor(const std::string& path, int error, const DoctorPlaces&) {
  // Only the finding's text is returned; its level is dropped.
  return FindingFor(path, static_cast<DWORD>(error)).text;
}

}  // namespace qtravix::cli
