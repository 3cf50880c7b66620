#pragma once
#include <string>

#include "CommandLine.h"
#include "FirmwareUpdater.h"
#include "Outcome.h"
#include "ReportSink.h"

namespace qtravix::cli {

// One update, driven as the window drives it: Init and Open on this thread,
// Run and then Close on a worker thread. Ctrl-C sets the engine's cancel
// flag; the engine's reports and the closing summary go to `sink`.
Outcome RunUpdateCommand(FirmwareUpdater& updater, const UpdateOptions& options, ReportSink& sink);

// The traffic log's base for a directory given on the command line: one
// that ends in "/" or in the platform's `separator` stays as it is, any
// other gets `separator` added.
std::string TrafficLogBase(const std::string& directory, char separator);

}  // namespace qtravix::cli
