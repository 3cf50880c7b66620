#pragma once
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "Clock.h"
#include "Port.h"

namespace qtravix {

// An in-memory adapter for unit tests of one protocol step. Every Write is
// recorded as a command; the port then echoes it (when `echo` is on) and
// queues the next scripted answer. A Read with nothing queued fails at
// once, as a real port does after its time-out; with `flood` set it
// instead keeps giving that byte, one per millisecond.
class ScriptedPort : public Port {
 public:
  explicit ScriptedPort(std::vector<std::string> script = {}, bool echo_on = true)
      : answers(script.begin(), script.end()), echo(echo_on) {}

  // Bytes that arrive without a command.
  void Feed(const std::string& bytes) { incoming.append(bytes); }
  size_t Pending() const { return incoming.size() - read_pos; }

  void Close() override {}
  bool Read(void* buffer, int32_t count, int32_t) override {
    auto* out = static_cast<char*>(buffer);
    for (int32_t i = 0; i < count; ++i) {
      ++reads;
      if (read_pos < incoming.size()) {
        out[i] = incoming[read_pos++];
      } else if (flood >= 0) {
        SleepMs(1);
        out[i] = static_cast<char>(flood);
      } else {
        return false;
      }
    }
    return true;
  }
  bool Write(const void* data, int32_t count, int32_t) override {
    std::string command(static_cast<const char*>(data), static_cast<size_t>(count));
    commands.push_back(command);
    if (write_fails) return false;
    if (echo) incoming.append(command);
    if (!answers.empty()) {
      incoming.append(answers.front());
      answers.pop_front();
    }
    return true;
  }
  void Purge() override {
    ++purges;
    incoming.clear();
    read_pos = 0;
  }
  int32_t Available() override { return static_cast<int32_t>(Pending()); }
  bool IsOpen() override { return true; }
  bool Reopen() override { return true; }
  Port* Accept(const PortSettings&, int32_t) override { return nullptr; }
  int32_t SetBaud(int32_t baud) override {
    bauds.push_back(baud);
    return set_baud_result;
  }

  std::deque<std::string> answers;
  bool echo = true;
  bool write_fails = false;
  int flood = -1;
  int32_t set_baud_result = 0;

  std::vector<std::string> commands;
  std::vector<int32_t> bauds;
  int purges = 0;
  int reads = 0;

 private:
  std::string incoming;
  size_t read_pos = 0;
};

}  // namespace qtravix
