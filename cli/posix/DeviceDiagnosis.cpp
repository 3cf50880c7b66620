/*
 * Turns a serial device's open errno into a short reason. DiagnoseDevice finds that reason by
 * repeating the open step by step: stat, an open that does not wait, an exclusive lock, then a
 * terminal attribute read. It returns an empty string when all steps pass. Permission reasons name
 * the device file's group unless that is root or unknown.
 */
#include "DeviceDiagnosis.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qtravix::cli {

namespace {

std::string GroupName(gid_t gid) {
  long size = sysconf(_SC_GETGR_R_SIZE_MAX);
  // Falls back to 16384 bytes when sysconf gives no limit.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  group entry{};
  group* found = nullptr;
  // An empty name on a failed lookup or a missing entry, which DescribeOpenError treats as no
  // group to name.
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
  return found->gr_name;
}

}  // namespace

std::string DescribeOpenError(int error, const std::string& group) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENODEV:
    case ENXIO:
      return "no such device";
    case EACCES:
    case EPERM:
      if (group.empty() || group == "root") return "permission denied";
      return "permission denied: the user must be in the " + group + " group";
    case EBUSY:
    case EWOULDBLOCK:
      return "device busy: another program is using it";
    case EISDIR:
      return "not a device but a directory";
    case ENOTTY:
      return "not a serial device";
    default:
      return std::strerror(error);
  }
}

std::string DiagnoseDevice(const std::string& path) {
  struct stat info {};
  // The stat failed, so the file's group is unknown and no group is named.
  if (stat(path.c_str(), &info) != 0) return DescribeOpenError(errno, {});
  const std::string group = GroupName(info.st_gid);
  if (S_ISDIR(info.st_mode)) return DescribeOpenError(EISDIR, group);

  // O_NONBLOCK keeps the open from waiting on the modem lines, and O_NOCTTY keeps the device from
  // becoming this process's controlling terminal.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return DescribeOpenError(errno, group);
  std::string reason;
  termios attributes{};
  // A lock held elsewhere gives EWOULDBLOCK ("device busy"); a file that is not a terminal fails
  // tcgetattr with ENOTTY.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    reason = DescribeOpenError(errno, group);
  } else if (tcgetattr(fd, &attributes) != 0) {
    reason = DescribeOpenError(errno, group);
  }
  close(fd);  // also drops the lock
  return reason;
}

}  // namespace qtravix::cli
