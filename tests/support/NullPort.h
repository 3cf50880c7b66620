#pragma once
#include "Port.h"

namespace qtravix {

// A port that is always open and never talks: enough for a slot table or
// for a run whose steps are scripted elsewhere.
class NullPort : public Port {
 public:
  void Close() override {}
  bool Read(void*, int32_t, int32_t) override { return false; }
  bool Write(const void*, int32_t, int32_t) override { return true; }
  void Purge() override {}
  int32_t Available() override { return 0; }
  bool IsOpen() override { return true; }
  bool Reopen() override { return true; }
  Port* Accept(const PortSettings&, int32_t) override { return nullptr; }
  int32_t SetBaud(int32_t) override { return 1; }
};

}  // namespace qtravix
