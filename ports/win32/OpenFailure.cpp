/*
 * Turns Win32 and Windows Sockets error codes from a failed port open into short phrases for the
 * user. Common codes map to fixed wording, with several causes sharing one phrase. Any other code
 * gets the system's own message text, trimmed by SystemMessage. DescribeOpenSystemError checks one
 * case tied to the open step before falling back to DescribeOpenError.
 */
#include "OpenFailure.h"

#include <winsock2.h>
#include <windows.h>

namespace qtravix {

namespace {

// FormatMessageA returns the count of characters written, or 0 when it has no text, so `message`
// is empty and the result becomes "error " plus the number.
std::string SystemMessage(DWORD error) {
  char text[512] = {};
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                      text, sizeof text, nullptr);
  std::string message(text, length);
  // Trims trailing CR, LF and full stops so the text fits inside a longer sentence: "Access is
  // denied.\r\n" becomes "Access is denied".
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
    message.pop_back();
  }
  return message.empty() ? "error " + std::to_string(error) : message;
}

}  // namespace

// `error` is a Win32 or a sockets error code here; Windows has no device
// groups.
std::string DescribeOpenError(int error, const std::string&) {
  // Both kinds of code share this one switch, compared as DWORD.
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
    case WSAECONNREFUSED:
      return "connection refused: nothing listens there";
    case WSAETIMEDOUT:
      return "no answer: the adapter is not there or does not answer";
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
      return "no route to the adapter";
    default:
      return SystemMessage(static_cast<DWORD>(error));
  }
}

std::string DescribeOpenSystemError(const OpenFailure& failure) {
  // SetCommState refuses a BaudRate it cannot use with ERROR_INVALID_PARAMETER, so at the
  // line-settings step that code is worded as a speed problem; at any other step it takes the
  // generic path.
  if (failure.step == OpenFailure::Step::kLineSettings && failure.error == ERROR_INVALID_PARAMETER) {
    return "the device does not take this line speed";
  }
  // The empty device name matches the unused second parameter.
  return DescribeOpenError(failure.error, {});
}

}  // namespace qtravix
