// The staging directory's parts on their own: choosing and creating the
// temporary directory, opening an entry's target file, and removal.
#include "staging.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <vector>

#include "archive.h"
#include "removal.h"
#include "testkit.h"

using namespace testkit;

namespace {

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

mode_t modeOf(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool isEmptyDir(const std::string &path) {
  DIR *d = opendir(path.c_str());
  if (!d) return false;
  int n = 0;
  while (readdir(d)) ++n;
  closedir(d);
  return n == 2;
}

// What getTempPath does in a child chrooted into `root` and running as
// `uid`, with the three variables set as given (nullopt: unset) and umask
// 0777. The output is "RC BUFF", then " overrun" when it wrote past the
// ZOT_TEMPPATH_SIZE bytes the interface promises.
Result tempPathIn(const std::string &root, uid_t uid, std::optional<std::string> tmpdir,
                  std::optional<std::string> temp, std::optional<std::string> tmp) {
  return inChild([&] {
    if (chroot(root.c_str()) != 0 || chdir("/") != 0 || setuid(uid) != 0) return 99;
    const std::pair<const char *, std::optional<std::string> &> vars[] = {
        {"TMPDIR", tmpdir}, {"TEMP", temp}, {"TMP", tmp}};
    for (auto &[name, value] : vars) value ? setenv(name, value->c_str(), 1) : unsetenv(name);
    umask(0777);
    char buff[ZOT_TEMPPATH_SIZE + 64];
    memset(buff, 'Z', sizeof buff);
    int rc = getTempPath(buff);
    printf("%d %s", rc, buff);
    for (size_t i = ZOT_TEMPPATH_SIZE; i < sizeof buff; ++i)
      if (buff[i] != 'Z') return printf(" overrun"), 0;
    return 0;
  });
}

// A file-system root for tempPathIn: /a, /b, /c, /file and a /tmp open to
// everyone, as the system's is.
struct FakeRoot {
  TempDir dir;
  FakeRoot() {
    chmod(dir.path().c_str(), 0755);
    for (const char *d : {"/a", "/b", "/c"}) mkdir((dir.path() + d).c_str(), 0700);
    mkdir((dir / "tmp").c_str(), 0777);
    chmod((dir / "tmp").c_str(), 01777);
    writeFile(dir / "file", "");
  }
};

constexpr uid_t kRoot = 0, kNobody = 65534;

}  // namespace

TEST(TempPath, FirstUsableCandidateInOrder) {
  FakeRoot fr;
  std::string longer(ZOT_TEMPPATH_SIZE - 8, 'x');
  const struct {
    const char *what;
    std::optional<std::string> tmpdir, temp, tmp;
    std::string base;
  } cases[] = {
      {"TMPDIR wins", "/a", "/b", "/c", "/a/"},
      {"TEMP after a missing TMPDIR", "/missing", "/b", "/c", "/b/"},
      {"TMP after a missing one and a file", "/missing", "/file", "/c", "/c/"},
      {"TMP after one too long for the buffer", "/" + longer, std::nullopt, "/c", "/c/"},
      {"the canonical path", "/b/../a/", std::nullopt, std::nullopt, "/a/"},
      {"/tmp when none is set", std::nullopt, std::nullopt, std::nullopt, "/tmp/"},
      {"/tmp after unusable ones", "/missing", "/file", "/missing", "/tmp/"},
  };
  for (auto &c : cases) {
    Result r = tempPathIn(fr.dir.path(), kRoot, c.tmpdir, c.temp, c.tmp);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, std::regex("1 (.*)_ZOT[A-Za-z0-9]{6}/")))
        << c.what << ": " << r.out;
    EXPECT_EQ(m[1].str(), c.base) << c.what;
    std::string dir = fr.dir.path() + r.out.substr(2);
    EXPECT_EQ(modeOf(dir), 0700u) << c.what << ": mode under umask 0777";
    EXPECT_TRUE(isEmptyDir(dir)) << c.what;
    rmdir(dir.c_str());
  }
}

TEST(TempPath, EmptyVariableIsTriedAtTheRoot) {
  FakeRoot fr;
  // The template alone names a directory at the root; where the root
  // refuses, the search goes on to /tmp.
  Result r = tempPathIn(fr.dir.path(), kRoot, "", std::nullopt, std::nullopt);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("1 /_ZOT[A-Za-z0-9]{6}/"))) << r.out;
  Result refused = tempPathIn(fr.dir.path(), kNobody, "", std::nullopt, std::nullopt);
  EXPECT_TRUE(std::regex_match(refused.out, std::regex("1 /tmp/_ZOT[A-Za-z0-9]{6}/")))
      << refused.out;
}

TEST(TempPath, NoUsableBaseLeavesTheBufferEmpty) {
  TempDir root;  // no /tmp, /var/tmp or /usr/tmp in it
  Result r = tempPathIn(root.path(), kRoot, "/missing", std::nullopt, std::nullopt);
  EXPECT_EQ(r.out, "0 ");
}

TEST(TempPath, TemplateThatCannotFitIsRefusedUntouched) {
  std::string base(ZOT_TEMPPATH_SIZE - 12, 'x');
  char buff[ZOT_TEMPPATH_SIZE];
  strcpy(buff, base.c_str());
  EXPECT_EQ(testTempPath(buff), 0);
  EXPECT_EQ(std::string(buff), base);
}

namespace {

// A scratch directory with a place beside the one under test that nothing
// may touch: "outside", holding the file "keep".
struct Fenced {
  TempDir root;
  std::string outside = root / "outside";
  Fenced() {
    mkdir(outside.c_str(), 0700);
    writeFile(outside + "/keep", "keep");
  }
  // Whether nothing reached outside: "keep" as it was and alone there, and
  // nothing escaped into the scratch directory.
  bool outsideIntact() const {
    return readFile(outside + "/keep") == "keep" &&
           namesIn(outside) == std::set<std::string>{"keep"} && !exists(root / "escape");
  }
};

// A work directory, and outside it a place that nothing may touch.
struct Work : Fenced {
  std::string work = root / "work";
  Work() { mkdir(work.c_str(), 0700); }
  // openTarget in a child; writes "new" through the stream it returns.
  // The output is what openTarget printed, then "opened" or "null".
  Result open(const std::string &name, mode_t mask = 022) const {
    return inChild([&] {
      umask(mask);
      FILE *fp = openTarget((work + "/").c_str(), name.c_str());
      if (fp) {
        fputs("new", fp);
        fclose(fp);
      }
      printf(fp ? "opened" : "null");
      return 0;
    });
  }
};

}  // namespace

// 3.12 and later load no extension module from a path that is no UTF-8
// (as Python's decoder takes it); other versions load from any.
TEST(TempPath, PathsThatNoUtf8InterpreterCanName) {
  const struct {
    const char *path;
    bool named;
  } cases[] = {
      {"/tmp/plain", true},
      {"/tmp/caf\xc3\xa9", true},
      {"/tmp/\xe2\x82\xac", true},
      {"/tmp/\xf0\x9f\x98\x80", true},
      {"/tmp/\xff", false},
      {"/tmp/\xc3", false},
      {"/tmp/\xc3(", false},
      {"/tmp/\xc0\xaf", false},
      {"/tmp/\xe0\x80\xaf", false},
      {"/tmp/\xed\xa0\x80", false},
      {"/tmp/\xf4\x90\x80\x80", false},
      {"/tmp/\x80", false},
  };
  for (uint32_t pyvers : {27u, 311u, 312u, 313u}) {
    zot::state.f_cookie.pyvers = static_cast<int32_t>(htonl(pyvers));
    for (auto &c : cases)
      EXPECT_EQ(zot::interpreterCanName(c.path), c.named || pyvers < 312)
          << pyvers << " " << testing::PrintToString(std::string(c.path));
  }
}

TEST(OpenTarget, NamesLandBelowTheWorkDirectory) {
  const struct {
    std::string name, file;
  } cases[] = {
      {"a", "a"},         {"sub/a", "sub/a"},     {"sub\\b", "sub/b"},
      {"/lead", "lead"},  {"\\\\lead2", "lead2"}, {"x//y", "x/y"},
      {"x/\\/z/", "x/z"}, {"./dot", "dot"},       {"deep/er/still/f", "deep/er/still/f"},
  };
  for (auto &c : cases) {
    Work w;
    Result r = w.open(c.name);
    EXPECT_EQ(r.out, "opened") << c.name;
    EXPECT_EQ(readFile(w.work + "/" + c.file), "new") << c.name;
  }
}

TEST(OpenTarget, DirectoriesArePrivateUnderAnyUmask) {
  for (mode_t mask : {mode_t{000}, mode_t{022}, mode_t{0277}, mode_t{0777}}) {
    Work w;
    EXPECT_EQ(w.open("d1/d2/f", mask).out, "opened") << mask;
    EXPECT_EQ(modeOf(w.work + "/d1"), 0700u) << mask;
    EXPECT_EQ(modeOf(w.work + "/d1/d2"), 0700u) << mask;
  }
}

TEST(OpenTarget, RefusedNamesWriteNothing) {
  const struct {
    const char *what;
    std::string name;
  } cases[] = {
      {"parent", "../escape"},
      {"parent behind a directory", "a/../../escape"},
      {"parent with backslashes", "..\\escape"},
      {"parent as the last component", "a/.."},
      {"link to a directory outside", "dirlink/x"},
      {"link to a file outside", "filelink"},
      {"dangling link", "dangling"},
      {"component below a file", "plain/x"},
      {"component too long for a name", std::string(300, 'n')},
      {"path too long for the buffer", std::string(zot::kPathBuf, 'p')},
      {"many components too long together",
       [] {
         std::string s;
         while (s.size() < zot::kPathBuf) s += "abcdefgh/";
         return s + "f";
       }()},
  };
  for (auto &c : cases) {
    Work w;
    symlink(w.outside.c_str(), (w.work + "/dirlink").c_str());
    symlink((w.outside + "/keep").c_str(), (w.work + "/filelink").c_str());
    symlink((w.outside + "/x").c_str(), (w.work + "/dangling").c_str());
    writeFile(w.work + "/plain", "plain");
    Result r = w.open(c.name);
    EXPECT_TRUE(r.out.ends_with("null")) << c.what << ": " << r.out;
    EXPECT_TRUE(w.outsideIntact()) << c.what;
    EXPECT_FALSE(exists(w.work + "/a")) << c.what << ": made a directory before refusing";
  }
}

TEST(OpenTarget, ExistingTargets) {
  Work w;
  writeFile(w.work + "/f", "old");
  mkdir((w.work + "/d").c_str(), 0700);
  const struct {
    std::string name, out;
  } cases[] = {
      {"f", "WARNING: file already exists but should not: " + w.work + "/f\nopened"},
      {"d", "WARNING: file already exists but should not: " + w.work + "/d\nnull"},
      {"", "WARNING: file already exists but should not: " + w.work + "\nnull"},
      {"/\\/", "WARNING: file already exists but should not: " + w.work + "\nnull"},
  };
  for (auto &c : cases) EXPECT_EQ(w.open(c.name).out, c.out) << c.name;
  EXPECT_EQ(readFile(w.work + "/f"), "new");
}

namespace {

// A tree with nested directories, dot files and links of every kind, some
// pointing outside it.
struct Tree : Fenced {
  std::string dir = root / "dir";
  Tree() {
    for (const char *d : {"", "/a", "/a/b", "/a/b/c", "/.hid"}) mkdir((dir + d).c_str(), 0700);
    for (const char *f : {"/f", "/a/f", "/a/b/c/f", "/.dot", "/.hid/.x", "/..x"})
      writeFile(dir + f, "x", 0);
    symlink(outside.c_str(), (dir + "/dirlink").c_str());
    symlink((outside + "/keep").c_str(), (dir + "/a/filelink").c_str());
    symlink((root / "nothing").c_str(), (dir + "/a/b/dangling").c_str());
  }
};

}  // namespace

TEST(Clear, RemovesEverythingAndFollowsNoLink) {
  for (const char *suffix : {"", "/", "//"}) {
    Tree t;
    clear((t.dir + suffix).c_str());
    EXPECT_FALSE(exists(t.dir)) << suffix;
    EXPECT_TRUE(t.outsideIntact()) << suffix;
  }
}

TEST(Clear, LinkInPlaceOfTheDirectoryIsNotEmptied) {
  Tree t;
  std::string link = t.root / "link";
  symlink(t.dir.c_str(), link.c_str());
  for (const char *suffix : {"", "/"}) clear((link + suffix).c_str());
  EXPECT_TRUE(exists(t.dir + "/a/b/c/f"));
  EXPECT_TRUE(exists(link));
}

TEST(Clear, RemovalTargetNeverNamesTheRoot) {
  const struct {
    std::string dir, target;
  } cases[] = {
      {"/tmp/_ZOTabcdef/", "/tmp/_ZOTabcdef"},
      {"/tmp/_ZOTabcdef//", "/tmp/_ZOTabcdef"},
      {"rel/dir", "rel/dir"},
      {"/", ""},
      {"//", ""},
      {"", ""},
  };
  for (auto &c : cases) EXPECT_EQ(zot::removalTarget(c.dir), c.target) << c.dir;
}

TEST(Clear, MissingDirectoryIsLeftAlone) {
  TempDir t;
  writeFile(t / "keep", "keep");
  clear((t / "missing").c_str());
  clear((t / "missing/").c_str());
  EXPECT_EQ(namesIn(t.path()), std::set<std::string>{"keep"});
}

namespace {

// Builds a chain of `depth` directories named `part` below `top` with *at
// calls, so that its paths may grow past what the kernel takes whole, and
// puts a file at its bottom.
void makeChain(const std::string &top, const std::string &part, size_t depth) {
  int fd = open(top.c_str(), O_PATH | O_DIRECTORY);
  for (size_t i = 0; i < depth; ++i) {
    mkdirat(fd, part.c_str(), 0700);
    int sub = openat(fd, part.c_str(), O_PATH | O_DIRECTORY);
    close(fd);
    fd = sub;
  }
  close(openat(fd, "bottom", O_WRONLY | O_CREAT, 0600));
  close(fd);
}

}  // namespace

TEST(Clear, DeepTreesGoWhateverTheirPathLengthAndTheDescriptorLimit) {
  const struct {
    const char *what;
    size_t partLen, depth;
    rlim_t maxFiles;
  } cases[] = {
      {"paths longer than PATH_MAX", 200, 40, 1024},
      {"more levels than descriptors", 1, 1100, 64},
  };
  for (auto &c : cases) {
    TempDir t;
    std::string top = t / "top";
    mkdir(top.c_str(), 0700);
    makeChain(top, std::string(c.partLen, 'd'), c.depth);
    writeFile(top + "/sibling", "x");
    Result r = inChild([&] {
      rlimit lim{c.maxFiles, c.maxFiles};
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 99;
      clear(top.c_str());
      return 0;
    });
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_FALSE(exists(top)) << c.what;
  }
}

TEST(Clear, DirectoriesTheOwnerMadeReadOnlyAreEmptied) {
  // As an ordinary user: the owner of a directory without write or search
  // permission cannot empty it until the launcher gives them back.
  TempDir t;
  std::string top = t / "top";
  mkdir(top.c_str(), 0700);
  for (const char *d : {"/ro", "/ro/inner", "/nox"}) mkdir((top + d).c_str(), 0700);
  writeFile(top + "/ro/f", "x");
  writeFile(top + "/ro/inner/g", "x");
  writeFile(top + "/nox/h", "x");
  chown(t.path().c_str(), kNobody, kNobody);
  for (const char *p : {"", "/ro", "/ro/inner", "/nox", "/ro/f", "/ro/inner/g", "/nox/h"})
    chown((top + p).c_str(), kNobody, kNobody);
  chmod((top + "/ro/inner").c_str(), 0500);
  chmod((top + "/ro").c_str(), 0500);
  chmod((top + "/nox").c_str(), 0600);
  Result r = inChild([&] {
    if (setuid(kNobody) != 0) return 99;
    clear(top.c_str());
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(exists(top));
}

TEST(Clear, RemoveOneStaysInsideItsBuffer) {
  TempDir t;
  std::string dir = t.path() + "/";
  writeFile(dir + "f", "x");
  std::string longName(ZOT_REMOVEPATH_SIZE, 'n');
  char pnm[ZOT_REMOVEPATH_SIZE + 64];
  memset(pnm, 'Z', sizeof pnm);
  memcpy(pnm, dir.data(), dir.size());
  removeOne(pnm, static_cast<int>(dir.size()), longName.c_str());
  for (size_t i = ZOT_REMOVEPATH_SIZE; i < sizeof pnm; ++i) ASSERT_EQ(pnm[i], 'Z') << i;
  removeOne(pnm, static_cast<int>(dir.size()), "f");
  EXPECT_FALSE(exists(dir + "f"));
}

TEST(Clear, CleanUpRemovesTheTemporaryDirectoryOnly) {
  Tree t;
  Result r = inChild([&] {
    cleanUp();  // nothing recorded yet
    if (!zot::runDirectory.adopt(t.dir.c_str())) return 99;
    cleanUp();
    cleanUp();  // already gone
    return strcmp(zot::runDirectory.temppath(), (t.dir + "/").c_str()) == 0 ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(exists(t.dir));
  EXPECT_TRUE(t.outsideIntact());
}
