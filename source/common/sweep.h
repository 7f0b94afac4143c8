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

// Marks the run directory `dir` as live for as long as this process (and
// nothing it executes) lives: a shared lock on it, held on a close-on-exec
// descriptor.
void lockRunDirectory(const char *dir);

// How much one sweep may do.
struct SweepLimits {
  size_t names = 1024;      // leftover-like names looked at
  size_t entries = 100000;  // entries removed, all leftovers together
};

// Sweeps the base open as `base` (its canonical path `path`, ending in
// "/"), leaving the entry `own` alone: removes each "_ZOT" directory of
// this user that is older than a minute, whose first phase is gone (no
// process holds its run lock) and that no process still uses (maps a file
// from it or works in it). Entries of other users cost one stat and are
// never opened. A leftover not removed in full is marked (its time set to
// now), so that the sweeps of the next minute pass it by. Does nothing in
// a base that is neither sticky nor this user's alone (others could rename
// or swap entries in it), and nothing while another sweep of the base runs
// (an exclusive lock on the base). A raised `stop` ends it between two
// steps, leaving the rest for a later run.
void sweepBase(int base, std::string_view path, std::string_view own, const SweepLimits &limits,
               const std::atomic<bool> *stop = nullptr);

// The sweep of this run's base, done by a thread of the launcher, at the
// lowest priority, while the launcher waits for its application: it never
// delays the launcher's signals, and the launcher's end stops it within a
// step. The base is locked from before the application starts until the
// sweep is over or stopped, so a process can wait for its end by taking a
// shared lock on the base.
class BackgroundSweep {
 public:
  // Locks the base of the run directory `rundir` (this run's temporary
  // directory, "" for none) for a sweep, unless the run made no directory,
  // its base may not be swept, or another sweep of it runs.
  explicit BackgroundSweep(const char *rundir);
  // Stops the sweep and waits for it (one step at most); releases the base.
  ~BackgroundSweep();
  // Starts the sweep of the base locked.
  void start();
  BackgroundSweep(const BackgroundSweep &) = delete;
  BackgroundSweep &operator=(const BackgroundSweep &) = delete;

 private:
  static void *run(void *self);
  pthread_t thread_{};
  bool running_ = false;
  std::atomic<bool> stop_{false};
  Fd base_;
  std::string path_, own_;
};

}  // namespace zot
