/*
 * Turns an errno from opening a serial device into a sentence for the user.
 * DescribeOpenSystemError gives its own message for EINVAL at the line-settings step. For
 * permission errors it looks up the group that owns the device so the message can name it. Every
 * other error goes through DescribeOpenError's switch, which falls back to strerror.
 */
#include "OpenFailure.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qtravix {

namespace {

// The group that owns the device, whose members may open it.
std::string DeviceGroup(const std::string& path) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return {};
  // sysconf gives -1 when it has no limit, and the buffer is then 16384 bytes.
  const long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  group entry{};
  group* found = nullptr;
  // A lookup error or a gid with no group entry both give an empty name, which DescribeOpenError
  // treats as no group to name.
  if (::getgrgid_r(info.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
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
      // With no group or the root group, the message names no group to join.
      if (group.empty() || group == "root") return "permission denied";
      return "permission denied: the user must be in the " + group + " group";
    case EBUSY:
    case EWOULDBLOCK:
      return "device busy: another program is using it";
    case EISDIR:
      return "not a device but a directory";
    case ENOTTY:
      return "not a serial device";
    case ECONNREFUSED:
      return "connection refused: nothing listens there";
    case ETIMEDOUT:
      return "no answer: the adapter is not there or does not answer";
    case ENETUNREACH:
    case EHOSTUNREACH:
      return "no route to the adapter";
    default:
      return std::strerror(error);
  }
}

std::string DescribeOpenSystemError(const OpenFailure& failure) {
  // EINVAL at any other step goes through DescribeOpenError and ends in strerror.
  if (failure.step == OpenFailure::Step::kLineSettings && failure.error == EINVAL) {
    return "the device does not take this line speed";
  }
  const bool denied = failure.error == EACCES || failure.error == EPERM;
  return DescribeOpenError(failure.error, denied ? DeviceGroup(failure.target) : std::string());
}

}  // namespace qtravix
