// The launcher executable's entry: everything it does lives in the library
// (phases.cpp), so that the tests can drive each step. The executable is
// this file, its terminate handler (terminate.cpp) and the whole library,
// and exports what exports.list names.
#include "phases.h"
#include "zot.h"

ZOT_API int main(int argc, char **argv) {
  return zot::launcherMain(argc, argv);
}
