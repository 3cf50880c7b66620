#pragma once
#include <string>

#include "ResultTable.h"

namespace qtravix::bench {

// Four throttled adapter updates through `qtravix-flash station` at once,
// against the slowest of the same four run alone, in the same run. The
// updates are wire-bound, so running them side by side should cost little.
ResultTable::Row StationParallelRow(const std::string& flash, const std::string& image_path, size_t records);

}  // namespace qtravix::bench
