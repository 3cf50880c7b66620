#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Port.h"
#include "UpdateFuzzInput.h"

namespace qtravix::fuzz {

// An adapter that is nothing but the fuzz input: every Write takes the
// next answer and queues it (after the echo when asked); a Read of more
// than is queued fails at once, as a real port does once its time-out
// has passed, so nothing is ever waited for.
class ReplyPort : public Port {
 public:
  ReplyPort(const uint8_t* answers, size_t size, bool set_baud_fails)
      : next_(answers), end_(answers + size), set_baud_fails_(set_baud_fails) {}

  void Close() override {}
  bool Read(void* buffer, int32_t count, int32_t) override {
    if (count < 0 || static_cast<size_t>(count) > queued_.size() - read_) return false;
    std::memcpy(buffer, queued_.data() + read_, static_cast<size_t>(count));
    read_ += static_cast<size_t>(count);
    return true;
  }
  bool Write(const void* data, int32_t count, int32_t) override {
    if (count < 0) return false;
    const std::string command(static_cast<const char*>(data), static_cast<size_t>(count));
    writes.push_back(command);
    if (on_write) on_write(command);
    if (next_ >= end_) return true;  // no answers left: silence
    const uint8_t* separator = static_cast<const uint8_t*>(std::memchr(next_, kAnswerSeparator, end_ - next_));
    const uint8_t* answer_end = separator ? separator : end_;
    const uint8_t flags = next_ < answer_end ? *next_ : 0;
    const uint8_t* body = next_ < answer_end ? next_ + 1 : answer_end;
    next_ = separator ? separator + 1 : end_;
    if (flags & kWriteFailsFlag) return false;
    Compact();
    if (flags & kEchoFlag) queued_ += command;
    queued_.append(reinterpret_cast<const char*>(body), static_cast<size_t>(answer_end - body));
    return true;
  }
  void Purge() override {
    queued_.clear();
    read_ = 0;
  }
  int32_t Available() override { return static_cast<int32_t>(queued_.size() - read_); }
  bool IsOpen() override { return true; }
  bool Reopen() override { return true; }
  Port* Accept(const PortSettings&, int32_t) override { return nullptr; }
  int32_t SetBaud(int32_t) override { return set_baud_fails_ ? -1 : 1; }

  std::vector<std::string> writes;
  std::function<void(const std::string&)> on_write;  // sees each command as it is written

 private:
  void Compact() {
    queued_.erase(0, read_);
    read_ = 0;
  }

  const uint8_t* next_;
  const uint8_t* end_;
  bool set_baud_fails_;
  std::string queued_;
  size_t read_ = 0;
};

}  // namespace qtravix::fuzz
