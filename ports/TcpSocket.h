#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "OpenFailure.h"

namespace qtravix {

// What a TcpPort needs of the platform: one non-blocking IPv4 stream socket
// and a wake-up that gets the thread waiting on it out of Wait. One source
// file per platform.
//
// Threads: one thread receives and waits with WaitReadable (the port's
// caller); one thread waits with Wait and sends (the port's I/O or accept
// thread); the receiving thread may also send while the other waits but
// does not send, and any thread may Wake. Opening and closing happen while
// no other thread uses the socket.
class TcpSocket {
 public:
  // Bits that Wait gives.
  static constexpr int kReadable = 1;  // bytes, the end of the stream, an error, or a client
  static constexpr int kWritable = 2;  // room for more bytes, or an error
  static constexpr int32_t kNoTimeout = -1;

  enum class AcceptResult { kAccepted, kNone, kOutOfResources };

  TcpSocket();
  ~TcpSocket();  // closes

  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Connects from any local address and port, waiting at most `timeout_ms`;
  // a refused connection fails at once. On failure nothing stays open and
  // `failure` tells the step and the error.
  bool Connect(const std::string& ip, uint16_t port, int32_t timeout_ms, OpenFailure& failure);
  // Binds and listens. On failure as Connect.
  bool Listen(const std::string& ip, uint16_t port, int backlog, OpenFailure& failure);
  // Listening socket: takes one waiting client into `client`, with the
  // peer's dotted address and port. kOutOfResources: the system is short of
  // descriptors or memory, and the client is still waiting.
  AcceptResult Accept(TcpSocket& client, std::string& peer_ip, int& peer_port);
  void Close();
  // The local TCP port the socket is bound to; 0 when there is none.
  int LocalPort() const;

  // The count moved (> 0); 0 when nothing can move now; -1 when nothing
  // will move that way any more: the peer has closed (Receive) or the
  // socket has failed.
  int32_t Send(const uint8_t* data, int32_t count);
  int32_t Receive(uint8_t* buffer, int32_t size);

  // Waits until the socket is readable (when `read`) or writable (when
  // `write`), Wake is called, or `timeout_ms` has passed. Gives the bits of
  // what was asked and found, 0 for none, -1 when the wait itself failed.
  // Asking for neither waits for Wake alone.
  int Wait(bool read, bool write, int32_t timeout_ms);
  void Wake();
  // Waits until the socket is readable (bytes, the end of the stream or an
  // error) or `timeout_ms` has passed, without the wake-up: for the thread
  // that receives while another waits in Wait. True when readable.
  bool WaitReadable(int32_t timeout_ms);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qtravix
