// The launcher entry, through build/zotrun: which file it opens and what it
// says when there is none.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "testkit.h"

using namespace testkit;

namespace {

const char kNotFound[] = "Cannot open self ";

// A copy of the launcher, with or without a package, in dir/bin/app.
struct Install {
  TempDir dir;
  std::string bin = dir / "bin", app = dir / "bin/app";
  explicit Install(const Package *appended) {
    mkdir(bin.c_str(), 0755);
    if (appended)
      appended->appendTo(zotrun(), app);
    else
      writeFile(app, readFile(zotrun()), 0755);
  }
  Result start(const std::string &argv0, const std::string &cwd, const std::string &path = "",
               const std::string &file = "") const {
    return run({file.empty() ? app : file, {argv0}, cwd, {{"PATH", path}, {"_ZOTPASS2", {}}}});
  }
};

Package small(int pyvers = 27) {
  Package p;
  p.pyvers = pyvers;
  p.add('o', "v", "");
  return p;
}

// A side file that is a package by its cookie but broken: opening it would
// print its own message.
Package brokenSide() {
  Package p = small();
  p.entries[0].structlen = 0;
  return p;
}

// The run goes on to load the interpreter library of the package it read,
// from the executable's directory, where there is none: the loader's
// message names the version and so tells which package was read.
std::string loaderMessageFor(const std::string &bin, const char *version) {
  std::string lib = bin + "/libpython" + version + ".so.1.0";
  return "Error loading Python lib '" + lib + "': " + lib +
         ": cannot open shared object file: No such file or directory\n";
}

}  // namespace

TEST(Launcher, AppendedPackageWinsOverSideFile) {
  Package pkg = small(27);
  Install in(&pkg);
  brokenSide().writeTo(in.app + ".pkg");
  Result r = in.start(in.app, "/");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, loaderMessageFor(in.bin, "2.7"));
}

TEST(Launcher, SideFileServesAnExecutableWithoutPackage) {
  Install in(nullptr);
  small(26).writeTo(in.app + ".pkg");
  Result r = in.start(in.app, "/");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, loaderMessageFor(in.bin, "2.6"));
}

TEST(Launcher, FoundByFullRelativeAndPathNames) {
  Install in(nullptr);
  const struct {
    const char *what;
    std::string argv0, cwd, path, self;
  } cases[] = {
      {"full path", in.app, "/", "", in.app},
      {"relative from its directory", "./app", in.bin, "", "./app"},
      {"relative from its parent", "bin/app", in.dir.path(), "", "bin/app"},
      {"through PATH", "app", "/", "/nonexistent:" + in.bin, in.bin + "/app"},
  };
  for (auto &c : cases) {
    Result r = in.start(c.argv0, c.cwd, c.path);
    EXPECT_EQ(r.status, 255) << c.what;
    EXPECT_EQ(r.out, kNotFound + c.self + " or archive " + c.self + ".pkg\n") << c.what;
  }
  // The same names find the side file once it is there.
  small().writeTo(in.app + ".pkg");
  for (auto &c : cases) {
    Result r = in.start(c.argv0, c.cwd, c.path);
    EXPECT_EQ(r.out.find(kNotFound), std::string::npos) << c.what << ": " << r.out;
  }
}

TEST(Launcher, NotLocatedIsNamedByTheKernelsPath) {
  Install in(nullptr);
  char buf[PATH_MAX];
  std::string self = realpath(in.app.c_str(), buf);
  std::string message = kNotFound + self + " or archive " + self + ".pkg\n";
  // The name is found neither in the working directory nor along PATH.
  Result r = in.start("no-such-app", "/", "/nonexistent");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, message);
  // No argument vector at all: the name searched for is "python".
  Result none = run({in.app, {}, in.dir.path(), {{"PATH", "/nonexistent"}}});
  EXPECT_EQ(none.status, 255);
  EXPECT_EQ(none.out, message);
}

TEST(Launcher, MalformedPackageIsReportedThenSideFileTried) {
  Package bad = brokenSide();
  Install in(&bad);
  Result r = in.start(in.app, "/");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Malformed package " + in.app +
                       ": table entry at offset 0 has a bad length 0\n"
                       "Cannot open self " +
                       in.app + " or archive " + in.app + ".pkg\n");
}

TEST(Launcher, PackageCutShortIsSaidSo) {
  // A copy or a transfer that stopped early: the package, appended or in
  // the side file, lost its end. The launcher alone (above) and a
  // side-file program's executable hold none and say nothing of it.
  std::string launcher = readFile(zotrun());
  std::string pkg = small().bytes();
  const struct {
    const char *what;
    std::string appended, side;
    bool cutSelf, cutSide;
  } cases[] = {
      {"the cookie cut", pkg.substr(0, pkg.size() - 3), "", true, false},
      {"half the package", pkg.substr(0, pkg.size() / 2), "", true, false},
      {"one byte of the package", pkg.substr(0, 1), "", true, false},
      {"the side file cut", "", pkg.substr(0, pkg.size() - 1), false, true},
      {"the side file empty", "", "", false, true},
      {"both cut", pkg.substr(0, 10), pkg.substr(0, 10), true, true},
  };
  for (auto &c : cases) {
    Install in(nullptr);
    writeFile(in.app, launcher + c.appended, 0755);
    if (c.cutSide) writeFile(in.app + ".pkg", c.side, 0644);
    Result r = in.start(in.app, "/");
    std::string said;
    if (c.cutSelf) said += "Damaged package " + in.app + ": cut short, its end is missing\n";
    if (c.cutSide) said += "Damaged package " + in.app + ".pkg: cut short, its end is missing\n";
    EXPECT_EQ(r.status, 255) << c.what;
    EXPECT_EQ(r.out, said + kNotFound + in.app + " or archive " + in.app + ".pkg\n") << c.what;
  }
}
