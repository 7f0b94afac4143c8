// Removal of a directory tree below a directory the caller names or holds
// open.
//
// Every step works relative to a descriptor: a directory is opened with
// O_NOFOLLOW and checked (a directory, this user's) after it is opened, the
// names in it are removed relative to that descriptor, and a directory the
// application made unreadable or unwritable is opened without access
// (O_PATH) and given back its owner's access through that descriptor. So
// no name is resolved twice and a link swapped into the tree at any moment
// is removed, never followed, and no one else's file changes mode.
//
// The walk holds one descriptor at a time whatever the depth: it goes down
// with openat and back up through "..", which it checks is the directory it
// came from, and keeps in memory, at each level, the step of names being
// visited (a buffer of getdents64) and the names that stay; the next step
// is read once one is done, from the directory reopened through ".."
// when the walk went down meanwhile.
// No path is composed, so neither depth nor path length nor a low
// descriptor limit stops it. An entry that cannot be removed stays, and so
// does every directory above it; so does a directory on another file
// system than the top (a mount point): the walk never crosses into it.
// The names of a directory are read in steps and removed as they come, so
// that a directory of a million names neither delays a stop nor is read
// further than the budget could remove.
#include "removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>

#include "zot.h"

namespace zot {

bool NameReader::next(std::vector<std::string> &names) {
  names.clear();
  alignas(8) char buf[8192];
  long n = syscall(SYS_getdents64, fd_, buf, sizeof buf);
  if (n <= 0) return false;
  for (long at = 0; at < n;) {
    const auto *d = reinterpret_cast<const dirent64 *>(buf + at);
    std::string_view name = d->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    at += d->d_reclen;
  }
  return true;
}

std::vector<std::string> namesIn(int fd) {
  std::vector<std::string> names, step;
  for (NameReader reader(fd); reader.next(step);)
    for (std::string &name : step) names.push_back(std::move(name));
  return names;
}

std::vector<std::string> namesIn(int fd, const Budget &budget) {
  std::vector<std::string> names, step;
  for (NameReader reader(fd);
       !budget.stopped() && names.size() <= budget.entries && reader.next(step);)
    for (std::string &name : step) names.push_back(std::move(name));
  return names;
}

std::string_view removalTarget(std::string_view dir) {
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return dir;
}

namespace {

constexpr mode_t kOwnerAll = S_IRWXU;

bool ownDirectory(const struct stat &st) {
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

// Gives the owner back read, write and search access to the directory open
// as `fd` (with or without access of its own). The kernel changes the mode
// of the opened file itself: an O_PATH descriptor is reached through its
// /proc entry, which names that descriptor, not a path.
bool letOwnerIn(int fd, const struct stat &st) {
  mode_t mode = (st.st_mode & 07777) | kOwnerAll;
  if (fchmod(fd, mode) == 0) return true;
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return chmod(self, mode) == 0;
}

}  // namespace

Fd openForRemoval(int parent, const char *name) {
  constexpr int kDir = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  struct stat st;
  Fd fd(openat(parent, name, O_RDONLY | kDir));
  if (fd) {
    if (fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fd();
    // Someone else's directory is emptied as far as its mode allows, and
    // its mode is never changed.
    if (st.st_uid == geteuid() && (st.st_mode & kOwnerAll) != kOwnerAll) letOwnerIn(fd.get(), st);
    return fd;
  }
  // This user's directory without read access: opened without any,
  // checked, let in, then reopened through the descriptor.
  Fd bare(openat(parent, name, O_PATH | kDir));
  if (!bare || fstat(bare.get(), &st) != 0 || !ownDirectory(st)) return Fd();
  if (!letOwnerIn(bare.get(), st)) return Fd();
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", bare.get());
  Fd reopened(open(self, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat again;
  if (!reopened || fstat(reopened.get(), &again) != 0 || again.st_ino != st.st_ino ||
      again.st_dev != st.st_dev)
    return Fd();
  return reopened;
}

bool emptyTree(Fd top, Budget &budget) {
  struct Level {
    Level(std::string n, const struct stat &st)
        : name(std::move(n)), dev(st.st_dev), ino(st.st_ino) {}
    std::string name;  // in the parent
    dev_t dev;
    ino_t ino;
    std::vector<std::string> names;  // the step being visited
    size_t next = 0;
    bool more = true;  // names not read yet
    bool complete = true;
    std::set<std::string> passed;  // names visited that stay
  };
  // The next step of the level's names, read from `cur`, its directory:
  // false when it has none left. A directory reopened through ".." reads
  // again from its start, where what was removed is gone and what stays
  // was noted as passed.
  auto refill = [&budget](Level &level, int cur) {
    std::vector<std::string> step;
    while (level.next >= level.names.size() && level.more && !budget.stopped()) {
      level.names.clear();
      level.next = 0;
      if (!NameReader(cur).next(step)) level.more = false;
      for (std::string &name : step)
        if (!level.passed.count(name)) level.names.push_back(std::move(name));
    }
    return level.next < level.names.size();
  };
  struct stat st;
  if (fstat(top.get(), &st) != 0) return false;
  const dev_t device = st.st_dev;
  Fd cur = std::move(top);
  std::vector<Level> levels;
  levels.emplace_back("", st);
  while (!levels.empty()) {
    Level &level = levels.back();
    if (refill(level, cur.get())) {
      if (!budget.take()) return false;
      const std::string &entry = level.names[level.next++];
      const char *name = entry.c_str();
      if (fstatat(cur.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      bool stays = false;
      if (!S_ISDIR(st.st_mode)) {
        stays = unlinkat(cur.get(), name, 0) != 0;
      } else if (st.st_dev != device) {
        // Another file system mounted here stays as it is, and so does
        // everything above it.
        stays = true;
      } else {
        Fd sub = openForRemoval(cur.get(), name);
        if (sub && fstat(sub.get(), &st) == 0 && st.st_dev == device) {
          cur = std::move(sub);
          levels.emplace_back(std::string(entry), st);
          continue;
        }
        stays = true;
      }
      if (stays) {
        level.complete = false;
        level.passed.insert(entry);
      }
      continue;
    }
    if (level.more) return false;  // stopped
    bool complete = level.complete;
    std::string name = std::move(level.name);
    levels.pop_back();
    if (levels.empty()) return complete;
    // Back up to the directory this one was opened from, or stop: it was
    // moved away meanwhile.
    Fd parent(openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent || fstat(parent.get(), &st) != 0 || st.st_dev != levels.back().dev ||
        st.st_ino != levels.back().ino)
      return false;
    cur = std::move(parent);
    if (!complete || unlinkat(cur.get(), name.c_str(), AT_REMOVEDIR) != 0) {
      levels.back().complete = false;
      levels.back().passed.insert(name);
    }
  }
  return true;
}

}  // namespace zot

using namespace zot;

void clear(const char *dir) {
  std::string_view target = removalTarget(dir);
  if (target.empty()) return;
  std::string path(target);
  Budget unbounded;
  Fd top = openForRemoval(AT_FDCWD, path.c_str());
  if (top) emptyTree(std::move(top), unbounded);
  unlinkat(AT_FDCWD, path.c_str(), AT_REMOVEDIR);
}

void removeOne(char *pnm, int pos, const char *fnm) {
  if (strcmp(fnm, ".") == 0 || strcmp(fnm, "..") == 0) return;
  if (pos < 0 || static_cast<size_t>(pos) >= ZOT_REMOVEPATH_SIZE) return;
  pnm[pos] = '\0';
  if (!joinInto(pnm + pos, ZOT_REMOVEPATH_SIZE - static_cast<size_t>(pos), {fnm})) return;
  struct stat st;
  if (lstat(pnm, &st) != 0) return;
  if (S_ISDIR(st.st_mode))
    clear(pnm);
  else
    unlink(pnm);
}
