// The launcher's terminate handler. Nothing in the launcher throws, but the
// static C++ runtime can (std::bad_alloc, std::length_error), and its
// default handler, which names the exception's type, pulls the symbol
// demangler and its tables into the executable (53 KB of a 315 KB
// launcher). This one says that the process ends, and aborts.
#include <unistd.h>

#include <cstdlib>

namespace __gnu_cxx {
void __verbose_terminate_handler() {
  static const char msg[] = "zot: terminate called after a C++ exception\n";
  ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
  (void)ignored;
  abort();
}
}  // namespace __gnu_cxx
