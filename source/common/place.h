// Whether a directory is out of other users' reach: the check a temporary
// base, the extraction cache and anything else a run loads from must pass
// before a run uses it, so that what was checked is what runs.
#pragma once

#include <string>

namespace zot {

// The outcome of checkPlace.
struct Place {
  std::string real;           // the directory's canonical path, without a final "/"
  std::string at;             // the directory that failed the check
  const char *why = nullptr;  // why it failed; null when the place is safe
  bool missing = false;       // the path names no directory (nothing to report)
  bool safe() const { return why == nullptr; }
};

// Checks the directory `path` (absolute or relative to the working
// directory) and every directory above it, up to "/", as OpenSSH's
// StrictModes checks a file: each one must belong to root or to this user
// and be writable by no one else, unless it is sticky (as /tmp is). No
// other user can then rename, replace or add anything along the path, so
// what a run checks below the place stays what it checked. The walk goes
// from "/" down the canonical path, each directory looked at without
// following links: a link swapped in meanwhile fails it.
Place checkPlace(const char *path);

// One line on standard error saying that `what` (as "TMPDIR /x") is not
// used, and why.
void reportUnsafePlace(const char *what, const Place &place);

}  // namespace zot
