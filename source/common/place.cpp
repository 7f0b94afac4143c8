// The check of a place's ancestors (see place.h).
//
// A directory passes when it belongs to root or to this user and either
// no one else may write in it, or it is sticky: then others may add names
// but neither rename nor remove this user's. Group write counts as
// someone else's write, as with StrictModes. The path is made canonical
// first (realpath), since a link's target may lie anywhere; the walk
// then looks at each directory of the canonical path from "/" down,
// without following links (lstat): a link swapped in after realpath is
// no directory and fails the check. Going down from "/" makes the walk
// sound without descriptors (so a low descriptor limit does not stop
// it): once a directory has passed, no one else can rename, replace or
// add a link among its entries, so the next one looked at is the one the
// path goes through.
#include "place.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "heap.h"

namespace zot {

namespace {

// Why the directory with status `st` fails the check, or null.
const char *refusal(const struct stat &st) {
  if (!S_ISDIR(st.st_mode)) return "is not a directory";
  if (st.st_uid != 0 && st.st_uid != geteuid()) return "belongs to another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    return "may be written by other users";
  return nullptr;
}

}  // namespace

Place checkPlace(const char *path) {
  Place place;
  std::unique_ptr<char, FreeDeleter> real(realpath(*path ? path : "/", nullptr));
  struct stat st;
  if (!real || stat(real.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    place.missing = true;
    place.at = path;
    place.why = "is no directory";
    return place;
  }
  place.real = real.get();
  if (place.real == "/") place.real.clear();
  // Each directory from "/" down, by its path: "/" first, then the path
  // up to each "/" of the canonical path, and the path itself.
  for (size_t at = 0;; at = place.real.find('/', at + 1)) {
    std::string here = at == 0 ? "/" : place.real.substr(0, at);
    if (at == std::string::npos) here = place.real.empty() ? "/" : place.real;
    place.why = lstat(here.c_str(), &st) != 0 ? "changed while it was checked" : refusal(st);
    if (place.why) {
      place.at = here;
      break;
    }
    if (at == std::string::npos) break;
  }
  return place;
}

void reportUnsafePlace(const char *what, const Place &place) {
  fprintf(stderr, "zot: %s not used: %s %s\n", what, place.at.c_str(), place.why);
}

}  // namespace zot
