#include "TcpLink.h"

#include <algorithm>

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

int TcpLink::Receive(uint8_t* buffer, int size, int timeout_ms) {
  if (!server_) return -1;
  if (!client_) {
    client_ = server_->Accept(PortSettings{}, timeout_ms);
    return 0;
  }
  int got = 0;
  if (client_->Available() == 0) {
    if (!client_->Read(buffer, 1, timeout_ms)) {
      // Quiet: a client that has come since takes over.
      if (Port* fresh = server_->Accept(PortSettings{}, kNewClientLookMs)) client_ = fresh;
      return 0;
    }
    got = 1;
  }
  const int more = std::min(client_->Available(), size - got);
  if (more > 0 && client_->Read(buffer + got, more, 0)) got += more;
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
