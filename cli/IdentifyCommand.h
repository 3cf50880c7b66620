#pragma once

#include "CommandLine.h"
#include "FirmwareUpdater.h"
#include "Outcome.h"
#include "ReportSink.h"

namespace qtravix::cli {

// Opens the adapter's port as an update does, asks it what it is (writing
// nothing) and closes the port. The engine's own reports (the port's
// opening) are not shown: the result is the identity alone.
Outcome RunIdentifyCommand(FirmwareUpdater& updater, const IdentifyOptions& options, ReportSink& sink);

}  // namespace qtravix::cli
