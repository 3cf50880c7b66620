#pragma once
#include <string>

#include "UpdateSession.h"

namespace qtravix {

// The whole update on the session's port: from the image at `path` to the
// finished adapter. Returns kRunFinished or a negative outcome.
int RunUpdateProcedure(UpdateSession& session, const std::string& path);

}  // namespace qtravix
