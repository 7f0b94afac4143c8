// The staging directory's parts on their own: choosing and creating the
// temporary directory, opening an entry's target file, and removal.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <vector>

#include "launch.h"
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

// getTempPath in a child with the three variables set as given (nullopt:
// unset) under umask 0777; its output is the result and the buffer.
Result tempPathWith(std::optional<std::string> tmpdir, std::optional<std::string> temp,
                    std::optional<std::string> tmp) {
  return inChild([&] {
    const std::pair<const char *, std::optional<std::string> &> vars[] = {
        {"TMPDIR", tmpdir}, {"TEMP", temp}, {"TMP", tmp}};
    for (auto &[name, value] : vars) value ? setenv(name, value->c_str(), 1) : unsetenv(name);
    umask(0777);
    char buff[zot::kPathBuf];
    int rc = getTempPath(buff);
    printf("%d %s", rc, buff);
    return 0;
  });
}

}  // namespace

TEST(TempPath, FirstUsableCandidateInOrder) {
  TempDir a, b, c;
  std::string missing = a / "missing", file = a / "file", longer(zot::kPathBuf - 8, 'x');
  writeFile(file, "");
  const struct {
    const char *what;
    std::optional<std::string> tmpdir, temp, tmp;
    std::string base;
  } cases[] = {
      {"TMPDIR wins", a.path(), b.path(), c.path(), a.path() + "/"},
      {"TEMP after a missing TMPDIR", missing, b.path(), c.path(), b.path() + "/"},
      {"TMP after a missing one and a file", missing, file, c.path(), c.path() + "/"},
      {"TMP after one too long for the buffer", "/" + longer, std::nullopt, c.path(),
       c.path() + "/"},
      {"a trailing slash stays", a.path() + "/", std::nullopt, std::nullopt, a.path() + "//"},
      {"/tmp when none is set", std::nullopt, std::nullopt, std::nullopt, "/tmp/"},
      {"/tmp after unusable ones", missing, file, missing, "/tmp/"},
  };
  for (auto &c : cases) {
    Result r = tempPathWith(c.tmpdir, c.temp, c.tmp);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, std::regex("1 (.*)_ZOT[A-Za-z0-9]{6}/")))
        << c.what << ": " << r.out;
    EXPECT_EQ(m[1].str(), c.base) << c.what;
    std::string dir = r.out.substr(2);
    EXPECT_EQ(modeOf(dir), 0700u) << c.what << ": mode under umask 0777";
    EXPECT_TRUE(isEmptyDir(dir)) << c.what;
    rmdir(dir.c_str());
  }
}

TEST(TempPath, EmptyVariableIsTriedAtTheRoot) {
  Result r = tempPathWith("", std::nullopt, std::nullopt);
  ASSERT_TRUE(std::regex_match(r.out, std::regex("1 (/_ZOT[A-Za-z0-9]{6}/|/tmp/_ZOT.*)"))) << r.out;
  rmdir(r.out.substr(2).c_str());
}

TEST(TempPath, TemplateThatCannotFitIsRefusedUntouched) {
  std::string base(zot::kPathBuf - 12, 'x');
  char buff[zot::kPathBuf];
  strcpy(buff, base.c_str());
  EXPECT_EQ(testTempPath(buff), 0);
  EXPECT_EQ(std::string(buff), base);
}

namespace {

// A work directory and a place outside it that nothing may touch.
struct Work {
  TempDir root;
  std::string work = root / "work", outside = root / "outside";
  Work() {
    mkdir(work.c_str(), 0700);
    mkdir(outside.c_str(), 0700);
    writeFile(outside + "/keep", "keep");
  }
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
  bool outsideIntact() const {
    return readFile(outside + "/keep") == "keep" && !exists(root / "escape") &&
           !exists(outside + "/x");
  }
};

}  // namespace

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
  for (mode_t mask : {000, 022, 0277, 0777}) {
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
struct Tree {
  TempDir root;
  std::string dir = root / "dir", outside = root / "outside";
  Tree() {
    mkdir(outside.c_str(), 0700);
    writeFile(outside + "/keep", "keep");
    for (const char *d : {"", "/a", "/a/b", "/a/b/c", "/.hid"}) mkdir((dir + d).c_str(), 0700);
    for (const char *f : {"/f", "/a/f", "/a/b/c/f", "/.dot", "/.hid/.x", "/..x"})
      writeFile(dir + f, "x", 0);
    symlink(outside.c_str(), (dir + "/dirlink").c_str());
    symlink((outside + "/keep").c_str(), (dir + "/a/filelink").c_str());
    symlink((root / "nothing").c_str(), (dir + "/a/b/dangling").c_str());
  }
  bool outsideIntact() const { return readFile(outside + "/keep") == "keep"; }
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

TEST(Clear, MissingDirectoryAndRootPathsDoNothing) {
  TempDir t;
  clear((t / "missing").c_str());
  clear((t / "missing/").c_str());
  // Only separators: there is no directory to name, least of all the root.
  clear("/");
  clear("//");
  EXPECT_TRUE(exists("/tmp"));
}

TEST(Clear, TreeDeeperThanAPathLeavesOnlyWhatItCannotName) {
  TempDir t;
  std::string top = t / "top";
  mkdir(top.c_str(), 0700);
  // Built with *at calls below a path the kernel could not take whole.
  std::string part(200, 'd');
  std::vector<int> fds = {open(top.c_str(), O_PATH | O_DIRECTORY)};
  for (size_t len = top.size(); len < zot::kPathBuf + 400; len += part.size() + 1) {
    mkdirat(fds.back(), part.c_str(), 0700);
    fds.push_back(openat(fds.back(), part.c_str(), O_PATH | O_DIRECTORY));
  }
  writeFile(top + "/sibling", "x");
  clear(top.c_str());
  // What fit is gone; the chain that did not fit stays with its parents.
  EXPECT_FALSE(exists(top + "/sibling"));
  EXPECT_TRUE(exists(top + "/" + part));
  for (size_t i = fds.size() - 1; i-- > 0;) {
    close(fds[i + 1]);
    unlinkat(fds[i], part.c_str(), AT_REMOVEDIR);
  }
  close(fds[0]);
}

TEST(Clear, CleanUpRemovesTheTemporaryDirectoryOnly) {
  Tree t;
  Result r = inChild([&] {
    cleanUp();  // nothing recorded yet
    strcpy(zot::state.f_temppath, (t.dir + "/").c_str());
    cleanUp();
    cleanUp();  // already gone
    return strcmp(zot::state.f_temppath, (t.dir + "/").c_str()) == 0 ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(exists(t.dir));
  EXPECT_TRUE(t.outsideIntact());
}
