#include "UpdateProcedure.h"

#include "FirmwareUpdater.h"

namespace qtravix {

// The procedure arrives with the update engine; until then nothing is sent.
int RunUpdateProcedure(FirmwareUpdater&, Port&, const std::string&) { return kRunFailed; }

}  // namespace qtravix
