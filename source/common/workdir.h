// Writing the package's on-disk entries ('b', 'x', 'Z') into the work
// directory, one entry at a time: the bytes from the fast path
// (fastpath.h) where it gives them and from extract() otherwise, the file
// opened below the work directory (openTarget), the temporary directory
// created for the first entry when there is no work directory yet, and
// each failure reported once. The order and the threads the entries are
// written in are the schedule's (schedule.h).
#pragma once

#include <signal.h>

#include <atomic>

#include "fastpath.h"
#include "zot.h"

namespace zot {

// What extractEntry and extractAll return when a signal of `stop` ended the
// extraction early: nothing is printed, and stopSignal() names the signal.
constexpr int kStopped = -2;
// What extractEntry returns when its writing ended early because `halt`
// was set: nothing is printed; the failure that set it is reported.
constexpr int kHalted = -3;

// Writes the on-disk entry `ptoc` into the work directory, creating the
// temporary directory first when there is no work directory yet: 0, or -1
// after a message, or kStopped. The bytes come from `fast` where it gives
// them, and otherwise from extract(), which reports its own failures before
// anything is created; with `fast` null, from extract() alone. With `halt`,
// kHalted when it was set while the entry was written.
int extractEntry(TOC *ptoc, FastExtractor *fast, const sigset_t *stop = nullptr,
                 const std::atomic<bool> *halt = nullptr);

// Writes `bytes` (a streamed entry through `fast`) to the entry's file
// below the work directory and makes it private: true when all of it is on
// disk. Prints nothing but a streamed entry's damage, after which
// *damaged is set. A file that is not complete on disk (a full disk, a
// file-size limit) fails its entry: a truncated library must never be
// loaded. `stop` and `halt` end a large entry's writing early, as
// writeAll does.
bool writeTarget(const TOC *ptoc, const FastBytes &bytes, FastExtractor *fast, const sigset_t *stop,
                 const std::atomic<bool> *halt, bool *damaged);

}  // namespace zot
