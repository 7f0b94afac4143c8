// The staging directory of a run: a private temporary directory, the files
// of the package's 'b', 'x' and 'Z' entries written into it, and its
// recursive removal at the end.
//
// The directory is named "_ZOT" and six characters chosen by mkdtemp, under
// the first base that works of "TMPDIR", "TEMP", "TMP" (when set, even to
// the empty string), "/tmp", "/var/tmp" and "/usr/tmp". Its path, ending in
// "/", is kept in f_temppath, and it has mode 0700 whatever the umask.
//
// An entry's name is its path relative to the work directory, with "/" or
// "\\" between components; leading, trailing and repeated separators
// count as one. The package is untrusted: a name with a ".." component is
// refused, and every component is opened relative to the directory opened
// before it without following symbolic links, so nothing is ever created
// or written outside the work directory. Files and the directories created
// for them get mode 0700. A file whose bytes cannot all be written fails
// its entry, and the first failing entry ends the extraction. An entry's
// bytes come from the fast path (fastwrite.h) where it can give them and
// from extract() otherwise, so every message and result is extract()'s.
//
// Removal never follows symbolic links either: a link is unlinked itself,
// whatever it points to. It works relative to one open directory at a
// time, so neither the depth of the tree nor the length of its paths nor a
// low descriptor limit stops it, and it lets the owner back into a
// directory the application made read-only. Paths the launcher composes
// itself are never cut: a candidate base or an entry name that does not
// fit its buffer is skipped or refused.
#include "staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "fastwrite.h"

using namespace zot;

namespace {

constexpr const char *kEnvNames[] = {"TMPDIR", "TEMP", "TMP"};
constexpr const char *kBaseDirs[] = {"/tmp", "/var/tmp", "/usr/tmp"};
constexpr std::string_view kTemplate = "/_ZOTXXXXXX";
constexpr std::string_view kSeparators = "/\\";
constexpr mode_t kPrivate = 0700;

// The names in the directory open as `fd`, without "." and "..", read with
// getdents64 so that no second descriptor is needed.
std::vector<std::string> namesIn(int fd) {
  std::vector<std::string> names;
  alignas(8) char buf[8192];
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto *d = reinterpret_cast<const dirent64 *>(buf + at);
      std::string_view name = d->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      at += d->d_reclen;
    }
  }
  return names;
}

// Appends the template to the base in `buff` (`size` bytes) and creates
// the directory: 1 with its path and a final "/" in `buff`, or 0. A base
// too long to take the template and the final "/" is not tried.
int tryTempPath(char *buff, size_t size) {
  size_t n = strlen(buff);
  if (n + kTemplate.size() + 1 >= size) return 0;
  memcpy(buff + n, kTemplate.data(), kTemplate.size() + 1);
  if (!mkdtemp(buff)) return 0;
  // mkdtemp leaves out what the umask masks; the directory must be usable
  // by its owner alone under any umask.
  if (chmod(buff, kPrivate) != 0) {
    rmdir(buff);
    return 0;
  }
  size_t end = n + kTemplate.size();
  buff[end] = '/';
  buff[end + 1] = '\0';
  return 1;
}

// Whether the directory `base` can hold a run's directory: the libraries
// written there must be loadable (no noexec mount), and its path must not
// hold the ':' that separates LD_LIBRARY_PATH and PYTHONPATH items.
bool usableBase(const char *base) {
  if (strchr(base, ':')) return false;
  struct statvfs vfs;
  return statvfs(*base ? base : "/", &vfs) != 0 || (vfs.f_flag & ST_NOEXEC) == 0;
}

// Copies the candidate base into `buff`, made absolute, and tries it. A
// relative base is taken relative to the working directory; the path
// handed on never depends on it.
bool tryBase(char *buff, size_t size, const char *base) {
  if (!usableBase(base)) return false;
  // The empty base stands for the root, where the template alone lands.
  bool ok = *base ? absolutePath(buff, size, base) : joinInto(buff, size, {base});
  return ok && tryTempPath(buff, size) == 1;
}

// Splits an entry name into its components: leading, trailing and
// repeated separators count as one.
class Components {
 public:
  explicit Components(std::string_view name) : name_(name) {}
  // The next component, or false at the end.
  bool next(std::string_view &part) {
    at_ = name_.find_first_not_of(kSeparators, at_);
    if (at_ == std::string_view::npos) return false;
    size_t end = name_.find_first_of(kSeparators, at_);
    if (end == std::string_view::npos) end = name_.size();
    part = name_.substr(at_, end - at_);
    at_ = end;
    return true;
  }

 private:
  std::string_view name_;
  size_t at_ = 0;
};

}  // namespace

int zot::makeTempDir(char *buff, size_t size) {
  for (const char *name : kEnvNames) {
    const char *value = getenv(name);
    if (value && tryBase(buff, size, value)) return 1;
  }
  for (const char *dir : kBaseDirs)
    if (tryBase(buff, size, dir)) return 1;
  // Left empty: the last candidate names no directory of ours, and a
  // non-empty f_temppath is what cleanUp removes.
  buff[0] = '\0';
  return 0;
}

int getTempPath(char *buff) {
  return makeTempDir(buff, ZOT_TEMPPATH_SIZE);
}

int testTempPath(char *buff) {
  return tryTempPath(buff, ZOT_TEMPPATH_SIZE);
}

FILE *openTarget(const char *path, const char *name_) {
  // fnm holds the full path for the message about an existing file.
  char fnm[kPathBuf];
  size_t len = strlen(path);
  if (len == 0 || len >= kPathBuf) return nullptr;
  memcpy(fnm, path, len + 1);
  if (fnm[len - 1] == '/') fnm[--len] = '\0';

  size_t total = len, count = 0;
  std::string_view part;
  for (Components c(name_); c.next(part); ++count) {
    if (part == "..") return nullptr;
    total += 1 + part.size();
  }
  if (total >= kPathBuf) return nullptr;
  if (count == 0) {
    // The name is the work directory itself, which is no file to write.
    printf("WARNING: file already exists but should not: %s\n", fnm);
    return nullptr;
  }

  Fd dir(open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return nullptr;
  Components c(name_);
  for (size_t i = 0; c.next(part); ++i) {
    // Appending gives the component NUL-terminated at the end of fnm.
    fnm[len++] = '/';
    const char *here = fnm + len;
    memcpy(fnm + len, part.data(), part.size());
    len += part.size();
    fnm[len] = '\0';
    struct stat st;
    bool exists = fstatat(dir.get(), here, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (i + 1 == count) {
      if (exists) printf("WARNING: file already exists but should not: %s\n", fnm);
      Fd out(
          openat(dir.get(), here, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kPrivate));
      if (!out) return nullptr;
      FILE *fp = fdopen(out.get(), "wb");
      if (fp) out.release();
      return fp;
    }
    // An existing entry of any kind is left as it is; one that is not a
    // directory (a link included) then fails the open below.
    if (!exists && mkdirat(dir.get(), here, kPrivate) == 0) fchmodat(dir.get(), here, kPrivate, 0);
    Fd sub(openat(dir.get(), here, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return nullptr;
    dir = std::move(sub);
  }
  return nullptr;
}

namespace {

// This run's temporary directory, open and share-locked while this process
// lives: the mark that its first phase still runs. Close-on-exec, so the
// application never sees it.
Fd runLock;

void lockRunDirectory(const char *dir) {
  Fd fd(open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd && flock(fd.get(), LOCK_SH | LOCK_NB) == 0) runLock = std::move(fd);
}

constexpr time_t kLeftoverAge = 60;
constexpr std::string_view kPrefix = "_ZOT";

bool isRunDirectoryName(std::string_view name) {
  if (name.size() != kPrefix.size() + 6 || !name.starts_with(kPrefix)) return false;
  for (char c : name.substr(kPrefix.size()))
    if (!isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// Whether some process maps a file from below `dir` or works in it.
bool inUse(const std::string &dir) {
  std::string prefix = dir + "/";
  Fd proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return true;  // cannot tell: leave it
  for (const std::string &pid : namesIn(proc.get())) {
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    char cwd[kPathBuf];
    ssize_t n = readlinkat(proc.get(), (pid + "/cwd").c_str(), cwd, sizeof cwd - 1);
    if (n > 0) {
      std::string_view here(cwd, static_cast<size_t>(n));
      if (here == dir || here.starts_with(prefix)) return true;
    }
    File maps(fopen(("/proc/" + pid + "/maps").c_str(), "re"));
    if (!maps) continue;
    char line[kPathBuf + 128];
    while (fgets(line, sizeof line, maps.get()))
      if (const char *path = strchr(line, '/'); path && std::string_view(path).starts_with(prefix))
        return true;
  }
  return false;
}

}  // namespace

void zot::sweepLeftovers() {
  std::string_view own = removalTarget(state.f_temppath);
  size_t slash = own.rfind('/');
  if (own.empty() || slash == std::string_view::npos) return;
  std::string ownName(own.substr(slash + 1));
  // Processes show the paths they use in /proc canonically: the base is
  // compared in that form, whatever spelling TMPDIR gave it (a closing
  // slash, a symbolic link, a relative path).
  std::unique_ptr<char, FreeDeleter> real(
      realpath(std::string(own.substr(0, slash + 1)).c_str(), nullptr));
  if (!real) return;
  std::string base(real.get());
  if (base.back() != '/') base += '/';
  Fd dir(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  time_t now = time(nullptr);
  for (const std::string &name : namesIn(dir.get())) {
    if (name == ownName || !isRunDirectoryName(name)) continue;
    struct stat st;
    if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
    if (now - st.st_mtime < kLeftoverAge) continue;
    Fd victim(openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!victim || flock(victim.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::string path = base + name;
    if (inUse(path)) continue;
    clear(path.c_str());
  }
}

int zot::extractEntry(TOC *ptoc, FastExtractor *fast) {
  FastBytes bytes = fast ? fast->produce(ptoc) : FastBytes{};
  HeapBytes data;
  if (bytes.kind == FastBytes::kRefused) {
    data.reset(extract(ptoc));
    if (!data) return -1;
    bytes = {FastBytes::kBuffer, data.get(), -1, 0, be32(ptoc->ulen)};
  }
  if (!state.f_workpath) {
    if (!makeTempDir(state.f_temppath, sizeof state.f_temppath)) {
      puts("INTERNAL ERROR: cannot create temporary directory!");
      puts(
          "No usable temporary directory: set TMPDIR to a writable directory on a file system "
          "that allows execution, with no ':' in its path");
      return -1;
    }
    lockRunDirectory(state.f_temppath);
    state.f_workpath = state.f_temppath;
  }
  File out(openTarget(state.f_workpath, ptoc->name));
  // A file that is not complete on disk (a full disk, a file-size limit)
  // fails its entry: a truncated library must never be loaded.
  bool ok = out && writeAll(bytes, fileno(out.get())) && fchmod(fileno(out.get()), kPrivate) == 0;
  if (out && fclose(out.release()) != 0) ok = false;
  if (!ok) {
    printf("%s could not be extracted!\n", ptoc->name);
    return -1;
  }
  return 0;
}

int extract2fs(TOC *ptoc) {
  FastExtractor fast;
  return extractEntry(ptoc, &fast);
}

int extractBinaries(char **workpath) {
  *workpath = nullptr;
  bool ok = true;
  {
    FastExtractor fast;
    walkToc([&ok, &fast](TOC *p) {
      if (ok && isOnDisk(p->typcd)) ok = extractEntry(p, &fast) == 0;
    });
  }
  if (!ok) return -1;
  *workpath = const_cast<char *>(state.f_workpath);
  return 0;
}

std::string_view zot::removalTarget(std::string_view dir) {
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return dir;
}

namespace {

// Lets the owner into a directory it made unreadable or unwritable, so that
// it can be emptied; someone else's directory is left as it is.
void makeEnterable(int parent, const char *name) {
  struct stat st;
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & S_IRWXU) != S_IRWXU && st.st_uid == geteuid())
    fchmodat(parent, name, (st.st_mode & 07777) | S_IRWXU, 0);
}

// Removes everything below the directory open as `top` (taken over). One
// descriptor is open at a time whatever the depth: the walk goes down with
// openat and back up through "..", and holds the names still to visit at
// each level in memory. No path is ever composed, so depth and path length
// set no limit. Links are removed, never followed. An entry that cannot be
// removed stays, and so does every directory above it.
void emptyTree(Fd top) {
  struct Level {
    std::string name;  // in the parent
    std::vector<std::string> names;
    size_t next = 0;
  };
  Fd cur = std::move(top);
  std::vector<Level> levels;
  levels.push_back({"", namesIn(cur.get())});
  while (!levels.empty()) {
    Level &level = levels.back();
    if (level.next < level.names.size()) {
      const char *name = level.names[level.next++].c_str();
      struct stat st;
      if (fstatat(cur.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(st.st_mode)) {
        unlinkat(cur.get(), name, 0);
        continue;
      }
      makeEnterable(cur.get(), name);
      Fd sub(openat(cur.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) continue;
      cur = std::move(sub);
      std::string child = name;
      levels.push_back({std::move(child), namesIn(cur.get())});
      continue;
    }
    std::string name = std::move(level.name);
    levels.pop_back();
    if (levels.empty()) break;
    Fd parent(openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return;
    cur = std::move(parent);
    unlinkat(cur.get(), name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

void clear(const char *dir) {
  std::string_view target = removalTarget(dir);
  if (target.empty()) return;
  std::string path(target);
  makeEnterable(AT_FDCWD, path.c_str());
  Fd top(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top) emptyTree(std::move(top));
  rmdir(path.c_str());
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

void cleanUp() {
  if (state.f_temppath[0] != '\0') clear(state.f_temppath);
}
