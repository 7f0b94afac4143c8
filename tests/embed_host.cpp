// A host process for the embedding tests. It runs the commands given as
// arguments, in order, and prints one line with each result:
//
//   version            getPyVersion()
//   launch DIR/ NAME   launchembedded(DIR/, NAME)
//   call NAME          callSimpleEntryPoint(NAME, &value), value preset to 99
//   finalize           finalizePython()
//   attach             attachPython(&value), value preset to 42
//   signature          findDigitalSignature()
//   walk               the table's names through the host walkers
//   pending            whether an interpreter error is pending
#include <cstdio>
#include <cstring>
#include <string>

#include "launch.h"

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    std::string cmd = argv[i];
    if (cmd == "version") {
      printf("version %d\n", getPyVersion());
    } else if (cmd == "launch" && i + 2 < argc) {
      int rc = launchembedded(argv[i + 1], argv[i + 2]);
      i += 2;
      printf("launch %d\n", rc);
    } else if (cmd == "call" && i + 1 < argc) {
      int value = 99;
      int rc = callSimpleEntryPoint(argv[++i], &value);
      printf("call %s %d %d\n", argv[i], rc, value);
    } else if (cmd == "finalize") {
      finalizePython();
      printf("finalized\n");
    } else if (cmd == "attach") {
      int value = 42;
      int rc = attachPython(&value);
      printf("attach %d %d\n", rc, value);
    } else if (cmd == "signature") {
      printf("signature %d\n", findDigitalSignature());
    } else if (cmd == "walk") {
      printf("walk");
      for (TOC *p = getFirstTocEntry(); p; p = getNextTocEntry(p))
        printf(" %c:%s", p->typcd, p->name);
      printf("\n");
    } else if (cmd == "pending") {
      printf("pending %d\n", RQ_PyErr_Occurred && RQ_PyErr_Occurred() ? 1 : 0);
    } else {
      fprintf(stderr, "unknown command %s\n", argv[i]);
      return 2;
    }
    fflush(stdout);
  }
  return 0;
}
