#include <cstdio>

#include "Commands.h"

namespace qtravix::sim {

int ServeMain(int, char**) {
  std::fputs("qtravix-sim serve: not built yet\n", stderr);
  return 1;
}

}  // namespace qtravix::sim
