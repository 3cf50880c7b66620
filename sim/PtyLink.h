#pragma once
#include <memory>
#include <string>

#include "SimLink.h"

namespace qtravix::sim {

// The master side of a pseudo-terminal, raw. The engine opens the slave
// (DevicePath) and may close and reopen it as often as it likes: the
// master stays open until HangUp, so the path stays valid. Line settings
// of a pty pair are shared, so HostBaud reads the speed the slave's user
// set.
class PtyLink : public SimLink {
 public:
  static std::unique_ptr<PtyLink> Open(std::string* error);
  ~PtyLink() override;

  const std::string& DevicePath() const { return device_path_; }

  int Receive(uint8_t* buffer, int size, int timeout_ms) override;
  bool Send(const uint8_t* data, int size) override;
  int HostBaud() override;
  void HangUp() override;
  bool TakePeerLeft() override;

 private:
  PtyLink(int master, std::string device_path);

  int master_;
  std::string device_path_;
  bool peer_present_ = false;  // bytes came since the device was last without a user
  bool peer_left_ = false;
};

}  // namespace qtravix::sim
