#include "DeviceHolders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qtravix {

namespace {

bool IsPid(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::vector<DeviceHolder> FindDeviceHolders(const std::string& device) {
  std::vector<DeviceHolder> holders;
  // Compared by the file itself, so every name of the device counts.
  struct stat wanted {};
  if (::stat(device.c_str(), &wanted) != 0) return holders;
  const std::string self = std::to_string(::getpid());
  std::error_code error;
  for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = process.path().filename().string();
    if (!IsPid(pid) || pid == self) continue;
    std::error_code fd_error;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fd_error)) {
      struct stat held {};
      // stat follows the fd's link to the open file, whatever its name.
      if (::stat(fd.path().c_str(), &held) != 0) continue;
      if (held.st_rdev != wanted.st_rdev || held.st_ino != wanted.st_ino || held.st_dev != wanted.st_dev) continue;
      DeviceHolder holder;
      holder.pid = std::atoi(pid.c_str());
      std::ifstream(process.path() / "comm") >> holder.name;
      holders.push_back(holder);
      break;
    }
  }
  return holders;
}

}  // namespace qtravix
