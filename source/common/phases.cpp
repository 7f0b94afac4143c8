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
// same argument vector, and this process sweeps the leftovers of killed
// runs, waits for the child, removes the directory and ends with the
// child's exit code, or 128 + the signal that ended it.
//
// From the start of the extraction on, every signal whose default action
// would end this process is held blocked (unless it was started ignoring
// it) and taken with sigwaitinfo: one that another process sent is passed
// on to the child; one the kernel raised (a key typed at the terminal
// reaches the whole foreground group, the child included) or that this
// process raised against itself (a write to a closed pipe) is not. Either
// way this process goes on waiting, so the directory is always removed,
// and its own failed writes fail with an error instead of a signal.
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "archive.h"
#include "interpreter.h"
#include "self.h"
#include "staging.h"

namespace zot {

namespace {

// Opens the package of the executable `thisfile`, whose directory is
// `homepath` (ending in "/"): the appended package first, read through the
// descriptor of the running file where there is one, then the side file,
// beside `thisfile` and, when that is a symbolic link, beside the file it
// resolves to. Prints the launcher's message when none holds one.
// `selffd` is the running file's descriptor (taken over), or -1.
int openPackage(const char *thisfile, const char *homepath, const char *workpath, int selffd) {
  size_t n = strlen(homepath);
  // An executable that was not located has an empty path: there is no
  // file to try, and the message names the empty path and ".pkg".
  if (selffd >= 0) {
    if (initFromFd(selffd, homepath, thisfile + n, workpath) == 0) return 0;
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
  printf("Cannot open self %s or archive %s\n", thisfile, archivefile);
  return -1;
}

// The signals whose default action ends a process, SIGKILL and SIGSTOP
// aside: none may end the launcher while it owns a directory.
constexpr int kEnding[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,
                           SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE,
                           SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM,
                           SIGPROF, SIGIO,   SIGPWR,    SIGSYS};

bool ignored(int sig) {
  struct sigaction sa;
  return sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
}

// Whether another process sent the signal, as kill, sigqueue or tgkill do.
// What the kernel raised (a key at the terminal, a timer, a fault) or what
// this process raised against itself (a write to a closed pipe, past the
// file-size limit) is not passed on.
bool sentByAnother(const siginfo_t &info) {
  bool user = info.si_code == SI_USER || info.si_code == SI_QUEUE || info.si_code == SI_TKILL;
  return user && info.si_pid != getpid();
}

}  // namespace

sigset_t forwardedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEnding)
    if (!ignored(sig)) sigaddset(&set, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
    if (!ignored(sig)) sigaddset(&set, sig);
  return set;
}

int waitChild(pid_t pid, const sigset_t &forwarded) {
  sigset_t waitset = forwarded;
  sigaddset(&waitset, SIGCHLD);
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    if (done < 0 && errno != EINTR) {
      printf("Cannot wait for the application: %s\n", strerror(errno));
      return -1;
    }
    siginfo_t info;
    int sig = sigwaitinfo(&waitset, &info);
    // A signal from the child itself is not sent back to it.
    if (sig > 0 && sig != SIGCHLD && sentByAnother(info) && info.si_pid != pid) kill(pid, sig);
  }
}

namespace {

// Starts `thisfile` with `argv` in a child and waits for it, sweeping the
// leftovers of earlier runs meanwhile. The forwarded signals are blocked
// already.
int runChild(char **argv, const char *thisfile, const sigset_t &forwarded,
             const sigset_t &oldmask) {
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
  sweepLeftovers();
  return waitChild(pid, forwarded);
}

// A signal another process sent while nothing could be passed on yet (the
// extraction) ends the run; what this process raised itself is dropped.
int takePending(const sigset_t &forwarded) {
  siginfo_t info;
  const timespec now{};
  for (;;) {
    int sig = sigtimedwait(&forwarded, &info, &now);
    if (sig <= 0) return 0;
    if (sentByAnother(info)) return sig;
  }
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
// ends, so that none can end it before the directory is removed: those
// another process sends are passed on, the rest are dropped. Writes that
// fail (a closed pipe, the file-size limit) then fail with an error
// instead of a signal.
int firstPhase(char **argv, const char *thisfile, char *homepath) {
  sigset_t forwarded = forwardedSignals(), oldmask;
  sigprocmask(SIG_BLOCK, &forwarded, &oldmask);

  char *workpath = nullptr;
  if (extractBinaries(&workpath) != 0) {
    cleanUp();
    return -1;
  }
  // A signal that came during the extraction ends the run before the
  // application starts.
  if (int sig = takePending(forwarded)) {
    cleanUp();
    return 128 + sig;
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
  setenv("_ZOTPASS2", workpath, 1);
  char ldpath[] = "LD_LIBRARY_PATH";
  exportWorkpath(libdir, ldpath);
  int rc = runChild(argv, thisfile, forwarded, oldmask);
  if (workpath != homepath) clear(workpath);
  return rc;
}

int launcherMain(int argc, char **argv, Application app) {
  ensureStandardDescriptors();
  RQ_SetProgramName(argc > 0 ? argv[0] : nullptr);
  // The file the kernel ran, and the path that names it.
  char thisfile[kPathBuf], homepath[kPathBuf];
  int selffd = -1;
  if (!identifySelf(thisfile, homepath, sizeof thisfile, &selffd)) return -1;
  const char *workpath = getenv("_ZOTPASS2");

  if (openPackage(thisfile, homepath, workpath, selffd) != 0) return -1;
  // The second phase: this process runs the application itself, and ends
  // as the interpreter ends a program: threads joined, exit functions run,
  // files flushed and closed.
  if (workpath) {
    if (app) return app(argc, argv);
    int rc = doIt(argc, argv);
    stopInterpreter();
    return rc;
  }
  return firstPhase(argv, thisfile, homepath);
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
