// The process phases' internal interface: the whole process entry, and its
// steps for the tests that drive them one by one.
#pragma once

namespace zot {

// Everything main does: locate the executable, open its package, run the
// phase that "_ZOTPASS2" selects. The result is the process's exit status.
int launcherMain(int argc, char **argv);

// The first phase for the package already open: extract, hand over the
// work path, start `thisfile` with `argv` in a child, wait, remove. The
// work path is `homepath` when nothing is extracted.
int firstPhase(char **argv, const char *thisfile, char *homepath);

}  // namespace zot
