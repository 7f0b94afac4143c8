// Whole runs on the real CPython 2.7: a one-file executable made of
// build/zotrun, the interpreter library as a compressed 'b' entry and the
// application's scripts, started like any program. The first phase
// extracts, re-executes and cleans up; the second runs the scripts.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <regex>
#include <set>

#include "testkit.h"

using namespace testkit;

namespace {

constexpr char kLibName[] = "libpython2.7.so.1.0";

const std::string &compressedLib() {
  static const std::string lib = compressedPythonLib();
  return lib;
}

// Prints what the second-phase process was started with: its argument
// vector and the two variables the first phase hands over, as
// "argv:[...]", "pass2:..." and "ld:..." lines.
const char kShowStart[] = R"py(import sys
def started(name):
  return [x for x in open('/proc/self/' + name).read().split('\0')[:-1]]
env = dict(kv.split('=', 1) for kv in started('environ'))
print 'argv:%r' % started('cmdline')
print 'pass2:%s' % env.get('_ZOTPASS2', 'unset')
print 'ld:%s' % env.get('LD_LIBRARY_PATH', 'unset')
)py";

// A one-file executable at dir/bin/app and a temporary base of its own.
struct OneFile {
  TempDir dir, tmp;
  std::string bin = dir / "bin", app = dir / "bin/app";
  Package pkg;
  explicit OneFile(bool withLib = true) {
    mkdir(bin.c_str(), 0755);
    if (withLib) pkg.addRaw('b', kLibName, compressedLib(), readFile(pythonLib()).size(), 1);
  }
  OneFile &add(const std::string &name, const std::string &source) {
    pkg.add('s', name, script(source));
    return *this;
  }
  void install() const { pkg.appendTo(zotrun(), app); }

  Run command(std::vector<std::string> argv = {},
              std::map<std::string, std::optional<std::string>> env = {},
              std::function<void()> prepare = nullptr) const {
    if (argv.empty()) argv.push_back(app);
    for (const char *name : {"TEMP", "TMP", "_ZOTPASS2", "LD_LIBRARY_PATH"})
      env.emplace(name, std::nullopt);
    env.emplace("TMPDIR", tmp.path());
    return {app, argv, "/", env, false, prepare};
  }
  Result launch(std::vector<std::string> argv = {},
                std::map<std::string, std::optional<std::string>> env = {},
                std::function<void()> prepare = nullptr) const {
    return run(command(std::move(argv), std::move(env), std::move(prepare)));
  }
  bool clean() const { return namesIn(tmp.path()).empty(); }
};

// The work path in a "pass2:" line, checked to be fresh under `base`.
std::string workIn(const std::string &out, const std::string &base) {
  std::smatch m;
  std::regex re("pass2:(" + base + "/_ZOT[A-Za-z0-9]{6}/)\n");
  return std::regex_search(out, m, re) ? m[1].str() : "";
}

}  // namespace

TEST(EndToEnd, RunsTheApplicationWithItsArgumentsFromAnywhere) {
  OneFile f;
  f.add("main", std::string(kShowStart) + "print 'args:%r' % sys.argv[1:]\n");
  f.install();
  const std::vector<std::string> args = {"one", "two words", "", "-c", "*"};
  const struct {
    const char *what;
    std::string argv0, cwd, path;
    bool search;
  } cases[] = {
      {"full path", f.app, "/", "/usr/bin:/bin", false},
      {"relative", "./app", f.bin, "/usr/bin:/bin", false},
      {"through PATH", "app", "/", "/nonexistent:" + f.bin, true},
  };
  for (auto &c : cases) {
    testkit::Run r = f.command({}, {{"PATH", c.path}});
    r.argv = {c.argv0};
    r.argv.insert(r.argv.end(), args.begin(), args.end());
    r.file = c.search ? "app" : f.app;
    r.cwd = c.cwd;
    r.searchPath = c.search;
    Result res = run(r);
    std::string work = workIn(res.out, f.tmp.path());
    EXPECT_EQ(res.out, "argv:['" + c.argv0 + "', 'one', 'two words', '', '-c', '*']\n" +
                           "pass2:" + work + "\nld:" + work + "\n" +
                           "args:['one', 'two words', '', '-c', '*']\n")
        << c.what << "\n"
        << res.err;
    EXPECT_FALSE(work.empty()) << c.what;
    EXPECT_EQ(res.status, 0) << c.what;
    EXPECT_TRUE(f.clean()) << c.what;
  }
}

TEST(EndToEnd, EndsWithTheApplicationsStatus) {
  const struct {
    std::string source;
    int status;
  } cases[] = {
      {"print 'fine'\n", 0},
      {"import sys\nsys.exit(3)\n", 3},
      {"import posix\nposix.kill(posix.getpid(), 9)\n", 137},
      {"import signal, posix\nposix.kill(posix.getpid(), signal.SIGTERM)\n", 143},
  };
  for (auto &c : cases) {
    OneFile f;
    f.add("main", c.source);
    f.install();
    Result r = f.launch();
    EXPECT_EQ(r.status, c.status) << c.source << r.err;
    EXPECT_TRUE(f.clean()) << c.source;
  }
}

TEST(EndToEnd, LibraryPathAsTheApplicationIsStarted) {
  OneFile f;
  f.add("main", kShowStart);
  f.install();
  const struct {
    std::optional<std::string> before;
    std::string after;
  } cases[] = {{std::nullopt, ""}, {"/opt/lib:/usr/lib", ":/opt/lib:/usr/lib"}, {"", ""}};
  for (auto &c : cases) {
    Result r = f.launch({}, {{"LD_LIBRARY_PATH", c.before}});
    std::string work = workIn(r.out, f.tmp.path());
    ASSERT_FALSE(work.empty()) << r.out << r.err;
    EXPECT_NE(r.out.find("\nld:" + work + c.after + "\n"), std::string::npos) << r.out;
  }
}

TEST(EndToEnd, NothingExtractedRunsFromTheHomeDirectory) {
  OneFile f(false);
  writeFile(f.bin + "/" + kLibName, readFile(pythonLib()), 0755);
  f.add("main",
        std::string(kShowStart) + "import posix\nprint posix.listdir('" + f.tmp.path() + "')\n");
  f.install();
  Result r = f.launch();
  EXPECT_EQ(r.out, "argv:['" + f.app + "']\npass2:" + f.bin + "/\nld:" + f.bin + "/\n[]\n")
      << r.err;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(namesIn(f.bin), (std::set<std::string>{"app", kLibName}));
}

TEST(EndToEnd, SideFileBesideAPlainLauncher) {
  OneFile f;
  f.add("main", "print 'from the side file'\n");
  writeFile(f.app, readFile(zotrun()), 0755);
  f.pkg.writeTo(f.app + ".pkg");
  Result r = f.launch();
  EXPECT_EQ(r.out, "from the side file\n") << r.err;
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(f.clean());
}

TEST(EndToEnd, TemporaryBaseSkipsUnusableCandidates) {
  OneFile f;
  f.add("main", kShowStart);
  f.install();
  TempDir good;
  std::string file = f.dir / "file";
  writeFile(file, "");
  Result r = f.launch({}, {{"TMPDIR", f.tmp / "missing"}, {"TEMP", file}, {"TMP", good.path()}});
  EXPECT_FALSE(workIn(r.out, good.path()).empty()) << r.out << r.err;
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(namesIn(good.path()).empty());
}

TEST(EndToEnd, FilesInSubdirectoriesArePrivateUnderAnyUmask) {
  OneFile f;
  f.pkg.add('x', "pkg/data.txt", "slash", 1);
  f.pkg.add('Z', "deep\\inner\\z.bin", "backslash");
  f.pkg.add('b', "pkg/data.txt", "replaced");
  f.add("main",
        "import posix\n"
        "work = open('/proc/self/environ').read().split('_ZOTPASS2=')[1].split('\\0')[0]\n"
        "for name in ['" +
            std::string(kLibName) +
            "', 'pkg', 'pkg/data.txt', 'deep', 'deep/inner', 'deep/inner/z.bin']:\n"
            "  st = posix.stat(work + name)\n"
            "  print name, oct(st.st_mode & 0777),\n"
            "  print open(work + name).read() if name.endswith(('.txt', '.bin')) else ''\n");
  f.install();
  for (mode_t mask : {022, 0777}) {
    Result r = f.launch({}, {}, [mask] { umask(mask); });
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m,
                                  std::regex("^WARNING: file already exists but should not: (" +
                                             f.tmp.path() + "/_ZOT[A-Za-z0-9]{6}/)pkg/data.txt\n")))
        << r.out << r.err;
    EXPECT_EQ(r.out.substr(m[0].length()), std::string(kLibName) +
                                               " 0700 \n"
                                               "pkg 0700 \n"
                                               "pkg/data.txt 0700 replaced\n"
                                               "deep 0700 \n"
                                               "deep/inner 0700 \n"
                                               "deep/inner/z.bin 0700 backslash\n")
        << mask;
    EXPECT_EQ(r.status, 0) << mask;
    EXPECT_TRUE(f.clean()) << mask;
  }
}

TEST(EndToEnd, FailedExtractionLeavesNothing) {
  rlimit limit{1 << 20, 1 << 20};
  const struct {
    const char *what;
    std::function<void(Package &)> edit;
    std::function<void()> prepare;
    std::string out;
  } cases[] = {
      {"a name that is a directory",
       [](Package &p) {
         p.add('b', "pkg/x", "x");
         p.add('b', "pkg", "y");
       },
       nullptr,
       "WARNING: file already exists but should not: WORK/pkg\npkg could not be extracted!\n"},
      {"a file-size limit", [](Package &) {},
       [limit] {
         signal(SIGXFSZ, SIG_IGN);
         setrlimit(RLIMIT_FSIZE, &limit);
       },
       std::string(kLibName) + " could not be extracted!\n"},
  };
  for (auto &c : cases) {
    OneFile f;
    c.edit(f.pkg);
    f.add("main", "print 'never'\n");
    f.install();
    Result r = f.launch({}, {}, c.prepare);
    std::string out =
        std::regex_replace(r.out, std::regex(f.tmp.path() + "/_ZOT[A-Za-z0-9]{6}"), "WORK");
    EXPECT_EQ(out, c.out) << c.what;
    EXPECT_EQ(r.status, 255) << c.what;
    EXPECT_TRUE(f.clean()) << c.what;
  }
}

TEST(EndToEnd, SignalsToTheLauncherEndTheApplicationAndTheRun) {
  const struct {
    int sig, status;
    const char *err;  // what the application printed on its way out
  } cases[] = {
      {SIGTERM, 128 + SIGTERM, ""},
      // The interpreter turns SIGINT into KeyboardInterrupt, which fails
      // the script.
      {SIGINT, 255, "KeyboardInterrupt"},
  };
  for (auto &c : cases) {
    OneFile f;
    f.add("main", "import sys, signal\nprint 'ready'\nsys.stdout.flush()\nsignal.pause()\n");
    f.install();
    Child child = start(f.command());
    ASSERT_TRUE(readUntil(child, "ready\n"));
    kill(child.pid, c.sig);
    Result r = finish(child);
    EXPECT_EQ(r.status, c.status) << strsignal(c.sig) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "ready\n");
    EXPECT_TRUE(f.clean()) << strsignal(c.sig);
  }
}

TEST(EndToEnd, TwentyRunsAtOnce) {
  OneFile f;
  f.add("main", kShowStart);
  f.install();
  std::vector<Child> children;
  for (int i = 0; i < 20; ++i) children.push_back(start(f.command()));
  std::set<std::string> works;
  for (Child &c : children) {
    Result r = finish(c);
    EXPECT_EQ(r.status, 0) << r.err;
    works.insert(workIn(r.out, f.tmp.path()));
  }
  EXPECT_EQ(works.size(), 20u);
  EXPECT_FALSE(works.count(""));
  EXPECT_TRUE(f.clean());
}
