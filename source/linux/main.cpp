// The process entry of the launcher: everything it does lives in the
// library (phases.cpp), so that the tests can drive each step.
#include "phases.h"
#include "zot.h"

ZOT_API int main(int argc, char **argv) {
  return zot::launcherMain(argc, argv);
}
