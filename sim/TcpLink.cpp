/*
 * Implements SimLink as a loopback TCP server that talks to its most recent client. Receive
 * accepts a client when there is none and reads from the current one otherwise. When the current
 * client is quiet, Receive looks for a newer connection. A failed read drops the client and raises
 * a flag that TakePeerLeft reports once. After HangUp releases every socket, Receive returns -1
 * and Send returns false.
 */
#include "TcpLink.h"

#include <chrono>
#include <utility>

#include "OpenFailure.h"
#include "TcpSocket.h"

namespace qtravix::sim {

namespace {

constexpr int kSendBudgetMs = 5000;
constexpr int kSendLookMs = 10;
constexpr int kNewClientLookMs = 1;
constexpr int kBacklog = 4;
constexpr char kLoopback[] = "127.0.0.1";

}  // namespace

std::unique_ptr<TcpLink> TcpLink::Open(std::string* error, int port) {
  auto server = std::make_unique<TcpSocket>();
  OpenFailure failure;
  // A listen that succeeds but reports port 0 is also a failure, so an open link always has a real
  // LocalPort.
  if (!server->Listen(kLoopback, static_cast<uint16_t>(port), kBacklog, failure) || server->LocalPort() == 0) {
    *error = (port == 0 ? "cannot listen on 127.0.0.1" : "cannot listen on 127.0.0.1:" + std::to_string(port)) +
             ": " + DescribeOpenFailure(failure);
    return nullptr;
  }
  return std::unique_ptr<TcpLink>(new TcpLink(std::move(server)));
}

TcpLink::TcpLink(std::unique_ptr<TcpSocket> server) : server_(std::move(server)), local_port_(server_->LocalPort()) {}

TcpLink::~TcpLink() { HangUp(); }

void TcpLink::TakeClient(int timeout_ms) {
  // Returns without change when nothing is pending or the accept fails. A previous client that is
  // still connected moves to replaced_ instead of being closed.
  if ((server_->Wait(true, false, timeout_ms) & TcpSocket::kReadable) == 0) return;
  auto fresh = std::make_unique<TcpSocket>();
  std::string peer_ip;
  int peer_port = 0;
  if (server_->Accept(*fresh, peer_ip, peer_port) != TcpSocket::AcceptResult::kAccepted) return;
  if (client_) replaced_.push_back(std::move(client_));
  client_ = std::move(fresh);
}

int TcpLink::Receive(uint8_t* buffer, int size, int timeout_ms) {
  if (!server_) return -1;
  if (!client_) {
    TakeClient(timeout_ms);
    // Returns 0 even when a client was just taken; its bytes are read on the next call.
    return 0;
  }
  if (client_->WaitReadable(timeout_ms)) {
    const int got = client_->Receive(buffer, size);
    if (got > 0) return got;
    // Only a negative result drops the client and flags that the peer left; zero keeps it.
    if (got < 0) {
      client_.reset();
      peer_left_ = true;
    }
    return 0;
  }
  // Quiet: a client that has come since takes over.
  TakeClient(kNewClientLookMs);
  return 0;
}

bool TcpLink::Send(const uint8_t* data, int size) {
  if (!client_) return false;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point give_up = Clock::now() + std::chrono::milliseconds(kSendBudgetMs);
  int done = 0;
  while (done < size) {
    const int n = client_->Send(data + done, size - done);
    if (n < 0) return false;
    done += n;
    // A zero-byte send means no room yet. Send waits up to 10 ms for space, and gives up once 5000
    // ms have passed since Send began. Unlike SocketLink, this budget covers the whole call.
    if (n == 0) {
      if (Clock::now() >= give_up) return false;
      client_->Wait(false, true, kSendLookMs);
    }
  }
  return true;
}

// Reads and clears the flag in one step, so each departure is reported once.
bool TcpLink::TakePeerLeft() { return std::exchange(peer_left_, false); }

void TcpLink::HangUp() {
  client_.reset();
  replaced_.clear();
  server_.reset();
}

}  // namespace qtravix::sim
