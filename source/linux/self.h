// The executable this process is: the file the kernel ran, and the path
// that names it.
//
// The program name (argv[0]) is chosen by whoever starts the process, and
// the search that turns it into a path (getpath.cpp) looks in the working
// directory before "PATH": neither says which file is running. The
// launcher therefore reads its appended package through a descriptor of
// /proc/self/exe taken at the start, and starts its second phase from
// /proc/self/exe, which names the running file for as long as the process
// runs it, so that another file named by argv[0], planted where the search
// looks first, or renamed over the executable while the first phase
// extracts, is never opened or run. The path found from argv[0] still names
// the program (sys.argv[0], the package path, the side file) when it is
// that same file (device and inode); otherwise the kernel's own path of it
// does, and when that no longer names it either (the file was renamed over
// or removed), /proc/self/exe itself. Without /proc (the descriptor cannot
// be taken) the path found from argv[0] serves alone, as it always did.
#pragma once

#include <cstddef>

namespace zot {

// Opens the running file and writes the path that names it into `path`,
// and that path's directory, ending in "/" (empty for a path without one),
// into `home`; both buffers hold `size` bytes. Without /proc the path is
// empty when the executable was not found. *fd is the descriptor (close-on-exec, the caller's to
// close), or -1 without /proc. False, with no descriptor, when the path does not fit.
bool identifySelf(char *path, char *home, size_t size, int *fd);

// Whether `path` is what identifySelf gives for a running file that no path
// names (/proc/self/exe): a memory file, or one renamed over or removed
// since it started.
bool namedByNoPath(const char *path);

// What starts the running file again: "/proc/self/exe" once identifySelf
// has opened it, `path` otherwise.
const char *selfExecPath(const char *path);

}  // namespace zot
