#include "StationPlatform.h"

// The station is not built for Windows yet: it answers that it is not
// available, and the rest of the command line works as before.

namespace qtravix::cli {

bool StationAvailable() { return false; }
std::string SelfExecutable() { return {}; }
void ChildControl::Interrupt() {
  std::lock_guard<std::mutex> guard(mutex_);
  interrupted_ = true;
}
bool ChildControl::Interrupted() {
  std::lock_guard<std::mutex> guard(mutex_);
  return interrupted_;
}
void ChildControl::Set(long id) {
  std::lock_guard<std::mutex> guard(mutex_);
  id_ = id;
}
ChildEnd RunChild(const std::vector<std::string>&, ChildControl&, const std::function<void(const std::string&)>&) {
  ChildEnd end;
  end.error = "not available on Windows yet";
  return end;
}
bool PathPresent(const std::string&) { return false; }
std::vector<std::string> MatchPaths(const std::string&) { return {}; }
bool TcpAccepting(const std::string&, int) { return false; }
std::string StablePath(const std::string& device) { return device; }
std::string HostName() { return {}; }
bool AppendLineDurably(const std::string&, const std::string&, std::string& error) {
  error = "not available on Windows yet";
  return false;
}
void CountInterrupts() {}
int Interrupts() { return 0; }

}  // namespace qtravix::cli
