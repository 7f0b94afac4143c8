// The staging directory of a run: choosing its base, creating it, owning
// the run's directories, and opening the files of the package's entries
// below it.
//
// The directory is named "_ZOT" and six characters chosen by mkdtemp, under
// the first base that works of "TMPDIR", "TEMP", "TMP" (when set, even to
// the empty string), "/tmp", "/var/tmp" and "/usr/tmp": a directory on a
// file system that allows execution, no ':' in its canonical path, whose
// files the package's interpreter can load modules from, and out of other
// users' reach up to "/" (place.h). Its path, the base's canonical path
// followed by the directory's name and "/", is kept by the run's owner
// (RunDirectory), and it has mode 0700 whatever the umask.
//
// An entry's name is its path relative to the work directory, with "/" or
// "\\" between components; leading, trailing and repeated separators
// count as one. The package is untrusted: a name with a ".." component is
// refused, and every component is opened relative to the directory opened
// before it without following symbolic links, so nothing is ever created
// or written outside the work directory. Files and the directories created
// for them get mode 0700. Paths the launcher composes itself are never
// cut: a candidate base or an entry name that does not fit its buffer is
// skipped or refused.
//
// Writing the entries is the extraction's (workdir.h), removing a
// directory tree is removal.h's, and the leftovers of killed runs are the
// sweep's (sweep.h), as is the lock that marks a run's directory as live.
#include "staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "place.h"
#include "sweep.h"

using namespace zot;

namespace {

constexpr const char *kEnvNames[] = {"TMPDIR", "TEMP", "TMP"};
constexpr std::string_view kTemplate = "/_ZOTXXXXXX";
constexpr std::string_view kSeparators = "/\\";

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

// Whether the bytes `s` are UTF-8 as Python's decoder takes it: no
// overlong forms, no encoded surrogates, nothing past U+10FFFF.
bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;  // the continuation bytes
    uint32_t cp, least;
    if (c >= 0xc2 && c <= 0xdf) {
      n = 1, cp = c & 0x1fu, least = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2, cp = c & 0x0fu, least = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3, cp = c & 0x07u, least = 0x10000;
    } else {
      return false;
    }
    if (s.size() - i - 1 < n) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3fu);
    }
    if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// Whether the directory `base` (canonical) can hold a run's directory: the
// libraries written there must be loadable (no noexec mount), its path
// must not hold the ':' that separates LD_LIBRARY_PATH and PYTHONPATH
// items, and the package's interpreter must be able to load its modules
// from there.
bool usableBase(const std::string &base) {
  if (base.find(':') != std::string::npos || !interpreterCanName(base.c_str())) return false;
  struct statvfs vfs;
  return statvfs(base.empty() ? "/" : base.c_str(), &vfs) != 0 || (vfs.f_flag & ST_NOEXEC) == 0;
}

// Tries the candidate base `base`, which `what` names in a message (the
// variable that gave it, or the base itself), copying its canonical path
// into `buff` first. A relative base is taken relative to the working
// directory; the path handed on never depends on it. A base that others
// could change (place.h) is passed over with one line saying why: the
// run's libraries would be loaded from a place someone else could swap.
bool tryBase(char *buff, size_t size, const char *base, const char *what) {
  Place place = checkPlace(base);
  if (place.missing) return false;
  if (!place.safe()) {
    reportUnsafePlace(what, place);
    return false;
  }
  if (!usableBase(place.real)) return false;
  // The root is the empty path, where the template alone lands.
  return joinInto(buff, size, {place.real.c_str()}) && tryTempPath(buff, size) == 1;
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

bool zot::interpreterCanName(const char *path) {
  return pyVersion() < 312 || validUtf8(path);
}

int zot::makeTempDir(char *buff, size_t size) {
  for (const char *name : kEnvNames) {
    const char *value = getenv(name);
    if (value && tryBase(buff, size, value, (std::string(name) + " " + value).c_str())) return 1;
  }
  for (const char *dir : kTempBases)
    if (tryBase(buff, size, dir, dir)) return 1;
  // Left empty: the last candidate names no directory of ours, and a
  // non-empty temporary path is what cleanUp removes.
  buff[0] = '\0';
  return 0;
}

RunDirectory zot::runDirectory;

bool RunDirectory::create() {
  if (!makeTempDir(f_temppath, sizeof f_temppath)) {
    puts("INTERNAL ERROR: cannot create temporary directory!");
    puts(
        "No usable temporary directory: set TMPDIR to a writable directory on a file system "
        "that allows execution, with no ':' in its path");
    return false;
  }
  lockRunDirectory(f_temppath);
  f_workpath = f_temppath;
  f_writeFailed = false;
  return true;
}

bool RunDirectory::adopt(const char *dir) {
  if (!joinInto(f_temppath, sizeof f_temppath, {dir, "/"})) return false;
  lockRunDirectory(f_temppath);
  f_workpath = f_temppath;
  f_writeFailed = false;
  return true;
}

void RunDirectory::reportWriteFailure(const char *name) {
  f_writeFailed = true;
  if (!f_tentative) printf("%s could not be extracted!\n", name);
}

void RunDirectory::remove() const {
  if (f_temppath[0] != '\0') clear(f_temppath);
}

void RunDirectory::forget() {
  f_temppath[0] = '\0';
  f_workpath = nullptr;
  unlockRunDirectory();
}

void cleanUp() {
  runDirectory.remove();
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
    // directory (a link included) then fails the open below. A directory
    // that another extraction thread made since the look is made private
    // here too, so that its files go in whichever thread gets there first.
    if (!exists && (mkdirat(dir.get(), here, kPrivate) == 0 || errno == EEXIST))
      fchmodat(dir.get(), here, kPrivate, 0);
    Fd sub(openat(dir.get(), here, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return nullptr;
    dir = std::move(sub);
  }
  return nullptr;
}

namespace {

// The components of an entry name; false for a name openTarget refuses
// or that names no file.
bool splitName(const char *name_, std::vector<std::string> &parts) {
  std::string_view part;
  for (Components c(name_); c.next(part);) {
    if (part == "..") return false;
    parts.emplace_back(part);
  }
  return !parts.empty();
}

}  // namespace

bool zot::targetPath(const char *name, std::string *path) {
  std::vector<std::string> parts;
  if (!splitName(name, parts)) return false;
  path->clear();
  for (const std::string &part : parts) {
    if (!path->empty()) *path += '/';
    *path += part;
  }
  return true;
}

size_t zot::existingDirs(const char *path, const char *name) {
  std::vector<std::string> parts;
  if (!splitName(name, parts)) return 0;
  Fd dir(open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  size_t n = 0;
  for (; dir && n + 1 < parts.size(); ++n) {
    Fd sub(openat(dir.get(), parts[n].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) break;
    dir = std::move(sub);
  }
  return n;
}

void zot::discardTarget(const char *path, const char *name, size_t kept) {
  std::vector<std::string> parts;
  if (!splitName(name, parts)) return;
  // Down to the file's directory, noting each directory's identity, then
  // back up through "..", checked to be the directory come from.
  struct Level {
    dev_t dev;
    ino_t ino;
  };
  std::vector<Level> levels;
  Fd dir(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!dir || fstat(dir.get(), &st) != 0) return;
  levels.push_back({st.st_dev, st.st_ino});
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd sub(openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub || fstat(sub.get(), &st) != 0) return;
    dir = std::move(sub);
    levels.push_back({st.st_dev, st.st_ino});
  }
  if (fstatat(dir.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode) || unlinkat(dir.get(), parts.back().c_str(), 0) != 0)
    return;
  for (size_t depth = parts.size() - 1; depth > kept; --depth) {
    Fd parent(openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const Level &up = levels[depth - 1];
    if (!parent || fstat(parent.get(), &st) != 0 || st.st_dev != up.dev || st.st_ino != up.ino)
      return;
    dir = std::move(parent);
    if (unlinkat(dir.get(), parts[depth - 1].c_str(), AT_REMOVEDIR) != 0) return;
  }
}

bool zot::statTarget(int dir, const char *name, struct stat *st) {
  std::vector<std::string> parts;
  if (!splitName(name, parts)) return false;
  Fd at(dup(dir));
  for (size_t i = 0; at && i + 1 < parts.size(); ++i)
    at = Fd(openat(at.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return at && fstatat(at.get(), parts.back().c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}
