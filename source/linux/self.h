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
//
// The kernel's file may not be the launcher's at all: under the dynamic
// loader started by hand ("ld.so ./app") it is the loader, under valgrind
// valgrind's tool. That is told by the file this code is mapped from
// (/proc/self/maps), which is the launcher's; when the kernel's file (its
// stat, which tracers do not redirect) is another, the launcher's file is
// found as before by its name, else by the mapping's path, and taken only
// when it is the mapped file itself (device and inode). Its package is read
// through that descriptor, and the second phase starts from that file
// directly ("/proc/self/fd/N"), not through the other program: the file
// must then be executable by itself (the loader cannot work around a
// noexec mount: the kernel refuses to map code from one).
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
// has opened it, `path` otherwise; when another program runs the launcher,
// the launcher's own file, through a descriptor of it ("/proc/self/fd/N").
const char *selfExecPath(const char *path);

// Whether another program runs the launcher: the kernel ran another file
// (the dynamic loader started as "ld.so PROGRAM", valgrind, an emulator),
// so /proc/self/exe is not the launcher's.
bool startedByAnother();

// When another program runs the launcher: re-executions start through the
// descriptor `fd` of the launcher's file instead (one the process that is
// started inherits, as a tracer that follows it opens the file only then).
void startThrough(int fd);

// Closes what selfExecPath needs, once nothing is started again.
void forgetSelfExec();

}  // namespace zot
