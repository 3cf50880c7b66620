/*
 * Polls a freshly opened port until the updated adapter has first vanished and then answers again,
 * and turns the result into a verdict. Each attempt identifies the adapter with a scratch state
 * and a silent listener and then closes the port. A failure to open or answer marks the adapter
 * gone, and only an answer after that is compared with the expected version. Between attempts it
 * pauses in short slices so a stop or a spent budget is seen quickly, announcing the seconds left
 * as they change.
 */
#include "AdapterVerify.h"

#include "AdapterIdentity.h"
#include "EngineState.h"
#include "ImageFacts.h"
#include "UpdateProcedure.h"

namespace qtravix {

namespace {

constexpr int32_t kPollPauseMs = 250;  // between attempts
constexpr int32_t kSliceMs = 50;       // how soon a stop is seen while pausing

// Swallows the session's reports so identifying during the wait shows nothing to the user.
class QuietListener : public ReportListener {
 public:
  void OnText(const TextReport&) override {}
  void OnProgress(int) override {}
};

}  // namespace

VerifyOutcome WaitForUpdatedAdapter(const PortOpener& open, const std::string& expected_version, int seconds,
                                    const VerifyWatch& watch, EngineClock clock) {
  VerifyOutcome outcome;
  outcome.seconds = seconds;
  const uint32_t start = clock.Now();
  const int64_t budget_ms = static_cast<int64_t>(seconds) * 1000;
  int announced = -1;
  bool went_away = false;

  // The unsigned difference stays right when the tick count wraps between start and now.
  auto left_ms = [&] { return budget_ms - static_cast<int64_t>(static_cast<uint32_t>(clock.Now() - start)); };
  auto stopped = [&] { return watch.stop && watch.stop(); };
  auto announce = [&] {
    const int64_t left = left_ms();
    // Rounds up: 1500 ms left announces 2, 1 ms announces 1, and only 0 or less announces 0.
    const int whole = left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
    // Only a change of whole seconds is passed on, though announce runs on every slice.
    if (whole != announced && watch.waiting) watch.waiting(whole);
    announced = whole;
  };
  // False when the wait ended (stopped or out of time) during the pause.
  auto pause = [&] {
    // Five slices of 50 ms make one 250 ms pause.
    for (int32_t slept = 0; slept < kPollPauseMs; slept += kSliceMs) {
      if (stopped() || left_ms() <= 0) return false;
      announce();
      clock.Sleep(kSliceMs);
    }
    return true;
  };

  announce();
  while (!stopped() && left_ms() > 0) {
    std::unique_ptr<Port> port = open ? open() : nullptr;
    if (!port) {
      went_away = true;
    } else {
      // A scratch state keeps the identification from changing the engine's values.
      EngineState scratch;
      QuietListener quiet;
      UpdateSession session(*port, scratch, quiet, {}, clock);
      const AdapterIdentity identity = IdentifyConnectedAdapter(session);
      // Closed before judging and pausing, so the port is not held between attempts.
      port.reset();
      if (!identity.answered) {
        went_away = true;
      } else if (went_away) {
        outcome.version = identity.firmware_version.value_or("");
        outcome.result = outcome.version == expected_version ? VerifyOutcome::Result::kVerified
                                                             : VerifyOutcome::Result::kStillOld;
        return outcome;
      }
    }
    announce();
    if (!pause()) break;
  }
  // A stop wins: a wait stopped just as time ran out still counts as interrupted.
  outcome.result = stopped() ? VerifyOutcome::Result::kInterrupted : VerifyOutcome::Result::kNotBack;
  return outcome;
}

std::string ExpectedVersion(const std::string& firmware) {
  const ImageFacts facts = ExamineImage(firmware);
  // Empty when the image carries no version text.
  return facts.version_text ? ImageVersion(*facts.version_text) : std::string();
}

std::string DescribeVerifyOutcome(const VerifyOutcome& outcome) {
  switch (outcome.result) {
    case VerifyOutcome::Result::kVerified:
      return "verified: the adapter reports " + outcome.version;
    case VerifyOutcome::Result::kStillOld:
      return "not verified: the adapter still reports " + outcome.version;
    case VerifyOutcome::Result::kNotBack:
      return "not verified: the adapter did not come back within " + std::to_string(outcome.seconds) + " s";
    case VerifyOutcome::Result::kInterrupted:
      // Falls out of the switch to the last return.
      break;
  }
  return "not verified: the wait was interrupted; the update itself finished";
}

}  // namespace qtravix
