/*
 * Test fixtures that each own one system resource for a test's lifetime. TempDir makes a unique
 * directory under the temp path and removes it with its contents when destroyed. PtyPair opens a
 * pseudo-terminal whose slave name stands in for a serial device. Copying is deleted, so one
 * object frees each resource.
 */
#pragma once
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qtravix::cli {

// A directory of its own for one test, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qtravix-cli-XXXXXX").string();
    // If mkdtemp fails, path_ stays empty, and the destructor then removes nothing.
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(File(name), std::ios::binary) << bytes;
    return File(name);
  }

 private:
  std::string path_;
};

// A pseudo-terminal; the test holds the master, Device() names the slave.
class PtyPair {
 public:
  PtyPair() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    // device_ stays empty if any step fails, while an opened master is still closed by the
    // destructor.
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0 && ptsname_r(master_, name, sizeof name) == 0) {
      device_ = name;
    }
  }
  ~PtyPair() {
    if (master_ >= 0) close(master_);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& Device() const { return device_; }

 private:
  int master_ = -1;
  std::string device_;
};

}  // namespace qtravix::cli
