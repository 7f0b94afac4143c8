// The staging directory's internal interface: the launcher's own calls,
// which work on buffers of their real size rather than the sizes the
// exported functions promise their callers.
#pragma once

#include <cstddef>
#include <string_view>

#include "zot.h"

namespace zot {

class FastExtractor;

// getTempPath for a buffer of `size` bytes.
int makeTempDir(char *buff, size_t size);

// Writes the on-disk entry `ptoc` into the work directory, creating the
// temporary directory first when there is no work directory yet: 0, or -1
// after a message. The bytes come from `fast` where it gives them, and
// otherwise from extract(), which reports its own failures before anything
// is created; with `fast` null, from extract() alone.
int extractEntry(TOC *ptoc, FastExtractor *fast);

// The part of `dir` that removal works on: without its trailing "/"s, so
// that a symbolic link in the directory's place is neither followed nor
// emptied. Empty when nothing may be removed: the empty path, and a path
// of separators alone (the root).
std::string_view removalTarget(std::string_view dir);

// Removes, in the base of this run's temporary directory, what earlier runs
// of the same user left behind: "_ZOT" directories that are older than a
// minute, whose first phase is gone (no process holds the lock this run
// holds on its own directory) and that no process still uses (maps a file
// from, or works in). Does nothing when this run made no directory.
void sweepLeftovers();

}  // namespace zot
