/* A host process for the embedding tests, written in C against zot.h alone.
 * It runs the commands given as arguments, in order, and prints one line
 * with each result:
 *
 *   version            getPyVersion()
 *   open DIR/ NAME     init(DIR/, NAME, NULL)
 *   launch DIR/ NAME   launchembedded(DIR/, NAME)
 *   call NAME          callSimpleEntryPoint(NAME, &value), value preset to 99
 *   finalize           finalizePython()
 *   attach             attachPython(&value), value preset to 42
 *   signature          findDigitalSignature()
 *   walk               the table's names through the host walkers
 *   hold               keeps the first record of the table
 *   held               the name of the record kept by hold
 *   extract NAME       extract() of the entry named NAME: its size or null
 *   pending            whether an interpreter error is pending */
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zot.h"

static TOC *find(const char *name) {
  TOC *p;
  for (p = getFirstTocEntry(); p; p = getNextTocEntry(p))
    if (strcmp(p->name, name) == 0) return p;
  return NULL;
}

int main(int argc, char **argv) {
  TOC *held = NULL;
  int i;
  for (i = 1; i < argc; ++i) {
    const char *cmd = argv[i];
    if (strcmp(cmd, "version") == 0) {
      printf("version %d\n", getPyVersion());
    } else if (strcmp(cmd, "open") == 0 && i + 2 < argc) {
      int rc = init(argv[i + 1], argv[i + 2], NULL);
      i += 2;
      printf("open %d\n", rc);
    } else if (strcmp(cmd, "launch") == 0 && i + 2 < argc) {
      int rc = launchembedded(argv[i + 1], argv[i + 2]);
      i += 2;
      printf("launch %d\n", rc);
    } else if (strcmp(cmd, "call") == 0 && i + 1 < argc) {
      int value = 99;
      int rc = callSimpleEntryPoint(argv[++i], &value);
      printf("call %s %d %d\n", argv[i], rc, value);
    } else if (strcmp(cmd, "finalize") == 0) {
      finalizePython();
      printf("finalized\n");
    } else if (strcmp(cmd, "attach") == 0) {
      int value = 42;
      int rc = attachPython(&value);
      printf("attach %d %d\n", rc, value);
    } else if (strcmp(cmd, "signature") == 0) {
      printf("signature %d\n", findDigitalSignature());
    } else if (strcmp(cmd, "walk") == 0) {
      TOC *p;
      printf("walk");
      for (p = getFirstTocEntry(); p; p = getNextTocEntry(p)) printf(" %c:%s", p->typcd, p->name);
      printf("\n");
    } else if (strcmp(cmd, "hold") == 0) {
      held = getFirstTocEntry();
      printf("hold %s\n", held ? held->name : "(none)");
    } else if (strcmp(cmd, "held") == 0) {
      printf("held %s\n", held ? held->name : "(none)");
    } else if (strcmp(cmd, "extract") == 0 && i + 1 < argc) {
      TOC *p = find(argv[++i]);
      unsigned char *bytes;
      fflush(stdout);
      bytes = p ? extract(p) : NULL;
      if (bytes)
        printf("extract %s %lu\n", argv[i],
               (unsigned long)ntohl((uint32_t)(p->cflag == 1 || p->cflag == 2 ? p->ulen : p->len)));
      else
        printf("extract %s null\n", argv[i]);
      free(bytes);
    } else if (strcmp(cmd, "pending") == 0) {
      printf("pending %d\n", RQ_PyErr_Occurred && RQ_PyErr_Occurred() ? 1 : 0);
    } else {
      fprintf(stderr, "unknown command %s\n", argv[i]);
      return 2;
    }
    fflush(stdout);
  }
  return 0;
}
