// The order and the threads in which the first phase writes the package's
// on-disk entries into the work directory: one after the other in table
// order, or, where it pays and the order cannot matter, on two threads.
#pragma once

#include <signal.h>

#include <vector>

#include "workdir.h"
#include "zot.h"

namespace zot {

// extractBinaries, which a signal of `stop` (when given) ends between
// entries and within large ones: 0, -1 after a message, or kStopped.
// Where extractionThreads() gives 2, a worker thread writes entries
// alongside this one, largest stored first;
// the files are those of writing them one after the other, and a failure
// gives one message, the first failure's, and the same outcome.
int extractAll(char **workpath, const sigset_t *stop);

// How many threads extractAll writes the on-disk entries `entries` with:
// 2 where this process may run on two CPUs, for entries that yield 2 MiB
// or more beside the largest one, whose files are distinct (targetPath),
// none a directory of another's; else 1.
int extractionThreads(const std::vector<TOC *> &entries);

}  // namespace zot
