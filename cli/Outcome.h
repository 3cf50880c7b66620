#pragma once

namespace qtravix::cli {

// What a command came to. Only ExitCodeFor turns it into a process status.
enum class Outcome {
  kSucceeded,   // the update finished, the image is valid, the ports were listed
  kFailed,      // the update failed (Open included) or the image is not valid
  kUsageError,  // unknown option, missing or extra argument, bad value
  kNotVerified, // the update finished, but --verify did not see the new version
};

enum ExitCode : int {
  kExitSucceeded = 0,
  kExitFailed = 1,
  kExitUsage = 2,
  kExitNotVerified = 3,
};

int ExitCodeFor(Outcome outcome);

// The outcome of FirmwareUpdater::Run's result.
Outcome OutcomeOfRun(int run_result);

}  // namespace qtravix::cli
