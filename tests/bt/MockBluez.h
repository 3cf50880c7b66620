#pragma once
#include <string>
#include <sys/types.h>

namespace qtravix::test {

// A mock BlueZ on a private system bus (tests/support/mock_bluez.py, see
// its scenarios), up from construction until destruction. While it is up,
// DBUS_SYSTEM_BUS_ADDRESS of this process names its bus; the machine's own
// system bus is never touched.
class MockBluez {
 public:
  explicit MockBluez(const std::string& scenario);
  ~MockBluez();

  MockBluez(const MockBluez&) = delete;
  MockBluez& operator=(const MockBluez&) = delete;

  // Whether the mock came up; `Error` says why not.
  bool Ready() const { return ready_; }
  const std::string& Error() const { return error_; }

  // Gives the mock one end of a connected socket, which it hands to our
  // profile on the next ConnectProfile of "OBDII"; closes `fd` here.
  bool HandOverSerialEnd(int fd);
  // How many profiles are registered now; -1 when the mock cannot say.
  int RegisteredProfiles();

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;  // closing it takes the mock down
  bool ready_ = false;
  std::string error_;
  std::string old_address_;
  bool had_address_ = false;
};

}  // namespace qtravix::test
