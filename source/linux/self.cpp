// The executable this process is (see self.h): /proc/self/exe, and the
// choice of the path that names it.
#include "self.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "heap.h"
#include "zot.h"

namespace zot {

namespace {

constexpr char kSelf[] = "/proc/self/exe";
bool procSelf = false;

bool sameFile(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The kernel's path of the running file into `path` (`size` bytes), when
// it still names that file. A file renamed over or removed since it was
// started has a path ending in " (deleted)", which names another file or
// none: /proc/self/exe, which reaches the running file as long as this
// process runs it (also from a forked child), names it then.
bool kernelPath(char *path, size_t size, const struct stat &running) {
  ssize_t n = readlink(kSelf, path, size);
  if (n < 0) return joinInto(path, size, {kSelf});
  if (static_cast<size_t>(n) >= size) return false;
  path[n] = '\0';
  struct stat st;
  if (stat(path, &st) != 0 || !sameFile(st, running)) return joinInto(path, size, {kSelf});
  return true;
}

}  // namespace

bool identifySelf(char *path, char *home, size_t size, int *fd) {
  const char *found = RQ_GetProgramFullPath();
  Fd self(open(kSelf, O_RDONLY | O_CLOEXEC));
  struct stat running, st;
  if (self && fstat(self.get(), &running) != 0) self = Fd();
  bool ok;
  if (!self || (*found && stat(found, &st) == 0 && sameFile(st, running)))
    ok = joinInto(path, size, {found});
  else
    ok = kernelPath(path, size, running);
  if (!ok) return false;
  const char *slash = strrchr(path, '/');
  size_t n = slash ? size_t(slash - path) + 1 : 0;
  memcpy(home, path, n);
  home[n] = '\0';
  procSelf = bool(self);
  *fd = self.release();
  return true;
}

bool namedByNoPath(const char *path) {
  return strcmp(path, kSelf) == 0;
}

const char *selfExecPath(const char *path) {
  return procSelf ? kSelf : path;
}

}  // namespace zot
