// Small owners and bounded-buffer helpers shared by every part of the
// launcher: a heap buffer as extract() hands it out, a file descriptor, and
// the one way to compose a path in a fixed buffer without ever cutting it.
#pragma once

#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>

namespace zot {

// Every path buffer of the launcher's own holds a path the kernel accepts:
// PATH_MAX bytes with the terminating NUL. Longer paths are refused with a
// message, never cut.
constexpr size_t kPathBuf = PATH_MAX;

// A buffer from the general heap, released with free().
struct FreeDeleter {
  void operator()(void *p) const { free(p); }
};
using HeapBytes = std::unique_ptr<unsigned char, FreeDeleter>;

// An owned stdio stream.
struct FileCloser {
  void operator()(FILE *fp) const { fclose(fp); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// An owned file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Writes the strings `parts` one after another into `dst` of `size` bytes;
// false, with `dst` untouched, when the result and its NUL would not fit.
inline bool joinInto(char *dst, size_t size, std::initializer_list<const char *> parts) {
  size_t total = 0;
  for (const char *part : parts) total += strlen(part);
  if (total >= size) return false;
  char *at = dst;
  for (const char *part : parts) {
    size_t n = strlen(part);
    memmove(at, part, n);
    at += n;
  }
  *at = '\0';
  return true;
}

// Writes `path` into `dst` of `size` bytes, made absolute against the
// working directory when it is relative; false when that cannot be done.
// The path is neither normalised nor resolved through links.
inline bool absolutePath(char *dst, size_t size, const char *path) {
  if (path[0] == '/') return joinInto(dst, size, {path});
  char cwd[kPathBuf];
  return getcwd(cwd, sizeof cwd) && joinInto(dst, size, {cwd, "/", path});
}

}  // namespace zot
