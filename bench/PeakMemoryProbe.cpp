/*
 * Runs programs through a helper process forked in the constructor and reports each program's peak
 * resident memory. Run writes one request line to the helper over a pipe and blocks for its one
 * reply line, so programs run one at a time. The helper forks and execs each program, waits for it
 * with wait4 and answers with the exit code and ru_maxrss. The destructor closes both pipes, which
 * ends the helper's loop, and then reaps it.
 */
#include "PeakMemoryProbe.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "WriteAll.h"

namespace qtravix::bench {

namespace {

// Reads up to and including `end`; false at end of file.
bool ReadUntil(int fd, char end, std::string& out) {
  out.clear();
  char c;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // A read error and end of file both end the read. A line cut short by end of file returns
    // false and is dropped.
    if (n <= 0) return false;
    if (c == end) return true;
    out.push_back(c);
  }
}

// The helper: one request per line of NUL-separated words (program, then
// its arguments), one reply line "<exit code> <peak KiB>" each.
[[noreturn]] void Serve(int requests, int replies) {
  std::string line;
  while (ReadUntil(requests, '\n', line)) {
    std::vector<std::string> words;
    size_t start = 0;
    // The loop runs one past the end so that the last word, which has no NUL after it, is taken
    // too. An empty line gives one empty word.
    for (size_t i = 0; i <= line.size(); ++i) {
      if (i == line.size() || line[i] == '\0') {
        words.push_back(line.substr(start, i - start));
        start = i + 1;
      }
    }
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      // Only standard output goes to /dev/null; standard error stays the helper's.
      if (null >= 0) ::dup2(null, STDOUT_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    pid_t waited = -1;
    if (child > 0) {
      do waited = ::wait4(child, &status, 0, &usage);
      while (waited < 0 && errno == EINTR);
    }
    char reply[64];
    // -1 stands for a failed fork or wait, or a program ended by a signal. A failed execv shows as
    // 127.
    const int exit_code = waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::snprintf(reply, sizeof reply, "%d %ld\n", exit_code, waited > 0 ? usage.ru_maxrss : 0L);
    if (!WriteAll(replies, reply)) break;
  }
  ::_exit(0);
}

}  // namespace

PeakMemoryProbe::PeakMemoryProbe() {
  int to_helper[2];
  int from_helper[2];
  // O_CLOEXEC keeps these pipe ends out of every program the helper execs.
  if (::pipe2(to_helper, O_CLOEXEC) != 0) return;
  if (::pipe2(from_helper, O_CLOEXEC) != 0) {
    ::close(to_helper[0]);
    ::close(to_helper[1]);
    return;
  }
  helper_ = ::fork();
  if (helper_ == 0) {
    ::close(to_helper[1]);
    ::close(from_helper[0]);
    Serve(to_helper[0], from_helper[1]);
  }
  ::close(to_helper[0]);
  ::close(from_helper[1]);
  requests_ = to_helper[1];
  replies_ = from_helper[0];
}

// The pipes are closed before waiting because the helper leaves its loop only when its request
// read sees end of file. Waiting first would block forever.
PeakMemoryProbe::~PeakMemoryProbe() {
  if (requests_ >= 0) ::close(requests_);
  if (replies_ >= 0) ::close(replies_);
  if (helper_ > 0) {
    int status = 0;
    while (::waitpid(helper_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

PeakMemoryProbe::Result PeakMemoryProbe::Run(const std::string& program, const std::vector<std::string>& arguments) {
  Result result;
  if (helper_ <= 0) {
    result.error = "no helper process";
    return result;
  }
  std::string request = program;
  for (const std::string& argument : arguments) {
    // A NUL or a line end inside an argument would split it or end the request early on the
    // helper's side.
    if (argument.find('\0') != std::string::npos || argument.find('\n') != std::string::npos) {
      result.error = "an argument with a NUL or a line end";
      return result;
    }
    request.push_back('\0');
    request += argument;
  }
  request.push_back('\n');
  std::string reply;
  if (!WriteAll(requests_, request) || !ReadUntil(replies_, '\n', reply) ||
      std::sscanf(reply.c_str(), "%d %ld", &result.exit_code, &result.peak_kib) != 2) {
    result.error = "the helper process went away";
    return result;
  }
  result.ok = result.exit_code >= 0;
  if (!result.ok) result.error = program + " did not run to its end";
  return result;
}

}  // namespace qtravix::bench
