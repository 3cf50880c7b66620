#include <cstdio>

#include "Commands.h"

namespace qtravix::sim {

int MakeImageMain(int, char**) {
  std::fputs("qtravix-sim make-image: not built yet\n", stderr);
  return 1;
}

}  // namespace qtravix::sim
