// A launcher whose application is a shell script, for the tests of the
// first phase: its first phase is the launcher's own, and its second phase
// opens the package as the launcher does, then runs the package's script
// entry "sh" with /bin/sh instead of starting an interpreter. The script
// gets the package path the launcher names as $0 (what sys.argv[0] would
// be) and the arguments from the second on.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive.h"
#include "phases.h"

namespace {

int runShell(int argc, char **argv) {
  for (TOC *p = getFirstTocEntry(); p; p = getNextTocEntry(p)) {
    if (p->typcd != zot::kScript || strcmp(p->name, "sh") != 0) continue;
    unsigned char *text = extract(p);
    if (!text) return 255;
    std::vector<char *> args = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                                reinterpret_cast<char *>(text), zot::state.f_archivename};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv("/bin/sh", args.data());
    perror("/bin/sh");
    return 127;
  }
  puts("no script entry sh");
  return 255;
}

}  // namespace

int main(int argc, char **argv) {
  return zot::launcherMain(argc, argv, runShell);
}
