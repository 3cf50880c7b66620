#pragma once
#include <string>

#include "Port.h"

namespace qtravix {

class FirmwareUpdater;

// The whole update on one port: from the image at `path` to the finished
// adapter. Reports through the updater; returns kRunFinished or a negative
// outcome.
int RunUpdateProcedure(FirmwareUpdater& updater, Port& port, const std::string& path);

}  // namespace qtravix
