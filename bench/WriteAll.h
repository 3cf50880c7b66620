#pragma once
#include <unistd.h>

#include <cerrno>
#include <string>

namespace qtravix::bench {

// Writes every byte to a blocking descriptor; false on an error.
inline bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace qtravix::bench
