// The process entry of the launcher.
//
// Every process the executable starts begins here: it locates its own
// executable, opens the package appended to it or, failing that, the side
// file named like the executable followed by ".pkg", and then runs the
// phase that "_ZOTPASS2" selects.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../common/launch.h"

using zot::kPathBuf;

namespace {

// Opens the package of the executable `thisfile`, whose directory is
// `homepath` (ending in "/"): the appended package first, then the side
// file. Prints the launcher's message when neither holds one.
int openPackage(const char *thisfile, const char *homepath, const char *workpath) {
  size_t n = strlen(homepath);
  // An executable that was not located has an empty path: there is no
  // file to try, and the message names the empty path and ".pkg".
  if (*thisfile && init(homepath, thisfile + n, workpath) == 0) return 0;
  char archivefile[kPathBuf + 4];
  snprintf(archivefile, sizeof archivefile, "%s.pkg", thisfile);
  if (*thisfile && init(homepath, archivefile + n, workpath) == 0) return 0;
  printf("Cannot open self %s or archive %s\n", thisfile, archivefile);
  return -1;
}

}  // namespace

ZOT_EXPORT int main(int argc, char **argv) {
  RQ_SetProgramName(argc > 0 ? argv[0] : nullptr);
  char thisfile[kPathBuf];
  strcpy(thisfile, RQ_GetProgramFullPath());
  const char *workpath = getenv("_ZOTPASS2");
  char homepath[kPathBuf];
  // The prefix is a proper prefix of the full path, so "/" always fits.
  snprintf(homepath, sizeof homepath, "%s/", RQ_GetPrefix());

  if (openPackage(thisfile, homepath, workpath) != 0) return -1;
  // The second phase: this process runs the application itself.
  if (workpath) return doIt(argc, argv);
  return 0;
}
