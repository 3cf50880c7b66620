#include "DeviceWait.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Clock.h"
#include "Doctor.h"

namespace qtravix::cli {

namespace {

// The kernel announces a device without telling anyone who waits on a
// path, so the wait looks again this often.
constexpr int kLookAgainMs = 100;

}  // namespace

bool WaitForDevice(const std::string& path, int seconds, std::string& error) {
  const uint32_t start = TickCount();
  const int64_t budget_ms = static_cast<int64_t>(seconds) * 1000;
  bool appeared = false;
  int last_error = ENOENT;
  for (;;) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
      appeared = true;
      if (faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0) return true;
      last_error = errno;
    }
    if (ElapsedMs(start) >= budget_ms) break;
    ::poll(nullptr, 0, kLookAgainMs);
  }
  const std::string waited = " within " + std::to_string(seconds) + " s";
  error = appeared ? "the device " + path + " appeared but could not be opened" + waited + ": " +
                         DoctorHintFor(path, last_error)
                   : "the device " + path + " did not appear" + waited;
  return false;
}

}  // namespace qtravix::cli
