#pragma once
#include <memory>

#include "OpenFailure.h"
#include "Port.h"

namespace qtravix {

// A byte channel over one IPv4 TCP connection. "mode" = "server" (exactly)
// listens on "local_ip":"local_port" and hands accepted clients out through
// Accept; any other value connects to "remote_ip":"remote_port". Port
// numbers use the low 16 bits of their atoi value.
//
// A client port and every connection receive on the caller's thread: Read,
// ReadSome, Available and Purge take what has arrived from the socket
// first, so a reply needs no hand-over between threads. Write sends at once
// on the caller's thread what the socket takes when no earlier bytes wait,
// and queues the rest for the port's I/O thread, which only sends. A server
// runs one accept thread. Connections are TcpPorts too, owned by their
// server from acceptance until it closes.
//
// Threads: one caller thread at a time per port calls the Port operations
// and LocalPort. A connection lent by Accept may be used on another thread
// than its server's caller, and it may Close (return itself) while that
// caller waits in Accept. The server's Close, Reopen and destructor destroy
// every connection it holds, lent ones included: by then no thread may use
// them any more.
class TcpPort : public Port {
 public:
  // Connects (client) or binds and listens (server) at once; `ok` tells
  // whether that succeeded. A connect waits at most 5000 ms.
  TcpPort(const PortSettings& settings, bool& ok);
  // A server also destroys all its connections; a connection only stops its
  // I/O thread and closes its socket.
  ~TcpPort() override;

  TcpPort(const TcpPort&) = delete;
  TcpPort& operator=(const TcpPort&) = delete;

  // Client and server: closes. A connection returns to its server and
  // stays open with what has arrived; the caller must not use it
  // afterwards, and a later Accept may lend it again.
  void Close() override;
  // Waits until `count` bytes have arrived; on time-out they stay for a
  // later Read.
  bool Read(void* buffer, int32_t count, int32_t timeout_ms) override;
  // Up to `size` of the bytes that have arrived, waiting at most
  // `timeout_ms` for the first; 0 when none came.
  int32_t ReadSome(void* buffer, int32_t size, int32_t timeout_ms);
  // True once all bytes are sent or taken by the I/O thread for sending; on
  // time-out the rest stays queued and is still sent later.
  bool Write(const void* data, int32_t count, int32_t timeout_ms) override;
  // Drops every byte that has arrived; queued outgoing bytes stay.
  void Purge() override;
  int32_t Available() override;
  // Stays true after the peer has closed or a send has failed.
  bool IsOpen() override;
  // Client and server: close if open, then open again. A connection only
  // tells whether it is open.
  bool Reopen() override;
  // Server only: lends the pending connection from "remote_ip":"remote_port"
  // (any, smallest key first, when either is empty), waiting at most
  // `timeout_ms`. Every other port gives nullptr at once.
  Port* Accept(const PortSettings& settings, int32_t timeout_ms) override;
  // Gives 1 and changes nothing.
  int32_t SetBaud(int32_t baud) override;

  // The local TCP port the socket is bound to (for a server opened with
  // "local_port" "0", the one the system picked); 0 when not open.
  int LocalPort() const;

  // Why the last opening (construction or Reopen) failed, with the address
  // as "HOST:PORT"; Step::kNone after one that succeeded.
  const OpenFailure& LastOpenFailure() const;

 private:
  struct Impl;
  explicit TcpPort(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace qtravix
