#include "TcpPort.h"

namespace qtravix {

TcpPort::TcpPort(const PortSettings&, bool& ok) { ok = false; }
TcpPort::~TcpPort() = default;
void TcpPort::Close() {}
bool TcpPort::Read(void*, int32_t, int32_t) { return false; }
bool TcpPort::Write(const void*, int32_t, int32_t) { return false; }
void TcpPort::Purge() {}
int32_t TcpPort::Available() { return 0; }
bool TcpPort::IsOpen() { return false; }
bool TcpPort::Reopen() { return false; }
Port* TcpPort::Accept(const PortSettings&, int32_t) { return nullptr; }
int32_t TcpPort::SetBaud(int32_t) { return -1; }

}  // namespace qtravix
