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
// its entry, and the first failing entry ends the extraction.
//
// Removal never follows symbolic links either: a link is unlinked itself,
// whatever it points to. Paths that do not fit a kPathBuf buffer are never
// cut: such a candidate, name or entry is skipped or refused.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "launch.h"

using zot::kPathBuf;
using zot::HeapBytes;
using zot::state;

namespace {

constexpr const char *kEnvNames[] = {"TMPDIR", "TEMP", "TMP"};
constexpr const char *kBaseDirs[] = {"/tmp", "/var/tmp", "/usr/tmp"};
constexpr std::string_view kTemplate = "/_ZOTXXXXXX";
constexpr std::string_view kSeparators = "/\\";
constexpr mode_t kPrivate = 0700;

struct FileCloser {
  void operator()(FILE *fp) const { fclose(fp); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// An owned file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  Fd &operator=(Fd &&other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Copies the candidate base into `buff` and tries it; a base too long to
// take the template and the final "/" is skipped.
bool tryBase(char *buff, const char *base) {
  size_t n = strlen(base);
  if (n + kTemplate.size() + 1 >= kPathBuf) return false;
  memcpy(buff, base, n + 1);
  return testTempPath(buff) == 1;
}

// The components of an entry name, in order.
std::vector<std::string_view> components(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  while ((at = name.find_first_not_of(kSeparators, at)) != std::string_view::npos) {
    size_t end = name.find_first_of(kSeparators, at);
    if (end == std::string_view::npos) end = name.size();
    parts.push_back(name.substr(at, end - at));
    at = end;
  }
  return parts;
}

}  // namespace

int testTempPath(char *buff) {
  size_t n = strlen(buff);
  if (n + kTemplate.size() + 1 >= kPathBuf) return 0;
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

int getTempPath(char *buff) {
  for (const char *name : kEnvNames) {
    const char *value = getenv(name);
    if (value && tryBase(buff, value)) return 1;
  }
  for (const char *dir : kBaseDirs)
    if (tryBase(buff, dir)) return 1;
  // Left empty: the last candidate names no directory of ours, and a
  // non-empty f_temppath is what cleanUp removes.
  buff[0] = '\0';
  return 0;
}

FILE *openTarget(const char *path, const char *name_) {
  // fnm holds the full path for the message about an existing file.
  char fnm[kPathBuf];
  size_t len = strlen(path);
  if (len == 0 || len >= kPathBuf) return nullptr;
  memcpy(fnm, path, len + 1);
  if (fnm[len - 1] == '/') fnm[--len] = '\0';

  std::vector<std::string_view> parts = components(name_);
  size_t total = len;
  for (std::string_view part : parts) {
    if (part == "..") return nullptr;
    total += 1 + part.size();
  }
  if (total >= kPathBuf) return nullptr;
  if (parts.empty()) {
    // The name is the work directory itself, which is no file to write.
    printf("WARNING: file already exists but should not: %s\n", fnm);
    return nullptr;
  }

  Fd dir(open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return nullptr;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Appending gives the component NUL-terminated at the end of fnm.
    fnm[len++] = '/';
    const char *part = fnm + len;
    memcpy(fnm + len, parts[i].data(), parts[i].size());
    len += parts[i].size();
    fnm[len] = '\0';
    struct stat st;
    bool exists = fstatat(dir.get(), part, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (i + 1 == parts.size()) {
      if (exists) printf("WARNING: file already exists but should not: %s\n", fnm);
      Fd out(
          openat(dir.get(), part, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kPrivate));
      if (!out) return nullptr;
      FILE *fp = fdopen(out.get(), "wb");
      if (fp) out.release();
      return fp;
    }
    // An existing entry of any kind is left as it is; one that is not a
    // directory (a link included) then fails the open below.
    if (!exists && mkdirat(dir.get(), part, kPrivate) == 0) fchmodat(dir.get(), part, kPrivate, 0);
    Fd sub(openat(dir.get(), part, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return nullptr;
    dir = std::move(sub);
  }
  return nullptr;
}

int extract2fs(TOC *ptoc) {
  // extract reports its own failures.
  HeapBytes data(extract(ptoc));
  if (!data) return -1;
  if (!state.f_workpath) {
    if (!getTempPath(state.f_temppath)) {
      puts("INTERNAL ERROR: cannot create temporary directory!");
      return -1;
    }
    state.f_workpath = state.f_temppath;
  }
  File out(openTarget(state.f_workpath, ptoc->name));
  // A file that is not complete on disk (a full disk, a file-size limit)
  // fails its entry: a truncated library must never be loaded.
  size_t ulen = zot::be32(ptoc->ulen);
  bool ok = out && fwrite(data.get(), 1, ulen, out.get()) == ulen && fflush(out.get()) == 0 &&
            fchmod(fileno(out.get()), kPrivate) == 0;
  if (out && fclose(out.release()) != 0) ok = false;
  if (!ok) {
    printf("%s could not be extracted!\n", ptoc->name);
    return -1;
  }
  return 0;
}

int extractBinaries(char **workpath) {
  *workpath = nullptr;
  for (TOC *ptoc = state.f_tocbuff; reinterpret_cast<char *>(ptoc) < state.f_tocend;
       ptoc = incrementTocPtr(ptoc)) {
    char typcd = ptoc->typcd;
    if ((typcd == 'b' || typcd == 'x' || typcd == 'Z') && extract2fs(ptoc) != 0) return -1;
  }
  *workpath = const_cast<char *>(state.f_workpath);
  return 0;
}

void clear(const char *dir) {
  // Trailing separators are dropped for the open and the rmdir, so that a
  // symbolic link in the directory's place is neither followed nor emptied;
  // a path of separators alone names no directory to remove.
  size_t n = strlen(dir);
  while (n > 0 && dir[n - 1] == '/') --n;
  if (n == 0 || n + 1 >= kPathBuf) return;
  // One buffer per level of the tree: on the heap, so that a deep tree
  // cannot exhaust the stack.
  auto fnm = std::make_unique<char[]>(kPathBuf);
  memcpy(fnm.get(), dir, n);
  fnm[n] = '\0';
  int fd = open(fnm.get(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (DIR *d = fdopendir(fd)) {
      fnm[n] = '/';
      while (dirent *e = readdir(d)) removeOne(fnm.get(), static_cast<int>(n + 1), e->d_name);
      closedir(d);
      fnm[n] = '\0';
    } else {
      close(fd);
    }
  }
  rmdir(fnm.get());
}

void removeOne(char *pnm, int pos, const char *fnm) {
  if (strcmp(fnm, ".") == 0 || strcmp(fnm, "..") == 0) return;
  size_t k = strlen(fnm);
  if (pos < 0 || static_cast<size_t>(pos) + k >= kPathBuf) return;
  memcpy(pnm + pos, fnm, k + 1);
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
