#pragma once
#include <memory>

#include "SimLink.h"

namespace qtravix::sim {

// One end of a connected stream socket (a socketpair, for example), as a
// Bluetooth serial link hands it over: raw bytes, no line speed. Hanging
// up closes it, which the other end sees as a lost link.
class SocketLink : public SimLink {
 public:
  // Takes the descriptor over.
  explicit SocketLink(int fd);
  ~SocketLink() override;

  int Receive(uint8_t* buffer, int size, int timeout_ms) override;
  bool Send(const uint8_t* data, int size) override;
  int HostBaud() override { return 0; }
  void HangUp() override;

 private:
  int fd_;
};

}  // namespace qtravix::sim
