// Executable location. The results are computed once per process, so every
// case runs in a forked child of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "testkit.h"
#include "zot.h"

using namespace testkit;

namespace {

// The two values the child prints, one per line: the full program path and the prefix.
struct Located {
  std::string full, prefix;
};

// Locates `prog` (null: not set) in `cwd` with "PATH" set to `path`
// (null: unset).
Located locate(const char *prog, const std::string &cwd, const char *path) {
  // The child changes its own directory and PATH, so the test process keeps its own. Status 2
  // marks a failed chdir, which the check below reports.
  Result r = inChild([&] {
    if (chdir(cwd.c_str()) != 0) return 2;
    if (path)
      setenv("PATH", path, 1);
    else
      unsetenv("PATH");
    // The name is passed through as given, null included, which stands for no name set.
    RQ_SetProgramName(const_cast<char *>(prog));
    printf("%s\n%s\n", RQ_GetProgramFullPath(), RQ_GetPrefix());
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  size_t nl = r.out.find('\n');
  // The full path is the text before the first newline, and the prefix is the rest without its
  // final newline. For example, "./app\n.\n" has nl = 5, so substr(6, 8 - 5 - 2) gives ".".
  return {r.out.substr(0, nl), r.out.substr(nl + 1, r.out.size() - nl - 2)};
}

}  // namespace

// A name with a slash is taken as given, without any search. Its prefix is the text before the
// last slash, which is empty for "/app".
TEST(GetPath, ProgramNamesWithASlashStandAsGiven) {
  TempDir d;
  const struct {
    const char *prog, *full, *prefix;
  } cases[] = {
      {"/opt/tool/app", "/opt/tool/app", "/opt/tool"},  // need not exist
      {"./app", "./app", "."},
      {"sub/dir/app", "sub/dir/app", "sub/dir"},
      {"/app", "/app", ""},
  };
  for (auto &c : cases) {
    Located l = locate(c.prog, d.path(), "/usr/bin");
    EXPECT_EQ(l.full, c.full) << c.prog;
    EXPECT_EQ(l.prefix, c.prefix) << c.prog;
  }
}

// Each sub-directory sets up one search rule. The working directory "cwd" holds only "other".
TEST(GetPath, SearchesWorkingDirectoryThenPath) {
  TempDir d;
  for (const char *sub : {"cwd", "local", "bin", "trail", "dirapp", "noexec", "linkdir"})
    mkdir((d / sub).c_str(), 0755);
  writeFile(d / "bin/app", "x", 0755);
  writeFile(d / "trail/tool", "x", 0755);
  mkdir((d / "dirapp/app").c_str(), 0755);
  writeFile(d / "noexec/app", "x", 0644);
  writeFile(d / "cwd/other", "x", 0755);
  // The link points at bin/app, yet the expected full path keeps linkdir, so the link is not
  // resolved.
  symlink((d / "bin/app").c_str(), (d / "linkdir/linked").c_str());

  std::string bin = d / "bin", cwd = d / "cwd";
  const struct {
    const char *what, *prog;
    std::string path, full;
  } cases[] = {
      {"found in the second directory", "app", d / "local" + ":" + bin, bin + "/app"},
      {"a trailing slash gives one separator", "tool", d / "trail/", d / "trail/tool"},
      {"a directory and a file without x are passed over", "app",
       d / "dirapp" + ":" + d / "noexec" + ":" + bin, bin + "/app"},
      {"a link matches under its own path", "linked", d / "linkdir", d / "linkdir/linked"},
      {"the working directory comes first", "other", bin, "./other"},
      {"an empty PATH searches only the working directory", "other", "", "./other"},
      {"nothing found", "app", d / "local", ""},
  };
  // Every case runs from cwd, so "app", "tool" and "linked" can only come from PATH.
  for (auto &c : cases) {
    Located l = locate(c.prog, cwd, c.path.c_str());
    EXPECT_EQ(l.full, c.full) << c.what;
  }
  // A name found on PATH gets the directory where it was found as its prefix.
  EXPECT_EQ(locate("app", cwd, (d / "local:" + bin).c_str()).prefix, bin);
  // With PATH unset and no "app" in cwd, both values come back empty.
  Located unset = locate("app", cwd, nullptr);
  EXPECT_EQ(unset.full, "");
  EXPECT_EQ(unset.prefix, "");
}

// With a null or empty name, "python" is searched for, and the empty PATH leaves only the working
// directory, where it was written.
TEST(GetPath, EmptyOrNullNameKeepsPython) {
  TempDir d;
  writeFile(d / "python", "x", 0755);
  EXPECT_EQ(locate(nullptr, d.path(), "").full, "./python");
  EXPECT_EQ(locate("", d.path(), "").full, "./python");
}

TEST(GetPath, OverlongNamesAreNeverCut) {
  TempDir d;
  // A PATH element that only fits when cut must not turn into another file:
  // the element is passed over and the search goes on.
  std::string longdir(ZOT_PROGPATH_SIZE, 'd');
  writeFile(d / "app", "x", 0755);
  // Running from d's parent keeps "app" out of the working directory. The first element plus
  // "/app" exceeds ZOT_PROGPATH_SIZE, so only d can match.
  Located l = locate("app", d / "..", ("/" + longdir + ":" + d.path()).c_str());
  EXPECT_EQ(l.full, d / "app");
  std::string longprog = "/" + std::string(ZOT_PROGPATH_SIZE, 'p');
  // A slash name too long for the buffer gives an empty result rather than a shortened path.
  EXPECT_EQ(locate(longprog.c_str(), d.path(), "").full, "");
}

// A second program name changes what RQ_GetProgramName returns but not the stored full path. The
// exec prefix and prefix share one pointer, while RQ_GetPath has its own storage holding the same
// text.
TEST(GetPath, ComputedOnceAndSharedStorage) {
  Result r = inChild([] {
    char first[] = "/opt/tool/app", second[] = "/elsewhere/other";
    RQ_SetProgramName(first);
    std::string full = RQ_GetProgramFullPath();
    RQ_SetProgramName(second);
    bool ok = full == RQ_GetProgramFullPath() && strcmp(RQ_GetProgramName(), second) == 0 &&
              RQ_GetExecPrefix() == RQ_GetPrefix() && RQ_GetPath() != RQ_GetPrefix() &&
              strcmp(RQ_GetPath(), "/opt/tool") == 0;
    return ok ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0);
}
