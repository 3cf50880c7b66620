/*
 * Polls a device path every 100 ms until it opens or the budget in seconds runs out, then explains
 * the last failure.
 */
#include "DeviceWait.h"

#include <windows.h>

#include "Clock.h"
#include "Doctor.h"

namespace qtravix::cli {

namespace {

constexpr DWORD kLookAgainMs = 100;

}  // namespace

bool WaitForDevice(const std::string& path, int seconds, std::string& error) {
  const uint32_t start = TickCount();
  // Widening to 64 bits before the multiply keeps a large seconds value from overflowing int.
  const int64_t budget_ms = static_cast<int64_t>(seconds) * 1000;
  DWORD last_error = ERROR_FILE_NOT_FOUND;
  for (;;) {
    const HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      CloseHandle(handle);
      return true;
    }
    last_error = GetLastError();
    // The open is tried at least once even with a budget of 0, and once more after each sleep
    // until the budget is spent.
    if (ElapsedMs(start) >= budget_ms) break;
    Sleep(kLookAgainMs);
  }
  const std::string waited = " within " + std::to_string(seconds) + " s";
  // Only file-not-found reads as a device that never appeared; any other last error gets a hint
  // from DoctorHintFor.
  error = last_error == ERROR_FILE_NOT_FOUND
              ? "the device " + path + " did not appear" + waited
              : "the device " + path + " could not be opened" + waited + ": " +
                    DoctorHintFor(path, static_cast<int>(last_error));
  return false;
}

}  // namespace qtravix::cli
