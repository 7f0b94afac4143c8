// Writing one on-disk entry into the work directory (see workdir.h).
//
// An entry is produced before anything is created: an entry that extract()
// cannot give leaves no directory and no file behind. A streamed entry
// whose stream turns out damaged after some of it was written leaves what
// extract()'s failure leaves, nothing: its file and the directories made
// for it are removed, and so is the temporary directory when it was made
// for this entry.
#include "workdir.h"

#include <sys/stat.h>

#include <cstdio>

#include "archive.h"
#include "signals.h"
#include "staging.h"

namespace zot {

bool writeTarget(const TOC *ptoc, const FastBytes &bytes, FastExtractor *fast, const sigset_t *stop,
                 const std::atomic<bool> *halt, bool *damaged) {
  File out(openTarget(runDirectory.workpath(), ptoc->name));
  bool ok = false;
  if (out && bytes.kind == FastBytes::kStream) {
    auto r = fast->stream(ptoc, fileno(out.get()), stop, halt);
    ok = r == FastExtractor::kStreamed;
    *damaged = r == FastExtractor::kStreamDamaged;
  } else if (out) {
    ok = writeAll(bytes, fileno(out.get()), stop, halt);
  }
  ok = ok && fchmod(fileno(out.get()), kPrivate) == 0;
  if (out && fclose(out.release()) != 0) ok = false;
  return ok;
}

int extractEntry(TOC *ptoc, FastExtractor *fast, const sigset_t *stop,
                 const std::atomic<bool> *halt) {
  FastBytes bytes = fast ? fast->produce(ptoc) : FastBytes{};
  HeapBytes data;
  if (bytes.kind == FastBytes::kRefused) {
    data.reset(extract(ptoc));
    if (!data) return -1;
    bytes = {FastBytes::kBuffer, data.get(), -1, 0, be32(ptoc->ulen)};
  }
  bool madeDir = false;
  if (!runDirectory.workpath()) {
    if (!runDirectory.create()) return -1;
    madeDir = true;
  }
  bool streamed = bytes.kind == FastBytes::kStream;
  size_t kept = streamed ? existingDirs(runDirectory.workpath(), ptoc->name) : 0;
  bool damaged = false;
  bool ok = writeTarget(ptoc, bytes, fast, stop, halt, &damaged);
  if (stop && stopRequested(*stop)) return kStopped;
  if (damaged) {
    // Reported already; what extract()'s failure leaves is nothing.
    if (madeDir) {
      runDirectory.remove();
      runDirectory.forget();
    } else {
      discardTarget(runDirectory.workpath(), ptoc->name, kept);
    }
    return -1;
  }
  if (!ok && halt && halt->load()) return kHalted;
  if (!ok) {
    runDirectory.reportWriteFailure(ptoc->name);
    return -1;
  }
  return 0;
}

}  // namespace zot

using namespace zot;

int extract2fs(TOC *ptoc) {
  FastExtractor fast;
  return extractEntry(ptoc, &fast);
}
