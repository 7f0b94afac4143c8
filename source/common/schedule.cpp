// The first phase's extraction as a whole: which entries, in which order,
// on how many threads (see schedule.h). The first entry that fails ends
// the extraction, and so does a signal that asks the launcher to stop
// (checked between entries, and between the 8 MiB chunks of a large one).
//
// Where this process may run on two CPUs, a package whose entries beside
// the largest one yield 2 MiB or more is extracted by two threads, this
// one and a worker, so that the libraries of a program (a few MB each,
// most of the first phase's time inflating them) are inflated and written
// side by side.
// Each thread has its own buffers and takes the next entry from one list,
// largest stored first, so that the last one to finish finishes early.
// The directory is created before the worker starts. A streamed entry is
// written by this thread alone, first, so that no two are streamed at
// once and the memory bound holds. The worker blocks every signal (the
// policy of signals.h stays with this thread) and prints nothing: an entry
// its fast path refuses goes back to this thread, which redoes it through
// extract() once the worker has ended, and its own failure is reported by
// this thread, unless this thread has reported one already. Either thread
// that fails, or finds a stop signal, sets a flag that the other one reads
// between entries and chunks. A package that names one file twice, or a
// file where another entry wants a directory, is written in table order
// on this thread alone, where the order decides what it gives.
#include "schedule.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "archive.h"
#include "fastpath.h"
#include "signals.h"
#include "staging.h"

namespace zot {

namespace {

// A worker thread is started only when the entries beside the largest
// one yield this much: it costs about 2 ms of CPU (its start, its own
// buffers and heap, its end), which a frozen hello (0.8 MB of small
// libraries beside a 2 MB interpreter library) measured as slower than one
// thread on a loaded machine.
constexpr uint64_t kWorkerFrom = uint64_t{2} << 20;

// How many threads may extract: two where this process may run on two
// CPUs or more, else one.
int allowedThreads() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return CPU_COUNT(&cpus) >= 2 ? 2 : 1;
}

// Whether the entries' files are all distinct and none is a directory of
// another's, so that the order in which they are written makes no
// difference. A package that names a file twice (the last one written
// wins, after a warning) or a file where another wants a directory (the
// later one fails) is extracted in table order.
bool independentTargets(const std::vector<TOC *> &entries) {
  std::unordered_set<std::string> files;
  std::vector<std::string> paths(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    if (!targetPath(entries[i]->name, &paths[i]) || !files.insert(paths[i]).second) return false;
  for (const std::string &path : paths)
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
      if (files.count(path.substr(0, slash))) return false;
  return true;
}

}  // namespace

int extractionThreads(const std::vector<TOC *> &entries) {
  uint64_t total = 0, largest = 0;
  for (const TOC *p : entries) {
    total += extractedSize(p);
    largest = std::max<uint64_t>(largest, extractedSize(p));
  }
  return total - largest >= kWorkerFrom && allowedThreads() >= 2 && independentTargets(entries) ? 2
                                                                                                : 1;
}

namespace {

// One parallel extraction: the entries both threads take from, and what
// the worker thread leaves for the main thread.
struct Shared {
  std::vector<TOC *> order;  // largest stored first
  std::atomic<size_t> next{0};
  // Set when a thread failed or was asked to stop: the other one takes no
  // further entry and ends the one it writes at its next chunk.
  std::atomic<bool> halt{false};
  const sigset_t *stop = nullptr;
  // Written by the worker, read by the main thread once it has joined it.
  std::vector<TOC *> handedBack;  // refused by the fast path
  const TOC *failed = nullptr;    // the worker's failed entry, not yet reported
};

// The worker thread: it writes the entries that the fast path produces and
// prints nothing. An entry the fast path refuses is handed back to the
// main thread, which redoes it through extractEntry() and its messages; a
// failure is left for the main thread to report. Every signal is blocked
// here, so that the signals stay with the main thread's policy
// (signals.h); a stop signal is looked for in the same way.
void *extractionWorker(void *arg) {
  auto &shared = *static_cast<Shared *>(arg);
  FastExtractor fast;
  for (;;) {
    if (shared.halt.load()) break;
    if (shared.stop && stopRequested(*shared.stop)) {
      shared.halt = true;
      break;
    }
    size_t i = shared.next.fetch_add(1);
    if (i >= shared.order.size()) break;
    TOC *ptoc = shared.order[i];
    FastBytes bytes = fast.produce(ptoc);
    if (bytes.kind != FastBytes::kBuffer && bytes.kind != FastBytes::kFile) {
      shared.handedBack.push_back(ptoc);
      continue;
    }
    bool damaged = false;
    if (writeTarget(ptoc, bytes, &fast, shared.stop, &shared.halt, &damaged)) continue;
    // Cut short by the other thread's failure or by a signal, or failed
    // here first.
    if (!shared.halt.exchange(true) && !(shared.stop && stopRequested(*shared.stop)))
      shared.failed = ptoc;
    break;
  }
  return nullptr;
}

// Starts the worker with every signal blocked: false when it cannot be
// started, and the main thread writes everything alone.
bool startWorker(pthread_t *thread, Shared *shared) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  bool started = pthread_create(thread, nullptr, extractionWorker, shared) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}

// Writes `mainOnly` (streamed entries: never two at once) on this thread,
// then the others on this thread and the worker, largest first. The work
// directory exists already.
int extractInParallel(const std::vector<TOC *> &mainOnly, Shared &shared) {
  const sigset_t *stop = shared.stop;
  FastExtractor fast;
  pthread_t worker;
  bool started = startWorker(&worker, &shared);
  int rc = 0;
  auto write = [&](TOC *ptoc) {
    if (shared.halt.load()) return false;
    rc = stop && stopRequested(*stop) ? kStopped : extractEntry(ptoc, &fast, stop, &shared.halt);
    if (rc != 0) shared.halt = true;
    return rc == 0;
  };
  bool going = true;
  for (size_t i = 0; going && i < mainOnly.size(); ++i) going = write(mainOnly[i]);
  while (going) {
    size_t i = shared.next.fetch_add(1);
    if (i >= shared.order.size()) break;
    going = write(shared.order[i]);
  }
  if (started) pthread_join(worker, nullptr);
  if (rc == kStopped || (stop && stopRequested(*stop))) return kStopped;
  // This thread's failure was reported; else the worker's is.
  if (rc == -1) return -1;
  if (shared.failed) {
    runDirectory.reportWriteFailure(shared.failed->name);
    return -1;
  }
  // An entry cut short (kHalted) is never taken for written.
  if (rc != 0) return -1;
  for (TOC *ptoc : shared.handedBack) {
    if (stop && stopRequested(*stop)) return kStopped;
    rc = extractEntry(ptoc, &fast, stop);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

int extractAll(char **workpath, const sigset_t *stop) {
  *workpath = nullptr;
  std::vector<TOC *> entries;
  walkToc([&](TOC *p) {
    if (isOnDisk(p->typcd)) entries.push_back(p);
  });
  int rc = 0;
  if (extractionThreads(entries) == 2) {
    if (stop && stopRequested(*stop)) return kStopped;
    if (!runDirectory.workpath() && !runDirectory.create()) return -1;
    Shared shared;
    shared.stop = stop;
    std::vector<TOC *> mainOnly;
    for (TOC *p : entries) (streamed(p) ? mainOnly : shared.order).push_back(p);
    std::stable_sort(shared.order.begin(), shared.order.end(),
                     [](const TOC *a, const TOC *b) { return be32(a->len) > be32(b->len); });
    rc = extractInParallel(mainOnly, shared);
  } else {
    FastExtractor fast;
    for (TOC *p : entries) {
      if (stop && stopRequested(*stop)) rc = kStopped;
      if (rc == 0) rc = extractEntry(p, &fast, stop);
      if (rc != 0) break;
    }
  }
  if (rc != 0) return rc;
  *workpath = const_cast<char *>(runDirectory.workpath());
  return 0;
}

}  // namespace zot

using namespace zot;

int extractBinaries(char **workpath) {
  return extractAll(workpath, nullptr) == 0 ? 0 : -1;
}
