// The sweep: removing what runs of the same user left behind when they were
// killed outright (SIGKILL, a power cut), so that their directories do not
// pile up in the temporary base.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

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
// (an exclusive lock on the base, held until the sweep ends).
void sweepBase(int base, std::string_view path, std::string_view own, const SweepLimits &limits);

// Starts the sweep of this run's base in a process of its own, at the
// lowest priority, and returns at once: the sweep never delays the
// launcher's signals or its end. The sweeping process outlives the
// launcher if it must, and ends when its bounded work is done. Its pid, or
// -1 when there is nothing to sweep (no run directory) or no process.
pid_t startSweep();

}  // namespace zot
