#include "SerialPort.h"

namespace qtravix {

SerialPort::SerialPort(const PortSettings&, bool& ok) { ok = false; }
SerialPort::~SerialPort() = default;
void SerialPort::Close() {}
bool SerialPort::Read(void*, int32_t, int32_t) { return false; }
bool SerialPort::Write(const void*, int32_t, int32_t) { return false; }
void SerialPort::Purge() {}
int32_t SerialPort::Available() { return 0; }
bool SerialPort::IsOpen() { return false; }
bool SerialPort::Reopen() { return false; }
Port* SerialPort::Accept(const PortSettings&, int32_t) { return nullptr; }
int32_t SerialPort::SetBaud(int32_t) { return -1; }

}  // namespace qtravix
