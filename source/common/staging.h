// The staging directory's internal interface: the launcher's own calls,
// which work on buffers of their real size rather than the sizes the
// exported functions promise their callers.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "zot.h"

namespace zot {

// The mode of the run directory and of everything written into it: its
// owner's alone, whatever the umask.
constexpr mode_t kPrivate = 0700;

// getTempPath for a buffer of `size` bytes.
int makeTempDir(char *buff, size_t size);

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
