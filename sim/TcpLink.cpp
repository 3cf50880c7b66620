#include "TcpLink.h"

#include "TcpPort.h"

namespace qtravix::sim {

namespace {

constexpr int kSendBudgetMs = 5000;
constexpr int kNewClientLookMs = 1;

}  // namespace

std::unique_ptr<TcpLink> TcpLink::Open(std::string* error) {
  const PortSettings settings{{"mode", "server"}, {"local_ip", "127.0.0.1"}, {"local_port", "0"}};
  bool ok = false;
  auto server = std::make_unique<TcpPort>(settings, ok);
  if (!ok || server->LocalPort() == 0) {
    *error = "cannot listen on 127.0.0.1";
    return nullptr;
  }
  return std::unique_ptr<TcpLink>(new TcpLink(std::move(server)));
}

TcpLink::TcpLink(std::unique_ptr<TcpPort> server) : server_(std::move(server)), local_port_(server_->LocalPort()) {}

TcpLink::~TcpLink() { HangUp(); }

// The server lends only connections, which are TcpPorts.
TcpPort* TcpLink::Lend(int timeout_ms) {
  return static_cast<TcpPort*>(server_->Accept(PortSettings{}, timeout_ms));
}

int TcpLink::Receive(uint8_t* buffer, int size, int timeout_ms) {
  if (!server_) return -1;
  if (!client_) {
    client_ = Lend(timeout_ms);
    return 0;
  }
  const int got = client_->ReadSome(buffer, size, timeout_ms);
  // Quiet: a client that has come since takes over.
  if (got == 0) {
    if (TcpPort* fresh = Lend(kNewClientLookMs)) client_ = fresh;
  }
  return got;
}

bool TcpLink::Send(const uint8_t* data, int size) {
  return client_ && client_->Write(data, size, kSendBudgetMs);
}

void TcpLink::HangUp() {
  client_ = nullptr;
  server_.reset();
}

}  // namespace qtravix::sim
