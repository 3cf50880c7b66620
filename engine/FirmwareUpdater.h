#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "AdapterIdentity.h"
#include "EngineState.h"
#include "Lock.h"
#include "Port.h"
#include "PortFactory.h"
#include "UpdateProcedure.h"

namespace qtravix {

// Reports leave the engine only through this callback, on the thread of
// the operation that reports: kind 0 carries the address of a text that is
// valid for the duration of the call, kind 1 a percentage 0 to 100.
// Front ends pass DecodeReport (ReportListener.h) and a listener.
using ReportCallback = void (*)(void* user, int kind, intptr_t value);

enum ReportKind : int { kReportText = 0, kReportProgress = 1 };

// Outcomes of Run: kRunFinished when the update reported "File download
// finished!", a negative value on every failure path.
enum RunResult : int {
  kRunFinished = 1,
  kRunFailed = -1,
};

constexpr int kSlotCount = 256;
constexpr size_t kMaxPathLength = 1023;  // a path of 1024 or more is refused

struct UpdateSlot {
  std::unique_ptr<Port> port;  // none marks the slot free
  std::string path;
};

// The front of the update engine. The process has one (TheFirmwareUpdater);
// tests may make their own. Init and Open run on the window's thread, Run
// and Close on the update's worker thread; the window starts no second
// update while one runs, so the slot table is not locked. Only the cancel
// flag is shared across threads, under its own lock.
class FirmwareUpdater {
 public:
  FirmwareUpdater();
  virtual ~FirmwareUpdater();

  FirmwareUpdater(const FirmwareUpdater&) = delete;
  FirmwareUpdater& operator=(const FirmwareUpdater&) = delete;

  // Stores the callback and its user value and clears the cancel flag.
  virtual void Init(void* user, ReportCallback callback);
  // Fills the lowest free slot with a port made from the port spec and
  // the image path. Reports exactly one text; returns the slot or -1.
  virtual int Open(const std::string& port_spec, const std::string& path);
  // Destroys the slot's port and frees the slot. Does nothing for a slot
  // number outside 0..255 or a free slot.
  virtual void Close(int slot);
  // Runs the update procedure in a session over the slot's port, with the
  // engine's values, this callback and the cancel flag. A slot number
  // outside 0..255 or a free slot reports nothing and gives kRunFailed.
  virtual int Run(int slot);
  // The update's preparation over the slot's port and image, without
  // writing (RunUpdateCheck); reports as Run does. A slot number outside
  // 0..255 or a free slot gives kRunFailed with a refusal that says so.
  int Check(int slot, CheckResult& result);
  // What the adapter on the slot's port says it is; reports nothing. A
  // free slot gives an identity without answers.
  AdapterIdentity Identify(int slot);

  void ReportText(const char* text);
  void ReportProgress(int percent);

  // The cancel flag, read and written under the cancel lock. Nothing but
  // Init clears it.
  void RequestCancel();
  bool CancelRequested();

  // Why the last attempt of the last Open to open its port failed;
  // Step::kNone when that Open did not get as far as a failed attempt.
  const OpenFailure& LastOpenFailure() const { return open_failure_; }

  // Replaces how Open creates ports (tests).
  void SetPortFactory(PortFactory factory);

  // Values the procedure keeps from run to run.
  EngineState& State() { return state_; }

  // The slot's port, or nullptr when the slot is free or out of range.
  Port* SlotPort(int slot);
  const std::string& SlotPath(int slot) const;

 private:
  void* user_ = nullptr;
  ReportCallback callback_ = nullptr;
  std::array<UpdateSlot, kSlotCount> slots_;
  Lock cancel_lock_;
  bool cancel_ = false;
  PortFactory factory_;
  OpenFailure open_failure_;
  EngineState state_;
};

// The one instance of the process, constructed before anything else uses
// it and destroyed at exit.
FirmwareUpdater& TheFirmwareUpdater();

}  // namespace qtravix
