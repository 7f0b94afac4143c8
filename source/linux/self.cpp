// The executable this process is (see self.h): /proc/self/exe, and the
// choice of the path that names it; the launcher's own file when another
// program runs it.
#include "self.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "heap.h"
#include "zot.h"

namespace zot {

namespace {

constexpr char kSelf[] = "/proc/self/exe";
bool procSelf = false;
// When another program runs the launcher (a loader, an emulator), a
// descriptor of the launcher's own file, which re-executions start
// through "/proc/self/fd/N"; -1 otherwise.
int foreignExec = -1;
char foreignPath[32];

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

// The file this code is mapped from, as /proc/self/maps names it: its
// device and inode in *st, its path (the kernel's, which may end in
// " (deleted)") in `path`. False when it cannot be read.
bool codeFile(struct stat *st, std::string *path) {
  File maps(fopen("/proc/self/maps", "re"));
  if (!maps) return false;
  auto here = reinterpret_cast<uintptr_t>(&codeFile);
  char line[kPathBuf + 128];
  while (fgets(line, sizeof line, maps.get())) {
    unsigned long lo, hi, ino;
    unsigned major, minor;
    int at = 0;
    if (sscanf(line, "%lx-%lx %*s %*s %x:%x %lu %n", &lo, &hi, &major, &minor, &ino, &at) != 5 ||
        here < lo || here >= hi)
      continue;
    st->st_dev = makedev(major, minor);
    st->st_ino = ino;
    *path = line + at;
    while (!path->empty() && path->back() == '\n') path->pop_back();
    return ino != 0;
  }
  return false;
}

// When the kernel ran another file than the launcher's (the dynamic loader
// started as "ld.so PROGRAM", valgrind, an emulator): the launcher's own
// file, found as before by its name (`found`, the path the program name
// gives) or else by the kernel's path of the mapping, and taken only when
// it is the very file the code is mapped from. Its path goes into `path`
// and a descriptor of it into *fd; false when it is found by neither
// (then *fd is -1 and the message is printed).
bool launcherFile(const char *found, const struct stat &mapped, const std::string &mappedPath,
                  char *path, size_t size, int *fd) {
  for (const char *candidate : {found, mappedPath.c_str()}) {
    if (!*candidate) continue;
    Fd f(open(candidate, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!f || fstat(f.get(), &st) != 0 || !sameFile(st, mapped)) continue;
    if (!joinInto(path, size, {candidate})) return false;
    *fd = f.release();
    return true;
  }
  printf(
      "Cannot find the program's own file: it was started through %s, and %s no longer names it\n",
      kSelf, *found ? found : "its name");
  return false;
}

}  // namespace

bool identifySelf(char *path, char *home, size_t size, int *fd) {
  const char *found = RQ_GetProgramFullPath();
  Fd self(open(kSelf, O_RDONLY | O_CLOEXEC));
  struct stat running, st, kernel, mapped;
  if (self && fstat(self.get(), &running) != 0) self = Fd();
  std::string mappedPath;
  // The kernel's own file (stat, which no tracer redirects as some do
  // opening it) is not the file of this code: another program runs it.
  if (self && codeFile(&mapped, &mappedPath) && stat(kSelf, &kernel) == 0 &&
      !(sameFile(kernel, mapped) && sameFile(running, mapped))) {
    int own = -1;
    if (!launcherFile(found, mapped, mappedPath, path, size, &own)) return false;
    Fd exec(fcntl(own, F_DUPFD_CLOEXEC, 3));
    if (!exec) {
      close(own);
      return false;
    }
    foreignExec = exec.release();
    snprintf(foreignPath, sizeof foreignPath, "/proc/self/fd/%d", foreignExec);
    self = Fd(own);
  } else {
    bool ok;
    if (!self || (*found && stat(found, &st) == 0 && sameFile(st, running)))
      ok = joinInto(path, size, {found});
    else
      ok = kernelPath(path, size, running);
    if (!ok) return false;
  }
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
  if (foreignExec >= 0) return foreignPath;
  return procSelf ? kSelf : path;
}

bool startedByAnother() {
  return foreignExec >= 0;
}

void startThrough(int fd) {
  if (foreignExec >= 0) snprintf(foreignPath, sizeof foreignPath, "/proc/self/fd/%d", fd);
}

void forgetSelfExec() {
  if (foreignExec >= 0) close(foreignExec);
  foreignExec = -1;
}

}  // namespace zot
