/*
 * Checks EnumerateSerialPorts against a real registry key shaped like the serial-port list. Each
 * case writes its name and data pairs under a per-process scratch key, reads them back through the
 * function and expects the listed ports. The cases fix which data counts as a port and where
 * reading stops once a name or a value outgrows its buffer.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "SerialEnumeration.h"

namespace qtravix {
namespace {

// A scratch key below HKEY_LOCAL_MACHINE with string values, deleted again.
class ScratchKey {
 public:
  explicit ScratchKey(const std::vector<std::pair<std::string, std::string>>& values)
      : path_("SOFTWARE\\qTravix tests\\SERIALCOMM-" + std::to_string(GetCurrentProcessId())) {
    // Clears a key of the same process id left from before, so each case starts from its own
    // values alone.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, path_.c_str());
    HKEY key = nullptr;
    ok_ = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                          nullptr) == ERROR_SUCCESS;
    for (const auto& [name, data] : values) {
      ok_ = ok_ && RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                                  static_cast<DWORD>(data.size() + 1)) == ERROR_SUCCESS;
    }
    if (key) RegCloseKey(key);
  }
  ~ScratchKey() { RegDeleteTreeA(HKEY_LOCAL_MACHINE, path_.c_str()); }

  bool Ok() const { return ok_; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  bool ok_ = false;
};

// Through the real registry: the value names sort in the order they were
// added, so the delivery order is the same whichever order the registry keeps.
TEST(RegistryPortListTest, ReadsValuesUntilOneDoesNotFitItsBuffer) {
  // Four letters plus 300 spaces give 304 characters, well past a 256-byte buffer. The third
  // case's 4 plus 251 spaces give 255 characters, which just fit with the NUL.
  const std::string long_data = "COM9" + std::string(300, ' ');
  const std::string long_name = std::string(256, 'n');
  // In the plain case, LPT1 and COM257 are left out, COM03 comes back as COM3, and COM256 is the
  // highest number kept.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::string> ports;
  } cases[] = {
      {"plain",
       {{"\\Device\\Serial0", "COM3"}, {"\\Device\\Serial1", "COM10"}, {"\\Device\\Serial2", "LPT1"},
        {"\\Device\\Serial3", "COM03"}, {"\\Device\\Serial4", "COM256"}, {"\\Device\\Serial5", "COM257"}},
       {"COM3", "COM10", "COM3", "COM256"}},
      {"data of 256 bytes or more ends the list",
       {{"a", "COM1"}, {"b", long_data}, {"c", "COM2"}},
       {"COM1"}},
      {"data of 255 characters and its NUL fits",
       {{"a", "COM1" + std::string(251, ' ')}, {"b", "COM2"}},
       {"COM1", "COM2"}},
      {"a name of 256 characters ends the list",
       {{"a", "COM1"}, {"b", "COM2"}, {long_name, "COM3"}, {"z", "COM4"}},
       {"COM1", "COM2"}},
  };
  for (const auto& c : cases) {
    // Each case makes its key here and deletes it at the end of the iteration, so no case sees
    // another's values.
    ScratchKey key(c.values);
    ASSERT_TRUE(key.Ok()) << c.what;
    EXPECT_EQ(EnumerateSerialPorts(key.Path()), c.ports) << c.what;
  }
  // A key that does not exist gives an empty list.
  EXPECT_TRUE(EnumerateSerialPorts("SOFTWARE\\qTravix tests\\no such key").empty());
}

}  // namespace
}  // namespace qtravix
