// libFuzzer target: a package from arbitrary bytes. The bytes are the whole
// file; the reader opens it, checks it, and every entry of the table is
// produced, as the first phase and a host walking the table would. Nothing
// may crash, read outside a buffer or leak (the target is built with
// AddressSanitizer and UndefinedBehaviorSanitizer). Every entry also goes
// through the first phase's fast path, which must refuse it or give exactly
// extract()'s bytes, except for a stream zlib refuses for its structure
// (the model of zlib's rules says so) though libdeflate decodes it: the
// laxer points docs/performance.md lists; an entry large enough to be streamed must
// be written exactly as extract() gives it, or fail exactly when extract()
// fails. Any other outcome aborts.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive.h"
#include "deflatecheck.h"
#include "fastpath.h"
#include "zot.h"

namespace {

// The fast path's bytes for an entry it did not refuse.
std::vector<unsigned char> fastBytes(const zot::FastBytes &b) {
  if (b.kind == zot::FastBytes::kBuffer) return {b.data, b.data + b.size};
  std::vector<unsigned char> bytes(b.size);
  size_t done = 0;
  while (done < b.size) {
    ssize_t n =
        pread(b.fd, bytes.data() + done, b.size - done, static_cast<off_t>(b.offset + done));
    if (n <= 0) abort();  // the package is in memory: it cannot come up short
    done += static_cast<size_t>(n);
  }
  return bytes;
}

// Whether zlib refuses the entry's stored stream for its structure.
bool zlibRefusesStream(const TOC *p) {
  std::vector<unsigned char> stored(zot::be32(p->len));
  int fd = fileno(zot::state.f_fp);
  if (pread(fd, stored.data(), stored.size(), static_cast<off_t>(zot::entryOffset(p))) !=
      static_cast<ssize_t>(stored.size()))
    abort();
  return !zot::zlibWouldAccept(stored.data(), stored.size());
}

// The fast path refuses the entry, or gives exactly extract()'s bytes, or
// decodes a stream that zlib refuses for its structure.
void compareFastPath(zot::FastExtractor &fast, TOC *p, const unsigned char *reference) {
  zot::FastBytes b = fast.produce(p);
  if (b.kind == zot::FastBytes::kRefused) return;
  if (b.kind == zot::FastBytes::kStream) {
    int out = memfd_create("streamed", MFD_CLOEXEC);
    if (out < 0) abort();
    auto r = fast.stream(p, out, nullptr);
    if ((r == zot::FastExtractor::kStreamed) != (reference != nullptr)) abort();
    if (reference) {
      zot::FastBytes written{zot::FastBytes::kFile, nullptr, out, 0, zot::extractedSize(p)};
      if (memcmp(fastBytes(written).data(), reference, written.size) != 0) abort();
    }
    close(out);
    return;
  }
  if (!reference && b.kind == zot::FastBytes::kBuffer && zlibRefusesStream(p)) return;
  if (!reference || b.size != zot::extractedSize(p)) abort();
  std::vector<unsigned char> bytes = fastBytes(b);
  if (!bytes.empty() && memcmp(bytes.data(), reference, bytes.size()) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The reader's messages are expected; they are not the point here.
  if (!freopen("/dev/null", "w", stdout)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int fd = memfd_create("package", MFD_CLOEXEC);
  if (fd < 0) abort();
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  std::string name = std::to_string(fd);
  if (init("/proc/self/fd/", name.c_str(), nullptr) == 0) {
    // The host's walk and the launcher's own must agree on every record.
    // Kept from input to input, as the first phase keeps it from entry
    // to entry: its buffers only grow.
    static zot::FastExtractor fast;
    TOC *host = getFirstTocEntry();
    zot::walkToc([&host](TOC *p) {
      if (p != host) abort();
      unsigned char *reference = extract(p);
      compareFastPath(fast, p, reference);
      free(reference);
      host = getNextTocEntry(p);
    });
    if (host) abort();
  }
  close(fd);
  return 0;
}
