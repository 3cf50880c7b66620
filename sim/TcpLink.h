#pragma once
#include <memory>
#include <string>
#include <vector>

#include "SimLink.h"

namespace qtravix {
class TcpSocket;
}  // namespace qtravix

namespace qtravix::sim {

// A TCP server on 127.0.0.1, serving one client at a time. A client that
// connects while another is served and quiet takes over: the newest client
// is the one that talks. Hanging up closes the server and every
// connection, so connects are refused until a new link listens.
class TcpLink : public SimLink {
 public:
  // On `port`; 0: one the system picks. Listening again on the port of a
  // link that hung up works at once.
  static std::unique_ptr<TcpLink> Open(std::string* error, int port = 0);
  ~TcpLink() override;

  int LocalPort() const { return local_port_; }

  int Receive(uint8_t* buffer, int size, int timeout_ms) override;
  bool Send(const uint8_t* data, int size) override;
  int HostBaud() override { return 0; }
  void HangUp() override;
  bool TakePeerLeft() override;

 private:
  explicit TcpLink(std::unique_ptr<TcpSocket> server);

  // Takes a waiting client, waiting at most `timeout_ms` for one.
  void TakeClient(int timeout_ms);

  std::unique_ptr<TcpSocket> server_;
  std::unique_ptr<TcpSocket> client_;
  // Clients that were taken over while still connected; they stay open, as
  // a line nobody talks on, until the link hangs up.
  std::vector<std::unique_ptr<TcpSocket>> replaced_;
  int local_port_ = 0;
  bool peer_left_ = false;
};

}  // namespace qtravix::sim
