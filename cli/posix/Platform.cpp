#include "Platform.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace qtravix::cli {

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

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
