#include "Platform.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>


namespace qtravix::cli {

namespace {

// Output in binary mode, before anything is written: the same bytes as on
// Linux, lines ending in LF (which the console shows as line ends too), so
// the --json stream of both builds is identical.
[[maybe_unused]] const bool kBinaryOutput =
    _setmode(_fileno(stdout), _O_BINARY) != -1 && _setmode(_fileno(stderr), _O_BINARY) != -1;

}  // namespace

// Writes to a pipe whose reader has gone fail with an error; no signal.
void KeepRunningWithoutReader() {}

bool IsTerminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

int TerminalColumns(std::FILE* stream) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (handle == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(handle, &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

bool ResolvePath(const std::string& path, std::string& resolved, std::string& error) {
  char buffer[MAX_PATH];
  const DWORD length = GetFullPathNameA(path.c_str(), MAX_PATH, buffer, nullptr);
  if (length == 0 || length >= MAX_PATH) {
    error = length == 0 ? "not a valid path" : "path too long";
    return false;
  }
  if (GetFileAttributesA(buffer) == INVALID_FILE_ATTRIBUTES && path.rfind("\\\\.\\", 0) != 0) {
    error = "no such file or device";
    return false;
  }
  resolved = buffer;
  return true;
}

// COM names do not move; there are no links to follow.
bool IsLink(const std::string&) { return false; }

std::string FindByIdLink(const std::string&) { return {}; }

}  // namespace qtravix::cli
