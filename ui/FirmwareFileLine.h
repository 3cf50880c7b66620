#pragma once
#include <QString>

namespace qtravix {

// What the file at `path` is, in one line for the window: its layout,
// model, version text and product id, or why the update would refuse it.
// The judgement is the one `qtravix-flash info` prints. Empty for an empty
// path.
QString DescribeFirmwareFile(const QString& path);

}  // namespace qtravix
