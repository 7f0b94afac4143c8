// The fast path of the first phase's extraction: an on-disk entry's bytes
// produced by libdeflate, by the kernel's copies, or by zlib chunk by
// chunk, each exactly as extract() would give them or not at all.
//
// A compressed entry (cflag 1) is a zlib stream (RFC 1950) of `len` bytes
// that inflates to `ulen` bytes. Its stored bytes are read with one pread
// into an input buffer and inflated by one libdeflate call straight into an
// output buffer, both anonymous, 2 MiB-aligned and advised for huge pages:
// a few huge-page faults instead of one fault per 4 KiB page, and the
// kernel's copies into and out of them are much faster. Where huge pages
// are refused, a buffer is populated in one call instead of page by page.
// Both are kept and reused, grown only for a larger entry.
//
// The result is taken only when libdeflate decoded exactly one whole
// stream that used every stored byte and yielded exactly `ulen` bytes.
// Everything else is refused and redone by the zlib path, which decides
// what a short stream, trailing bytes, a preset dictionary or corrupt data
// mean: zeros after a short stream, trailing bytes ignored, the messages
// of a failure.
//
// libdeflate is laxer than zlib in points that no encoder produces: it
// decodes length symbols 286 and 287 and distance symbols 30 and 31 (fixed
// blocks can write them), dynamic blocks declaring more than 286 length or
// 30 distance codes, a run of code lengths past their count, the unused
// bit pattern of a literal/length or distance code that has a single code,
// and a distance read from an empty distance code. A stream built to use
// them, with a right check value, is written here where zlib would refuse
// it; every stream an encoder writes, and every damaged one (its check
// value no longer matches), gets zlib's outcome. Checking zlib's rules
// exactly costs a walk of every symbol, about as much as the inflation.
//
// A compressed entry that yields, or stores, more than kStreamAbove bytes
// is not held whole: zlib inflates it from 1 MiB of stored bytes at a time
// into an 8 MiB output chunk, written out before the next, so the first
// phase's memory stays the same whatever the largest entry. zlib's
// inflation is the same whichever way its input and output are split (its
// window holds the 32 KiB that a distance can reach), so the bytes, the
// messages and the outcome are those of extract()'s single call; when the
// stream turns out damaged after some of it was written, the writer
// (workdir.h) removes what was written.
//
// An entry stored as is (cflag 0, or an unknown form) is copied from the
// package file to the target by the kernel (copy_file_range, or sendfile
// where the two files' file systems do not allow it).
//
// The stored bytes are read, not mapped: a package file that another
// process cuts short during the run makes a read come up short, which
// refuses the entry, where a mapping would raise SIGBUS in the launcher.
#include "fastpath.h"

#include <libdeflate.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "archive.h"
#include "signals.h"

namespace zot {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kPage = 4096;
// Shared libraries and byte code inflate to a few times their stored size.
constexpr uint64_t kLikelyRatio = 16;
// How much of an entry is written between two looks for a signal, and the
// output chunk of a streamed entry.
constexpr size_t kStopChunk = size_t{8} << 20;
// The stored bytes of a streamed entry read at a time.
constexpr size_t kStreamIn = size_t{1} << 20;

size_t roundUp(size_t n, size_t to) {
  return (n + to - 1) / to * to;
}

// Reads exactly n bytes at `offset`; false when the file ends first.
bool readAt(int fd, uint64_t offset, unsigned char *dst, size_t n) {
  while (n > 0) {
    ssize_t r = pread(fd, dst, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    dst += r;
    offset += static_cast<uint64_t>(r);
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Whether the package file still holds `len` bytes from `offset`.
bool fileHolds(int fd, uint64_t offset, uint64_t len) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_size >= 0 && offset + len <= uint64_t(st.st_size);
}

bool writeBuffer(const unsigned char *p, size_t n, int out) {
  while (n > 0) {
    ssize_t w = write(out, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool copyRange(int in, uint64_t offset, size_t n, int out) {
  auto at = static_cast<off_t>(offset);
  bool kernelCopy = true;
  while (n > 0) {
    ssize_t w = -1;
    if (kernelCopy) {
      w = copy_file_range(in, &at, out, nullptr, n, 0);
      // Not between these two files: sendfile copies between any two.
      if (w < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        kernelCopy = false;
        continue;
      }
    } else {
      w = sendfile(out, in, &at, n);
    }
    if (w < 0 && errno == EINTR) continue;
    // 0: the package ended before the entry did.
    if (w <= 0) return false;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Whether the writing is to end early: `halt` set, or a signal of `stop`
// asking the launcher to stop.
bool halted(const sigset_t *stop, const std::atomic<bool> *halt) {
  return (halt && halt->load(std::memory_order_relaxed)) || (stop && stopRequested(*stop));
}

// Whether the kernel gives huge pages to a region advised for them: not
// where transparent huge pages are switched off ("[never]").
// The setting is read once per process.
bool hugePagesOn() {
  static const bool on = [] {
    FILE *f = fopen("/sys/kernel/mm/transparent_hugepage/enabled", "re");
    if (!f) return false;
    char line[128] = "";
    bool enabled = fgets(line, sizeof line, f) && !strstr(line, "[never]");
    fclose(f);
    return enabled;
  }();
  return on;
}

}  // namespace

bool writeAll(const FastBytes &b, int out, const sigset_t *stop, const std::atomic<bool> *halt) {
  if (b.kind == FastBytes::kRefused) return false;
  // Without a signal to heed, one call for the whole entry.
  size_t chunk = stop || halt ? kStopChunk : std::max<size_t>(b.size, 1);
  for (size_t done = 0; done < b.size; done += chunk) {
    if (done > 0 && halted(stop, halt)) return false;
    size_t n = std::min(chunk, b.size - done);
    bool ok = b.kind == FastBytes::kBuffer ? writeBuffer(b.data + done, n, out)
                                           : copyRange(b.fd, b.offset + done, n, out);
    if (!ok) return false;
  }
  return true;
}

HugeBuffer::~HugeBuffer() {
  if (map_) munmap(map_, mapSize_);
}

bool HugeBuffer::reserve(size_t n, size_t populate) {
  if (n <= cap_) return true;
  if (map_) munmap(std::exchange(map_, nullptr), mapSize_);
  data_ = nullptr;
  cap_ = 0;
  size_t cap = roundUp(n, kHugePage);
  // One huge page more than needed, so that a 2 MiB boundary lies inside.
  mapSize_ = cap + kHugePage;
  void *p = mmap(nullptr, mapSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  map_ = p;
  auto at = reinterpret_cast<uintptr_t>(p);
  data_ = static_cast<unsigned char *>(p) + (roundUp(at, kHugePage) - at);
  cap_ = cap;
  // Both advices are only advice: a kernel without them leaves an
  // ordinary buffer.
  if (!hugePagesOn() || madvise(data_, cap, MADV_HUGEPAGE) != 0)
    madvise(data_, std::min(roundUp(populate, kPage), cap), MADV_POPULATE_WRITE);
  return true;
}

bool streamed(const TOC *ptoc) {
  // An entry that yields more than the bound, or whose stored bytes are
  // more (what follows its stream is ignored, but read).
  return ptoc->cflag == kCompressed &&
         (be32(ptoc->ulen) > kStreamAbove || be32(ptoc->len) > kStreamAbove);
}

FastExtractor::~FastExtractor() {
  if (inflater_) libdeflate_free_decompressor(inflater_);
}

FastBytes FastExtractor::produce(const TOC *ptoc) {
  FastBytes refused;
  if (ptoc->cflag == kEncrypted || !state.f_fp) return refused;
  int fd = fileno(state.f_fp);
  uint64_t offset = entryOffset(ptoc);
  uint32_t len = be32(ptoc->len);
  if (fd < 0) return refused;
  if (!isInflated(ptoc)) {
    if (!fileHolds(fd, offset, len)) return refused;
    return {FastBytes::kFile, nullptr, fd, offset, len};
  }

  uint32_t ulen = be32(ptoc->ulen);
  if (streamed(ptoc)) {
    // A package already cut short is extract()'s to report.
    if (!fileHolds(fd, offset, len) || !in_.reserve(kStreamIn, kStreamIn) ||
        !out_.reserve(kStopChunk, kStopChunk))
      return refused;
    return {FastBytes::kStream, nullptr, fd, offset, ulen};
  }
  // No stored bytes: no stream, whatever zlib makes of it.
  if (len == 0) return refused;
  if (!inflater_ && !(inflater_ = libdeflate_alloc_decompressor())) return refused;
  // Without huge pages, only as many output pages are faulted in at once
  // as the stored bytes can plausibly yield: `ulen` is only a claim, and
  // pages past what the stream really gives would be committed for nothing.
  size_t likely = static_cast<size_t>(std::min<uint64_t>(ulen, uint64_t{len} * kLikelyRatio));
  if (!out_.reserve(ulen ? ulen : 1, likely) || !in_.reserve(len, len)) return refused;
  if (!readAt(fd, offset, in_.data(), len)) return refused;
  const unsigned char *in = in_.data();
  unsigned char *out = out_.data();
  size_t used = 0, made = 0;
  libdeflate_result rc = libdeflate_zlib_decompress_ex(inflater_, in, len, out, ulen, &used, &made);
  if (rc != LIBDEFLATE_SUCCESS || used != len || made != ulen) return refused;
  return {FastBytes::kBuffer, out, -1, 0, ulen};
}

FastExtractor::StreamResult FastExtractor::stream(const TOC *ptoc, int out, const sigset_t *stop,
                                                  const std::atomic<bool> *halt) {
  int fd = fileno(state.f_fp);
  uint64_t offset = entryOffset(ptoc);
  uint32_t unread = be32(ptoc->len), ulen = be32(ptoc->ulen);
  // What extract() prints when its inflation fails.
  auto damaged = [ptoc](const char *what, int rc, const char *msg) {
    printf("Error %d from %s: %s\n", rc, what, msg ? msg : zError(rc));
    printf("Error decompressing %s\n", ptoc->name);
    return kStreamDamaged;
  };
  z_stream zs{};
  int rc = inflateInit(&zs);
  if (rc < 0) return damaged("inflateInit", rc, zs.msg);
  struct End {
    z_stream *zs;
    ~End() { inflateEnd(zs); }
  } closer{&zs};
  // `chunk` is written out whenever it is full: `made` bytes are written,
  // `filled` wait in it.
  unsigned char *chunk = out_.data();
  size_t made = 0, filled = 0;
  for (;;) {
    if (zs.avail_in == 0 && unread > 0) {
      size_t n = std::min<size_t>(unread, kStreamIn);
      if (!readAt(fd, offset, in_.data(), n)) {
        printf("Error reading %s\n", ptoc->name);
        return kStreamDamaged;
      }
      offset += n;
      unread -= static_cast<uint32_t>(n);
      zs.next_in = in_.data();
      zs.avail_in = static_cast<uInt>(n);
    }
    // Up to `ulen` and no further, as extract()'s buffer; with no room
    // left, inflate still reads what needs none (the end of a block, the
    // check value).
    size_t room = std::min<size_t>(kStopChunk, ulen - made);
    zs.next_out = chunk + filled;
    zs.avail_out = static_cast<uInt>(room - filled);
    rc = inflate(&zs, Z_NO_FLUSH);
    filled = room - zs.avail_out;
    // The end of the stream, or a preset dictionary, which extract()'s
    // single call takes as a success: zeros up to `ulen` follow.
    bool end = rc == Z_STREAM_END || rc == Z_NEED_DICT;
    if (!end && rc < 0 && rc != Z_BUF_ERROR) return damaged("inflate", rc, zs.msg);
    if (filled > 0 && (end || filled == room)) {
      if (made > 0 && halted(stop, halt)) return kStreamStopped;
      if (!writeBuffer(chunk, filled, out)) return kWriteFailed;
      made += filled;
      filled = 0;
    }
    if (end) break;
    // More room to fill (inflate may hold decoded bytes still to write),
    // or more stored bytes to read: go on. Otherwise the stored bytes ran
    // out, or the room up to `ulen` did while the stream goes on:
    // extract()'s single call ends there with a buffer error.
    if (zs.avail_out == 0 && made + filled < ulen) continue;
    if (zs.avail_in == 0 && unread > 0) continue;
    return damaged("inflate", Z_BUF_ERROR, zs.msg);
  }
  if (made < ulen) memset(chunk, 0, std::min<size_t>(kStopChunk, ulen - made));
  while (made < ulen) {
    if (made > 0 && halted(stop, halt)) return kStreamStopped;
    size_t n = std::min<size_t>(kStopChunk, ulen - made);
    if (!writeBuffer(chunk, n, out)) return kWriteFailed;
    made += n;
  }
  return kStreamed;
}

}  // namespace zot
