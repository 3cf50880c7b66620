#pragma once
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qtravix::cli {

// The calls of `station` that differ by platform: child processes, device
// presence, the record's durable append, Ctrl-C counting.

// Whether this platform can run the station at all.
bool StationAvailable();

// The running program's own file, for starting children of the same kind.
std::string SelfExecutable();

// Which child a slot is running, so that another thread can interrupt it.
class ChildControl {
 public:
  // Ctrl-C for the running child (its process group), and for any child
  // the slot starts after this.
  void Interrupt();
  bool Interrupted();

  // For the platform layer: the child now running, -1 none.
  void Set(long id);

 private:
  std::mutex mutex_;
  long id_ = -1;
  bool interrupted_ = false;
};

struct ChildEnd {
  bool started = false;
  int status = -1;     // exit status; the negative signal number when a signal ended it
  std::string error;   // why it could not start
  std::string stderr_text;  // its first few KiB of stderr
};

// Runs `args` (args[0] the program) in a process group of its own, so that
// the terminal's Ctrl-C reaches only the station; stdin is empty. Every
// complete line of its stdout goes to `on_line` as it arrives. Returns at
// its end.
ChildEnd RunChild(const std::vector<std::string>& args, ChildControl& control,
                  const std::function<void(const std::string& line)>& on_line);

// Whether a device file (or the one a link names) is there.
bool PathPresent(const std::string& path);
// The paths that match a glob pattern now, sorted.
std::vector<std::string> MatchPaths(const std::string& pattern);
// Whether something accepts a TCP connection there now.
bool TcpAccepting(const std::string& host, int port);
// A name for `device` that stays with the unit: the path given when it is
// a by-id or by-path name, else such a link to the same device when there
// is one, else the path given.
std::string StablePath(const std::string& device);

std::string HostName();

// Appends `line` with one write to the end of `path` (made when missing)
// and waits until it is on the disk.
bool AppendLineDurably(const std::string& path, const std::string& line, std::string& error);

// Counts Ctrl-C from now on instead of ending the process.
void CountInterrupts();
int Interrupts();

}  // namespace qtravix::cli
