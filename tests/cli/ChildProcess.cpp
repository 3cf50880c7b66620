/*
 * Runs a test program with a chosen environment: stdin from /dev/null, and stdout and stderr on
 * two pipes or together on one pseudo-terminal. After fork, a reader thread collects both streams
 * into out_ and err_, and a reaper thread waits for the exit status. Both threads write under
 * mutex_ and wake changed_, which Wait and WaitForOutput sleep on. A run counts as finished only
 * when the status is known and the output is closed. The destructor signals a child that has not
 * finished, then joins both threads.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The test's own environment, copied into the child's.
extern char** environ;

namespace qtravix::cli {

namespace {

constexpr auto kTermGrace = std::chrono::seconds(10);

// Keeps every entry not named in drop_env and not overridden by extra_env, then appends extra_env.
// For example, "PATH=/bin" with extra "PATH=/x" gives only "PATH=/x", at the end.
std::vector<std::string> ChildEnvironment(const ChildProcess::Options& options) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string item(*entry);
    const std::string name = item.substr(0, item.find('='));
    bool dropped = false;
    for (const auto& drop : options.drop_env) dropped = dropped || drop == name;
    for (const auto& extra : options.extra_env) dropped = dropped || extra.substr(0, extra.find('=')) == name;
    if (!dropped) env.push_back(item);
  }
  env.insert(env.end(), options.extra_env.begin(), options.extra_env.end());
  return env;
}

}  // namespace

ChildProcess::ChildProcess(const Options& options) {
  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> env = ChildEnvironment(options);
  // These pointers point into options.args and env, which outlive the fork, so the child can hand
  // them to execve unchanged.
  std::vector<char*> argv, envp;
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int out[2], err[2];
  // On any failure before fork, pid_ stays -1: Started() is false and the destructor does nothing.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  int terminal = -1;
  if (options.terminal) {
    // The slave stays open here until the child is reaped, so that reading
    // the master ends (EIO) only when nothing can write to it any more.
    char name[128];
    terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0 ||
        ptsname_r(terminal, name, sizeof name) != 0 ||
        (terminal_slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
      for (int fd : {out[0], out[1], err[0], err[1], terminal}) {
        if (fd >= 0) close(fd);
      }
      return;
    }
    // The row count is fixed at 24; only the width comes from the options.
    if (options.terminal_columns > 0) {
      winsize size{};
      size.ws_row = 24;
      size.ws_col = options.terminal_columns;
      ioctl(terminal, TIOCSWINSZ, &size);
    }
  }
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = fork();
  if (pid_ == 0) {
    // dup2 leaves close-on-exec off on descriptors 0, 1 and 2, so they survive execve while every
    // other descriptor opened here closes.
    dup2(null_fd, 0);
    if (terminal >= 0) {
      dup2(terminal_slave_, 1);
      dup2(terminal_slave_, 2);
    } else {
      dup2(out[1], 1);
      dup2(err[1], 2);
    }
    // The child starts with default signal handling and nothing blocked.
    sigset_t none;
    sigemptyset(&none);
    // The signal mask is inherited from the forking thread, so it is cleared here.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    if (options.in_child) {
      const int status = options.in_child();
      if (status != 0) _exit(status);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent drops its copies of the write ends, so the reader sees end of file once the child's
  // copies are closed.
  close(null_fd);
  close(out[1]);
  close(err[1]);
  if (pid_ < 0) {
    for (int fd : {out[0], err[0], terminal, terminal_slave_}) {
      if (fd >= 0) close(fd);
    }
    return;
  }
  if (terminal >= 0) {
    // The terminal takes the place of the stdout pipe; once the child has
    // closed its side, reading it fails with EIO, which ends the reading.
    close(out[0]);
    out[0] = terminal;
  }
  // Closes whichever reading end stdout has, pipe or terminal; the reader then watches stderr
  // alone.
  if (options.abandon_stdout) {
    close(out[0]);
    out[0] = -1;
  }
  // The descriptors are captured by value; from here on the reader thread owns and closes them.
  reader_ = std::thread([this, o = out[0], e = err[0]] { ReadOutput(o, e); });
  reaper_ = std::thread([this] { Reap(); });
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    // A zero wait only checks whether the run has already finished. Signal ignores a child that
    // has already been reaped.
    if (!Wait(std::chrono::milliseconds(0))) {
      Signal(SIGTERM);
      if (!Wait(kTermGrace)) Signal(SIGKILL);
    }
  }
  // The reaper returns once waitpid does, and the reader returns once both streams are closed, so
  // the signals above let both joins end.
  if (reaper_.joinable()) reaper_.join();
  if (reader_.joinable()) reader_.join();
}

void ChildProcess::ReadOutput(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  // poll ignores entries with a negative fd, so an abandoned stdout leaves one stream to count
  // down.
  int open_count = out_fd >= 0 ? 2 : 1;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& fd : fds) {
      if (fd.fd < 0 || fd.revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fd.fd, buffer, sizeof buffer);
      // An interrupted read skips this stream for one round; poll reports it again.
      if (got < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> guard(mutex_);
      // End of file, or EIO from the terminal master once the slave is closed, retires this
      // stream.
      if (got <= 0) {
        close(fd.fd);
        fd.fd = -1;  // poll skips it
        --open_count;
      } else {
        (fd.fd == out_fd ? out_ : err_).append(buffer, static_cast<size_t>(got));
      }
      // Each arrival wakes the waiters so that WaitForOutput tests its condition again.
      changed_.notify_all();
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  std::lock_guard<std::mutex> guard(mutex_);
  // This is also set after a poll error, so waiters never block on output that cannot come.
  output_closed_ = true;
  changed_.notify_all();
}

void ChildProcess::Reap() {
  int status = 0;
  // Retries waitpid only when it is interrupted.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  if (terminal_slave_ >= 0) close(terminal_slave_);
  std::lock_guard<std::mutex> guard(mutex_);
  status_ = status;
  changed_.notify_all();
}

// Returns a copy, so the caller can use it without holding the lock.
std::string ChildProcess::Stdout() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return out_;
}

std::string ChildProcess::Stderr() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return err_;
}

bool ChildProcess::WaitForOutput(const std::function<bool(const std::string&, const std::string&)>& condition,
                                 std::chrono::milliseconds safety_net) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Also wakes once the run has finished, and on timeout. The result is the condition tested again
  // under the lock, so it is false for a finished run that never met it.
  changed_.wait_for(lock, safety_net, [&] { return condition(out_, err_) || (status_ && output_closed_); });
  return condition(out_, err_);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds safety_net) {
  // A child that never started has no status to wait for.
  if (pid_ <= 0) return std::nullopt;
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, safety_net, [&] { return status_ && output_closed_; });
  // Returns the status only when the output is closed too; a status alone is not enough.
  if (status_ && output_closed_) return status_;
  return std::nullopt;
}

void ChildProcess::Signal(int signal) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Once reaped the pid may belong to another process.
  if (pid_ > 0 && !status_) kill(pid_, signal);
}

// Returns nothing until a '\n' has arrived. In terminal mode "ok\r\n" gives "ok\r", because only
// the '\n' is cut.
std::optional<std::string> FirstLine(const std::string& text) {
  const auto end = text.find('\n');
  if (end == std::string::npos) return std::nullopt;
  return text.substr(0, end);
}

}  // namespace qtravix::cli
