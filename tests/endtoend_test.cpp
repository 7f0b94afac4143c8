// Whole runs on the real CPython 2.7: a one-file executable made of
// build/zotrun, the interpreter library as a compressed 'b' entry and the
// application's scripts, started like any program. The first phase
// extracts, re-executes and cleans up; the second runs the scripts.
#include <dirent.h>
#include <fcntl.h>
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
  for (mode_t mask : {mode_t{022}, mode_t{0777}}) {
    Result r = f.launch({}, {}, [mask] { umask(mask); });
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m,
                                  std::regex("^WARNING: file already exists but should not: (" +
                                             f.tmp.path() + "/_ZOT[A-Za-z0-9]{6}/)pkg/data.txt\n")))
        << r.out << r.err;
    EXPECT_EQ(r.out.substr(static_cast<size_t>(m[0].length())),
              std::string(kLibName) +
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

// What can go wrong before or around the application, one row each: the
// message, the documented status, nothing left in the temporary base and
// nothing written beside the executable.
TEST(EndToEnd, FaultTable) {
  const struct {
    const char *what;
    // Changes the package, or the installed file (bytes of the whole file).
    std::function<void(Package &)> edit;
    std::function<void(std::string &)> damage;
    std::function<void()> prepare;
    int status;
    std::string out;  // APP and WORK stand for the paths of the run
  } cases[] = {
      {"cut short in the library's data", nullptr, [](std::string &b) { b.resize(b.size() / 2); },
       nullptr, 255,
       "Damaged package APP: cut short, its end is missing\n"
       "Cannot open self APP or archive APP.pkg\n"},
      {"cut short in the cookie", nullptr, [](std::string &b) { b.resize(b.size() - 3); }, nullptr,
       255,
       "Damaged package APP: cut short, its end is missing\n"
       "Cannot open self APP or archive APP.pkg\n"},
      {"a flipped byte in the compressed library", nullptr,
       [](std::string &b) { b[readFile(zotrun()).size()] ^= 0x55; }, nullptr, 255,
       "Error -3 from inflate: incorrect header check\nError decompressing " +
           std::string(kLibName) + "\n"},
      {"a flipped byte in the table", [](Package &p) { p.entries[0].structlen = 1u << 24; },
       nullptr, nullptr, 255,
       "Malformed package APP: table entry at offset 0 has a bad length 16777216\n"
       "Cannot open self APP or archive APP.pkg\n"},
      {"a name that is a directory",
       [](Package &p) {
         p.add('b', "pkg/x", "x");
         p.add('b', "pkg", "y");
       },
       nullptr, nullptr, 255,
       "WARNING: file already exists but should not: WORK/pkg\npkg could not be extracted!\n"},
      // Every base read-only, in a mount namespace of the run's own.
      {"no usable temporary base", nullptr, nullptr, privateMounts(readOnlyTemporaryBases()), 255,
       "INTERNAL ERROR: cannot create temporary directory!\n"
       "No usable temporary directory: set TMPDIR to a writable directory on a file system that "
       "allows execution, with no ':' in its path\n"},
      {"a file-size limit, SIGXFSZ at its default", nullptr, nullptr,
       [] {
         rlimit limit{1 << 20, 1 << 20};
         setrlimit(RLIMIT_FSIZE, &limit);
       },
       255, std::string(kLibName) + " could not be extracted!\n"},
      {"few descriptors", nullptr, nullptr,
       [] {
         rlimit limit{5, 5};
         setrlimit(RLIMIT_NOFILE, &limit);
       },
       255, std::string(kLibName) + " could not be extracted!\n"},
      {"no interpreter library", [](Package &p) { p.entries.erase(p.entries.begin()); }, nullptr,
       nullptr, 255,
       "Error loading Python lib 'BIN/libpython2.7.so.1.0': BIN/libpython2.7.so.1.0: cannot open "
       "shared object file: No such file or directory\n"},
      {"a corrupt interpreter library",
       [](Package &p) {
         p.entries.erase(p.entries.begin());
         p.add('b', kLibName, std::string(4096, 'x'), 1);
       },
       nullptr, nullptr, 255,
       "Error loading Python lib 'WORK/libpython2.7.so.1.0': WORK/libpython2.7.so.1.0: invalid "
       "ELF header\n"},
  };
  for (auto &c : cases) {
#ifdef TESTKIT_ADDRESS_SANITIZER
    // The sanitizer runtime itself cannot start with so few descriptors.
    if (std::string(c.what) == "few descriptors") continue;
#endif
    OneFile f;
    if (c.edit) c.edit(f.pkg);
    f.add("main", "print 'never'\n");
    f.install();
    if (c.damage) {
      std::string bytes = readFile(f.app);
      c.damage(bytes);
      writeFile(f.app, bytes, 0755);
    }
    Result r = f.launch({}, {}, c.prepare);
    std::string out = std::regex_replace(
        r.out, std::regex("(" + f.tmp.path() + "|/tmp)/_ZOT[A-Za-z0-9]{6}"), "WORK");
    out = std::regex_replace(out, std::regex(f.app), "APP");
    out = std::regex_replace(out, std::regex(f.bin), "BIN");
    EXPECT_EQ(out, c.out) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_TRUE(f.clean()) << c.what;
    EXPECT_EQ(namesIn(f.bin), std::set<std::string>{"app"}) << c.what;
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

TEST(EndToEnd, TwoHundredRunsAtOnce) {
  // Each shows the descriptors it was given beyond the standard three: its
  // run directory alone, whose lock marks it as live for as long as the
  // application runs (the package is read through /proc/self/exe).
  OneFile f;
  f.add("main",
        "import posix\n"
        "links = []\n"
        "for n in posix.listdir('/proc/self/fd'):\n"
        "  if int(n) > 2:\n"
        "    try: links.append(posix.readlink('/proc/self/fd/' + n))\n"
        "    except OSError: pass  # the listing's own, closed by now\n"
        "print 'extra:' + ','.join(sorted('WORK' if '/_ZOT' in l else l for l in links))\n");
  f.install();
#ifdef TESTKIT_ADDRESS_SANITIZER
  // Each sanitized launcher costs several times a plain one's CPU: a
  // quarter as many runs keeps the test's time within its limit on a
  // loaded machine, and fifty at once still share one base.
  constexpr int kRuns = 50;
#else
  constexpr int kRuns = 200;
#endif
  // Started as a shell starts a program: with the standard three alone.
  auto onlyStandard = [] {
    for (int fd = 3; fd < 1024; ++fd) close(fd);
  };
  std::vector<Child> children;
  for (int i = 0; i < kRuns; ++i) children.push_back(start(f.command({}, {}, onlyStandard)));
  int ok = 0;
  for (Child &c : children) {
    Result r = finish(c);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "extra:WORK\n") << r.err;
    ok += r.status == 0;
  }
  EXPECT_EQ(ok, kRuns);
  EXPECT_TRUE(f.clean());
}

TEST(EndToEnd, KilledRunsAreSweptByALaterOne) {
  OneFile f;
  f.add("main",
        "import posix, signal, sys\n"
        "if len(sys.argv) > 1:\n"
        "  print 'ready %d' % posix.getpid()\n"
        "  sys.stdout.flush()\n"
        "  signal.pause()\n"
        "posix.system('flock -s \"$TMPDIR\" true')\n");
  f.install();
  // The launcher and its application both killed outright: their directory
  // stays behind.
  Child killed = start(f.command({f.app, "wait"}));
  ASSERT_TRUE(readUntil(killed, "\n"));
  int appPid = 0;
  ASSERT_EQ(sscanf(killed.out.c_str(), "ready %d", &appPid), 1) << killed.out;
  kill(killed.pid, SIGKILL);
  kill(appPid, SIGKILL);
  Result gone = finish(killed);
  EXPECT_EQ(gone.status, 128 + SIGKILL);
  std::set<std::string> left = namesIn(f.tmp.path());
  ASSERT_EQ(left.size(), 1u);
  // Once it is older than a minute, the next run removes it while its
  // application runs (here until the sweep is over).
  std::string leftover = f.tmp / *left.begin();
  timespec old[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
  utimensat(AT_FDCWD, leftover.c_str(), old, 0);
  Result next = f.launch();
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_TRUE(f.clean());
}

TEST(EndToEnd, ALongSweepDelaysNoSignal) {
  // A leftover of many files takes the sweep a while; a termination sent
  // meanwhile reaches the application at once, and the launcher ends as
  // the application did, stopping the sweep. A later run goes on with it.
  OneFile f;
  f.add("main",
        "import posix, signal, sys\n"
        "if len(sys.argv) > 1: posix._exit(posix.system('flock -s \"$TMPDIR\" true'))\n"
        "print 'ready'\n"
        "sys.stdout.flush()\n"
        "signal.pause()\n");
  f.install();
  std::string leftover = f.tmp / "_ZOTbig001";
  mkdir(leftover.c_str(), 0700);
  for (int i = 0; i < 60000; ++i) {
    int fd =
        open((leftover + "/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  timespec old[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
  utimensat(AT_FDCWD, leftover.c_str(), old, 0);
  Child c = start(f.command());
  ASSERT_TRUE(readUntil(c, "ready\n"));
  kill(c.pid, SIGTERM);
  Result r = finish(c);
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  EXPECT_TRUE(namesIn(f.tmp.path()).count("_ZOTbig001")) << "the signal waited for the sweep";
  Result next = f.launch({f.app, "sweep"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_TRUE(f.clean());
}
