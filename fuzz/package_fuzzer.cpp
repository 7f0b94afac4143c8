// libFuzzer target: a package from arbitrary bytes. The bytes are the whole
// file; the reader opens it, checks it, and every entry of the table is
// produced, as the first phase and a host walking the table would. Nothing
// may crash, read outside a buffer or leak (the target is built with
// AddressSanitizer and UndefinedBehaviorSanitizer).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive.h"
#include "zot.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The reader's messages are expected; they are not the point here.
  if (!freopen("/dev/null", "w", stdout)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int fd = memfd_create("package", MFD_CLOEXEC);
  if (fd < 0) abort();
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  std::string name = std::to_string(fd);
  if (init("/proc/self/fd/", name.c_str(), nullptr) == 0) {
    // The host's walk and the launcher's own must agree on every record.
    TOC *host = getFirstTocEntry();
    zot::walkToc([&host](TOC *p) {
      if (p != host) abort();
      free(extract(p));
      host = getNextTocEntry(p);
    });
    if (host) abort();
  }
  close(fd);
  return 0;
}
