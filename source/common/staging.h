// The staging directory's internal interface: the owner of the run's
// directories, and the launcher's own calls, which work on buffers of their
// real size rather than the sizes the exported functions promise their
// callers.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "heap.h"
#include "zot.h"

namespace zot {

// The directories of this process's run, one pair per process:
// - the temporary directory, which this process created for the run and
//   removes at its end (cleanUp): a private directory under a temporary
//   base, or a cache directory while it is built;
// - the work directory, where the package's on-disk entries are: that
//   temporary directory, or one that init() named (the first phase's, in
//   the second phase), or none yet.
// Both paths end in "/".
class RunDirectory {
 public:
  // The temporary directory, or "" when this process made none.
  const char *temppath() const { return f_temppath; }
  // The work directory, or null when there is none.
  const char *workpath() const { return f_workpath; }
  // Names the work directory; the pointer is kept, not the text.
  void setWorkpath(const char *workpath) { f_workpath = workpath; }

  // Creates the temporary directory under the first usable base
  // (getTempPath), marks it as a live run's (sweep.h) and makes it the
  // work directory: false after a message when no base serves.
  bool create();
  // Makes `dir`, a directory the caller created (its path without a final
  // "/"), the temporary and the work directory, marked as a live run's:
  // false when its path does not fit.
  bool adopt(const char *dir);
  // Removes the temporary directory with everything in it (cleanUp).
  void remove() const;
  // Forgets both directories, and lets go of the lock that marks the
  // temporary one as live: it was removed, or renamed to where it serves
  // on its own.
  void forget();

  // Makes a file that cannot be written (a full disk, a quota) end only
  // this attempt, without a message, rather than the run: the cache's
  // fill sets it, and falls back to a temporary directory.
  void setTentative(bool on) { f_tentative = on; }
  // Reports that the entry `name` could not be written: "NAME could not
  // be extracted!", unless tentative; noted either way.
  void reportWriteFailure(const char *name);
  // Whether an entry could not be written since the last create or adopt.
  bool writeFailed() const { return f_writeFailed; }

 private:
  char f_temppath[kPathBuf] = "";
  const char *f_workpath = nullptr;
  bool f_tentative = false;
  bool f_writeFailed = false;
};

// This process's run directories.
extern RunDirectory runDirectory;

// The mode of the run directory and of everything written into it: its
// owner's alone, whatever the umask.
constexpr mode_t kPrivate = 0700;

// The temporary bases tried, in order, after "TMPDIR", "TEMP" and "TMP".
constexpr const char *kTempBases[] = {"/tmp", "/var/tmp", "/usr/tmp"};

// getTempPath for a buffer of `size` bytes.
int makeTempDir(char *buff, size_t size);

// Whether the open package's interpreter can load extension modules from
// below `path`. 3.12 and later key every extension module they load by its
// path encoded as UTF-8, refusing the surrogates that stand for the bytes
// of a file name that is no UTF-8: below such a path no extension module
// would load. Any other version (or no package open) can.
bool interpreterCanName(const char *path);

// How many of the directories that the entry name `name` calls for below
// `path` exist already, counted from the top; what openTarget would create
// lies below them.
size_t existingDirs(const char *path, const char *name);

// The path below the work directory that openTarget writes for the entry
// name `name`: its components joined by "/". False for a name openTarget
// refuses or that names no file.
bool targetPath(const char *name, std::string *path);

// Looks up the file that openTarget would write for `name` below the
// directory `dir`, each component without following links: true with its
// status in *st when it is there, reached through directories alone.
bool statTarget(int dir, const char *name, struct stat *st);

// Removes the file that openTarget made for `name` below `path`, and the
// directories it created for it: those below the first `kept` ones, as far
// as they are empty. Every step is relative to a directory opened without
// following links; nothing outside `path` is touched.
void discardTarget(const char *path, const char *name, size_t kept);

}  // namespace zot
