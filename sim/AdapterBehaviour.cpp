/*
 * Models the device's side of the command protocol: NaturalAnswer works out the device's own reply
 * from the current state without changing it, and Commit applies the command once the simulator
 * knows whether that reply was given and what of it the engine could read. For the adapter,
 * records sent between ZQUPDT03 and ZQFL are counted pack by pack, as the engine counts its sends,
 * and a block's two packs are kept only when the second was acknowledged in time. For the module,
 * each line that drew a readable OK is kept. A finished adapter download takes the firmware
 * version from the first header record and can leave a restart banner due.
 */
#include "AdapterBehaviour.h"

#include "RecordCodec.h"

namespace qtravix::sim {

namespace {

namespace codec = record_codec;

// The engine's rules for one pack, which the device must share to know
// whether a pack was taken: an acknowledgement counts within the first
// four answered sends, the sixth repeat request gives up, and an exchange
// is tried three times before the send counts as failed.
constexpr int kCountedSends = 4;
// Worked through TakeRecord: a RepPack on the sixth answered send gives the block up, and three
// exchanges in a row without a prompt do the same.
constexpr int kMaxSends = 6;
constexpr int kExchangeAttempts = 3;

// Record commands for the adapter, line commands for the module, and the two version commands
// whose tail becomes the reported ELM327 version.
constexpr char kRecordPrefix[] = "ZQBL";
constexpr char kLinePrefix[] = "ZQDLDT";
constexpr char kSetVersionPrefix[] = "ZQ UCS_ATI ELM327 v";
constexpr char kAdjustVersionPrefix[] = "ZQVADJ v";

// rfind from position 0 can only match at the start, so a long text is not searched any further.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }
bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

bool IsEndRecordCommand(const std::string& command) {
  // The length must equal the prefix plus two hex digits per sent record byte; `| 0x20` folds 'F'
  // to 'f', so digits in either case pass.
  constexpr size_t kPrefixLength = sizeof kRecordPrefix - 1;
  // Asked of every command, most of them records: only a text of the end
  // record's length that begins with its FF byte is worth decoding.
  if (command.size() != kPrefixLength + 2 * codec::kSentRecordBytes || !StartsWith(command, kRecordPrefix) ||
      (command[kPrefixLength] | 0x20) != 'f' || (command[kPrefixLength + 1] | 0x20) != 'f') {
    return false;
  }
  std::vector<uint8_t> sent;
  return codec::DecodeHex(std::string_view(command).substr(kPrefixLength), &sent) && codec::IsEndRecord(sent);
}

// Both stop commands are answered OK once a download has begun, and neither takes the restart
// banner.
bool IsStopCommand(const std::string& command) { return command == "ZQFL" || IsEndRecordCommand(command); }

// Every answer built here ends its body with "\r", is followed by a prompt and asks for no speed
// switch.
AdapterBehaviour::Answer Line(std::string text) { return {std::move(text) + "\r", true, false}; }
AdapterBehaviour::Answer Unknown() { return Line("?"); }

}  // namespace

AdapterBehaviour::AdapterBehaviour(const Profile& profile) : profile_(profile), echo_(profile.echo_at_power_up) {}

bool AdapterBehaviour::IsRecordCommand(const std::string& command) {
  return StartsWith(command, kRecordPrefix) || StartsWith(command, kLinePrefix);
}

// While a restart banner is due, any command but a stop is echoed as at power-up; a stop keeps the
// echo state from before the restart.
bool AdapterBehaviour::EchoFor(const std::string& command) const {
  return banner_pending_ && !IsStopCommand(command) ? profile_.echo_at_power_up : echo_;
}

AdapterBehaviour::Answer AdapterBehaviour::NaturalAnswer(const std::string& c) const {
  // The first non-stop command after a restart gets the banner whatever it asked; Commit clears
  // the banner only when this natural answer was given.
  if (banner_pending_ && !IsStopCommand(c)) return Line("\r\r" + profile_.restart_banner);
  if (c == "ATE0" || c == "ATE1") return Line("OK");
  if (c == "ATZ" || c == "ATWS") return Line("\r\rELM327 v" + profile_.elm_version);
  if (c == "ATI") return Line("ELM327 v" + profile_.elm_version);
  if (c == "ZQVERS") return Line(profile_.vers_answer);
  if (c == "ZQI") return Line(profile_.Identity());
  if (c == "ZQPROI") return Line(profile_.product_id);
  if (StartsWith(c, kSetVersionPrefix)) return Line("OK");
  // The tail after the prefix is answered back: "ZQVADJ v1.5" gives "ELM327 v1.5". `sizeof - 1`
  // leaves out the terminating NUL.
  if (StartsWith(c, kAdjustVersionPrefix)) return Line("ELM327 v" + c.substr(sizeof kAdjustVersionPrefix - 1));
  if (!profile_.module) {
    if (c == "ZQUPDT03") return Line("OK");
    // kEnded still answers stops with OK, but a record then gets "?".
    if (download_ == Download::kOff) return Unknown();
    if (IsStopCommand(c)) return Line("OK");
    if (download_ != Download::kOn || !StartsWith(c, kRecordPrefix)) return Unknown();
    std::vector<uint8_t> sent;
    const bool decoded = codec::DecodeHex(c.substr(sizeof kRecordPrefix - 1), &sent) &&
                         sent.size() == codec::kSentRecordBytes;
    const int type = decoded ? codec::RecoverDeviceType(sent) : -1;
    // A negative device type in the profile accepts any recovered type from 0 to 2; otherwise only
    // an exact match passes. A record that does not decode gives -1 and so a RepPack.
    const bool type_ok = profile_.device_type < 0 ? (type >= 0 && type <= 2) : type == profile_.device_type;
    if (!type_ok) return Line("RepPack");
    // Pack 1 of a block is answered "..." to ask for pack 2, and pack 2 is answered "OK".
    return Line(expect_pack_ == 1 ? "..." : "OK");
  }
  if (c == "ZQDLKRS518") return Line("OK");
  if (module_ == Module::kIdle) return Unknown();
  // No prompt here: the "OK\r" goes out at the old speed and the announcement follows after the
  // switch.
  if (c == "ZQ DLBD 02") return {"OK\r", false, true};
  // A bare "\r" is OK only after the switch; before it, it is unknown.
  if (c.empty()) return module_ == Module::kSwitched || module_ == Module::kReady ? Line("OK") : Unknown();
  if (c == "ZQDLED") return Line("OK");
  if (StartsWith(c, kLinePrefix)) {
    std::vector<uint8_t> line;
    const bool ok = codec::DecodeHex(c.substr(sizeof kLinePrefix - 1), &line) && codec::ModuleLineValid(line);
    return Line(ok ? "OK" : "ERR02");
  }
  return Unknown();
}

void AdapterBehaviour::Commit(const std::string& c, bool natural, const std::optional<std::string>& visible) {
  // A scripted reply to the first command after a restart leaves the banner due for the next one;
  // apart from that, nothing in this state has any effect.
  if (banner_pending_ && !IsStopCommand(c)) {
    if (natural) {
      banner_pending_ = false;
      echo_ = profile_.echo_at_power_up;
    }
    return;
  }
  // Records and lines are taken by what the engine could read, even when a script replaced the
  // answer.
  if (!profile_.module && download_ == Download::kOn && StartsWith(c, kRecordPrefix)) {
    TakeRecord(c.substr(sizeof kRecordPrefix - 1), visible);
  } else if (profile_.module && module_ != Module::kIdle && StartsWith(c, kLinePrefix)) {
    std::vector<uint8_t> line;
    if (visible && Contains(*visible, "OK\r") && codec::DecodeHex(c.substr(sizeof kLinePrefix - 1), &line)) {
      records_.push_back(std::move(line));
    }
  }
  // The state changes below belong to the device's own answer only.
  if (!natural) return;

  if (c == "ATE0") echo_ = false;
  if (c == "ATE1") echo_ = true;
  if (c == "ATZ" || c == "ATWS") echo_ = profile_.echo_at_power_up;
  if (StartsWith(c, kSetVersionPrefix)) profile_.elm_version = c.substr(sizeof kSetVersionPrefix - 1);
  if (StartsWith(c, kAdjustVersionPrefix)) profile_.elm_version = c.substr(sizeof kAdjustVersionPrefix - 1);
  if (!profile_.module) {
    // Starting a download drops earlier records and any banner, and begins a fresh block.
    if (c == "ZQUPDT03") {
      download_ = Download::kOn;
      banner_pending_ = false;
      records_.clear();
      RestartBlock();
    } else if (c == "ZQFL" && download_ == Download::kOn) {
      FinishAdapterDownload();
    }
    return;
  }
  // ZQDLKRS518 restarts the module's sequence from any state and drops the lines kept so far.
  if (c == "ZQDLKRS518") {
    module_ = Module::kRequested;
    records_.clear();
  } else if (module_ == Module::kRequested && c == "ZQ DLBD 02") {
    module_ = Module::kSwitched;
  } else if (module_ == Module::kSwitched && c.empty()) {
    module_ = Module::kReady;
  } else if (module_ != Module::kIdle && c == "ZQDLED") {
    module_ = Module::kIdle;
    fixed_baud_ = 0;
    ++downloads_finished_;
  }
}

void AdapterBehaviour::TakeRecord(const std::string& digits, const std::optional<std::string>& visible) {
  std::vector<uint8_t> sent;
  const bool decoded = codec::DecodeHex(digits, &sent) && sent.size() == codec::kSentRecordBytes;
  // The end record is neither counted nor kept.
  if (decoded && codec::IsEndRecord(sent)) return;
  if (!visible) {
    // Without a prompt the engine treats the send as unanswered: on the third unanswered send in a
    // row the block is given up.
    if (++unanswered_ >= kExchangeAttempts) RestartBlock();
    return;
  }
  unanswered_ = 0;
  ++pack_sends_;
  const std::string& reply = *visible;
  if (Contains(reply, "RepPack\r")) {
    if (pack_sends_ >= kMaxSends) RestartBlock();
    return;
  }
  // Pack 1 is accepted only on "..." within the first four answered sends; a fifth "..." or any
  // other reply starts the block again.
  if (expect_pack_ == 1) {
    if (Contains(reply, "...\r") && pack_sends_ <= kCountedSends) {
      // A pack 1 that is not hex is kept as empty, so the loop below skips it while still taking
      // pack 2.
      pending_ = decoded ? sent : std::vector<uint8_t>{};
      expect_pack_ = 2;
      pack_sends_ = 0;
    } else {
      RestartBlock();
    }
    return;
  }
  // Pack 2 counts only within four answered sends, on an OK with no RepBlock. Taken or not, the
  // block then starts again.
  const bool taken = pack_sends_ <= kCountedSends && Contains(reply, "OK\r") && !Contains(reply, "RepBlock\r");
  if (taken) {
    // Pack 1 is kept before pack 2, each led by the device type recovered from it.
    for (const std::vector<uint8_t>* record : {&pending_, &sent}) {
      if (record->size() != codec::kSentRecordBytes) continue;  // not hex: nothing to keep
      std::vector<uint8_t> whole;
      whole.reserve(codec::kRecordBytes);
      whole.push_back(codec::RecoverDeviceType(*record));
      whole.insert(whole.end(), record->begin(), record->end());
      records_.push_back(std::move(whole));
    }
  }
  RestartBlock();
}

void AdapterBehaviour::RestartBlock() {
  expect_pack_ = 1;
  pending_.clear();
  pack_sends_ = 0;
  unanswered_ = 0;
}

// The version from before this download is kept for PowerCycle(true). Only the first record that
// decodes as a header is looked at, and it changes the version only if its text yields one.
void AdapterBehaviour::FinishAdapterDownload() {
  download_ = Download::kEnded;
  ++downloads_finished_;
  RestartBlock();
  firmware_before_ = profile_.firmware_version;
  for (const auto& record : records_) {
    codec::HeaderTexts texts;
    if (!codec::DecodeHeaderRecord(record, &texts)) continue;
    const std::string version = codec::VersionOfText(texts.version_text);
    if (!version.empty()) profile_.firmware_version = version;
    break;
  }
  // A banner is due only when the profile has one to show.
  banner_pending_ = !profile_.restart_banner.empty();
}

// The firmware goes back only when an earlier download recorded a version to return to.
void AdapterBehaviour::PowerCycle(bool old_firmware) {
  if (old_firmware && !firmware_before_.empty()) profile_.firmware_version = firmware_before_;
  echo_ = profile_.echo_at_power_up;
  banner_pending_ = false;
  download_ = Download::kOff;
  module_ = Module::kIdle;
  fixed_baud_ = 0;
  RestartBlock();
}

}  // namespace qtravix::sim
