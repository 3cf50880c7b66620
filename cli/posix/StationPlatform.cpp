/*
 * POSIX support for the station: running a child process and streaming its output, probing paths
 * and TCP ports, picking a stable serial device name, and appending to a log durably. RunChild
 * spawns the child in its own process group, with stdin from /dev/null and stdout and stderr on
 * pipes. It registers the pid with a ChildControl, so that Interrupt can send SIGINT to the whole
 * group from another thread. It then reads both pipes until they close, passing stdout lines to
 * on_line and keeping the start of stderr. ChildControl's mutex orders Interrupt against Set, so
 * an interrupt that comes before the pid is known is delivered when Set receives it.
 */
#include "StationPlatform.h"

#include <fcntl.h>
#include <glob.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "Platform.h"

extern char** environ;

namespace qtravix::cli {

namespace {

constexpr size_t kStderrKept = 4096;
constexpr int kConnectWaitMs = 1000;

std::atomic<int> g_interrupts{0};

void OnInterrupt(int) { g_interrupts.fetch_add(1); }

}  // namespace

bool StationAvailable() { return true; }

std::string SelfExecutable() {
  char buffer[PATH_MAX];
  // readlink does not terminate the buffer, so the byte count it returns sizes the string; on
  // failure the result is empty.
  const ssize_t got = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (got <= 0) return {};
  return std::string(buffer, static_cast<size_t>(got));
}

void ChildControl::Interrupt() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (interrupted_) return;  // a second SIGINT would end the child at once, without its cancel report
  interrupted_ = true;
  // The negative pid addresses the child's process group, which RunChild creates, so any processes
  // the child started receive the signal too.
  if (id_ > 0) kill(-static_cast<pid_t>(id_), SIGINT);
}

bool ChildControl::Interrupted() {
  std::lock_guard<std::mutex> guard(mutex_);
  return interrupted_;
}

void ChildControl::Set(long id) {
  std::lock_guard<std::mutex> guard(mutex_);
  id_ = id;
  // An Interrupt that arrived while no child was registered is replayed once the pid is known;
  // Set(-1) clears the pid without signalling.
  if (id_ > 0 && interrupted_) kill(-static_cast<pid_t>(id_), SIGINT);
}

ChildEnd RunChild(const std::vector<std::string>& args, ChildControl& control,
                  const std::function<void(const std::string& line)>& on_line) {
  ChildEnd end;
  std::vector<char*> argv;
  // posix_spawn takes a non-const argv that points into args. argv[0] is used as the path with no
  // PATH search.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    end.error = std::strerror(errno);
    return end;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    end.error = std::strerror(errno);
    close(out[0]);
    close(out[1]);
    return end;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  // An empty mask and default SIGINT and SIGPIPE in the child mean it inherits neither a blocked
  // SIGINT nor an ignored SIGPIPE from the parent.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // pgroup 0 makes the child the leader of a new group whose id is its pid, which is what the
  // kill(-id) calls address; Ctrl-C at the terminal then reaches the child only through Interrupt.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent closes its write ends, so that the reads see end of file once the child and its
  // descendants release theirs.
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    end.error = std::strerror(spawned);
    close(out[0]);
    close(err[0]);
    return end;
  }
  end.started = true;
  control.Set(pid);

  std::string pending;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_count = 2;
  // Loops until both pipes reach end of file; a poll error other than EINTR stops the reading
  // early.
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& fd : fds) {
      if (fd.fd < 0 || fd.revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fd.fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        close(fd.fd);
        fd.fd = -1;
        --open_count;
      } else if (fd.fd == out[0]) {
        pending.append(buffer, static_cast<size_t>(got));
        // stdout is split at each newline and the newline is dropped. For example, "ab\ncd" gives
        // on_line("ab") and leaves "cd" waiting in pending.
        for (size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
          on_line(pending.substr(0, newline));
          pending.erase(0, newline + 1);
        }
      } else if (end.stderr_text.size() < kStderrKept) {
        // Only the first kStderrKept bytes of stderr are kept. Later stderr is still read and then
        // dropped, so the child never stalls on a full pipe.
        end.stderr_text.append(buffer, std::min(static_cast<size_t>(got), kStderrKept - end.stderr_text.size()));
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  // Output that ends without a newline still reaches on_line as a last line.
  if (!pending.empty()) on_line(pending);
  // Until it is reaped the pid cannot be another's, so forgetting it first
  // keeps an interrupt from reaching a stranger.
  control.Set(-1);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal gets the negated signal number, for example -2 for SIGINT; otherwise
  // the result is its exit code.
  end.status = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
  return end;
}

bool PathPresent(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

std::vector<std::string> MatchPaths(const std::string& pattern) {
  std::vector<std::string> paths;
  glob_t found{};
  // A pattern with no match, or a glob error, yields an empty list; the results are sorted for a
  // stable order.
  if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
  }
  globfree(&found);
  std::sort(paths.begin(), paths.end());
  return paths;
}

bool TcpAccepting(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return false;
  bool accepted = false;
  for (addrinfo* entry = list; entry && !accepted; entry = entry->ai_next) {
    // Non-blocking sockets bound each address to at most kConnectWaitMs; the first address that
    // connects ends the loop.
    const int fd = socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, entry->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, entry->ai_addr, entry->ai_addrlen) == 0) {
      accepted = true;
    } else if (errno == EINPROGRESS) {
      pollfd wait{fd, POLLOUT, 0};
      int error = 0;
      socklen_t length = sizeof error;
      // A writable socket alone does not mean success: SO_ERROR holds the result of the connect.
      accepted = poll(&wait, 1, kConnectWaitMs) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                 error == 0;
    }
    close(fd);
  }
  freeaddrinfo(list);
  return accepted;
}

std::string StablePath(const std::string& device) {
  for (const char* folder : {"/dev/serial/by-id/", "/dev/serial/by-path/"}) {
    // A path already under the by-id or by-path folders is returned as given.
    if (device.rfind(folder, 0) == 0) return device;
  }
  std::string real, error;
  if (!ResolvePath(device, real, error)) return device;
  // by-id is searched before by-path. A device with no link, or one that cannot be resolved, is
  // returned unchanged, and an error from listing a folder just skips that folder.
  for (const char* folder : {"/dev/serial/by-id", "/dev/serial/by-path"}) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
      std::string target;
      if (ResolvePath(entry.path().string(), target, error) && target == real) return entry.path().string();
    }
  }
  return device;
}

std::string HostName() {
  char name[256] = {};
  // The last byte stays zero, so the name is terminated even when it is truncated.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

bool AppendLineDurably(const std::string& path, const std::string& line, std::string& error) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  // One write, so that a killed station leaves whole lines only.
  const ssize_t written = write(fd, line.data(), line.size());
  bool ok = written == static_cast<ssize_t>(line.size());
  if (!ok) error = written < 0 ? std::strerror(errno) : "short write";
  // fdatasync makes the line reach storage before success is reported; the caller supplies any
  // line ending.
  if (ok && fdatasync(fd) != 0) {
    error = std::strerror(errno);
    ok = false;
  }
  close(fd);
  return ok;
}

void CountInterrupts() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // SA_RESTART resumes interrupted system calls; the previous handler is not saved.
  sigaction(SIGINT, &action, nullptr);
}

int Interrupts() { return g_interrupts.load(); }

}  // namespace qtravix::cli
