#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Profile.h"

namespace qtravix::sim {

// The device's side of the command protocol, without any line: what it
// answers to a command and how the command changes it. Not thread-safe;
// the simulator guards it.
class AdapterBehaviour {
 public:
  struct Answer {
    std::string body;      // without echo and prompt
    bool prompt = true;    // "\r>" after the body
    bool announce = false; // module: switch to 2000000 baud, then "KRS518 Update\r"
  };

  static constexpr int kModuleBaud = 2000000;

  explicit AdapterBehaviour(const Profile& profile);

  // Whether `command` is echoed; after a restart the echo is back to its
  // power-up state.
  bool EchoFor(const std::string& command) const;
  // The device's own answer to `command` (without its "\r"); changes nothing.
  Answer NaturalAnswer(const std::string& command) const;
  // Applies `command` once its reply went out. `natural`: the device's own
  // answer was given (a scripted reply takes the command's effect away);
  // `visible`: the reply as the engine can take it, NULs dropped, up to
  // its ">", or none when it had no prompt. Records and lines are taken by
  // `visible` whichever answer was given.
  void Commit(const std::string& command, bool natural, const std::optional<std::string>& visible);

  // 0 while the device follows the other end's line speed; the speed it
  // holds otherwise (the module between "ZQ DLBD 02\r" and "ZQDLED\r").
  int FixedBaud() const { return fixed_baud_; }
  // The module's switch, made once its "OK\r" has left at the old speed.
  void SwitchSpeed() { fixed_baud_ = kModuleBaud; }
  const std::vector<std::vector<uint8_t>>& Records() const { return records_; }
  int DownloadsFinished() const { return downloads_finished_; }
  std::string Identity() const { return profile_.Identity(); }
  const std::string& ElmVersion() const { return profile_.elm_version; }

  // Starts afresh as after a power cycle: the download and the module's
  // speed switch are over, the echo is at its power-up state, no banner is
  // due; what it took and the ELM327 version set by the tool stay.
  // `old_firmware`: the last finished download did not take, and the
  // device runs the firmware version it had before it.
  void PowerCycle(bool old_firmware);

  // Whether `command` carries a record or a module line.
  static bool IsRecordCommand(const std::string& command);

 private:
  enum class Module { kIdle, kRequested, kSwitched, kReady };
  // kEnded: "ZQFL\r" was answered "OK". The adapter still takes the end
  // record and a second "ZQFL\r" then: an engine that reads the echoed
  // "ZQFL" in front of the "OK" never sees the first stop confirmed.
  enum class Download { kOff, kOn, kEnded };

  void TakeRecord(const std::string& digits, const std::optional<std::string>& visible);
  void RestartBlock();
  void FinishAdapterDownload();

  Profile profile_;
  bool echo_;
  bool banner_pending_ = false;
  Download download_ = Download::kOff;
  Module module_ = Module::kIdle;
  int fixed_baud_ = 0;
  int downloads_finished_ = 0;
  std::string firmware_before_;  // before the last finished download; empty: none yet
  std::vector<std::vector<uint8_t>> records_;

  // The block in flight, counted as the engine counts its sends.
  int expect_pack_ = 1;
  std::vector<uint8_t> pending_;  // pack 1 of the block, 67 bytes as sent
  int pack_sends_ = 0;            // answered sends of the current pack
  int unanswered_ = 0;            // consecutive exchanges without a prompt
};

}  // namespace qtravix::sim
