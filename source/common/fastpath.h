// The first phase's fast way of producing an on-disk entry's bytes, faster
// than extract(): the stored bytes are read into a reused buffer, a zlib
// stream is inflated in one call by libdeflate into a reused buffer on
// huge pages, an entry stored as is is copied file to file by the kernel,
// and a large compressed entry is inflated and written chunk by chunk.
// Nothing here prints, except a streamed entry's damage, reported as
// extract() reports it: whenever this path cannot give exactly the bytes
// of the zlib path, it refuses, and the caller redoes the entry through
// extract(), which reports as it always does.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "zot.h"

struct libdeflate_decompressor;

namespace zot {

// What the fast path made of one entry, valid until the next produce().
struct FastBytes {
  enum Kind {
    kRefused,  // redo the entry through extract()
    kBuffer,   // `size` inflated bytes at `data`
    kFile,     // `size` bytes of the file `fd` from offset `offset`, copied as they are
    kStream,   // a zlib stream too large for the buffers: FastExtractor::stream writes it
  };
  Kind kind = kRefused;
  const unsigned char *data = nullptr;
  int fd = -1;
  uint64_t offset = 0;
  size_t size = 0;
};

// A compressed entry that yields or stores more than this many bytes is
// inflated and written chunk by chunk (zlib), so that the first phase's
// memory does not grow with the largest entry.
constexpr size_t kStreamAbove = size_t{16} << 20;

// Whether the fast path streams the entry (kStream) rather than hold it.
bool streamed(const TOC *ptoc);

// Writes all of `b` (not kStream) to the file `out`; false when any of it is not
// written (a full disk, a file-size limit, a package cut short meanwhile).
// With `stop` or `halt`, a large entry is written in chunks, and the
// writing ends early, false, when a signal of `stop` asks the launcher to
// stop (signals.h) or `halt` is set (the other extraction thread failed).
bool writeAll(const FastBytes &b, int out, const sigset_t *stop = nullptr,
              const std::atomic<bool> *halt = nullptr);

// An anonymous buffer, 2 MiB-aligned and advised for huge pages, kept and
// grown as needed: a few huge-page faults instead of one fault per 4 KiB
// page, and the kernel copies into and out of it much faster.
class HugeBuffer {
 public:
  HugeBuffer() = default;
  ~HugeBuffer();
  HugeBuffer(const HugeBuffer &) = delete;
  HugeBuffer &operator=(const HugeBuffer &) = delete;

  // Makes the buffer hold at least n bytes. Where huge pages are refused,
  // the first `populate` bytes are faulted in by one call.
  bool reserve(size_t n, size_t populate);
  unsigned char *data() const { return data_; }

 private:
  void *map_ = nullptr;
  size_t mapSize_ = 0;
  unsigned char *data_ = nullptr;  // the aligned part of the mapping
  size_t cap_ = 0;
};

// The memory one extraction run reuses from entry to entry: the inflater,
// the input and the output buffer. Released when the object goes, before
// the launcher starts the application, so that the child starts from a
// small process.
class FastExtractor {
 public:
  FastExtractor() = default;
  ~FastExtractor();
  FastExtractor(const FastExtractor &) = delete;
  FastExtractor &operator=(const FastExtractor &) = delete;

  // The entry's extracted bytes, or kRefused, or kStream for a compressed
  // entry that yields or stores more than kStreamAbove bytes. Encrypted entries are always refused.
  FastBytes produce(const TOC *ptoc);

  // What stream() made of an entry.
  enum StreamResult {
    kStreamed = 0,        // all `ulen` bytes written
    kStreamDamaged = -1,  // reported as extract() reports it; the file is to be discarded
    kStreamStopped = -2,  // a signal of `stop` asked the launcher to stop
    kWriteFailed = -3,    // the file could not be written
  };
  // Inflates the entry that produce() gave as kStream through zlib and
  // writes it to `out` in chunks of at most 8 MiB, reading 1 MiB of stored
  // bytes at a time: the same bytes, messages and outcome as extract(),
  // which inflates it in one call (zeros after a short stream, trailing
  // bytes ignored). Between chunks a signal of `stop` ends it, and so does
  // `halt` once set.
  StreamResult stream(const TOC *ptoc, int out, const sigset_t *stop,
                      const std::atomic<bool> *halt = nullptr);

 private:
  libdeflate_decompressor *inflater_ = nullptr;
  HugeBuffer in_;   // the stored bytes of the current entry
  HugeBuffer out_;  // its inflated bytes
};

}  // namespace zot
