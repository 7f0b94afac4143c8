// The extraction cache: a package that asks for it (a 'c' entry, whose
// name is the hash of the package computed when it was built) is
// extracted once per user into a directory of the user's cache, and later
// runs start the application from there without extracting anything.
#pragma once

#include <signal.h>

namespace zot {

// What runFromCache returns when the run does not use the cache: the
// package asks for none, or no private cache directory can serve. The
// caller extracts into a temporary directory as usual.
constexpr int kNoCache = -4;

// Runs the application from the cache directory of this package, filling
// it first when it is missing or damaged: replaces this process by the
// second phase (and so does not return), or returns kNoCache, -1 after a
// message (extraction failed; what was written is in the run's temporary
// directory, for cleanUp), kStopped (a signal of `forwarded` asked the launcher to stop),
// or 127 after a message when the re-execution failed. The forwarded
// signals are blocked; the application starts with `oldmask`.
int runFromCache(char **argv, const char *thisfile, const sigset_t &forwarded,
                 const sigset_t &oldmask);

}  // namespace zot
