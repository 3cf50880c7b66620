/*
 * Thin POSIX helpers for terminals and device paths. They detect a terminal and its width, ignore
 * SIGPIPE so that writes to a closed pipe fail with an error instead of ending the process,
 * resolve a path through links with realpath, and find which /dev/serial/by-id link points at a
 * given resolved device.
 */
#include "Platform.h"

#include <dirent.h>
#include <sys/stat.h>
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
  // A stream that is not a terminal fails the ioctl and yields 0 columns.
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

bool IsLink(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::string FindByIdLink(const std::string& real_path) {
  static constexpr char kById[] = "/dev/serial/by-id";
  DIR* dir = opendir(kById);
  if (dir == nullptr) return {};
  std::string found;
  while (dirent* entry = readdir(dir)) {
    // Skips ".", ".." and any hidden entry.
    if (entry->d_name[0] == '.') continue;
    const std::string link = std::string(kById) + "/" + entry->d_name;
    char buffer[PATH_MAX];
    // real_path must already be resolved, since it is compared as a string with each link's
    // resolved target; the first match wins.
    if (realpath(link.c_str(), buffer) != nullptr && real_path == buffer) {
      found = link;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace qtravix::cli
