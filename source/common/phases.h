// The process phases' internal interface: the whole process entry, and its
// steps for the tests that drive them one by one.
#pragma once

namespace zot {

// What the second phase runs once the package is open: the application,
// ending with the process's exit status.
using Application = int (*)(int argc, char **argv);

// Everything main does: locate the executable, open its package, run the
// phase that "_ZOTPASS2" selects. The second phase runs `app`, by default
// the interpreter (doIt, then its finalisation). The result is the
// process's exit status.
int launcherMain(int argc, char **argv, Application app = nullptr);

// The first phase for the package already open: extract, hand over the
// work path, start `thisfile` with `argv` in a child (the running file
// itself through /proc/self/exe once identifySelf opened it), wait, remove. The
// work path is `homepath` when nothing is extracted.
// `runningFile` says whether the package was read through the running
// file (identifySelf's descriptor); otherwise its descriptor is passed on
// to the child (kPackageVariable).
int firstPhase(char **argv, const char *thisfile, char *homepath, bool runningFile = true);

}  // namespace zot
