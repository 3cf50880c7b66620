/*
 * Checks the Windows FTDI latency reader against a registry tree the test builds itself. A
 * per-process scratch key under HKEY_LOCAL_MACHINE holds one device instance per port, each with a
 * PortName and, when given, a LatencyTimer. The reader must map each port to its timer, skip ports
 * without one and return an empty map for a missing key. The advice helper must speak up for a
 * timer of 16 but stay silent for 1.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <string>

#include "SerialEnumeration.h"
#include "win32/FtdiLatency.h"

namespace qtravix {
namespace {

// A scratch copy of the FTDI driver's key below HKEY_LOCAL_MACHINE, deleted again.
class ScratchBus {
 public:
  // The process id keeps concurrent runs apart. The first delete clears a tree left by a run that
  // never reached its destructor.
  ScratchBus() : path_("SOFTWARE\\qTravix tests\\FTDIBUS-" + std::to_string(GetCurrentProcessId())) {
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, path_.c_str());
  }
  ~ScratchBus() { RegDeleteTreeA(HKEY_LOCAL_MACHINE, path_.c_str()); }

  // One device instance's "Device Parameters"; a latency below 0 leaves the value out.
  bool Add(const std::string& instance, const std::string& port, int latency) {
    const std::string key_path = path_ + "\\" + instance + "\\Device Parameters";
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
      return false;
    }
    // The size counts the terminating NUL, as REG_SZ data expects.
    bool ok = RegSetValueExA(key, "PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(port.c_str()),
                             static_cast<DWORD>(port.size() + 1)) == ERROR_SUCCESS;
    if (latency >= 0) {
      const DWORD value = static_cast<DWORD>(latency);
      ok = ok && RegSetValueExA(key, "LatencyTimer", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                sizeof value) == ERROR_SUCCESS;
    }
    RegCloseKey(key);
    return ok;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

TEST(FtdiLatencyTest, ReadsEachPortsLatencyTimerFromTheDriversParameters) {
  ScratchBus bus;
  ASSERT_TRUE(bus.Add("VID_0403+PID_6001+A10K4ZQXA\\0000", "COM7", 16));
  ASSERT_TRUE(bus.Add("VID_0403+PID_6015+DK0AB1CDA\\0000", "COM12", 1));
  ASSERT_TRUE(bus.Add("VID_0403+PID_6001+B20K4ZQXA\\0000", "COM9", -1));  // never set: not shown
  // COM9 has no timer, so the map holds two entries. std::map orders keys as strings, so COM12
  // sorts before COM7.
  EXPECT_EQ(win32::ReadFtdiLatencyTimers(bus.Path()), (std::map<std::string, int>{{"COM12", 1}, {"COM7", 16}}));
  EXPECT_TRUE(win32::ReadFtdiLatencyTimers(bus.Path() + "\\missing").empty());

  EXPECT_NE(LatencyAdvice("COM7", 16).find("Latency Timer"), std::string::npos);
  EXPECT_EQ(LatencyAdvice("COM12", 1), "");
}

}  // namespace
}  // namespace qtravix
