// libFuzzer target: an entry's name as the first phase turns it into a path.
// openTarget is called with the name below a work directory that holds
// links leading out of it; whatever the name, nothing may be created or
// written anywhere but below the work directory, and the links and their
// targets stay as they were.
//
// Each input costs a few directory reads and the removal of what it made:
// the top of the scratch directory and the directory outside hold known
// names only, so one listing of each shows anything out of place, and the
// work directory is put back by removing what is not one of its links (a
// link that changed is a fault). The scratch directory is on a memory
// file system where there is one (/dev/shm), so that creating and removing
// directories costs no disk journal.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "staging.h"
#include "zot.h"

namespace {

std::string root, work, outside;

// The work directory's links and where they lead.
struct Link {
  const char *name;
  std::string target;
};
Link links[3];

// The names in `dir`, one level.
std::set<std::string> names(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  if (!d) abort();
  std::set<std::string> found;
  while (dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) found.insert(e->d_name);
  closedir(d);
  return found;
}

bool isLinkTo(const std::string &path, const std::string &target) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n >= 0 && std::string(buf, static_cast<size_t>(n)) == target;
}

// Puts the work directory back as it was made: removes everything but its
// three links, which must be as they were.
void resetWork() {
  for (const std::string &name : names(work)) {
    bool link = false;
    for (const Link &l : links) link = link || name == l.name;
    if (link) continue;
    std::string path = work + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) abort();
    if (S_ISDIR(st.st_mode))
      clear(path.c_str());
    else if (unlink(path.c_str()) != 0)
      abort();
  }
  for (const Link &l : links)
    if (!isLinkTo(work + "/" + l.name, l.target)) abort();
  if (names(work).size() != std::size(links)) abort();
}

// The scratch directory's base: a memory file system where it can be used.
std::string base() {
  struct stat st;
  if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK | X_OK) == 0)
    return "/dev/shm";
  return "/tmp";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!freopen("/dev/null", "w", stdout)) abort();
  std::string templ = base() + "/zotfuzz.XXXXXX";
  if (!mkdtemp(templ.data())) abort();
  root = templ;
  atexit([] { clear(root.c_str()); });
  work = root + "/work";
  outside = root + "/outside";
  if (mkdir(outside.c_str(), 0700) != 0 || mkdir(work.c_str(), 0700) != 0) abort();
  FILE *keep = fopen((outside + "/keep").c_str(), "w");
  if (!keep) abort();
  fputs("keep", keep);
  fclose(keep);
  links[0] = {"dirlink", outside};
  links[1] = {"filelink", outside + "/keep"};
  links[2] = {"dangling", outside + "/new"};
  for (const Link &l : links)
    if (symlink(l.target.c_str(), (work + "/" + l.name).c_str()) != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string name(reinterpret_cast<const char *>(data), size);
  name = name.substr(0, name.find('\0'));
  if (FILE *fp = openTarget((work + "/").c_str(), name.c_str())) {
    fputs("written", fp);
    fclose(fp);
  }
  // Only "work" and "outside" at the top, "outside" untouched.
  if (names(root) != std::set<std::string>{"outside", "work"}) abort();
  if (names(outside) != std::set<std::string>{"keep"}) abort();
  struct stat st;
  if (lstat((outside + "/keep").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) abort();
  char keep[8] = {};
  FILE *k = fopen((outside + "/keep").c_str(), "r");
  if (!k || fread(keep, 1, sizeof keep, k) != 4 || strcmp(keep, "keep") != 0) abort();
  fclose(k);
  resetWork();
  return 0;
}
