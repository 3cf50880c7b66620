/*
 * Turns a Win32 error from opening a serial device into a short message. It also checks a device
 * by opening it exclusively and reading its comm state.
 */
#include "DeviceDiagnosis.h"

#include <windows.h>

namespace qtravix::cli {

namespace {

std::string SystemMessage(DWORD error) {
  char text[512] = {};
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                      text, sizeof text, nullptr);
  // FormatMessageA returns 0 on failure, which gives an empty message.
  std::string message(text, length);
  // Trailing CR, LF and full stops are trimmed so that the message fits inside a sentence; an
  // empty result falls back to "error " plus the code.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
    message.pop_back();
  }
  return message.empty() ? "error " + std::to_string(error) : message;
}

}  // namespace

// `error` is a Win32 error code here; Windows has no device groups.
std::string DescribeOpenError(int error, const std::string&) {
  switch (static_cast<DWORD>(error)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST:
      return "no such device";
    // A COM port open elsewhere answers with access denied.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return "device busy: another program is using it";
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
      return "not a serial device";
    default:
      return SystemMessage(static_cast<DWORD>(error));
  }
}

std::string DiagnoseDevice(const std::string& path) {
  // Share mode 0 asks for exclusive access, so a port that is held elsewhere fails here.
  const HANDLE handle =
      CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return DescribeOpenError(static_cast<int>(GetLastError()), {});
  std::string reason;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  // An empty string means the port opened and answered GetCommState; a failure of GetCommState is
  // described like an open error.
  if (!GetCommState(handle, &dcb)) reason = DescribeOpenError(static_cast<int>(GetLastError()), {});
  CloseHandle(handle);
  return reason;
}

}  // namespace qtravix::cli
