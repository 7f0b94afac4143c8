// The staging directory's internal interface: the launcher's own calls,
// which work on buffers of their real size rather than the sizes the
// exported functions promise their callers.
#pragma once

#include <cstddef>
#include <string_view>

namespace zot {

// getTempPath for a buffer of `size` bytes.
int makeTempDir(char *buff, size_t size);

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
