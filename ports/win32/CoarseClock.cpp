#include "Clock.h"

namespace qtravix {

// GetTickCount's base differs from steady_clock's: the exact reading keeps
// the promise of never being ahead.
uint32_t CoarseTickCount() { return TickCount(); }

}  // namespace qtravix
