#pragma once
#include <memory>

#include "Port.h"

namespace qtravix {

// Placeholder until the platform implementation lands: never opens.
class TcpPort : public Port {
 public:
  TcpPort(const PortSettings& settings, bool& ok);
  ~TcpPort() override;

  void Close() override;
  bool Read(void* buffer, int32_t count, int32_t timeout_ms) override;
  bool Write(const void* data, int32_t count, int32_t timeout_ms) override;
  void Purge() override;
  int32_t Available() override;
  bool IsOpen() override;
  bool Reopen() override;
  Port* Accept(const PortSettings& settings, int32_t timeout_ms) override;
  int32_t SetBaud(int32_t baud) override;
};

}  // namespace qtravix
