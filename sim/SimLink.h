#pragma once
#include <cstdint>

namespace qtravix::sim {

// The simulator's end of the line, used by one thread at a time.
class SimLink {
 public:
  virtual ~SimLink() = default;
  // Bytes received within `timeout_ms`, 0 when none came, -1 once the line
  // is gone for good.
  virtual int Receive(uint8_t* buffer, int size, int timeout_ms) = 0;
  // False when the bytes could not all be handed to the line.
  virtual bool Send(const uint8_t* data, int size) = 0;
  // The line speed the other end has set; 0 when the line has none.
  virtual int HostBaud() = 0;
  // Drops the line: the other end sees a hang-up.
  virtual void HangUp() = 0;
  // True once for each time the other end, after sending bytes, closed its
  // side (the last user of a pty's device, a TCP client); seen by Receive.
  virtual bool TakePeerLeft() { return false; }
};

}  // namespace qtravix::sim
