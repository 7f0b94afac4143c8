// libFuzzer target: an entry's name as the first phase turns it into a path.
// openTarget is called with the name below a work directory that holds
// links leading out of it; whatever the name, nothing may be created or
// written anywhere but below the work directory, and the links' targets
// stay as they were.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "staging.h"
#include "zot.h"

namespace {

std::string root, work, outside;

// Every path below `dir`, links not followed.
std::set<std::string> entries(const std::string &dir) {
  namespace fs = std::filesystem;
  std::set<std::string> names;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().string());
  if (ec) abort();
  return names;
}

std::set<std::string> outsideBefore;

void resetWork() {
  clear(work.c_str());
  if (mkdir(work.c_str(), 0700) != 0) abort();
  if (symlink(outside.c_str(), (work + "/dirlink").c_str()) != 0) abort();
  if (symlink((outside + "/keep").c_str(), (work + "/filelink").c_str()) != 0) abort();
  if (symlink((outside + "/new").c_str(), (work + "/dangling").c_str()) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!freopen("/dev/null", "w", stdout)) abort();
  char templ[] = "/tmp/zotfuzz.XXXXXX";
  if (!mkdtemp(templ)) abort();
  root = templ;
  atexit([] { clear(root.c_str()); });
  work = root + "/work";
  outside = root + "/outside";
  if (mkdir(outside.c_str(), 0700) != 0) abort();
  FILE *keep = fopen((outside + "/keep").c_str(), "w");
  if (!keep) abort();
  fputs("keep", keep);
  fclose(keep);
  outsideBefore = entries(outside);
  resetWork();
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
  if (entries(root).size() != entries(work).size() + outsideBefore.size() + 2) abort();
  if (entries(outside) != outsideBefore) abort();
  char keep[8] = {};
  FILE *k = fopen((outside + "/keep").c_str(), "r");
  if (!k || fread(keep, 1, sizeof keep, k) != 4 || strcmp(keep, "keep") != 0) abort();
  fclose(k);
  resetWork();
  return 0;
}
