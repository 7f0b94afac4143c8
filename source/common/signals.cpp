// The launcher's signal policy while it owns a work directory.
//
// From the start of the extraction on, every signal whose default action
// would end the launcher is held blocked (unless it was started ignoring
// it), so that none can end it before the directory is removed, and its
// own failed writes (a closed pipe, the file-size limit) fail with an error
// instead of a signal.
//
// Before the application starts, a held signal that asks the launcher to
// stop — sent by another process, or raised by the terminal for a key
// typed there — stops the extraction between entries or between the chunks
// of one entry; the caller removes what was written and ends by that
// signal. What the launcher raised against itself is dropped.
//
// Once the application runs, the launcher takes the held signals with
// sigwaitinfo: one that another process sent is passed on to the
// application; one the kernel raised (a key typed at the terminal reaches
// the whole foreground group, the application included) or that this
// process raised against itself is not. Either way it goes on waiting, so
// the directory is always removed; when a signal ended the application, the
// caller then ends by that same signal.
#include "signals.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zot {

namespace {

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

// Whether this process raised the signal against itself: the kernel sends
// SIGPIPE and SIGXFSZ for a failed write in the writer's own name.
bool raisedBySelf(const siginfo_t &info) {
  return info.si_code <= 0 && info.si_pid == getpid();
}

// Whether another process sent the signal, as kill, sigqueue or tgkill do.
// What the kernel raised (a key at the terminal, a timer, a fault) or what
// this process raised against itself is not passed on.
bool sentByAnother(const siginfo_t &info) {
  bool user = info.si_code == SI_USER || info.si_code == SI_QUEUE || info.si_code == SI_TKILL;
  return user && info.si_pid != getpid();
}

// Atomic: both extraction threads look for a stop signal (schedule.h).
std::atomic<int> taken{0};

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

int waitChild(pid_t pid, const sigset_t &forwarded, int *endedBy) {
  sigset_t waitset = forwarded;
  sigaddset(&waitset, SIGCHLD);
  *endedBy = 0;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid && WIFSIGNALED(status)) {
      *endedBy = WTERMSIG(status);
      return 128 + *endedBy;
    }
    if (done == pid) return WEXITSTATUS(status);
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

bool stopRequested(const sigset_t &forwarded) {
  if (taken) return true;
  sigset_t pending;
  // The common case costs one system call: nothing is pending.
  if (sigpending(&pending) != 0) return false;
  bool any = false;
  for (int sig = 1; sig < NSIG && !any; ++sig)
    any = sigismember(&forwarded, sig) == 1 && sigismember(&pending, sig) == 1;
  if (!any) return false;
  siginfo_t info;
  const timespec now{};
  for (;;) {
    int sig = sigtimedwait(&forwarded, &info, &now);
    if (sig <= 0) return false;
    if (!raisedBySelf(info)) {
      taken = sig;
      return true;
    }
  }
}

int stopSignal() {
  return taken;
}

void endBySignal(int sig) {
  fflush(nullptr);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  // No core file for SIGQUIT, SIGSEGV...: this process did not fail. The
  // limit stops a dump to a file; a dump handed to a program
  // (core_pattern "|...") is made for dumpable processes alone.
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  raise(sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  // A signal whose default action does not end the process (none of the
  // held ones) would land here.
  _exit(128 + sig);
}

}  // namespace zot
