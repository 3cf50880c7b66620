#pragma once
#include <memory>
#include <string>

#include "SimLink.h"

namespace qtravix {
class Port;
class TcpPort;
}  // namespace qtravix

namespace qtravix::sim {

// A TcpPort server on 127.0.0.1 at a port the system picks, serving one
// client at a time. A client that connects while another is served takes
// over: a closed peer goes unnoticed by the port, so the newest client is
// the one that talks. Hanging up closes the server and every connection.
class TcpLink : public SimLink {
 public:
  static std::unique_ptr<TcpLink> Open(std::string* error);
  ~TcpLink() override;

  int LocalPort() const { return local_port_; }

  int Receive(uint8_t* buffer, int size, int timeout_ms) override;
  bool Send(const uint8_t* data, int size) override;
  int HostBaud() override { return 0; }
  void HangUp() override;

 private:
  explicit TcpLink(std::unique_ptr<TcpPort> server);

  TcpPort* Lend(int timeout_ms);

  std::unique_ptr<TcpPort> server_;
  TcpPort* client_ = nullptr;  // lent by the server, which owns it
  int local_port_ = 0;
};

}  // namespace qtravix::sim
