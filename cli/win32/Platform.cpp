#include "Platform.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string_view>

namespace qtravix::cli {

namespace {

constexpr std::string_view kComPrefix = "COM";
constexpr int kLastComPort = 256;

// Output in binary mode, before anything is written: the same bytes as on
// Linux, lines ending in LF (which the console shows as line ends too), so
// the --json stream of both builds is identical.
[[maybe_unused]] const bool kBinaryOutput =
    _setmode(_fileno(stdout), _O_BINARY) != -1 && _setmode(_fileno(stderr), _O_BINARY) != -1;

}  // namespace

// Writes to a pipe whose reader has gone fail with an error; no signal.
void KeepRunningWithoutReader() {}

bool IsTerminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

// COM1 to COM256 open as \\.\COMn, which COM10 and up need; the serial
// port maps them so itself, any other name is a path already.
std::string SerialDevicePath(const std::string& name) {
  const std::string_view digits = std::string_view(name).substr(name.size() < 3 ? name.size() : 3);
  if (!name.starts_with(kComPrefix) || digits.empty() || digits.size() > 3 || digits[0] == '0' ||
      digits.find_first_not_of("0123456789") != std::string_view::npos || std::stoi(std::string(digits)) > kLastComPort) {
    return name;
  }
  return "\\\\.\\" + name;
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

}  // namespace qtravix::cli
