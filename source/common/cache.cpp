// The extraction cache (see cache.h).
//
// Layout: the cache root is "zot" in $XDG_CACHE_HOME (an absolute path),
// else in $HOME/.cache; it holds one directory per package, named by the
// package's build hash (16 to 64 lowercase hexadecimal digits, the name of
// its 'c' entry), with the package's on-disk entries below it as the first
// phase writes them and the stamp file ".zotcache" holding the hash and a
// newline.
//
// Nothing in the cache is trusted:
// - the root must be a directory (not a link) of this user's, mode 0700 or
//   stricter, on a file system that allows execution, with no ':' in its
//   canonical path, that the package's interpreter can name
//   (interpreterCanName), and every directory above it must be out of
//   other users' reach (place.h): root's or this user's, and writable by no
//   one else unless sticky. Otherwise the run extracts into a temporary
//   directory as usual, with one line saying why when the directories
//   above are the reason. The root is then used by its canonical path:
//   no one else can rename anything along it;
// - a package's directory is used only when it is a directory of this
//   user's, mode 0700 or stricter, holding the stamp with the hash and
//   every on-disk entry as a regular file of this user's with its
//   extracted size, each reached without following links. Anything else
//   under the name (a damaged directory, a link, a file) is moved aside
//   under a fresh name, so that no run sees it half removed, removed, and
//   the directory is built again;
// - a directory is built under a fresh temporary name in the root and
//   renamed to the hash as a whole once complete, without replacing one
//   that a concurrent first run finished first (which is then used).
//   Temporary names are those of run directories ("_ZOT" and six
//   characters), and a build holds its directory's lock as a run does, so
//   that a build starting later sweeps, as the first phase sweeps a
//   temporary base (sweep.h), what builds killed outright left.
// - a run holds a shared lock on the package's directory from before it
//   checks it until its application ends (the descriptor is inherited),
//   and the directory is moved aside (rebuilt, cleared) only under an
//   exclusive lock: a live run's directory is never taken from it;
// - a fill that cannot write a file (a full disk) leaves nothing and the
//   run extracts into a temporary directory instead.
// A run that uses the cache re-executes itself in place: there is nothing
// to remove when the application ends, so no process waits for it. The
// sweep of the root runs on a thread during a fill and ends with it.
#include "cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "archive.h"
#include "contract.h"
#include "place.h"
#include "removal.h"
#include "schedule.h"
#include "self.h"
#include "staging.h"
#include "sweep.h"

namespace zot {

namespace {

constexpr char kStamp[] = ".zotcache";

// The package's build hash, or null when it asks for no cache (or names
// no hash this launcher would use as a file name).
const char *cacheKey() {
  const char *key = nullptr;
  bool onDisk = false;
  walkToc([&](TOC *p) {
    if (p->typcd == kCacheKey && !key) key = p->name;
    if (isOnDisk(p->typcd)) onDisk = true;
  });
  if (!key || !onDisk) return nullptr;
  size_t n = strlen(key);
  if (n < 16 || n > 64 || strspn(key, "0123456789abcdef") != n) return nullptr;
  return key;
}

bool privateDirectory(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 077) == 0;
}

// Directories made here get mode 0700 exactly, whatever the umask.
struct NoUmask {
  mode_t old = umask(0);
  ~NoUmask() { umask(old); }
};

// Opens the cache root, creating it and the cache home where missing;
// `path` gets its canonical path ending in "/". No descriptor when it
// cannot serve; one line says why when the cache home is within others'
// reach.
Fd openRoot(std::string &path) {
  const char *xdg = getenv("XDG_CACHE_HOME");
  const char *home = getenv("HOME");
  std::string base;
  if (xdg && xdg[0] == '/')
    base = xdg;
  else if (home && home[0] == '/')
    base = std::string(home) + "/.cache";
  else
    return Fd();
  // The work path goes into LD_LIBRARY_PATH and PYTHONPATH: no ':' in it,
  // as given and once canonical; and the interpreter loads its modules
  // from there.
  if (base.find(':') != std::string::npos || !interpreterCanName(base.c_str())) return Fd();
  NoUmask keep;
  mkdir(base.c_str(), 0700);
  // Every directory above the root must be out of other users' reach:
  // one who could rename one of them could swap the checked tree for a
  // tree of their own between the check and the loading.
  Place place = checkPlace(base.c_str());
  if (place.missing) return Fd();
  if (!place.safe()) {
    reportUnsafePlace(("extraction cache in " + base).c_str(), place);
    return Fd();
  }
  if (place.real.find(':') != std::string::npos) return Fd();
  Fd b(open(place.real.empty() ? "/" : place.real.c_str(),
            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!b) return Fd();
  mkdirat(b.get(), kCacheRoot, 0700);
  Fd root(openat(b.get(), kCacheRoot, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct statvfs vfs;
  if (!root || !privateDirectory(root.get()) || fstatvfs(root.get(), &vfs) != 0 ||
      (vfs.f_flag & ST_NOEXEC) != 0)
    return Fd();
  path = place.real + "/" + kCacheRoot + "/";
  return root;
}

// Whether `name` in the root is still the directory open as `dir`.
bool namedBy(int root, const char *name, int dir) {
  struct stat named, opened;
  return fstatat(root, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(dir, &opened) == 0 &&
         named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// Whether the directory `dir` is the complete extraction of this package.
bool intact(int dir, const char *key) {
  if (!privateDirectory(dir)) return false;
  Fd stamp(openat(dir, kStamp, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  char text[80] = "";
  struct stat st;
  if (!stamp || fstat(stamp.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
    return false;
  ssize_t n = read(stamp.get(), text, sizeof text - 1);
  std::string expected = std::string(key) + "\n";
  if (n != static_cast<ssize_t>(expected.size()) ||
      expected.compare(0, expected.size(), text, expected.size()) != 0)
    return false;
  bool ok = true;
  walkToc([&](TOC *p) {
    if (!ok || !isOnDisk(p->typcd)) return;
    ok = statTarget(dir, p->name, &st) && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
         uint64_t(st.st_size) == extractedSize(p);
  });
  return ok;
}

// Removes whatever has the name `key` in the root, unless a run holds it:
// moved aside first, onto an empty directory of a fresh name, so that no
// run finds it half removed; links and files are unlinked. A directory is
// locked exclusively first: one that a live run holds (its shared lock,
// runFromCache) stays where it is, and this run then extracts into a
// temporary directory instead.
void discard(int root, const std::string &rootPath, const char *key) {
  struct stat st;
  if (fstatat(root, key, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlinkat(root, key, 0);
    return;
  }
  Fd held(openat(root, key, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!held || flock(held.get(), LOCK_EX | LOCK_NB) != 0 || !namedBy(root, key, held.get())) return;
  std::string aside = rootPath + "_ZOTXXXXXX";
  NoUmask keep;
  if (!mkdtemp(aside.data())) return;
  const char *name = aside.c_str() + rootPath.size();
  if (renameat(root, key, root, name) != 0) {
    unlinkat(root, name, AT_REMOVEDIR);
    return;
  }
  Budget unbounded;
  Fd top = openForRemoval(root, name);
  if (top) emptyTree(std::move(top), unbounded);
  unlinkat(root, name, AT_REMOVEDIR);
}

// Extracts the package into a fresh directory of the root and renames it
// to `key` as a whole: 0 (built, or a concurrent run built it first), -1
// after a message, kStopped, or kNoCache (a file could not be written:
// nothing is left). Until it is renamed, the directory is the run's
// temporary directory, which cleanUp removes.
int build(int root, const std::string &rootPath, const char *key, const sigset_t &forwarded) {
  std::string tmp = rootPath + "_ZOTXXXXXX";
  {
    NoUmask keep;
    if (tmp.size() + 2 > kPathBuf || !mkdtemp(tmp.data())) return kNoCache;
  }
  runDirectory.adopt(tmp.c_str());
  // What fills killed outright left is swept meanwhile, by a thread that
  // the fill's end stops: nothing of it delays the start. A directory of
  // the root named like a run's is only ever used by the fill (or the
  // removal) that holds its lock, so the lock alone tells a leftover.
  SweepLimits limits;
  limits.lockAlone = true;
  BackgroundSweep sweep(rootPath, tmp.substr(rootPath.size()), limits);
  sweep.start();
  char *workpath = nullptr;
  // A file that cannot be written (a full disk, a quota) ends the fill,
  // not the run, which extracts into a temporary directory as it does
  // when the root cannot serve. Damage ends the run after its message.
  runDirectory.setTentative(true);
  int rc = extractAll(&workpath, &forwarded);
  runDirectory.setTentative(false);
  if (rc == -1 && runDirectory.writeFailed()) {
    runDirectory.remove();
    runDirectory.forget();
    return kNoCache;
  }
  if (rc != 0) return rc;
  const char *name = tmp.c_str() + rootPath.size();
  Fd dir(openat(root, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  Fd stamp(
      dir ? openat(dir.get(), kStamp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
          : -1);
  std::string text = std::string(key) + "\n";
  bool ok = stamp && write(stamp.get(), text.data(), text.size()) == ssize_t(text.size());
  // Complete, or absent: a concurrent run's finished directory stays.
  if (ok) {
    int renamed = renameat2(root, name, root, key, RENAME_NOREPLACE);
    // A file system without the flag: a plain rename replaces no directory
    // that holds anything, and a complete one always holds the stamp.
    if (renamed != 0 && errno == EINVAL) renamed = renameat(root, name, root, key);
    ok = renamed == 0;
  }
  if (!ok) runDirectory.remove();
  runDirectory.forget();
  return 0;
}

// Replaces this process by the second phase working in `work`.
int execInto(char **argv, const char *thisfile, const std::string &work, const sigset_t &oldmask) {
  setenv(kPass2, work.c_str(), 1);
  char ldpath[] = "LD_LIBRARY_PATH";
  exportWorkpath(const_cast<char *>(work.c_str()), ldpath);
  fflush(nullptr);
  sigprocmask(SIG_SETMASK, &oldmask, nullptr);
  execv(selfExecPath(thisfile), argv);
  int err = errno;
  printf("Cannot execute %s: %s\n", thisfile, strerror(err));
  return 127;
}

}  // namespace

int runFromCache(char **argv, const char *thisfile, const sigset_t &forwarded,
                 const sigset_t &oldmask) {
  const char *key = cacheKey();
  if (!key) return kNoCache;
  std::string rootPath;
  Fd root = openRoot(rootPath);
  if (!root) return kNoCache;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Not close-on-exec: the application holds the directory's shared
    // lock for as long as it runs, so that no clearing or rebuilding takes
    // it away meanwhile (discard, and zotpack --clear-cache, lock it
    // exclusively first). Locked before it is checked, and checked to be
    // still under its name once locked.
    Fd dir(openat(root.get(), key, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (dir && flock(dir.get(), LOCK_SH | LOCK_NB) == 0 && namedBy(root.get(), key, dir.get()) &&
        intact(dir.get(), key)) {
      // Every directory above the root is out of other users' reach and
      // the root is private: what was checked is what runs.
      return execInto(argv, thisfile, rootPath + key + "/", oldmask);
    }
    dir = Fd();
    if (attempt > 0) break;
    discard(root.get(), rootPath, key);
    int rc = build(root.get(), rootPath, key, forwarded);
    if (rc != 0) return rc;
  }
  return kNoCache;
}

}  // namespace zot
