// The sweep of leftovers: run directories of the same user whose launcher
// was killed outright and could not remove them.
//
// A run marks its directory as live with a shared lock (flock) on it,
// taken by its first phase on a descriptor that the application inherits:
// the lock lasts as long as any process of the run holds that descriptor,
// the launcher or the application (and what it forks), whatever /proc
// shows of them. A leftover is a directory of the base named "_ZOT" and
// six letters or digits, owned by this user, on the base's file system,
// last changed more than a minute ago, whose lock the sweep can take
// exclusively, and that no process visibly uses: none works in it or maps
// a file from it (/proc, scanned once per sweep; it shows nothing of a
// process that made itself non-dumpable, which the lock covers).
//
// Nothing the sweep does can be turned against anyone:
// - it sweeps only bases that no one else can rename in: this user's alone,
//   or sticky and root's or this user's (the owner of a sticky directory
//   may rename any entry in it), so no one can rename an entry into a
//   leftover's name or swap one under it;
// - other users' entries cost one stat and are never opened;
// - every step is done relative to descriptors opened without following
//   links (removal.h), ownership is checked again on the opened
//   directory, and no mount point inside a leftover is crossed.
// It runs in a thread of the launcher at the lowest priority while the
// launcher waits for its application, and stops within a step when the
// application ends; what is left waits for a later run. (A process of its
// own could outlive the launcher, but would keep the executable busy, so
// that it could not be replaced, until it ended.) Each leftover is locked
// exclusively while it is removed, so concurrent sweeps never work on the
// same one; the base's own lock is only tried, for whoever wants to wait
// for a sweep's end: anyone may lock a shared base, and that must not stop
// every sweep of it. Its work is bounded and read in steps: the base's
// names are read a buffer at a time with a stop check between two, so
// many leftover-like names looked at (a random sample when there are
// more), so many entries removed. A leftover it could not remove is
// passed by for a minute, so that a directory nobody can remove does not
// cost every run.
#include "sweep.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "removal.h"

namespace zot {

namespace {

// This run's directory, open and share-locked while this process lives,
// on a descriptor the application inherits (not close-on-exec), so that
// the lock lives as long as any process of the run.
Fd runLock;

constexpr time_t kLeftoverAge = 60;
constexpr std::string_view kPrefix = "_ZOT";

bool isRunDirectoryName(std::string_view name) {
  if (name.size() != kPrefix.size() + 6 || !name.starts_with(kPrefix)) return false;
  for (char c : name.substr(kPrefix.size()))
    if (!isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// The names of the base `path` (ending in "/") that some process uses: it
// works in one of them or below, or maps a file from below one.
std::set<std::string> namesInUse(std::string_view path, const std::atomic<bool> *stop) {
  std::set<std::string> used;
  auto note = [&](std::string_view p) {
    if (!p.starts_with(path)) return;
    std::string_view rest = p.substr(path.size());
    std::string_view name = rest.substr(0, rest.find('/'));
    if (isRunDirectoryName(name)) used.emplace(name);
  };
  Fd proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return used;
  Budget steps{SIZE_MAX, stop};
  for (const std::string &pid : namesIn(proc.get(), steps)) {
    if (steps.stopped()) break;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    char cwd[kPathBuf];
    ssize_t n = readlinkat(proc.get(), (pid + "/cwd").c_str(), cwd, sizeof cwd - 1);
    if (n > 0) note(std::string_view(cwd, static_cast<size_t>(n)));
    File maps(fopen(("/proc/" + pid + "/maps").c_str(), "re"));
    if (!maps) continue;
    char line[kPathBuf + 128];
    while (fgets(line, sizeof line, maps.get()))
      if (const char *at = strchr(line, '/')) note(at);
  }
  return used;
}

// Whether the base may be swept: this user's and writable by no one else,
// or sticky and root's or this user's, so that only an entry's owner can
// rename or remove it.
bool sweepable(int base) {
  struct stat st;
  if (fstat(base, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  bool ownAlone = st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  bool sticky = (st.st_mode & S_ISVTX) != 0 && (st.st_uid == 0 || st.st_uid == geteuid());
  return ownAlone || sticky;
}

}  // namespace

void lockRunDirectory(const char *dir) {
  Fd fd(open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (fd && flock(fd.get(), LOCK_SH | LOCK_NB) == 0) runLock = std::move(fd);
}

void unlockRunDirectory() {
  runLock = Fd();
}

void sweepBase(int base, std::string_view path, std::string_view own, const SweepLimits &limits,
               const std::atomic<bool> *stop) {
  struct stat baseSt;
  if (!sweepable(base) || fstat(base, &baseSt) != 0) return;
  // The leftover-like names, a step at a time; when there are more than
  // one sweep looks at, a uniform sample of them (reservoir sampling), so
  // that every name has its turn over the runs.
  Budget steps{SIZE_MAX, stop};
  std::vector<std::string> names, step;
  size_t seen = 0;
  for (NameReader reader(base); reader.next(step);) {
    if (steps.stopped()) return;
    for (std::string &name : step) {
      if (name == own || !isRunDirectoryName(name)) continue;
      ++seen;
      if (names.size() < limits.names) {
        names.push_back(std::move(name));
        continue;
      }
      size_t slot = static_cast<size_t>(random()) % seen;
      if (slot < limits.names) names[slot] = std::move(name);
    }
  }

  struct Leftover {
    std::string name;
    Fd dir;            // locked exclusively while it is removed
    timespec changed;  // its time of last change when looked at
  };
  std::vector<Leftover> leftovers;
  time_t now = time(nullptr);
  for (const std::string &name : names) {
    if (steps.stopped()) return;
    struct stat st;
    if (fstatat(base, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || st.st_dev != baseSt.st_dev) continue;
    if (now - st.st_mtime < kLeftoverAge) continue;
    Fd dir = openForRemoval(base, name.c_str());
    struct stat opened;
    // What was opened is what was looked at: still this user's.
    if (!dir || fstat(dir.get(), &opened) != 0 || opened.st_ino != st.st_ino ||
        opened.st_dev != st.st_dev || opened.st_uid != geteuid())
      continue;
    if (flock(dir.get(), LOCK_EX | LOCK_NB) != 0) continue;
    leftovers.push_back({name, std::move(dir), st.st_mtim});
  }
  if (leftovers.empty()) return;

  std::set<std::string> used;
  if (!limits.lockAlone) used = namesInUse(path, stop);
  Budget budget{limits.entries, stop};
  for (Leftover &l : leftovers) {
    // Stopped: the rest is for a later run, unmarked.
    if (stop && stop->load(std::memory_order_relaxed)) return;
    int fd = l.dir.get();
    bool gone = !used.count(l.name) && emptyTree(Fd(dup(fd)), budget) &&
                unlinkat(base, l.name.c_str(), AT_REMOVEDIR) == 0;
    if (gone) continue;
    if (stop && stop->load(std::memory_order_relaxed)) {
      // What this sweep removed changed the directory: it gets back the
      // time it had, so that the next run, not the one a minute later,
      // goes on with it.
      const timespec times[2] = {{0, UTIME_OMIT}, l.changed};
      futimens(fd, times);
      return;
    }
    futimens(fd, nullptr);
  }
}

BackgroundSweep::BackgroundSweep(const char *rundir) {
  std::string_view own = removalTarget(rundir);
  size_t slash = own.rfind('/');
  if (own.empty() || slash == std::string_view::npos) return;
  prepare(std::string(own.substr(0, slash + 1)), std::string(own.substr(slash + 1)));
}

BackgroundSweep::BackgroundSweep(const std::string &base, const std::string &own,
                                 const SweepLimits &limits)
    : limits_(limits) {
  prepare(base, own);
}

void BackgroundSweep::prepare(const std::string &base, const std::string &own) {
  // The base's path is canonical (staging.h), as processes show the paths
  // they use in /proc.
  path_ = base;
  own_ = own;
  if (path_.empty() || path_.back() != '/') path_ += '/';
  base_ = Fd(open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base_ || !sweepable(base_.get())) {
    base_ = Fd();
    return;
  }
  // Tried before the application starts, and held until the sweep is
  // over when taken, so that a process can wait for the sweep's end; a
  // lock someone else holds stops nothing.
  flock(base_.get(), LOCK_EX | LOCK_NB);
}

void BackgroundSweep::start() {
  if (!base_ || running_) return;
  // The thread starts with this thread's signal mask: every signal the
  // launcher holds stays held there too, and reaches the waiting thread.
  running_ = pthread_create(&thread_, nullptr, run, this) == 0;
  if (!running_) base_ = Fd();
}

BackgroundSweep::~BackgroundSweep() {
  if (!running_) return;
  stop_.store(true, std::memory_order_relaxed);
  pthread_join(thread_, nullptr);
}

void *BackgroundSweep::run(void *self) {
  auto *sweep = static_cast<BackgroundSweep *>(self);
  // The lowest priority for this thread alone: the application comes first.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
  srandom(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
  sweepBase(sweep->base_.get(), sweep->path_, sweep->own_, sweep->limits_, &sweep->stop_);
  // The base's lock goes with its descriptor: the sweep is over.
  sweep->base_ = Fd();
  return nullptr;
}

}  // namespace zot
