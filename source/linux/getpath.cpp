// Locates the running executable from the program name it was started with
// and "PATH", the way a shell would have found it.
//
// A name with a "/" is taken as it stands; a bare name is searched for in
// the working directory first and then along "PATH", and the first
// executable regular file wins. The result is neither made absolute nor
// resolved through links. It is computed once, on the first query, and held
// for the life of the process. A path longer than 1024 characters is never
// cut: such a name or "PATH" element is simply not a match, and an
// executable that cannot be found leaves both results empty. The name says
// nothing of which file is running: the launcher only names its executable
// by this path when it is the file the kernel ran (self.h).
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "zot.h"

namespace {

// Results hold at most 1024 characters, as the interface promises its
// callers, who copy them into buffers of that size.
constexpr size_t kProgPathBuf = ZOT_PROGPATH_SIZE;

char python[] = "python";
char *progname = python;
char progpath[kProgPathBuf];
char prefix[kProgPathBuf];
char *exec_prefix;
char *module_search_path;

// Appends `stuff` to the directory in `buffer` (kProgPathBuf bytes), with a "/"
// between them unless the directory is empty or ends in one. False, with
// `buffer` unusable, when the result does not fit.
bool joinpath(char *buffer, const char *stuff) {
  size_t n = strlen(buffer);
  if (n > 0 && buffer[n - 1] != '/') {
    if (n + 1 >= kProgPathBuf) return false;
    buffer[n++] = '/';
  }
  size_t k = strlen(stuff);
  if (n + k >= kProgPathBuf) return false;
  memcpy(buffer + n, stuff, k + 1);
  return true;
}

bool isxfile(const char *filename) {
  struct stat st;
  return stat(filename, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
}

// Cuts `dir` back to its directory: at its last "/" unless that is the
// first character; with no "/" past the first character, to "".
void reduce(char *dir) {
  size_t i = strlen(dir);
  while (i > 0 && dir[i] != '/') --i;
  dir[i] = '\0';
}

void searchPath(const char *prog) {
  progpath[0] = '\0';
  const char *path = getenv("PATH");
  if (!path) return;
  // The working directory always comes first.
  std::string list = std::string(".:") + path;
  const char *elem = list.c_str();
  for (;;) {
    const char *colon = strchr(elem, ':');
    size_t n = colon ? size_t(colon - elem) : strlen(elem);
    if (n < kProgPathBuf) {
      memcpy(progpath, elem, n);
      progpath[n] = '\0';
      if (joinpath(progpath, prog) && isxfile(progpath)) return;
    }
    if (!colon) break;
    elem = colon + 1;
  }
  progpath[0] = '\0';
}

void calculate_path() {
  const char *prog = progname;
  if (strchr(prog, '/')) {
    // Too long to be a path the kernel would open: not located.
    if (strlen(prog) < kProgPathBuf)
      strcpy(progpath, prog);
    else
      progpath[0] = '\0';
  } else {
    searchPath(prog);
  }
  strcpy(prefix, progpath);
  reduce(prefix);
  exec_prefix = prefix;
  module_search_path = strdup(prefix);
  // Without memory for the copy the results stand all the same; the copy
  // then shares the prefix's storage.
  if (!module_search_path) module_search_path = prefix;
}

void ensureComputed() {
  if (!module_search_path) calculate_path();
}

}  // namespace

void RQ_SetProgramName(char *pn) {
  if (pn && *pn) progname = pn;
}

char *RQ_GetProgramName() {
  return progname;
}

char *RQ_GetProgramFullPath() {
  ensureComputed();
  return progpath;
}

char *RQ_GetPrefix() {
  ensureComputed();
  return prefix;
}

char *RQ_GetExecPrefix() {
  ensureComputed();
  return exec_prefix;
}

char *RQ_GetPath() {
  ensureComputed();
  return module_search_path;
}
