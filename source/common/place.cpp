// The check of a place's ancestors (see place.h).
//
// A directory passes when it belongs to root or to this user and either
// no one else may write in it, or it is sticky: then others may add names
// but neither rename nor remove this user's. Group write counts as
// someone else's write, as with StrictModes. The path is made canonical
// first (realpath), since a link's target may lie anywhere; the walk
// then opens each component of the canonical path relative to the one
// before it, O_PATH | O_NOFOLLOW, and checks what it opened, so the
// directories checked are those the path names, and a change while the
// check runs makes it fail, never pass.
#include "place.h"

#include <fcntl.h>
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
  Fd dir(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  size_t at = 0;
  for (;;) {
    if (!dir || fstat(dir.get(), &st) != 0) {
      place.why = "changed while it was checked";
      break;
    }
    place.why = refusal(st);
    if (place.why) break;
    if (at >= place.real.size()) break;
    size_t end = place.real.find('/', at + 1);
    if (end == std::string::npos) end = place.real.size();
    std::string name = place.real.substr(at + 1, end - at - 1);
    dir = Fd(openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    at = end;
  }
  if (place.why) place.at = at == 0 ? "/" : place.real.substr(0, at);
  return place;
}

void reportUnsafePlace(const char *what, const Place &place) {
  fprintf(stderr, "zot: %s not used: %s %s\n", what, place.at.c_str(), place.why);
}

}  // namespace zot
