#include "Platform.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace qtravix::cli {

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

int TerminalColumns(std::FILE* stream) {
  winsize size{};
  if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void KeepRunningWithoutReader() { std::signal(SIGPIPE, SIG_IGN); }

bool ResolvePath(const std::string& path, std::string& resolved, std::string& error) {
  char buffer[PATH_MAX];
  if (!realpath(path.c_str(), buffer)) {
    error = std::strerror(errno);
    return false;
  }
  resolved = buffer;
  return true;
}

}  // namespace qtravix::cli
