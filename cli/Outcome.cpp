/*
 * Maps command outcomes to process exit codes, and a FirmwareUpdater run result to an outcome.
 * Only kRunFinished counts as success.
 */
#include "Outcome.h"

#include "FirmwareUpdater.h"

namespace qtravix::cli {

int ExitCodeFor(Outcome outcome) {
  switch (outcome) {
    case Outcome::kSucceeded:
      return kExitSucceeded;
    case Outcome::kFailed:
      return kExitFailed;
    case Outcome::kUsageError:
      return kExitUsage;
    case Outcome::kNotVerified:
      return kExitNotVerified;
  }
  return kExitFailed;
}

Outcome OutcomeOfRun(int run_result) {
  return run_result == kRunFinished ? Outcome::kSucceeded : Outcome::kFailed;
}

}  // namespace qtravix::cli
