/*
 * Implements the engine's front: Open takes the lowest free slot, checks the path length and port
 * spec, and asks the port factory for a port up to three times. Run, Check and Identify each build
 * an UpdateSession over the slot's port and hand it to the procedure functions. Reports from a
 * session reach ReportText and ReportProgress through CallbackListener, and those call the stored
 * callback only once Init has set one. Run and Check sessions poll the locked cancel flag through
 * a lambda and share state_ across runs; Identify's session gets neither. Close and the destructor
 * free slots by destroying their ports.
 */
#include "FirmwareUpdater.h"

#include "UpdateProcedure.h"

namespace qtravix {

namespace {

// A port that comes back with ok false is destroyed and the next attempt made.
constexpr int kCreateAttempts = 3;

// A session's reports, out through the updater's callback.
class CallbackListener : public ReportListener {
 public:
  // Holds a reference to the updater, so it must not outlive it; Run and Check keep it on the
  // stack for the session's whole life.
  explicit CallbackListener(FirmwareUpdater& updater) : updater_(updater) {}
  void OnText(const TextReport& report) override { updater_.ReportText(report.text); }
  void OnProgress(int percent) override { updater_.ReportProgress(percent); }

 private:
  FirmwareUpdater& updater_;
};

// Drops every report, which keeps Identify silent.
class NullListener : public ReportListener {
 public:
  void OnText(const TextReport&) override {}
  void OnProgress(int) override {}
};

}  // namespace

FirmwareUpdater::FirmwareUpdater() : factory_(CreatePort) {}

FirmwareUpdater::~FirmwareUpdater() {
  // Destroys the ports before factory_, state_ and the other members declared after slots_, which
  // would otherwise be destroyed first.
  for (auto& slot : slots_) slot.port.reset();
}

void FirmwareUpdater::Init(void* user, ReportCallback callback) {
  {
    // Locked because RequestCancel may be called from another thread.
    LockGuard guard(cancel_lock_);
    cancel_ = false;
  }
  callback_ = callback;
  user_ = user;
}

int FirmwareUpdater::Open(const std::string& port_spec, const std::string& path) {
  // Cleared first so LastOpenFailure describes only this call; each factory attempt writes into
  // it, so after three failures it holds the last attempt's reason.
  open_failure_ = {};
  int free_slot = -1;
  // The lowest free index wins: with slots 0 and 2 in use, the result is 1.
  for (int i = 0; i < kSlotCount; ++i) {
    if (!slots_[i].port) {
      free_slot = i;
      break;
    }
  }
  if (free_slot < 0) {
    ReportText(CatalogueText(ReportId::kNotEnoughMemory));
    return -1;
  }
  // A path cut to fit could name another file.
  if (path.size() > kMaxPathLength) {
    ReportText(CatalogueText(ReportId::kFileInvalid));
    return -1;
  }
  PortSpec spec;
  if (!ParsePortSpec(port_spec, spec)) {
    ReportText(CatalogueText(ReportId::kPortParameterError));
    return -1;
  }
  std::unique_ptr<Port> port;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    bool ok = false;
    // Without a factory every attempt yields nullptr, so all three fail and kPortConnectionError
    // is reported.
    port = factory_ ? factory_(spec.kind, spec.settings, ok, open_failure_) : nullptr;
    if (port && ok) break;
    port.reset();
  }
  if (!port) {
    ReportText(CatalogueText(ReportId::kPortConnectionError));
    return -1;
  }
  // The path is kept as given; Run and Check read the image from it later.
  slots_[free_slot].port = std::move(port);
  slots_[free_slot].path = path;
  ReportText(CatalogueText(ReportId::kPortOpened));
  return free_slot;
}

void FirmwareUpdater::Close(int slot) {
  if (slot < 0 || slot >= kSlotCount) return;
  slots_[slot].port.reset();
}

int FirmwareUpdater::Run(int slot) {
  if (slot < 0 || slot >= kSlotCount || !slots_[slot].port) return kRunFailed;
  CallbackListener listener(*this);
  // The session refers to the slot's port and to state_, so values the procedure keeps carry over
  // to later runs.
  UpdateSession session(*slots_[slot].port, state_, listener, [this] { return CancelRequested(); });
  return RunUpdateProcedure(session, slots_[slot].path);
}

int FirmwareUpdater::Check(int slot, CheckResult& result) {
  result = CheckResult{};
  if (slot < 0 || slot >= kSlotCount || !slots_[slot].port) {
    result.text = "no open port in this slot";
    return kRunFailed;
  }
  CallbackListener listener(*this);
  UpdateSession session(*slots_[slot].port, state_, listener, [this] { return CancelRequested(); });
  return RunUpdateCheck(session, slots_[slot].path, result);
}

AdapterIdentity FirmwareUpdater::Identify(int slot) {
  if (slot < 0 || slot >= kSlotCount || !slots_[slot].port) return {};
  // Its own values: an identification changes nothing the update keeps.
  EngineState scratch;
  NullListener listener;
  UpdateSession session(*slots_[slot].port, scratch, listener);
  return IdentifyConnectedAdapter(session);
}

void FirmwareUpdater::ReportText(const char* text) {
  // Text is passed as its address in an intptr_t; nothing is sent while no callback is set.
  if (callback_) callback_(user_, kReportText, reinterpret_cast<intptr_t>(text));
}

void FirmwareUpdater::ReportProgress(int percent) {
  if (callback_) callback_(user_, kReportProgress, static_cast<intptr_t>(percent));
}

void FirmwareUpdater::RequestCancel() {
  LockGuard guard(cancel_lock_);
  cancel_ = true;
}

bool FirmwareUpdater::CancelRequested() {
  LockGuard guard(cancel_lock_);
  return cancel_;
}

void FirmwareUpdater::SetPortFactory(PortFactory factory) { factory_ = std::move(factory); }

Port* FirmwareUpdater::SlotPort(int slot) {
  if (slot < 0 || slot >= kSlotCount) return nullptr;
  return slots_[slot].port.get();
}

const std::string& FirmwareUpdater::SlotPath(int slot) const {
  // A function-local static, so the reference returned for an out-of-range slot stays valid.
  static const std::string empty;
  if (slot < 0 || slot >= kSlotCount) return empty;
  return slots_[slot].path;
}

FirmwareUpdater& TheFirmwareUpdater() {
  // Built on the first call; C++ guarantees that initialisation happens only once, even with
  // concurrent callers.
  static FirmwareUpdater instance;
  return instance;
}

}  // namespace qtravix
