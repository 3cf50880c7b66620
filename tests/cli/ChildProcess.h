#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qtravix::cli {

// A program run by a test: stdout and stderr captured through pipes, stdin
// from /dev/null. Whatever happens in the test, the destructor ends and
// reaps the process (SIGTERM, then SIGKILL) and joins its helper threads.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> args;       // args[0] is the program's path
    std::vector<std::string> extra_env;  // "NAME=VALUE", added to the test's environment
    std::vector<std::string> drop_env;   // names taken out of it
    // Runs in the child between fork and exec; only async-signal-safe
    // calls. A non-zero result ends the child with that status instead.
    int (*in_child)() = nullptr;
    // Closes the reading end of stdout at once, as a reader that went away.
    bool abandon_stdout = false;
    // stdout and stderr on one pseudo-terminal, as a person watching;
    // Stdout() then gives what the terminal showed (with "\r\n" line ends).
    bool terminal = false;
    // The terminal's width; 0 leaves it unset.
    unsigned short terminal_columns = 0;
  };

  explicit ChildProcess(const Options& options);
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  std::string Stdout() const;
  std::string Stderr() const;

  // Waits until `condition` holds for (stdout, stderr), tested after every
  // arrival of output and at the end. False when the process ended or the
  // safety net passed without it.
  bool WaitForOutput(const std::function<bool(const std::string&, const std::string&)>& condition,
                     std::chrono::milliseconds safety_net);
  // Waits for the end of the process and of its output; the waitpid status,
  // or nothing when the safety net passed first.
  std::optional<int> Wait(std::chrono::milliseconds safety_net);

  void Signal(int signal);

 private:
  void ReadOutput(int out_fd, int err_fd);
  void Reap();

  pid_t pid_ = -1;
  int terminal_slave_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool output_closed_ = false;
  std::optional<int> status_;
  std::thread reader_;
  std::thread reaper_;
};

// The first line of `text`, without its line end, once it is complete.
std::optional<std::string> FirstLine(const std::string& text);

}  // namespace qtravix::cli
