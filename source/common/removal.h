// Removing a directory tree that the application may have filled with
// anything: links, read-only directories, deep nesting, other people's
// files. The launcher's own run directory and the sweep's leftovers are
// removed the same way.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "heap.h"

namespace zot {

// Reads the names in the directory open as `fd`, without "." and "..",
// one buffer of getdents64 (a few hundred names) per step, so that a
// caller can stop between steps however large the directory, and no
// second descriptor is needed.
class NameReader {
 public:
  explicit NameReader(int fd) : fd_(fd) {}
  // Replaces `names` by those of the next step: false at the end.
  bool next(std::vector<std::string> &names);

 private:
  int fd_;
};

// All the names in the directory open as `fd`.
std::vector<std::string> namesIn(int fd);

// The part of `dir` that removal works on: without its trailing "/"s, so
// that a symbolic link in the directory's place is neither followed nor
// emptied. Empty when nothing may be removed: the empty path, and a path
// of separators alone (the root).
std::string_view removalTarget(std::string_view dir);

// Opens the directory `name` of the directory open as `parent` for
// emptying, never through a symbolic link. When it is this user's and the
// application took its owner's access away, the access is given back
// through the opened descriptor, never by name; another user's directory
// keeps its mode. Invalid when it is no directory or cannot be opened.
Fd openForRemoval(int parent, const char *name);

// How much a removal may still do: so many entries, counted down, and a
// flag another thread may raise to stop it between two steps.
struct Budget {
  size_t entries = SIZE_MAX;
  const std::atomic<bool> *stop = nullptr;
  // Takes one step; false when none is left.
  bool take() {
    if (entries == 0 || stopped()) return false;
    --entries;
    return true;
  }
  bool stopped() const { return stop && stop->load(std::memory_order_relaxed); }
};

// The names in the directory open as `fd`, read step by step until the
// end, or until `budget` is stopped or has fewer entries left than the
// names read (which it could not remove anyway).
std::vector<std::string> namesIn(int fd, const Budget &budget);

// Removes everything below the directory open as `top` (taken over), one
// entry per step of `budget`; true when it is empty at the end. Links are
// removed, never followed, and no file-system boundary is crossed: a
// directory on another file system than `top` (a mount point) is left
// with everything below it, as `rm --one-file-system` leaves it.
bool emptyTree(Fd top, Budget &budget);

}  // namespace zot
