/*
 * Starts the mock BlueZ as a Python child process, passing the scenario as its one argument, and
 * keeps only the write end of its stdin, which the destructor closes before waiting for the child.
 * The constructor reads one "ready ADDRESS" line from the child's stdout and points
 * DBUS_SYSTEM_BUS_ADDRESS at that address, so every later sd_bus_open_system in this process
 * reaches the mock. HandOverSerialEnd and RegisteredProfiles each open their own bus connection,
 * make one call on the test interface and close it again. The destructor puts the variable back as
 * it was, or removes it.
 */
#include "MockBluez.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qtravix::test {

namespace {

constexpr char kPython[] = "/usr/bin/python3";
constexpr char kVariable[] = "DBUS_SYSTEM_BUS_ADDRESS";
// A safety net only: the mock is usually up within a second or two.
constexpr int kStartBudgetMs = 60000;
constexpr uint64_t kCallBudgetUsec = 10'000'000;

}  // namespace

MockBluez::MockBluez(const std::string& scenario) {
  // The earlier value is kept so the destructor can restore it after setenv overwrites it.
  if (const char* old = std::getenv(kVariable)) {
    had_address_ = true;
    old_address_ = old;
  }
  int in[2];
  int out[2];
  // Both pipes are close-on-exec; the child's dup2 copies onto stdin and stdout do not carry that
  // flag, so only those two survive execl.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  const std::string script = QTRAVIX_MOCK_BLUEZ;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    execl(kPython, kPython, script.c_str(), scenario.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // to_child_ is set even when fork failed, so the destructor still closes that pipe end.
  close(in[0]);
  close(out[1]);
  to_child_ = in[1];
  if (pid_ < 0) {
    close(out[0]);
    error_ = "fork failed";
    return;
  }
  // "ready ADDRESS\n" once the mock is on its bus.
  std::string line;
  // Reads until a newline arrives; a poll timeout or end of file stops the loop early, and the
  // prefix check below then fails.
  while (line.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, kStartBudgetMs) <= 0) break;
    char buf[256];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  const std::string prefix = "ready ";
  if (line.rfind(prefix, 0) != 0 || line.find('\n') == std::string::npos) {
    error_ = "the mock did not come up: '" + line + "'";
    return;
  }
  // For "ready abc\n" the length is find('\n') minus 6, which leaves just "abc".
  setenv(kVariable, line.substr(prefix.size(), line.find('\n') - prefix.size()).c_str(), 1);
  ready_ = true;
}

MockBluez::~MockBluez() {
  if (to_child_ >= 0) close(to_child_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
  if (had_address_)
    setenv(kVariable, old_address_.c_str(), 1);
  else
    unsetenv(kVariable);
}

bool MockBluez::HandOverSerialEnd(int fd) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r >= 0) {
    // Ten seconds per call, so a stuck mock fails the call instead of hanging the test.
    sd_bus_set_method_call_timeout(bus, kCallBudgetUsec);
    // The "h" argument sends the descriptor itself; sd-bus puts a duplicate into the message, so
    // the local fd is closed below either way.
    r = sd_bus_call_method(bus, "org.bluez", "/org/bluez", "org.qtravix.Test", "TakeSerialEnd", nullptr, nullptr,
                           "h", fd);
  }
  sd_bus_flush_close_unref(bus);
  close(fd);
  return r >= 0;
}

}  // namespace qtravix::test

namespace qtravix::test {

int MockBluez::RegisteredProfiles() {
  sd_bus* bus = nullptr;
  sd_bus_message* reply = nullptr;
  uint32_t count = 0;
  int r = sd_bus_open_system(&bus);
  if (r >= 0) {
    sd_bus_set_method_call_timeout(bus, kCallBudgetUsec);
    r = sd_bus_call_method(bus, "org.bluez", "/org/bluez", "org.qtravix.Test", "RegisteredProfiles", nullptr, &reply,
                           "");
  }
  // The count is read only after a successful call; when the call failed, reply stays null and the
  // unref below does nothing.
  if (r >= 0) r = sd_bus_message_read(reply, "u", &count);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return r < 0 ? -1 : static_cast<int>(count);
}

}  // namespace qtravix::test
