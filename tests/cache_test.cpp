// The extraction cache: a package with a 'c' entry fills a private
// directory of the user's cache once and later runs start from it; a
// package without one never touches the cache; a cache that cannot be
// trusted is rebuilt or passed over. The application is the stand-in's
// shell script (tests/standin_main.cpp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit.h"

using namespace testkit;

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

// The process, its work path and its work directory's files with their
// modes and contents.
const char kListing[] = R"sh(echo "pid:$$"
echo "pass2:${_ZOTPASS2-unset}"
echo "ld:${LD_LIBRARY_PATH-unset}"
(cd "$_ZOTPASS2" && find . -mindepth 1 ! -name .zotcache ! -name marker | sort | while read f; do
  if [ -f "$f" ]; then echo "$(stat -c %a "$f") $f $(cat "$f")"; else echo "$(stat -c %a "$f") $f/"; fi
done)
exit 0
)sh";

Package cachedPackage(bool withKey = true) {
  Package p;
  p.add('b', "lib/one.so", "one", 1);
  p.add('x', "two", "two");
  p.add('Z', "sub\\three.zip", "three", 1);
  if (withKey) p.add('c', kKey, "");
  p.add('s', "sh", script(kListing));
  return p;
}

const char kFiles[] =
    "700 ./lib/\n700 ./lib/one.so one\n700 ./sub/\n700 ./sub/three.zip three\n700 ./two two\n";

struct Cached {
  TempDir dir, tmp;
  std::string app = dir / "app", cache = dir / "cache", root = dir / "cache/zot",
              entry = dir / "cache/zot/" + kKey;
  explicit Cached(bool withKey = true) { cachedPackage(withKey).appendTo(standin(), app); }

  Run command(std::map<std::string, std::optional<std::string>> env = {},
              std::function<void()> prepare = nullptr) const {
    env.emplace("TMPDIR", tmp.path());
    env.emplace("XDG_CACHE_HOME", cache);
    env.emplace("HOME", dir / "home");
    env.emplace("_ZOTPASS2", std::nullopt);
    env.emplace("LD_LIBRARY_PATH", std::nullopt);
    return {app, {app}, "/", env, false, prepare};
  }
  Result launch(std::map<std::string, std::optional<std::string>> env = {},
                std::function<void()> prepare = nullptr) const {
    return run(command(std::move(env), std::move(prepare)));
  }
};

// What a run from the cache directory `work` (ending in "/") prints for
// the process `pid`.
std::string fromCache(pid_t pid, const std::string &work) {
  return "pid:" + std::to_string(pid) + "\npass2:" + work + "\nld:" + work + "\n" + kFiles;
}

// Runs the launcher and expects it to run from the cache directory `work`,
// in its own process: nothing waits for the application.
void expectFromCache(const Cached &c, const std::string &work, const std::string &what,
                     std::map<std::string, std::optional<std::string>> env = {}) {
  Child child = start(c.command(std::move(env)));
  Result r = finish(child);
  EXPECT_EQ(r.status, 0) << what << ": " << r.out << r.err;
  EXPECT_EQ(r.out, fromCache(child.pid, work)) << what;
  EXPECT_TRUE(namesIn(c.tmp.path()).empty()) << what << ": a temporary directory was made";
}

// Whether the run extracted into a temporary directory, as without a cache.
bool extractedAsUsual(const Result &r, const Cached &c) {
  return r.status == 0 && r.out.find("pass2:" + c.tmp.path() + "/_ZOT") != std::string::npos &&
         r.out.ends_with(kFiles) && namesIn(c.tmp.path()).empty();
}

mode_t modeOf(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

}  // namespace

TEST(Cache, FirstRunFillsTheCacheAndLaterRunsStartFromIt) {
  Cached c;
  expectFromCache(c, c.entry + "/", "first run");
  EXPECT_EQ(modeOf(c.root), S_IFDIR | 0700u);
  EXPECT_EQ(modeOf(c.entry), S_IFDIR | 0700u);
  EXPECT_EQ(readFile(c.entry + "/.zotcache"), kKey + "\n");
  EXPECT_EQ(namesIn(c.root), std::set<std::string>{kKey});
  // A later run extracts nothing: a file it would not write stays.
  writeFile(c.entry + "/marker", "kept", 0600);
  for (int i = 0; i < 2; ++i) expectFromCache(c, c.entry + "/", "later run");
  EXPECT_EQ(readFile(c.entry + "/marker"), "kept");
  // Without XDG_CACHE_HOME, or with a relative one, the cache is in HOME,
  // its .cache made where missing.
  mkdir((c.dir / "home").c_str(), 0700);
  std::string home = c.dir / "home/.cache/zot/" + kKey + "/";
  expectFromCache(c, home, "HOME", {{"XDG_CACHE_HOME", std::nullopt}});
  expectFromCache(c, home, "relative XDG_CACHE_HOME", {{"XDG_CACHE_HOME", "cache"}});
}

TEST(Cache, APackageWithoutTheRequestNeverTouchesTheCache) {
  Cached c(false);
  Result r = c.launch();
  EXPECT_TRUE(extractedAsUsual(r, c)) << r.out;
  EXPECT_FALSE(std::filesystem::exists(c.cache));
}

TEST(Cache, ADamagedCacheIsRebuiltNeverTrusted) {
  TempDir elsewhere;
  writeFile(elsewhere / "one.so", "ONE", 0700);
  const struct {
    const char *what;
    std::function<void(const Cached &)> damage;
  } cases[] = {
      {"a file cut short", [](const Cached &c) { truncate((c.entry + "/two").c_str(), 1); }},
      {"a file removed", [](const Cached &c) { unlink((c.entry + "/sub/three.zip").c_str()); }},
      {"a file replaced by a link",
       [&](const Cached &c) {
         unlink((c.entry + "/lib/one.so").c_str());
         symlink((elsewhere / "one.so").c_str(), (c.entry + "/lib/one.so").c_str());
       }},
      {"a directory replaced by a link",
       [&](const Cached &c) {
         removeTree(c.entry + "/lib");
         symlink(elsewhere.path().c_str(), (c.entry + "/lib").c_str());
       }},
      {"the stamp of another build",
       [](const Cached &c) { writeFile(c.entry + "/.zotcache", "fedcba9876543210\n", 0600); }},
      {"no stamp", [](const Cached &c) { unlink((c.entry + "/.zotcache").c_str()); }},
      {"open to others", [](const Cached &c) { chmod(c.entry.c_str(), 0755); }},
      {"a link in the directory's place",
       [&](const Cached &c) {
         std::filesystem::rename(c.entry, elsewhere / "copy");
         symlink((elsewhere / "copy").c_str(), c.entry.c_str());
       }},
      {"a file in the directory's place",
       [](const Cached &c) {
         removeTree(c.entry);
         writeFile(c.entry, "x", 0600);
       }},
  };
  for (const auto &k : cases) {
    Cached c;
    expectFromCache(c, c.entry + "/", k.what);
    writeFile(c.entry + "/marker", "gone when rebuilt", 0600);
    k.damage(c);
    expectFromCache(c, c.entry + "/", k.what);
    EXPECT_EQ(modeOf(c.entry), S_IFDIR | 0700u) << k.what;
    EXPECT_FALSE(std::filesystem::exists(c.entry + "/marker")) << k.what;
    EXPECT_EQ(namesIn(c.root), std::set<std::string>{kKey}) << k.what;
    // What a link led to is left as it was.
    EXPECT_EQ(readFile(elsewhere / "one.so"), "ONE") << k.what;
    std::filesystem::remove_all(elsewhere / "copy");
  }
}

TEST(Cache, ACacheThatCannotBePrivateIsPassedOver) {
  OtherUser other;
  TempDir target;
  const struct {
    const char *what;
    std::function<void(const Cached &)> setup;
    std::function<void()> prepare;
  } cases[] = {
      {"the cache directory is a link",
       [&](const Cached &c) {
         mkdir(c.cache.c_str(), 0700);
         symlink(target.path().c_str(), c.root.c_str());
       },
       nullptr},
      {"the cache directory is another user's",
       [&](const Cached &c) {
         mkdir(c.cache.c_str(), 0777);
         mkdir(c.root.c_str(), 0700);
         chown(c.root.c_str(), other.uid(), other.gid());
       },
       nullptr},
      {"the cache directory is open to others",
       [](const Cached &c) {
         mkdir(c.cache.c_str(), 0700);
         mkdir(c.root.c_str(), 0700);
         chmod(c.root.c_str(), 0777);
       },
       nullptr},
      {"the cache is on a noexec mount", [](const Cached &c) { mkdir(c.cache.c_str(), 0700); },
       nullptr},
  };
  for (const auto &k : cases) {
    Cached c;
    k.setup(c);
    std::function<void()> prepare = k.prepare;
    if (std::string(k.what).find("noexec") != std::string::npos)
      prepare = privateMounts({{c.cache, Mount::kNoExec}});
    Result r = c.launch({}, prepare);
    ASSERT_NE(r.status, kNoMountNamespace) << "no mount namespace for the test";
    EXPECT_TRUE(extractedAsUsual(r, c)) << k.what << ": " << r.out;
    EXPECT_FALSE(std::filesystem::exists(c.entry)) << k.what;
    EXPECT_TRUE(namesIn(target.path()).empty()) << k.what;
  }
  // A ':' in the cache's path would split LD_LIBRARY_PATH.
  Cached c;
  Result r = c.launch({{"XDG_CACHE_HOME", c.dir / "with:colon"}});
  EXPECT_TRUE(extractedAsUsual(r, c)) << r.out;
  EXPECT_FALSE(std::filesystem::exists(c.dir / "with:colon"));
}

TEST(Cache, ACacheWithinAnotherUsersReachIsPassedOver) {
  // Whoever may rename a directory above the cache could swap the tree a
  // run checked for one of their own while it starts: such a cache home
  // is not used, and one line says why.
  OtherUser other;
  const struct {
    const char *what;
    mode_t mode;
    bool theirs;
    bool used;
  } cases[] = {
      {"a directory another user owns", 0755, true, false},
      {"a directory anyone may write in", 0777, false, false},
      {"a directory the group may write in", 0775, false, false},
      {"a sticky directory another user owns", 01777, true, false},
      {"a sticky directory of root's", 01777, false, true},
      {"a directory of root's", 0755, false, true},
  };
  for (const auto &k : cases) {
    for (const char *variable : {"XDG_CACHE_HOME", "HOME"}) {
      Cached c;
      chmod(c.dir.path().c_str(), 0755);
      std::string shared = c.dir / "shared";
      mkdir(shared.c_str(), 0700);
      chmod(shared.c_str(), k.mode);
      if (k.theirs) chown(shared.c_str(), other.uid(), other.gid());
      std::string home = shared + "/mine";
      mkdir(home.c_str(), 0700);
      std::string cache = variable == std::string("HOME") ? home + "/.cache" : home;
      Result r = c.launch(
          {{"XDG_CACHE_HOME", variable == std::string("HOME") ? std::optional<std::string>()
                                                              : std::optional<std::string>(home)},
           {"HOME", home}});
      std::string what = std::string(k.what) + " above " + variable;
      if (k.used) {
        EXPECT_EQ(r.status, 0) << what << ": " << r.out << r.err;
        EXPECT_TRUE(std::filesystem::exists(cache + "/zot/" + kKey)) << what;
        EXPECT_EQ(r.err, "") << what;
        continue;
      }
      EXPECT_TRUE(extractedAsUsual(r, c)) << what << ": " << r.out << r.err;
      EXPECT_FALSE(std::filesystem::exists(cache + "/zot")) << what;
      EXPECT_EQ(r.err,
                "zot: extraction cache in " + cache + " not used: " + shared +
                    (k.theirs ? " belongs to another user\n" : " may be written by other users\n"))
          << what;
    }
  }
}

TEST(Cache, ConcurrentFirstRunsAllRunAndLeaveOneDirectory) {
  Cached c;
  std::vector<Child> children;
  for (int i = 0; i < 6; ++i) children.push_back(start(c.command()));
  for (Child &child : children) {
    Result r = finish(child);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, fromCache(child.pid, c.entry + "/"));
  }
  EXPECT_EQ(namesIn(c.root), std::set<std::string>{kKey});
  EXPECT_TRUE(namesIn(c.tmp.path()).empty());
}

TEST(Cache, AFailedFillLeavesNothing) {
  Cached c;
  Package p = cachedPackage();
  p.addRaw('b', "bad", "not zlib", 20, 1);
  p.appendTo(standin(), c.app);
  Result r = c.launch();
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Error -3 from inflate: incorrect header check\nError decompressing bad\n");
  EXPECT_TRUE(namesIn(c.root).empty());
  EXPECT_TRUE(namesIn(c.tmp.path()).empty());
}

TEST(Cache, AFillOnAFullDiskFallsBackToATemporaryDirectory) {
  // The cache's disk has no room for the package's largest file: the run
  // extracts into its temporary base, as when the cache cannot serve, and
  // leaves nothing in the cache.
  Cached c;
  Package p = cachedPackage();
  p.add('b', "large.so", std::string(256 << 10, 'L'));
  p.appendTo(standin(), c.app);
  mkdir(c.cache.c_str(), 0700);
  Result r = c.launch({}, privateMounts({{c.cache, Mount::kSmall}}));
  ASSERT_NE(r.status, kNoMountNamespace) << "no mount namespace for the test";
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("pass2:" + c.tmp.path() + "/_ZOT"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("could not be extracted"), std::string::npos) << r.out;
  EXPECT_TRUE(namesIn(c.tmp.path()).empty());
}

TEST(Cache, ALiveRunsDirectoryIsNeverTakenAway) {
  // A run from the cache goes on while its directory is damaged and
  // another run finds it so: the other run extracts into a temporary
  // directory, and the live run's directory stays where it is.
  Cached c;
  Package p = cachedPackage();
  std::string stop = c.dir / "stop";
  p.entries.pop_back();
  p.add('s', "sh",
        script(std::string("[ \"$1\" = wait ] && { echo ready; while [ ! -e '") + stop +
               "' ]; do sleep 0.05; done; cat \"$_ZOTPASS2/two\"; exit 0; }\n" + kListing));
  p.appendTo(standin(), c.app);
  expectFromCache(c, c.entry + "/", "fill");
  testkit::Run waiting = c.command();
  waiting.argv.push_back("wait");
  Child live = start(waiting);
  ASSERT_TRUE(readUntil(live, "ready\n")) << live.out;
  unlink((c.entry + "/sub/three.zip").c_str());
  Result other = c.launch();
  EXPECT_TRUE(extractedAsUsual(other, c)) << other.out << other.err;
  writeFile(stop, "");
  Result r = finish(live);
  EXPECT_EQ(r.out, "ready\ntwo") << "the live run's directory was taken away";
  EXPECT_EQ(readFile(c.entry + "/two"), "two");
}

TEST(Cache, ASignalDuringTheFillLeavesNothing) {
  // The preloaded shim stops the launcher once it has made the directory
  // it fills; a termination sent meanwhile ends it as that signal would.
  Cached c;
  testkit::Run cmd = c.command({{"LD_PRELOAD", failShim()},
                                {"ZOT_FAIL", "stop"},
                                {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
  Child child = start(cmd);
  int status = 0;
  ASSERT_EQ(waitpid(child.pid, &status, WUNTRACED), child.pid);
  ASSERT_TRUE(WIFSTOPPED(status)) << "the launcher did not stop in the fill";
  std::set<std::string> during = namesIn(c.root);
  ASSERT_EQ(during.size(), 1u);
  EXPECT_TRUE(during.begin()->starts_with("_ZOT")) << *during.begin();
  kill(child.pid, SIGTERM);
  kill(child.pid, SIGCONT);
  Result r = finish(child);
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(namesIn(c.root).empty());
  EXPECT_TRUE(namesIn(c.tmp.path()).empty());
}

TEST(Cache, AFillSweepsWhatKilledFillsLeft) {
  // A fill killed outright leaves its directory under a run directory's
  // name; a later fill removes it, once it is a minute old and unlocked,
  // on a thread of its own while it extracts, never before: the preloaded
  // shim notes whether the old one is there when the fill writes its
  // first file, holding the sweep until then, and holds that file until
  // the old one is gone.
  Cached c;
  mkdir(c.cache.c_str(), 0700);
  mkdir(c.root.c_str(), 0700);
  for (const char *name : {"_ZOTold123", "_ZOTnew456"}) {
    mkdir((c.root + "/" + name).c_str(), 0700);
    writeFile(c.root + "/" + name + "/lib", "partial", 0700);
  }
  struct timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  utimensat(AT_FDCWD, (c.root + "/_ZOTold123").c_str(), old, 0);
  Result r = c.launch({{"LD_PRELOAD", failShim()},
                       {"ZOT_FAIL", "wait-gone"},
                       {"ZOT_WAIT", c.root + "/_ZOTold123"},
                       {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.err.starts_with("zot-shim: present\n")) << "swept before the fill: " << r.err;
  EXPECT_EQ(namesIn(c.root), (std::set<std::string>{kKey, "_ZOTnew456"}));
}
