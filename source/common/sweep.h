// The sweep: removing what runs of the same user left behind when they were
// killed outright (SIGKILL, a power cut), so that their directories do not
// pile up in the temporary base.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "heap.h"

namespace zot {

// Marks the run directory `dir` as live for as long as any process of the
// run lives: a shared lock on it, held on a descriptor that is not
// close-on-exec, so that the application (and what it forks, or starts
// without closing descriptors) holds it too.
void lockRunDirectory(const char *dir);
// Lets go of that lock: the directory was removed, or serves on its own.
void unlockRunDirectory();

// How much one sweep may do.
struct SweepLimits {
  size_t names = 1024;      // leftover-like names looked at
  size_t entries = 100000;  // entries removed, all leftovers together
  // Whether /proc is looked at for processes that use a leftover without
  // its lock. Where nothing but the process that holds a directory's lock
  // ever uses it (the cache root's directories being filled), the lock
  // alone tells, and the sweep starts removing at once.
  bool lockAlone = false;
};

// Sweeps the base open as `base` (its canonical path `path`, ending in
// "/"), leaving the entry `own` alone: removes each "_ZOT" directory of
// this user on the base's file system that is older than a minute, whose
// run is gone (no process holds its run lock) and that no process visibly
// uses (maps a file from it or works in it), never crossing into another
// file system below it. Entries of other users cost one stat and are
// never opened. Each leftover is locked exclusively while it is removed,
// so that two sweeps never work on one. A leftover not removed in full is
// marked (its time set to now), so that the sweeps of the next minute pass
// it by. Does nothing in a base that others could rename entries in
// (neither this user's alone, nor sticky and root's or this user's). A
// raised `stop` ends it between two steps (a buffer of names read, an
// entry removed, a process looked at), leaving the rest for a later run.
void sweepBase(int base, std::string_view path, std::string_view own, const SweepLimits &limits,
               const std::atomic<bool> *stop = nullptr);

// The sweep of a base, done by a thread of the launcher, at the lowest
// priority, while the launcher waits for its application or fills the
// cache: it never delays the launcher's signals or its start, and the
// launcher's end stops it within a step. The base's lock is tried before
// the application starts and, when taken, held until the sweep is over or
// stopped, so a process can wait for its end by taking a shared lock on
// the base; when someone else holds it, the sweep runs all the same.
class BackgroundSweep {
 public:
  // Opens the base of the run directory `rundir` (this run's temporary
  // directory, its path canonical; "" for none) for a sweep, unless the
  // run made no directory or its base may not be swept.
  explicit BackgroundSweep(const char *rundir);
  // The same for the base `base` (a canonical path), leaving `own` alone,
  // within `limits`.
  BackgroundSweep(const std::string &base, const std::string &own, const SweepLimits &limits);
  // Stops the sweep and waits for it (one step at most); releases the base.
  ~BackgroundSweep();
  // Starts the sweep of the base locked.
  void start();
  BackgroundSweep(const BackgroundSweep &) = delete;
  BackgroundSweep &operator=(const BackgroundSweep &) = delete;

 private:
  void prepare(const std::string &base, const std::string &own);
  static void *run(void *self);
  pthread_t thread_{};
  bool running_ = false;
  std::atomic<bool> stop_{false};
  Fd base_;
  std::string path_, own_;
  SweepLimits limits_;
};

}  // namespace zot
