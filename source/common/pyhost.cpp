// The interpreter host: binds the interpreter library, starts it and runs
// the package's modules and scripts.
#include <cstdio>

#include "launch.h"

namespace zot {

bool decryptEntry(unsigned char *, TOC *ptoc) {
  printf("Cannot decrypt %s: no interpreter is running\n", ptoc->name);
  return false;
}

}  // namespace zot
