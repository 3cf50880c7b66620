#pragma once
#include <cstdint>

#include "PortSettings.h"

namespace qtravix {

// An abstract bidirectional byte channel with time-outs. Time-outs are
// budgets in milliseconds for the whole operation; a budget that is used
// up, or zero or negative when tested, fails the operation. One caller
// thread at a time; ports with a worker thread lock their shared state.
class Port {
 public:
  // Closes the device if it is open, then releases everything it owns.
  virtual ~Port() = default;

  // Closes when open; the object stays usable for Reopen.
  virtual void Close() = 0;
  // True only when exactly `count` bytes were placed at the start of
  // `buffer` within the time-out. Count 0 gives true at once; negative
  // gives false.
  virtual bool Read(void* buffer, int32_t count, int32_t timeout_ms) = 0;
  // True when all `count` bytes were sent (or taken from the send queue by
  // the port's worker) within the time-out.
  virtual bool Write(const void* data, int32_t count, int32_t timeout_ms) = 0;
  // Discards received bytes that wait to be read.
  virtual void Purge() = 0;
  // Received bytes waiting in the port's receive queue (0 without one).
  virtual int32_t Available() = 0;
  virtual bool IsOpen() = 0;
  // Closes if open, then opens again with the settings of construction.
  virtual bool Reopen() = 0;
  // Only a TCP server hands out a connection here; the connection stays
  // owned by the server. Every other port gives nullptr at once.
  virtual Port* Accept(const PortSettings& settings, int32_t timeout_ms) = 0;
  // Negative is failure, zero or more success.
  virtual int32_t SetBaud(int32_t baud) = 0;
};

}  // namespace qtravix
