// What keeps the launcher's needs of the C library at those of the
// interpreter library it runs, so that the launcher is never the part of a
// frozen program that stops it on an older system.
//
// libstdc++'s std::random_device is linked in with the library's string
// instantiations, though the launcher never uses it, and it refers to
// arc4random, which the C library has had only since glibc 2.36 (the
// interpreter built here needs 2.35). The definition here serves that
// reference from getrandom (glibc 2.25) instead. It is not exported: every
// other object of the process still calls the C library's own.
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" uint32_t arc4random(void) noexcept {
  uint32_t value = 0;
  auto *at = reinterpret_cast<unsigned char *>(&value);
  size_t got = 0;
  while (got < sizeof value) {
    ssize_t n = getrandom(at + got, sizeof value - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // arc4random cannot fail; neither may this.
    if (n <= 0) abort();
    got += static_cast<size_t>(n);
  }
  return value;
}
