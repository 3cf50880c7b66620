#pragma once
#include <functional>
#include <memory>
#include <string>

#include "EngineClock.h"
#include "Port.h"

namespace qtravix {

// How an updated adapter came back after its power cycle.
struct VerifyOutcome {
  enum class Result {
    kVerified,     // it reports the image's version
    kStillOld,     // it came back with another version (`version`)
    kNotBack,      // it did not come back within `seconds`
    kInterrupted,  // the wait was stopped
  };
  Result result = Result::kNotBack;
  std::string version;  // what it reported when it came back
  int seconds = 0;      // the time it was given
};

// Opens the adapter's port afresh, as it is found now (a USB device may
// come back under another name); nullptr when it is not there.
using PortOpener = std::function<std::unique_ptr<Port>()>;

struct VerifyWatch {
  std::function<bool()> stop;                     // the user ended the wait
  std::function<void(int seconds_left)> waiting;  // at the start and once a second
};

// Waits up to `seconds` for the adapter to go away (it is powered off) and
// come back, then identifies it and compares its firmware version with
// `expected_version`. An adapter that never went away is not judged: what
// it says before its power cycle proves nothing about the new firmware.
// Each attempt opens the port, identifies the adapter with the normal
// time-outs and closes the port again.
VerifyOutcome WaitForUpdatedAdapter(const PortOpener& open, const std::string& expected_version, int seconds,
                                    const VerifyWatch& watch, EngineClock clock = {});

// The version the adapter should report once the image at `firmware` runs;
// empty when the image has none (the module layout, or no valid image).
std::string ExpectedVersion(const std::string& firmware);

// The verdict in one line for people ("verified: the adapter reports ...").
std::string DescribeVerifyOutcome(const VerifyOutcome& outcome);
// An image without a version text cannot be compared.
inline constexpr char kNothingToVerify[] = "not verified: the image carries no version text to compare";

}  // namespace qtravix
