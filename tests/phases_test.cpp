// The first phase through the launcher built with a shell script for its
// application (tests/standin_main.cpp): the package, appended to it or
// beside it, carries the script as its entry "sh"; the launcher opens the
// package, extracts it and re-executes itself, and its second phase runs
// the script, which reports what the application sees: arguments,
// environment, the work directory.
#include "phases.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>

#include "signals.h"
#include "testkit.h"
#include "zot.h"

using namespace testkit;

namespace {

const char kNoTempDir[] =
    "INTERNAL ERROR: cannot create temporary directory!\n"
    "No usable temporary directory: set TMPDIR to a writable directory on a file system that "
    "allows execution, with no ':' in its path\n";

// Reports the arguments, the two variables and the work directory's files
// with their modes and contents.
const char kReport[] = R"sh(echo "args:$#"; for a in "$@"; do echo "arg:[$a]"; done
echo "pass2:${_ZOTPASS2-unset}"
echo "ld:${LD_LIBRARY_PATH-unset}"
)sh";

const char kListing[] = R"sh((cd "$_ZOTPASS2" && find . -mindepth 1 | sort | while read f; do
  if [ -f "$f" ]; then echo "$(stat -c %a "$f") $f $(cat "$f")"; else echo "$(stat -c %a "$f") $f/"; fi
done)
)sh";

// The stand-in application at dir/bin/app, and a temporary base of its
// own for the launcher.
struct App {
  TempDir dir, tmp;
  std::string bin = dir / "bin", app = dir / "bin/app";
  App() { mkdir(bin.c_str(), 0755); }

  // The launcher at `path` with the script `body` in the package `pkg` (or
  // an empty one), appended or, with `side`, in the side file path.pkg.
  void install(const std::string &body, const Package *pkg, bool side = false,
               const std::string &path = "") const {
    const std::string &file = path.empty() ? app : path;
    Package p = pkg ? *pkg : Package();
    p.add('s', "sh", script(body + "\nexit 0\n"));
    if (!side) return p.appendTo(standin(), file);
    writeFile(file, readFile(standin()), 0755);
    p.writeTo(file + ".pkg");
  }

  Run command(std::vector<std::string> argv,
              std::map<std::string, std::optional<std::string>> env = {},
              std::function<void()> prepare = nullptr) const {
    if (argv.empty()) argv.push_back(app);
    env.emplace("TMPDIR", tmp.path());
    env.emplace("TEMP", std::nullopt);
    env.emplace("TMP", std::nullopt);
    env.emplace("_ZOTPASS2", std::nullopt);
    env.emplace("LD_LIBRARY_PATH", std::nullopt);
    return {app, argv, "/", env, false, prepare};
  }
  Result launch(std::vector<std::string> argv = {},
                std::map<std::string, std::optional<std::string>> env = {},
                std::function<void()> prepare = nullptr) const {
    return run(command(std::move(argv), std::move(env), std::move(prepare)));
  }

  // Names under the launcher's temporary base.
  std::set<std::string> leftovers() const { return namesIn(tmp.path()); }
};

// The work path that the report shows, checked to be a fresh directory
// under `base`.
std::string workpathIn(const std::string &out, const std::string &base) {
  std::smatch m;
  std::regex re("pass2:(" + base + "/_ZOT[A-Za-z0-9]{6}/)\n");
  return std::regex_search(out, m, re) ? m[1].str() : "";
}

Package entries() {
  Package p;
  p.add('b', "lib/one.so", "one", 1);
  p.add('m', "module", "not a file");
  p.add('x', "two", "two");
  p.add('o', "v", "");
  p.add('Z', "sub\\three.zip", "three", 1);
  p.add('s', "script", "not a file");
  return p;
}

}  // namespace

TEST(Phases, ApplicationGetsArgumentsEnvironmentAndFiles) {
  App a;
  Package p = entries();
  a.install(std::string(kReport) + kListing, &p);
  Result r = a.launch({a.app, "one", "two words", "", "-c", "*"}, {}, [] { umask(0777); });
  std::string work = workpathIn(r.out, a.tmp.path());
  ASSERT_FALSE(work.empty()) << r.out;
  EXPECT_EQ(r.out,
            "args:5\narg:[one]\narg:[two words]\narg:[]\narg:[-c]\narg:[*]\n"
            "pass2:" +
                work + "\nld:" + work +
                "\n"
                "700 ./lib/\n700 ./lib/one.so one\n700 ./sub/\n700 ./sub/three.zip three\n"
                "700 ./two two\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(a.leftovers().empty());
}

TEST(Phases, LibraryPathPutsTheWorkPathFirst) {
  App a;
  Package p = entries();
  a.install(kReport, &p);
  const struct {
    std::optional<std::string> before;
    std::string after;  // behind the work path
  } cases[] = {{std::nullopt, ""}, {"/opt/lib", ":/opt/lib"}, {"", ""}, {"/a:/b", ":/a:/b"}};
  for (auto &c : cases) {
    Result r = a.launch({}, {{"LD_LIBRARY_PATH", c.before}});
    std::string work = workpathIn(r.out, a.tmp.path());
    ASSERT_FALSE(work.empty()) << r.out;
    EXPECT_NE(r.out.find("\nld:" + work + c.after + "\n"), std::string::npos) << r.out;
  }
}

TEST(Phases, EndsWithTheApplicationsStatusAndRemovesTheDirectory) {
  App a;
  Package p = entries();
  const struct {
    const char *body;
    int status;
  } cases[] = {
      {"exit 0", 0},          {"exit 3", 3},          {"exit 255", 255},
      {"kill -TERM $$", 143}, {"kill -KILL $$", 137}, {"kill -SEGV $$", 139},
  };
  for (auto &c : cases) {
    a.install(std::string("echo \"$_ZOTPASS2\" >&2\n") + c.body, &p);
    Result r = a.launch();
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(r.err.starts_with(a.tmp.path() + "/_ZOT")) << r.err;
    EXPECT_TRUE(a.leftovers().empty()) << c.body;
  }
}

TEST(Phases, NothingToExtractUsesTheHomeDirectory) {
  App a;
  Package p;
  p.add('o', "v", "");
  p.add('m', "module", "bytes");
  a.install(kReport, &p);
  std::string before = readFile(a.app);
  Result r = a.launch();
  EXPECT_EQ(r.out, "args:0\npass2:" + a.bin + "/\nld:" + a.bin + "/\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(a.leftovers().empty());
  EXPECT_EQ(readFile(a.app), before);
}

TEST(Phases, StartedThroughPathOrWithASideFile) {
  App a;
  Package p = entries();
  a.install(std::string("echo \"self:$0\"\n") + kReport, &p);
  Result viaPath = run(
      {a.app,
       {"app", "x"},
       "/",
       {{"PATH", "/nonexistent:" + a.bin}, {"TMPDIR", a.tmp.path()}, {"_ZOTPASS2", std::nullopt}}});
  EXPECT_EQ(viaPath.status, 0);
  EXPECT_TRUE(viaPath.out.starts_with("self:" + a.bin + "/app\nargs:1\narg:[x]\n")) << viaPath.out;
  EXPECT_FALSE(workpathIn(viaPath.out, a.tmp.path()).empty()) << viaPath.out;

  a.install(std::string("echo \"self:$0\"\n") + kReport, &p, true);
  Result side = a.launch();
  EXPECT_EQ(side.status, 0);
  EXPECT_FALSE(workpathIn(side.out, a.tmp.path()).empty()) << side.out;
  EXPECT_TRUE(a.leftovers().empty());
}

TEST(Phases, TemporaryBaseFromTheFirstUsableVariable) {
  App a;
  TempDir temp, other;
  std::string missing = a.tmp / "missing", file = a.dir / "file";
  writeFile(file, "");
  Package p = entries();
  a.install(kReport, &p);
  const struct {
    std::optional<std::string> tmpdir, temp, tmp;
    std::string base;
  } cases[] = {
      {a.tmp.path(), temp.path(), other.path(), a.tmp.path()},
      {missing, temp.path(), other.path(), temp.path()},
      {missing, file, other.path(), other.path()},
      {std::nullopt, std::nullopt, other.path(), other.path()},
  };
  for (auto &c : cases) {
    Result r = a.launch({}, {{"TMPDIR", c.tmpdir}, {"TEMP", c.temp}, {"TMP", c.tmp}});
    EXPECT_FALSE(workpathIn(r.out, c.base).empty()) << c.base << ": " << r.out;
    for (const std::string &d : {a.tmp.path(), temp.path(), other.path()})
      EXPECT_TRUE(namesIn(d).empty()) << d;
  }
}

TEST(Phases, DuplicateIsReplacedAfterAWarningPrintedFirst) {
  App a;
  Package p;
  p.add('b', "same", "first");
  p.add('b', "same", "second");
  a.install("cat \"$_ZOTPASS2/same\"; echo", &p);
  Result r = a.launch();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m,
                               std::regex("WARNING: file already exists but should not: (" +
                                          a.tmp.path() + "/_ZOT[A-Za-z0-9]{6})/same\nsecond\n")))
      << r.out;
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(a.leftovers().empty());
}

TEST(Phases, FailedExtractionRemovesWhatWasWritten) {
  App a;
  rlimit small{4096, 4096};
  const struct {
    const char *what;
    Entry bad;
    std::string out;  // after the work path has been replaced by WORK
    std::function<void()> prepare = nullptr;
  } cases[] = {
      {"an existing directory", rawEntry('b', "lib", "x", 1, 0),
       "WARNING: file already exists but should not: WORK/lib\nlib could not be extracted!\n"},
      {"a parent component", rawEntry('b', "lib/../../evil", "x", 1, 0),
       "lib/../../evil could not be extracted!\n", nullptr},
      {"a component below a file", rawEntry('x', "lib/one.so/x", "x", 1, 0),
       "lib/one.so/x could not be extracted!\n", nullptr},
      {"a broken stream", rawEntry('Z', "bad.zip", "not zlib", 100, 1),
       "Error -3 from inflate: incorrect header check\nError decompressing bad.zip\n"},
      {"an encrypted entry, with no interpreter yet",
       rawEntry('b', "enc", std::string(40, 'k'), 8, 2),
       "Cannot decrypt enc: no interpreter is running\n", nullptr},
      // SIGXFSZ at its default, as a shell leaves it: the launcher's own
      // write fails instead of killing it, whether the kernel copies the
      // entry or the launcher inflates it.
      {"a file-size limit, stored", rawEntry('b', "big", std::string(10000, 'b'), 10000, 0),
       "big could not be extracted!\n", [small] { setrlimit(RLIMIT_FSIZE, &small); }},
      {"a file-size limit, compressed",
       rawEntry('b', "big", zlibCompress(std::string(10000, 'b')), 10000, 1),
       "big could not be extracted!\n", [small] { setrlimit(RLIMIT_FSIZE, &small); }},
  };
  for (auto &c : cases) {
    Package p;
    p.add('b', "lib/one.so", "one");
    p.entries.push_back(c.bad);
    p.add('b', "after", "never written");
    a.install("echo started", &p);
    Result r = a.launch({}, {}, c.prepare);
    std::string out =
        std::regex_replace(r.out, std::regex(a.tmp.path() + "/_ZOT[A-Za-z0-9]{6}"), "WORK");
    EXPECT_EQ(out, c.out) << c.what;
    EXPECT_EQ(r.status, 255) << c.what;
    EXPECT_TRUE(a.leftovers().empty()) << c.what;
  }
}

// Failures that a test running as root cannot bring about by itself are
// injected by a preloaded library; the directory goes all the same.
TEST(Phases, FailuresBeforeTheApplicationRemoveTheDirectory) {
  App a;
  Package p = entries();
  a.install(kReport, &p);
  const struct {
    const char *fail;
    int status;
    std::string out, err;
  } cases[] = {
      {"fork", 255, "Cannot start " + a.app + ": Resource temporarily unavailable\n", ""},
      {"mkdtemp", 255, kNoTempDir, ""},
      {"ldpath", 2, "", "Cannot allocate memory for LD_LIBRARY_PATH environment variable\n"},
  };
  for (auto &c : cases) {
    Result r = a.launch({}, {{"LD_PRELOAD", failShim()},
                             {"ZOT_FAIL", c.fail},
                             {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    EXPECT_EQ(r.status, c.status) << c.fail;
    EXPECT_EQ(r.out, c.out) << c.fail;
    EXPECT_EQ(r.err, c.err) << c.fail;
    EXPECT_TRUE(a.leftovers().empty()) << c.fail;
  }
}

namespace {

// Runs `cmd` with the launcher stopped once its first phase has made its
// directory (the preloaded shim stops it there), does `meanwhile`, and lets
// the launcher go on.
Result stoppedInTheExtraction(Run cmd, const std::function<void()> &meanwhile) {
  cmd.env["LD_PRELOAD"] = failShim();
  cmd.env["ZOT_FAIL"] = "stop";
  cmd.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  Child c = start(cmd);
  int status = 0;
  EXPECT_EQ(waitpid(c.pid, &status, WUNTRACED), c.pid);
  EXPECT_TRUE(WIFSTOPPED(status)) << "the launcher did not stop in the extraction";
  meanwhile();
  kill(c.pid, SIGCONT);
  return finish(c);
}

std::string canonical(const std::string &path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? buf : "";
}

}  // namespace

TEST(Phases, FailedReexecutionIsReportedWith127) {
  App a;
  Package p = entries();
  a.install(kReport, &p);
  // The running file loses its execute permission while it extracts.
  Result r = stoppedInTheExtraction(a.command({}), [&] { chmod(a.app.c_str(), 0644); });
  EXPECT_EQ(r.out, "Cannot execute " + a.app + ": Permission denied\n");
  EXPECT_EQ(r.status, 127);
  EXPECT_TRUE(a.leftovers().empty());
}

// --- The file the kernel ran ---------------------------------------------------
// Each other launcher with a package, named by argv[0] or put where the
// search for argv[0] looks first, says "planted" when it runs.

TEST(Phases, ProgramStartedByNameIgnoresAPlantedOneInTheWorkingDirectory) {
  // Installed with its package appended, or in a side file, and the
  // planted one alike.
  for (bool side : {false, true}) {
    App a;
    Package p = entries();
    a.install("echo \"installed self:$0\"", &p, side);
    // Someone else's program of the same name in the directory the user
    // happens to be in; a shell finds the installed one along PATH.
    std::string cwd = a.dir / "shared";
    mkdir(cwd.c_str(), 0777);
    a.install("echo planted", &p, side, cwd + "/app");
    testkit::Run cmd = a.command({"app"}, {{"PATH", "/nonexistent:" + a.bin}});
    cmd.cwd = cwd;
    Result r = run(cmd);
    EXPECT_EQ(r.out, "installed self:" + canonical(a.app) + (side ? ".pkg\n" : "\n")) << side;
    EXPECT_EQ(r.status, 0) << side;
    EXPECT_TRUE(a.leftovers().empty()) << side;
  }
}

TEST(Phases, ArgumentZeroNamingAnotherFileRunsTheRunningOne) {
  App a;
  Package p = entries();
  a.install("echo \"installed self:$0 args:$*\"", &p);
  std::string other = a.dir / "other";
  a.install("echo planted", &p, false, other);
  // A link to the running file is the same file: it keeps naming it.
  std::string link = a.dir / "link";
  ASSERT_EQ(symlink(a.app.c_str(), link.c_str()), 0);
  const struct {
    std::string argv0, self;
  } cases[] = {
      {other, canonical(a.app)},
      {a.dir / "missing", canonical(a.app)},
      {link, link},
  };
  for (auto &c : cases) {
    Result r = a.launch({c.argv0, "x"});
    EXPECT_EQ(r.out, "installed self:" + c.self + " args:x\n") << c.argv0;
    EXPECT_EQ(r.status, 0) << c.argv0;
  }
  EXPECT_TRUE(a.leftovers().empty());
}

TEST(Phases, EmptyArgumentVectorRunsTheRunningFile) {
  App a;
  Package p = entries();
  a.install("echo \"installed self:$0 args:$#\"", &p);
  // With no name the search looks for "python", first in the working
  // directory.
  a.install("echo planted", &p, false, a.dir / "python");
  testkit::Run cmd = a.command({});
  cmd.argv.clear();
  cmd.cwd = a.dir.path();
  Result r = run(cmd);
  EXPECT_EQ(r.out, "installed self:" + canonical(a.app) + " args:0\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(a.leftovers().empty());
}

TEST(Phases, FileReplacedDuringTheExtractionStillRunsTheOriginal) {
  // Started by posix_spawn, or by fork and exec when SIGCHLD is ignored.
  for (bool ignoreChld : {false, true}) {
    App a;
    Package p = entries();
    a.install("echo \"original self:$0\"; cat \"$_ZOTPASS2/two\"; echo", &p);
    Package other;
    other.add('x', "two", "replaced");
    std::string next = a.dir / "next";
    a.install("echo replacement", &other, false, next);
    auto prepare = [ignoreChld] {
      if (ignoreChld) signal(SIGCHLD, SIG_IGN);
    };
    // An update renames the new version over the program while it runs.
    Result r = stoppedInTheExtraction(a.command({}, {}, prepare),
                                      [&] { ASSERT_EQ(rename(next.c_str(), a.app.c_str()), 0); });
    // Its old path names another file now: only /proc/self/exe still names
    // the running one.
    EXPECT_EQ(r.out, "original self:/proc/self/exe\ntwo\n") << ignoreChld;
    EXPECT_EQ(r.status, 0) << ignoreChld;
    EXPECT_TRUE(a.leftovers().empty()) << ignoreChld;
  }
}

TEST(Phases, SideFileBesideTheTargetOfASymbolicLink) {
  App a;
  Package p = entries();
  a.install("echo \"self:$0\"", &p, true);
  std::string link = a.dir / "link";
  ASSERT_EQ(symlink(a.app.c_str(), link.c_str()), 0);
  Result r = a.launch({link});
  EXPECT_EQ(r.out, "self:" + canonical(a.app) + ".pkg\n");
  EXPECT_EQ(r.status, 0);
  // One beside the link comes first.
  Package near = entries();
  near.add('s', "sh", script("echo beside the link; exit 0\n"));
  near.writeTo(link + ".pkg");
  Result beside = a.launch({link});
  EXPECT_EQ(beside.out, "beside the link\n");
  EXPECT_TRUE(a.leftovers().empty());
}

TEST(Phases, WithoutProcTheNameFoundIsUsed) {
#ifdef TESTKIT_ADDRESS_SANITIZER
  GTEST_SKIP() << "the sanitizer runtime itself cannot start without /proc";
#endif
  App a;
  Package p = entries();
  a.install("echo \"self:$0\"", &p);
  // /proc hidden in a mount namespace of the launcher's own.
  Result r = a.launch({"app"}, {{"PATH", "/nonexistent:" + a.bin}},
                      privateMounts({{"/proc", Mount::kHidden}}));
  ASSERT_NE(r.status, kNoMountNamespace) << "no mount namespace for the test";
  EXPECT_EQ(r.out, "self:" + a.bin + "/app\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(a.leftovers().empty());
}

namespace {

// Starts the launcher on a script that runs `setup`, says "ready" and then
// runs `rest`; sends `sig` to the launcher once the script is ready.
Result signalLauncher(App &a, int sig, const std::string &setup, const std::string &rest) {
  Package p = entries();
  a.install(setup + "echo ready\n" + rest, &p);
  Child c = start(a.command({}));
  EXPECT_TRUE(readUntil(c, "ready\n"));
  kill(c.pid, sig);
  return finish(c);
}

const char kWaitLoop[] = "i=0; while [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done; exit 9";

}  // namespace

TEST(Phases, SignalsToTheLauncherReachTheApplication) {
  // Every signal that would end the launcher, faults sent with kill among
  // them: the application gets it, and the launcher waits and removes.
  for (int sig : {SIGTERM,   SIGINT,  SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,  SIGPIPE,
                  SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR,  SIGSYS,   SIGTRAP,
                  SIGSTKFLT, SIGABRT, SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGRTMIN, SIGRTMAX}) {
    App a;
    Result r = signalLauncher(a, sig, "", kWaitLoop);
    EXPECT_EQ(r.status, 128 + sig) << strsignal(sig);
    EXPECT_EQ(r.out, "ready\n") << strsignal(sig);
    EXPECT_TRUE(a.leftovers().empty()) << strsignal(sig);
  }
}

TEST(Phases, ForwardedSignalArrivesOnceAndTheLauncherWaits) {
  App a;
  // The application counts the signals, and takes its time to end.
  Result r = signalLauncher(a, SIGTERM, "n=0; trap 'n=$((n+1))' TERM\n",
                            "while [ $n -eq 0 ]; do sleep 0.1; done\n"
                            "sleep 0.5; echo \"count:$n\"; exit 4");
  EXPECT_EQ(r.out, "ready\ncount:1\n");
  EXPECT_EQ(r.status, 4);
  EXPECT_TRUE(a.leftovers().empty());
}

TEST(Phases, ManyRunsAtOnceGetDirectoriesOfTheirOwn) {
  App a;
  Package p = entries();
  a.install(std::string(kReport) + "sleep 0.2", &p);
  std::vector<Child> children;
  for (int i = 0; i < 20; ++i) children.push_back(start(a.command({})));
  std::set<std::string> works;
  for (Child &c : children) {
    Result r = finish(c);
    EXPECT_EQ(r.status, 0);
    works.insert(workpathIn(r.out, a.tmp.path()));
  }
  EXPECT_EQ(works.size(), 20u);
  EXPECT_FALSE(works.count(""));
  EXPECT_TRUE(a.leftovers().empty());
}

namespace {

// Starts the launcher as the leader of a session on a pseudo-terminal of
// its own, so that a key typed there makes the kernel signal the whole
// foreground group; `master` is the terminal's other end.
Child startOnTerminal(const App &a, int &master) {
  master = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  EXPECT_EQ(grantpt(master), 0);
  EXPECT_EQ(unlockpt(master), 0);
  std::string slave = ptsname(master);
  return start(a.command({}, {}, [slave] {
    setsid();
    int tty = open(slave.c_str(), O_RDWR);
    ioctl(tty, TIOCSCTTY, 0);
    tcsetpgrp(tty, getpgrp());
    dup2(tty, 0);
  }));
}

}  // namespace

TEST(Phases, CtrlCAtTheTerminalReachesTheApplicationOnce) {
  App a;
  Package p = entries();
  a.install(
      "n=0; trap 'n=$((n+1))' INT\necho ready\n"
      "while [ $n -eq 0 ]; do sleep 0.1; done\n"
      "sleep 0.5; echo \"count:$n\"; exit 6",
      &p);
  int master = -1;
  Child c = startOnTerminal(a, master);
  ASSERT_TRUE(readUntil(c, "ready\n"));
  ASSERT_EQ(write(master, "\x03", 1), 1);
  Result r = finish(c);
  close(master);
  EXPECT_EQ(r.out, "ready\ncount:1\n");
  EXPECT_EQ(r.status, 6);
  EXPECT_TRUE(a.leftovers().empty());
}

TEST(Phases, SignalFromTheTerminalIsNotPassedOn) {
  App a;
  Package p = entries();
  // The application leaves the terminal's foreground group: a Ctrl-C then
  // reaches the launcher alone, which must not send it on. A SIGUSR1 sent
  // to the launcher later ends the application.
  a.install(
      "exec setsid sh -c 'trap \"echo INT\" INT; trap \"echo usr1; exit 6\" USR1; echo ready\n"
      "i=0; while [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done; exit 9'",
      &p);
  int master = -1;
  Child c = startOnTerminal(a, master);
  ASSERT_TRUE(readUntil(c, "ready\n"));
  ASSERT_EQ(write(master, "\x03", 1), 1);
  // The terminal signals asynchronously; give it the time to do so before
  // the next signal, or the check below could miss a wrongly passed one.
  usleep(300000);
  kill(c.pid, SIGUSR1);
  Result r = finish(c);
  close(master);
  EXPECT_EQ(r.out, "ready\nusr1\n");
  EXPECT_EQ(r.status, 6);
  EXPECT_TRUE(a.leftovers().empty());
}

TEST(Phases, ClosedOutputPipeNeitherKillsTheLauncherNorLeavesTheDirectory) {
  // The reader of the launcher's output is gone before the warning about a
  // duplicate entry is flushed.
  App a;
  Package p;
  p.add('x', "twice", "1");
  p.add('x', "twice", "2");
  std::string marker = a.dir / "ran";
  a.install("touch '" + marker + "'; echo after", &p);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  testkit::Run cmd = a.command({}, {}, [&] { dup2(fds[1], 1); });
  Result r = run(cmd);
  close(fds[1]);
  EXPECT_TRUE(readFile(marker).empty()) << "the application ran";
  // The application's own write to the closed pipe ends it, as it would
  // without the launcher.
  EXPECT_EQ(r.status, 128 + SIGPIPE);
  EXPECT_TRUE(a.leftovers().empty());
}

TEST(Phases, LibraryPathHoldsOnlyAbsoluteDirectories) {
  App a;
  Package none;
  none.add('o', "v", "");
  a.install(kReport, &none);
  // Nothing extracted and started as ./app: the work path stays as it was
  // found, the library path is absolute.
  Result home = run({a.app, {"./app"}, a.bin, {{"_ZOTPASS2", {}}, {"LD_LIBRARY_PATH", {}}}});
  EXPECT_NE(home.out.find("pass2:./\nld:" + a.bin + "/./\n"), std::string::npos) << home.out;

  // A relative temporary base: the directory's path is absolute.
  Package p = entries();
  a.install(kReport, &p);
  std::string rel = "reltmp";
  mkdir((a.dir / rel).c_str(), 0700);
  Result r = run({a.app,
                  {a.app},
                  a.dir.path(),
                  {{"TMPDIR", rel}, {"_ZOTPASS2", {}}, {"LD_LIBRARY_PATH", {}}}});
  std::string work = workpathIn(r.out, a.dir / rel);
  ASSERT_FALSE(work.empty()) << r.out;
  EXPECT_NE(r.out.find("ld:" + work + "\n"), std::string::npos) << r.out;
  EXPECT_TRUE(namesIn(a.dir / rel).empty());
}

TEST(Phases, UnusableBasesArePassedOver) {
  App a;
  Package p = entries();
  a.install(kReport, &p);
  TempDir good;
  std::string colon = a.dir / "with:colon", noexec = a.dir / "noexec";
  mkdir(colon.c_str(), 0700);
  mkdir(noexec.c_str(), 0700);
  // A base on a noexec mount, in a mount namespace of the launcher's own.
  const Mount noexecMount{noexec, Mount::kNoExec};
  const struct {
    const char *what;
    std::string tmpdir;
  } cases[] = {{"a ':' in the path", colon}, {"a noexec mount", noexec}};
  for (auto &c : cases) {
    Result r =
        a.launch({}, {{"TMPDIR", c.tmpdir}, {"TEMP", good.path()}}, privateMounts({noexecMount}));
    ASSERT_NE(r.status, kNoMountNamespace) << "no mount namespace for the test";
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.out;
    EXPECT_FALSE(workpathIn(r.out, good.path()).empty()) << c.what << ": " << r.out;
    EXPECT_TRUE(namesIn(colon).empty()) << c.what;
  }
  // No fallback either: /tmp and its kin are made read-only (not noexec,
  // which would stop the launcher itself when it was built below /tmp).
  std::vector<Mount> mounts = readOnlyTemporaryBases();
  mounts.insert(mounts.begin(), noexecMount);
  Result none = a.launch({}, {{"TMPDIR", noexec}}, privateMounts(mounts));
  EXPECT_EQ(none.status, 255);
  EXPECT_EQ(none.out, kNoTempDir);
}

TEST(Phases, BasesWithinAnotherUsersReachArePassedOver) {
  // The owner of a sticky directory, or anyone who may write in a
  // directory above the base, could rename the run's directory aside and
  // put a tree of their own in its place while the application loads from
  // it: such a base is passed over with one line, as a noexec one is.
  OtherUser other;
  App a;
  Package p = entries();
  a.install(kReport, &p);
  TempDir good;
  chmod(a.dir.path().c_str(), 0755);
  const struct {
    const char *what;
    mode_t mode;
    bool theirs;
    const char *why;  // null: the base is used
  } cases[] = {
      {"a sticky directory another user owns", 01777, true, "belongs to another user"},
      {"a directory another user owns", 0755, true, "belongs to another user"},
      {"a directory anyone may write in", 0777, false, "may be written by other users"},
      {"a sticky directory of root's", 01777, false, nullptr},
  };
  for (const auto &k : cases) {
    std::string shared = a.dir / "shared";
    mkdir(shared.c_str(), 0700);
    chmod(shared.c_str(), k.mode);
    if (k.theirs) chown(shared.c_str(), other.uid(), other.gid());
    // The base itself is this user's; the place above it is not.
    for (const std::string &base : {shared, shared + "/mine"}) {
      mkdir(base.c_str(), 0700);
      Result r = a.launch({}, {{"TMPDIR", base}, {"TEMP", good.path()}});
      EXPECT_EQ(r.status, 0) << k.what << ": " << r.out << r.err;
      if (!k.why) {
        EXPECT_FALSE(workpathIn(r.out, base).empty()) << k.what << ": " << r.out;
        EXPECT_EQ(r.err, "") << k.what;
        continue;
      }
      EXPECT_FALSE(workpathIn(r.out, good.path()).empty()) << k.what << ": " << r.out;
      EXPECT_EQ(r.err, "zot: TMPDIR " + base + " not used: " + shared + " " + k.why + "\n")
          << k.what;
    }
    removeTree(shared);
  }
}

TEST(Phases, ClosedStandardDescriptorsAreOpenedOnDevNull) {
  App a;
  Package p = entries();
  a.install("wc -c", &p);
  Result r = a.launch({}, {}, [] { close(0); });
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("0\n")) << r.out;
}

TEST(Phases, LeftoversOfDeadRunsAreRemovedLiveOnesNever) {
  App a;
  Package p = entries();
  // A run that stays up, working in its directory, until its stop file
  // appears.
  std::string stop = a.dir / "stop";
  // Started with "sweep", it ends as soon as its launcher's sweep is over
  // instead.
  a.install(std::string(kReport) +
                "[ \"$1\" = sweep ] && exec flock -s \"$TMPDIR\" true\n"
                "cd \"$_ZOTPASS2\"; echo ready\nwhile [ ! -e '" +
                stop + "' ]; do sleep 0.05; done",
            &p);
  auto age = [](const std::string &dir) {
    timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    utimensat(AT_FDCWD, dir.c_str(), old, 0);
  };
  std::string base = a.tmp.path();
  // Left by runs killed outright: one old, one recent; and directories
  // that are no launcher's or belong to someone else.
  for (const char *d : {"_ZOTdead01", "_ZOTfresh1", "_ZOTsomeon", "_ZOTtoolongname", "other"})
    mkdir((base + "/" + d).c_str(), 0700);
  writeFile(base + "/_ZOTdead01/lib.so", "x");
  chown((base + "/_ZOTsomeon").c_str(), 65534, 65534);
  for (const char *d : {"_ZOTdead01", "_ZOTsomeon", "_ZOTtoolongname", "other"})
    age(base + "/" + d);

  // A live run, its directory made to look old; then the launcher of a
  // second live run is killed outright while its application goes on.
  Child live = start(a.command({}));
  ASSERT_TRUE(readUntil(live, "ready\n"));
  std::string liveDir = workpathIn(live.out, base);
  age(liveDir);
  Child orphaned = start(a.command({}));
  ASSERT_TRUE(readUntil(orphaned, "ready\n"));
  std::string orphanDir = workpathIn(orphaned.out, base);
  kill(orphaned.pid, SIGKILL);
  age(orphanDir);

  // Another run sweeps while it waits for its application, which waits for
  // the sweep's end.
  Result sweeper = a.launch({a.app, "sweep"});
  EXPECT_EQ(sweeper.status, 0);
  std::set<std::string> seen = namesIn(base);
  writeFile(stop, "");
  finish(live);
  finish(orphaned);
  EXPECT_FALSE(seen.count("_ZOTdead01")) << "an old leftover stays";
  for (const char *d : {"_ZOTfresh1", "_ZOTsomeon", "_ZOTtoolongname", "other"})
    EXPECT_TRUE(seen.count(d)) << d;
  EXPECT_TRUE(seen.count(liveDir.substr(base.size() + 1, 10))) << "a live run's directory went";
  EXPECT_TRUE(seen.count(orphanDir.substr(base.size() + 1, 10))) << "a directory still in use went";
}

TEST(Phases, SweepKnowsALiveRunWhateverItsBaseIsCalled) {
  App a;
  Package p = entries();
  std::string stop = a.dir / "stop";
  a.install(
      "[ \"$1\" = sweep ] && exec flock -s \"$TMPDIR\" true\n"
      "cd \"$_ZOTPASS2\"; echo ready\nwhile [ ! -e '" +
          stop + "' ]; do sleep 0.05; done",
      &p);
  std::string base = a.tmp.path();
  std::string link = a.dir / "base-link";
  ASSERT_EQ(symlink(base.c_str(), link.c_str()), 0);
  // One base, spelled with a closing slash, through a symbolic link, and
  // relative to "/", the runs' working directory: the launcher of each run
  // is killed while its application goes on in its old-looking directory,
  // and a later run with the same spelling sweeps.
  std::vector<Child> orphans;
  for (const std::string &spelling : {base + "/", link, base.substr(1)}) {
    std::set<std::string> before = namesIn(base);
    orphans.push_back(start(a.command({}, {{"TMPDIR", spelling}})));
    ASSERT_TRUE(readUntil(orphans.back(), "ready\n")) << spelling;
    std::string dir;
    for (const std::string &name : namesIn(base))
      if (!before.count(name)) dir = name;
    ASSERT_FALSE(dir.empty()) << spelling;
    kill(orphans.back().pid, SIGKILL);
    timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    utimensat(AT_FDCWD, (base + "/" + dir).c_str(), old, 0);
    Result sweeper = a.launch({a.app, "sweep"}, {{"TMPDIR", spelling}});
    EXPECT_EQ(sweeper.status, 0) << spelling;
    EXPECT_TRUE(namesIn(base).count(dir)) << "a directory still in use went, TMPDIR=" << spelling;
  }
  writeFile(stop, "");
  for (Child &c : orphans) finish(c);
}

TEST(Phases, ADirectoryStaysForAsLongAsItsApplicationLivesWhateverProcShows) {
  // Run by a second account: the application makes itself non-dumpable,
  // so that /proc shows its owner neither its working directory nor its
  // maps, and its launcher is killed outright. A later run's sweep must
  // still find the directory in use: the application holds the run's lock.
  OtherUser other;
  App a;
  Package p = entries();
  std::string stop = a.dir / "stop";
  a.install(std::string(kReport) +
                "[ \"$1\" = sweep ] && exec flock -s \"$TMPDIR\" true\n"
                "cd \"$_ZOTPASS2\" && exec python3 -c '\n"
                "import ctypes, os, sys, time\n"
                "ctypes.CDLL(None).prctl(4, 0, 0, 0, 0)  # PR_SET_DUMPABLE\n"
                "print(\"ready\", flush=True)\n"
                "while not os.path.exists(\"" +
                stop + "\") and os.path.isdir(\"" + a.dir.path() + "\"): time.sleep(0.05)'",
            &p);
  chmod(a.dir.path().c_str(), 0755);
  chown(a.tmp.path().c_str(), other.uid(), other.gid());
  // The application ends once the stop file is there, or its directory is
  // gone, however the test ends.
  struct StopFile {
    std::string path;
    ~StopFile() { writeFile(path, ""); }
  } stopFile{stop};
  Child orphan = start(a.command({}, {}, other.become()));
  ASSERT_TRUE(readUntil(orphan, "ready\n")) << orphan.out;
  std::string dir = workpathIn(orphan.out, a.tmp.path());
  ASSERT_FALSE(dir.empty()) << orphan.out;
  kill(orphan.pid, SIGKILL);
  timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  utimensat(AT_FDCWD, dir.c_str(), old, 0);
  Result sweeper = run(a.command({a.app, "sweep"}, {}, other.become()));
  EXPECT_EQ(sweeper.status, 0) << sweeper.out << sweeper.err;
  struct stat st;
  EXPECT_EQ(stat((dir + "lib/one.so").c_str(), &st), 0) << "a live application's directory went";
  writeFile(stop, "");
  finish(orphan);
}

TEST(Phases, AnotherUsersLockOnASharedBaseStopsNoSweep) {
  // A second account holds a shared lock on a base shared as /tmp is
  // (sticky, root's), for as long as it likes: the leftovers there are
  // still swept.
  OtherUser other;
  App a;
  Package p = entries();
  a.install(
      "[ \"$1\" = waitgone ] && { i=0; while [ -e \"$2\" ] && [ $i -lt 200 ]; do sleep 0.05; "
      "i=$((i+1)); done; }",
      &p);
  chmod(a.dir.path().c_str(), 0755);
  chmod(a.tmp.path().c_str(), 01777);
  std::string dead = a.tmp / "_ZOTdead01";
  mkdir(dead.c_str(), 0700);
  writeFile(dead + "/lib.so", "x");
  timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  utimensat(AT_FDCWD, dead.c_str(), old, 0);
  testkit::Run holder;
  holder.file = "/bin/sh";
  holder.argv = {"sh", "-c", "exec 9<\"$0\"; flock -s 9; echo locked; exec sleep 600",
                 a.tmp.path()};
  holder.cwd = "/";
  holder.prepare = other.become();
  Child lock = start(holder);
  // Ended and reaped however the test ends.
  struct Ender {
    Child &child;
    ~Ender() {
      if (child.pid <= 0) return;
      kill(child.pid, SIGKILL);
      finish(child);
    }
  } ender{lock};
  ASSERT_TRUE(readUntil(lock, "locked\n")) << lock.out;
  Result r = a.launch({a.app, "waitgone", dead});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(namesIn(a.tmp.path()).count("_ZOTdead01")) << "the leftover was not swept";
}

// --- The first phase's steps, driven one by one ------------------------------
namespace {

// Runs zot::firstPhase in a child of the test for a package with one file
// entry, with `sh -c SCRIPT` as the application and `setup` run first (to
// change the signal state it starts with). The output ends with "rc=N".
Result firstPhaseOf(const std::string &shellScript, const std::function<void()> &setup) {
  TempDir home, tmp;
  Package p;
  p.add('x', "data", "data");
  p.writeTo(home / "app.pkg");
  Result r = inChild([&] {
    setenv("TMPDIR", tmp.path().c_str(), 1);
    unsetenv("_ZOTPASS2");
    std::string dir = home.path() + "/";
    if (init(dir.c_str(), "app.pkg", nullptr) != 0) return 99;
    setup();
    char sh[] = "sh", dashc[] = "-c";
    std::string text = shellScript;
    char *argv[] = {sh, dashc, text.data(), nullptr};
    int rc = zot::firstPhase(argv, "/bin/sh", dir.data());
    printf("rc=%d", rc);
    return 0;
  });
  EXPECT_EQ(namesIn(tmp.path()), std::set<std::string>{}) << "left in the temporary base";
  return r;
}

}  // namespace

TEST(FirstPhase, SignalDuringExtractionEndsTheRunBeforeTheApplication) {
  // Pending while the extraction runs, as if it had come then: sent by
  // another process, or raised by the terminal for its interrupt key. The
  // launcher ends as that signal would; one it raised itself is dropped.
  auto block = [](int sig) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
  };
  auto fromAnother = [&] {
    block(SIGTERM);
    sendFromAnotherProcess(SIGTERM);
  };
  auto fromTheTerminal = [&] {
    block(SIGINT);
    // A terminal of its own, with this process in its foreground group:
    // ^C typed there reaches it as the kernel's SIGINT.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master);
    unlockpt(master);
    setsid();
    int slave = open(ptsname(master), O_RDWR);
    ioctl(slave, TIOCSCTTY, 0);
    write(master, "\x03", 1);
    sigset_t pending;
    for (int i = 0; i < 1000; ++i) {
      sigpending(&pending);
      if (sigismember(&pending, SIGINT)) break;
      usleep(1000);
    }
  };
  auto fromItself = [&] {
    block(SIGTERM);
    raise(SIGTERM);
  };
  Result term = firstPhaseOf("echo ran", fromAnother);
  EXPECT_EQ(term.out, "");
  EXPECT_EQ(term.status, 128 + SIGTERM);
  Result interrupt = firstPhaseOf("echo ran", fromTheTerminal);
  EXPECT_EQ(interrupt.out, "");
  EXPECT_EQ(interrupt.status, 128 + SIGINT);
  EXPECT_EQ(firstPhaseOf("echo ran", fromItself).out, "ran\nrc=0");
}

TEST(FirstPhase, SigchldInheritedAsIgnoredStillGivesTheStatus) {
  // Under an ignored SIGCHLD the kernel would reap the child itself.
  Result r = firstPhaseOf("echo ran; exit 7", [] { signal(SIGCHLD, SIG_IGN); });
  EXPECT_EQ(r.out, "ran\nrc=7");
}

TEST(FirstPhase, SignalsInheritedAsIgnoredAreNotPassedOn) {
  // The application (which inherits the ignored SIGTERM) signals the
  // launcher: neither is ended, and the run goes on to its end.
  Result r =
      firstPhaseOf("kill -TERM $PPID; sleep 0.2; echo survived", [] { signal(SIGTERM, SIG_IGN); });
  EXPECT_EQ(r.out, "survived\nrc=0");
}

TEST(FirstPhase, FailingWaitIsReported) {
  Result r = inChild([] {
    sigset_t none;
    sigemptyset(&none);
    // This process is no child of its own.
    int endedBy = 0;
    return zot::waitChild(getpid(), none, &endedBy) == -1 ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Cannot wait for the application: No child processes\n");
}
