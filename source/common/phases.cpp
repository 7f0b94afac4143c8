// The process phases: what every process that the launcher's executable
// starts does, from locating its own executable to the exit status.
//
// A process makes sure descriptors 0-2 are open, identifies its executable
// (the file the kernel ran, and the path that names it: self.h), opens the
// package appended to it or, failing that, the side file named like the
// executable followed by ".pkg", and then runs the phase that "_ZOTPASS2"
// selects.
//
// First phase ("_ZOTPASS2" absent): the package's on-disk entries are
// written into a private temporary directory, "_ZOTPASS2" is set to the
// work path and the work path, made absolute, is put in front of
// "LD_LIBRARY_PATH"; the running file is started again as a child with the
// same argument vector, and this process waits for the child while a
// thread of its own sweeps the leftovers of killed runs (sweep.h), removes
// the directory and ends as the child ended: with its exit code, or by the
// signal that ended it (a shell's loop stops at ^C as it does for the
// program run alone). From the start of the extraction on, the signals
// that would end this process are held (signals.h): one that asks it to
// stop before the application starts ends it, with nothing left behind, as
// that signal would; afterwards, what another process sends is passed on.
//
// A package that asks for the extraction cache (cache.h) skips all this
// once its cache directory is complete: this process re-executes itself
// in place, with "_ZOTPASS2" naming that directory.
//
// Second phase ("_ZOTPASS2" present): this process runs the application
// itself (doIt), finalises the interpreter as a program's end does, and
// ends with the run's result.
#include "phases.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "archive.h"
#include "cache.h"
#include "contract.h"
#include "interpreter.h"
#include "schedule.h"
#include "self.h"
#include "signals.h"
#include "staging.h"
#include "sweep.h"

namespace zot {

namespace {

// Opens the package of the executable `thisfile`, whose directory is
// `homepath` (ending in "/"): the appended package first, read through the
// descriptor of the running file where there is one, then the side file,
// beside `thisfile` and, when that is a symbolic link, beside the file it
// resolves to. Prints the launcher's message when none holds one.
// `selffd` is the running file's descriptor (taken over), or -1.
// *runningFile says whether the package was read through it.
int openPackage(const char *thisfile, const char *homepath, const char *workpath, int selffd,
                bool *runningFile) {
  size_t n = strlen(homepath);
  *runningFile = false;
  // An executable that was not located has an empty path: there is no
  // file to try, and the message names the empty path and ".pkg".
  if (selffd >= 0) {
    if (initFromFd(selffd, homepath, thisfile + n, workpath) == 0) {
      *runningFile = true;
      return 0;
    }
  } else if (*thisfile && init(homepath, thisfile + n, workpath) == 0) {
    return 0;
  }
  char archivefile[kPathBuf + 4];
  snprintf(archivefile, sizeof archivefile, "%s.pkg", thisfile);
  if (*thisfile && init(homepath, archivefile + n, workpath) == 0) return 0;
  struct stat st;
  char resolved[kPathBuf], target[kPathBuf];
  if (*thisfile && lstat(thisfile, &st) == 0 && S_ISLNK(st.st_mode) &&
      realpath(thisfile, resolved) && joinInto(target, sizeof target, {resolved, ".pkg"})) {
    // realpath gives an absolute path: it has a "/".
    size_t dirlen = size_t(strrchr(target, '/') - target) + 1;
    char dir[kPathBuf];
    memcpy(dir, target, dirlen);
    dir[dirlen] = '\0';
    if (init(dir, target + dirlen, workpath) == 0) return 0;
  }
  // The reason, where a file holds what was a package once.
  if (*thisfile && cutShort(selfExecPath(thisfile)))
    printf("Damaged package %s: cut short, its end is missing\n", thisfile);
  if (*thisfile && cutShort(archivefile))
    printf("Damaged package %s: cut short, its end is missing\n", archivefile);
  printf("Cannot open self %s or archive %s\n", thisfile, archivefile);
  return -1;
}

// The second phase's package, through the descriptor that the first phase
// opened and passed on (kPackageVariable "N:PATH"), named PATH: read
// through a duplicate, so that the descriptor itself stays for the
// program's importer. -1 when the variable names no open regular file
// (nothing is open then), else init's result.
int openPassed(const char *workpath, int *passed) {
  *passed = -1;
  const char *value = getenv(kPackageVariable);
  if (!value) return -1;
  char *end;
  errno = 0;
  long n = strtol(value, &end, 10);
  struct stat st;
  if (end == value || *end != ':' || errno != 0 || n < 0 || n > INT_MAX ||
      fstat(static_cast<int>(n), &st) != 0 || !S_ISREG(st.st_mode))
    return -1;
  int fd = static_cast<int>(n);
  // The program's own children never get it.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  const char *path = end + 1;
  const char *slash = strrchr(path, '/');
  size_t dirlen = slash ? size_t(slash - path) + 1 : 0;
  char dir[kPathBuf];
  if (dirlen >= sizeof dir) return -1;
  memcpy(dir, path, dirlen);
  dir[dirlen] = '\0';
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return -1;
  *passed = fd;
  return initFromFd(own, dir, path + dirlen, workpath);
}

// Says how the open package is reached (kPackageVariable) to whoever reads
// it next, the second phase or the program's importer: the running file,
// or the descriptor `fd` (-1: by its path, the variable unset).
void announcePackage(bool runningFile, int fd) {
  if (!runningFile && fd < 0) {
    unsetenv(kPackageVariable);
    return;
  }
  std::string value = runningFile ? std::string(kRunningFile) : std::to_string(fd);
  value += ':';
  value += state.f_archivename;
  setenv(kPackageVariable, value.c_str(), 1);
}

// Starts `thisfile` with `argv` in a child and waits for it, sweeping the
// leftovers of earlier runs meanwhile: waitChild's result, with
// `*endedBy` the signal that ended the child or 0. The forwarded signals
// are blocked already.
int runChild(char **argv, const char *thisfile, const sigset_t &forwarded, const sigset_t &oldmask,
             int *endedBy) {
  *endedBy = 0;
  // Under an inherited SIG_IGN the kernel would reap the child itself and
  // its status would be lost.
  struct sigaction dfl = {};
  struct sigaction oldchld = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGCHLD, &dfl, &oldchld);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, nullptr);

  // What this phase printed comes before the application's output, also
  // through a pipe.
  fflush(nullptr);
  BackgroundSweep sweep(runDirectory.temppath());
  pid_t pid = -1;
  if (oldchld.sa_handler != SIG_IGN) {
    // The common case, and the fast one: the child shares this process's
    // memory until it has executed, and starts with the signal mask this
    // process was given (dispositions are as inherited).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigmask(&attr, &oldmask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    // The running file itself, whatever its path names by now.
    int err = posix_spawnp(&pid, selfExecPath(thisfile), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    // No process to run it in, or no program to run in it.
    if (err == EAGAIN) {
      printf("Cannot start %s: %s\n", thisfile, strerror(err));
      return -1;
    }
    if (err != 0) {
      printf("Cannot execute %s: %s\n", thisfile, strerror(err));
      return 127;
    }
  } else {
    // SIGCHLD must reach the application ignored, as it was given, which
    // only a child of its own can set up before it executes.
    pid = fork();
    if (pid == 0) {
      sigaction(SIGCHLD, &oldchld, nullptr);
      sigprocmask(SIG_SETMASK, &oldmask, nullptr);
      execvp(selfExecPath(thisfile), argv);
      printf("Cannot execute %s: %s\n", thisfile, strerror(errno));
      fflush(stdout);
      _exit(127);
    }
    if (pid < 0) {
      printf("Cannot start %s: %s\n", thisfile, strerror(errno));
      return -1;
    }
  }
  sweep.start();
  return waitChild(pid, forwarded, endedBy);
}

// Descriptors 0, 1 and 2 open, on /dev/null where they were closed, so that
// nothing the launcher opens takes their place and reaches the application
// as its standard input or output.
void ensureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) close(opened);
  }
}

}  // namespace

// The signals that would end the launcher stay blocked until the process
// ends (signals.h), so that none can end it before the directory is
// removed.
int firstPhase(char **argv, const char *thisfile, char *homepath, bool runningFile) {
  // Run by another program, the launcher's file holding the package is
  // started through the descriptor that the second phase inherits: a
  // tracer that follows the re-execution (valgrind --trace-children)
  // opens it only in the new process.
  if (runningFile && startedByAnother()) {
    runningFile = false;
    startThrough(packageDescriptor());
  }
  // A package not read through the running file reaches the second phase
  // through this process's descriptor, never again by its path.
  int fd = runningFile ? -1 : packageDescriptor();
  if (fd >= 0) fcntl(fd, F_SETFD, 0);
  announcePackage(runningFile, fd);
  sigset_t forwarded = forwardedSignals(), oldmask;
  sigprocmask(SIG_BLOCK, &forwarded, &oldmask);

  // A package that asks for the extraction cache runs from there where it
  // can: this process becomes the second phase.
  int cached = runFromCache(argv, thisfile, forwarded, oldmask);
  if (cached != kNoCache) {
    if (cached == kStopped || stopRequested(forwarded)) {
      cleanUp();
      endBySignal(stopSignal());
    }
    cleanUp();
    return cached;
  }

  char *workpath = nullptr;
  int extracted = extractAll(&workpath, &forwarded);
  // A signal that asked the launcher to stop before the application
  // started ends it as that signal does, with nothing left behind.
  if (extracted == kStopped || stopRequested(forwarded)) {
    cleanUp();
    endBySignal(stopSignal());
  }
  if (extracted != 0) {
    cleanUp();
    return -1;
  }
  if (!workpath) workpath = homepath;
  char libdir[kPathBuf];
  // Absolute, so that a program the application starts from another
  // directory does not load libraries from wherever it runs.
  if (!absolutePath(libdir, sizeof libdir, workpath)) {
    printf("Cannot make the work path %s absolute\n", workpath);
    cleanUp();
    return -1;
  }
  setenv(kPass2, workpath, 1);
  char ldpath[] = "LD_LIBRARY_PATH";
  exportWorkpath(libdir, ldpath);
  int endedBy = 0;
  int rc = runChild(argv, thisfile, forwarded, oldmask, &endedBy);
  if (workpath != homepath) clear(workpath);
  // The caller sees the run end as the application ended.
  if (endedBy != 0) endBySignal(endedBy);
  return rc;
}

int launcherMain(int argc, char **argv, Application app) {
  ensureStandardDescriptors();
  RQ_SetProgramName(argc > 0 ? argv[0] : nullptr);
  // The file the kernel ran, and the path that names it.
  char thisfile[kPathBuf], homepath[kPathBuf];
  int selffd = -1;
  if (!identifySelf(thisfile, homepath, sizeof thisfile, &selffd)) return -1;
  const char *workpath = getenv(kPass2);

  bool runningFile = false;
  int passed = -1;
  if (!workpath) {
    if (openPackage(thisfile, homepath, workpath, selffd, &runningFile) != 0) return -1;
  } else {
    int rc = openPassed(workpath, &passed);
    if (passed >= 0) {
      struct stat a, b;
      if (rc == 0 && selffd >= 0 && !startedByAnother() && fstat(selffd, &a) == 0 &&
          fstat(passed, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
        // The package passed on is the running file: read through
        // /proc/self/exe from here on, and the program holds no descriptor.
        close(passed);
        passed = -1;
        runningFile = true;
      }
      if (selffd >= 0) close(selffd);
      if (rc != 0) return -1;
    } else if (openPackage(thisfile, homepath, workpath, selffd, &runningFile) != 0) {
      return -1;
    }
    // Run by another program, this process's /proc/self/exe is not the
    // package: the program's importer reads it through a descriptor.
    if (runningFile && startedByAnother()) {
      passed = fcntl(packageDescriptor(), F_DUPFD_CLOEXEC, 3);
      runningFile = false;
    }
    forgetSelfExec();
    announcePackage(runningFile, passed);
  }
  // The second phase: this process runs the application itself, and ends
  // as the interpreter ends a program: threads joined, exit functions run,
  // files flushed and closed.
  if (workpath) {
    if (app) return app(argc, argv);
    int rc = doIt(argc, argv);
    stopInterpreter();
    return rc;
  }
  return firstPhase(argv, thisfile, homepath, runningFile);
}

}  // namespace zot

using namespace zot;

void exportWorkpath(char *workpath, char *envvar_name) {
  const char *old_envvar = getenv(envvar_name);
  // An empty earlier value adds nothing: a trailing ":" would make the
  // dynamic loader search the working directory.
  bool keep = old_envvar && *old_envvar;
  size_t nchars = strlen(workpath);
  if (keep) nchars += strlen(old_envvar) + 1;
  std::unique_ptr<char, decltype(&free)> buff(static_cast<char *>(malloc(nchars + 1)), &free);
  if (!buff) {
    fprintf(stderr, "Cannot allocate memory for %s environment variable\n", envvar_name);
    cleanUp();
    exit(2);
  }
  strcpy(buff.get(), workpath);
  if (keep) {
    strcat(buff.get(), ":");
    strcat(buff.get(), old_envvar);
  }
  setenv(envvar_name, buff.get(), 1);
}
