// zot_extract DIR/ NAME: the launcher's first-phase extraction alone. Opens
// the package DIR/NAME, writes its on-disk entries into a fresh temporary
// directory exactly as the launcher does, and removes the directory again;
// 0 on success. The benchmarks time it as a whole process, linked as the
// launcher is.
#include <cstdio>

#include "zot.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: zot_extract DIR/ NAME\n");
    return 2;
  }
  if (init(argv[1], argv[2], nullptr) != 0) return 1;
  char *workpath = nullptr;
  int rc = extractBinaries(&workpath);
  cleanUp();
  return rc == 0 ? 0 : 1;
}
