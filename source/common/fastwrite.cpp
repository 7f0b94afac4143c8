// The fast way of producing an entry's bytes for the disk, used by the
// first phase only; extract() and decompress() stay the reference.
//
// A compressed entry (cflag 1) is a zlib stream (RFC 1950) of `len` bytes
// that inflates to `ulen` bytes. Its stored bytes are mapped with
// MAP_POPULATE, which reads them in one go without a heap copy (small
// entries are read into one small reused buffer instead), and
// inflated by one libdeflate call straight into an anonymous buffer that
// is 2 MiB-aligned and advised for huge pages: a few huge-page faults
// instead of one fault per 4 KiB page, and the kernel's copy out of it in
// the write is much faster. Where huge pages are refused, the buffer is
// populated in one call instead of page by page. It is kept and reused,
// grown only for a larger entry.
//
// The result is taken only when libdeflate decoded exactly one whole
// stream that used every stored byte and yielded exactly `ulen` bytes.
// Everything else is refused and redone by the zlib path, which decides
// what a short stream, trailing bytes, a preset dictionary or corrupt data
// mean: zeros after a short stream, trailing bytes ignored, the messages
// of a failure.
//
// libdeflate is laxer than zlib in a few points that no encoder produces:
// it decodes the reserved length symbols 286 and 287 (as length 258), and
// it accepts a dynamic block declaring more than 286 length or 30 distance
// codes. A stream built to use them with a correct check value is written
// here where zlib would refuse it; every stream an encoder writes, and
// every damaged one (its check value no longer matches), gets zlib's
// outcome.
//
// An entry stored as is (cflag 0, or an unknown form) is copied from the
// package file to the target by the kernel (copy_file_range, or sendfile
// where the two files' file systems do not allow it).
//
// The table was checked against the package's length when it was opened;
// the file is checked again here, since a mapping past its end would fault
// where a read only comes up short.
#include "fastwrite.h"

#include <libdeflate.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "archive.h"

namespace zot {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kPage = 4096;
// Entries stored in at most this many bytes are read into one small reused
// buffer: for them a mapping costs more system calls than the one read,
// and the buffer's pages are faulted in once for all of them.
constexpr uint32_t kSmallEntry = 64 << 10;
// Shared libraries and byte code inflate to a few times their stored size.
constexpr uint64_t kLikelyRatio = 16;

size_t roundUp(size_t n, size_t to) {
  return (n + to - 1) / to * to;
}

// A read-only mapping of `len` bytes of `fd` from `offset`, populated.
class InputMap {
 public:
  InputMap(int fd, uint64_t offset, size_t len) {
    auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    uint64_t start = offset / page * page;
    size_ = len + static_cast<size_t>(offset - start);
    void *p =
        mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, static_cast<off_t>(start));
    if (p == MAP_FAILED) return;
    map_ = p;
    data_ = static_cast<const unsigned char *>(p) + (offset - start);
  }
  ~InputMap() {
    if (map_) munmap(map_, size_);
  }
  InputMap(const InputMap &) = delete;
  InputMap &operator=(const InputMap &) = delete;
  const unsigned char *data() const { return data_; }

 private:
  void *map_ = nullptr;
  size_t size_ = 0;
  const unsigned char *data_ = nullptr;
};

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

// Whether the kernel gives huge pages to a region advised for them: not
// where transparent huge pages are switched off ("[never]").
bool hugePagesOn() {
  FILE *f = fopen("/sys/kernel/mm/transparent_hugepage/enabled", "re");
  if (!f) return false;
  char line[128] = "";
  bool on = fgets(line, sizeof line, f) && !strstr(line, "[never]");
  fclose(f);
  return on;
}

}  // namespace

bool writeAll(const FastBytes &b, int out) {
  switch (b.kind) {
    case FastBytes::kBuffer:
      return writeBuffer(b.data, b.size, out);
    case FastBytes::kFile:
      return copyRange(b.fd, b.offset, b.size, out);
    case FastBytes::kRefused:
      break;
  }
  return false;
}

FastExtractor::~FastExtractor() {
  free(small_);
  if (map_) munmap(map_, mapSize_);
  if (inflater_) libdeflate_free_decompressor(inflater_);
}

bool FastExtractor::reserve(size_t n, uint32_t stored) {
  if (n <= outCap_) return true;
  if (map_) munmap(std::exchange(map_, nullptr), mapSize_);
  out_ = nullptr;
  outCap_ = 0;
  size_t cap = roundUp(n, kHugePage);
  // One huge page more than needed, so that a 2 MiB boundary lies inside.
  mapSize_ = cap + kHugePage;
  void *p = mmap(nullptr, mapSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  map_ = p;
  auto at = reinterpret_cast<uintptr_t>(p);
  out_ = static_cast<unsigned char *>(p) + (roundUp(at, kHugePage) - at);
  outCap_ = cap;
  // Without huge pages, the 4 KiB pages are faulted in by one call rather
  // than one by one as the inflater reaches them; only as many as the
  // stored bytes can plausibly yield, since `ulen` is only a claim and
  // pages past what the stream really gives would be committed for
  // nothing. Both advices are only advice: a kernel without them leaves
  // an ordinary buffer.
  if (!hugePagesOn() || madvise(out_, cap, MADV_HUGEPAGE) != 0) {
    size_t likely = roundUp(std::min<uint64_t>(n, uint64_t{stored} * kLikelyRatio), kPage);
    madvise(out_, std::min(likely, cap), MADV_POPULATE_WRITE);
  }
  return true;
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
  // No stored bytes: no stream, whatever zlib makes of it.
  if (len == 0) return refused;
  if (!inflater_ && !(inflater_ = libdeflate_alloc_decompressor())) return refused;
  if (!reserve(ulen ? ulen : 1, len)) return refused;
  const unsigned char *in = nullptr;
  std::optional<InputMap> map;
  if (len <= kSmallEntry) {
    if (!small_ && !(small_ = static_cast<unsigned char *>(malloc(kSmallEntry)))) return refused;
    if (!readAt(fd, offset, small_, len)) return refused;
    in = small_;
  } else {
    if (!fileHolds(fd, offset, len)) return refused;
    in = map.emplace(fd, offset, len).data();
    if (!in) return refused;
  }
  size_t used = 0, made = 0;
  libdeflate_result rc =
      libdeflate_zlib_decompress_ex(inflater_, in, len, out_, ulen, &used, &made);
  if (rc != LIBDEFLATE_SUCCESS || used != len || made != ulen) return refused;
  return {FastBytes::kBuffer, out_, -1, 0, ulen};
}

}  // namespace zot
