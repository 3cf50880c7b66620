#pragma once
#include <cstdio>

#include "CommandLine.h"
#include "Outcome.h"

namespace qtravix::cli {

// Flashes many adapters at once: each unit is an `identify` and an
// `update --json` child of this same program, one slot per port, so that
// one adapter's crash cannot take the others with it. Live rows (or plain
// lines, or JSON) go to `out`, notices to `err`.
Outcome RunStationCommand(const StationOptions& options, std::FILE* out, std::FILE* err);

}  // namespace qtravix::cli
