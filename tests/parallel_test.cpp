// The first phase's extraction on two threads: when it is used, that it
// writes exactly the files that one thread writes, that a failure in
// either thread gives one message and leaves nothing, and that a signal
// that asks the launcher to stop stops both threads.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "archive.h"
#include "schedule.h"
#include "testkit.h"

using namespace testkit;

namespace {

// Bytes that compress about as a library does. (The word "\0\0\0\0" adds
// nothing: a C string ends at its first NUL.)
std::string sample(size_t n, uint32_t seed) {
  return wordSample(
      n, seed,
      {"\x7f"
       "ELF",
       "\0\0\0\0", "libc.so.6", "GLIBC_2.2.5", "\x48\x89\xe5", "PyObject", "\n", "_init"});
}

// `data` stored as the package stores it: as is (cflag 0), or as one zlib
// stream (cflag 1), made at level 1, which is quick on the repetitive
// samples.
Entry &addEntry(Package &p, char typcd, const std::string &name, const std::string &data,
                char cflag) {
  if (cflag == 0) return p.add(typcd, name, data);
  return p.addRaw(typcd, name, zlibCompress(data, 1), data.size(), 1);
}

// The number of CPUs this process may run on.
int allowedCpus() {
  cpu_set_t cpus;
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
}

// Lets this process run on the first `n` of the CPUs it may run on.
void keepCpus(int n) {
  cpu_set_t cpus, kept;
  sched_getaffinity(0, sizeof cpus, &cpus);
  CPU_ZERO(&kept);
  for (int cpu = 0; cpu < CPU_SETSIZE && n > 0; ++cpu)
    if (CPU_ISSET(cpu, &cpus)) {
      CPU_SET(cpu, &kept);
      --n;
    }
  sched_setaffinity(0, sizeof kept, &kept);
}

// The on-disk entries of the package that init() opened, in table order.
std::vector<TOC *> onDiskEntries() {
  std::vector<TOC *> entries;
  zot::walkToc([&](TOC *p) {
    if (zot::isOnDisk(p->typcd)) entries.push_back(p);
  });
  return entries;
}

// A package of the kind the extraction meets: entries of every size from
// empty to a few MB, stored or compressed, in directories that several of
// them share at several depths, and between them entries that are no
// files. One ends its stream before its size (the fast path refuses it,
// and the zlib path pads it with zeros), and one is large enough to be
// streamed.
Package mixedPackage() {
  static const std::string huge = sample(zot::kStreamAbove + (1 << 20), 99);
  const char *const dirs[] = {"",
                              "lib/",
                              "lib/python2.7/",
                              "lib/python2.7/lib-dynload/",
                              "share/a/b/c/",
                              "x\\y/",
                              "lib/python2.7/encodings/"};
  const size_t sizes[] = {0, 1, 100, 4096, 70000, 300000, 1000000, 3000000};
  Package p;
  p.add('m', "_zotimport", "not a file");
  for (uint32_t i = 0; i < 28; ++i) {
    std::string name = std::string(dirs[i % std::size(dirs)]) + "f" + std::to_string(i) + ".so";
    addEntry(p, "bxZ"[i % 3], name, sample(sizes[i % std::size(sizes)], i), i % 4 == 0 ? 0 : 1);
  }
  p.add('s', "main", script("pass"));
  p.addRaw('b', "lib/short.so", zlibCompress("short"), 5000, 1);
  addEntry(p, 'b', "share/huge.dat", huge, 1);
  return p;
}

struct Outcome {
  Result result;
  std::map<std::string, std::pair<mode_t, std::string>> files;
};

// Extracts HOME/app.pkg as the first phase does into a fresh directory
// WORK, in a child that may run on `cpus` CPUs. Its output starts with the
// number of threads the extraction takes.
Outcome extractOn(int cpus, const std::string &home, const std::string &work) {
  std::filesystem::create_directory(work);
  Result r = inChild([&] {
    keepCpus(cpus);
    if (init(home.c_str(), "app.pkg", work.c_str()) != 0) return 90;
    printf("threads=%d\n", zot::extractionThreads(onDiskEntries()));
    char *workpath = nullptr;
    return extractBinaries(&workpath) == 0 ? 0 : 1;
  });
  return {r, snapshot(work)};
}

}  // namespace

TEST(Parallel, TwoThreadsOnlyWithTwoCpusWorkToShareAndEntriesThatCannotMeet) {
  if (allowedCpus() < 2) GTEST_SKIP() << "one CPU: no parallel extraction to test";
  constexpr size_t kMiB = size_t{1} << 20;
  const struct {
    std::vector<std::string> names;  // on-disk entries
    int cpus, threads;
    size_t each = 2 * kMiB, first = 2 * kMiB;  // the bytes of every entry, and of the first
  } cases[] = {
      {{"a", "b"}, 2, 2},
      {{"a", "b"}, 1, 1},
      {{"a"}, 2, 1},
      {{"lib/a.so", "lib/b.so", "lib-c.so", "lib.so"}, 2, 2},
      // Too little beside the largest entry for a worker to pay: 2 MiB
      // less one byte, and 2 MiB.
      {{"a", "b", "c"}, 2, 1, kMiB, kMiB - 1},
      {{"a", "b", "c"}, 2, 2, kMiB, kMiB},
      {{"python", "a.so", "b.so"}, 2, 1, kMiB / 2, 20 * kMiB},
      // One file named twice, however it is spelt: in table order, so that
      // the last one wins, after a warning.
      {{"a", "b", "a"}, 2, 1},
      {{"lib/a.so", "lib\\a.so"}, 2, 1},
      {{"lib//a.so", "/lib/a.so/"}, 2, 1},
      // A file where another entry wants a directory: in table order, which
      // decides which one fails.
      {{"lib", "lib/a.so"}, 2, 1},
      {{"lib/python/x.so", "lib-z", "lib/python"}, 2, 1},
      // A name that is refused: its message, in table order.
      {{"a", "../b"}, 2, 1},
  };
  for (const auto &c : cases) {
    TempDir t;
    Package p;
    p.add('m', "module", "not a file");
    for (const std::string &name : c.names)
      p.add('b', name, std::string(p.entries.size() == 1 ? c.first : c.each, 'b'));
    p.writeTo(t / "app.pkg");
    Result r = inChild([&] {
      keepCpus(c.cpus);
      if (init((t.path() + "/").c_str(), "app.pkg", nullptr) != 0) return 90;
      return zot::extractionThreads(onDiskEntries());
    });
    EXPECT_EQ(r.status, c.threads) << c.names.front() << "... on " << c.cpus << " CPUs";
  }
}

TEST(Parallel, ManyEntriesOfMixedSizesGiveTheFilesOfOneThread) {
  if (allowedCpus() < 2) GTEST_SKIP() << "one CPU: no parallel extraction to test";
  TempDir t;
  mixedPackage().writeTo(t / "app.pkg");
  std::string home = t.path() + "/";
  Outcome one = extractOn(1, home, t / "one");
  ASSERT_EQ(one.result.status, 0) << one.result.out;
  EXPECT_EQ(one.result.out, "threads=1\n");
  EXPECT_EQ(one.files.size(), 30u + 10u) << "30 files in 10 directories";
  EXPECT_EQ(one.files["/lib/short.so"].second, "short" + std::string(4995, '\0'));
  // Several runs, so that the two threads meet at the shared directories
  // in different orders.
  for (int round = 0; round < 4; ++round) {
    std::string work = t / ("two" + std::to_string(round));
    Outcome two = extractOn(2, home, work);
    EXPECT_EQ(two.result.status, 0) << round;
    EXPECT_EQ(two.result.out, "threads=2\n") << round;
    EXPECT_EQ(two.result.err, one.result.err) << round;
    EXPECT_TRUE(two.files == one.files) << round << ": the files differ";
    removeTree(work);
  }
}

namespace {

// The launcher with a shell script for its application and the entries of
// `p`, started with a temporary base of its own.
struct App {
  TempDir dir, tmp;
  std::string app = dir / "app";

  explicit App(Package p) {
    p.add('s', "sh", script("echo started\nexit 0\n"));
    p.appendTo(standin(), app);
  }
  Run command(std::map<std::string, std::optional<std::string>> env = {},
              std::function<void()> prepare = nullptr) const {
    env.emplace("TMPDIR", tmp.path());
    env.emplace("TEMP", std::nullopt);
    env.emplace("TMP", std::nullopt);
    env.emplace("_ZOTPASS2", std::nullopt);
    env.emplace("LD_LIBRARY_PATH", std::nullopt);
    return {app, {app}, "/", env, false, prepare};
  }
};

const std::map<std::string, std::optional<std::string>> shim(const char *fail) {
  return {
      {"LD_PRELOAD", failShim()}, {"ZOT_FAIL", fail}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
}

// Entries `count` of `size` bytes each, stored and compressed in turn, in
// nested directories: their names are returned.
std::vector<std::string> addEntries(Package &p, int count, size_t size) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    names.push_back((i % 2 ? "lib/sub/e" : "lib/e") + std::to_string(i));
    addEntry(p, 'b', names.back(), sample(size, static_cast<uint32_t>(i)),
             static_cast<char>(i % 2));
  }
  return names;
}

}  // namespace

TEST(Parallel, AFailureInEitherThreadGivesOneMessageAndLeavesNothing) {
  if (allowedCpus() < 2) GTEST_SKIP() << "one CPU: no parallel extraction to test";
  const rlimit small{4096, 4096};
  const struct {
    const char *what;
    int damaged;  // entries of a broken stream among the good ones
    std::map<std::string, std::optional<std::string>> env;
    std::function<void()> prepare;
  } cases[] = {
      // Only the worker thread fails: what it could not write is reported
      // by the main thread, once.
      {"the worker cannot create its file", 0, shim("worker-create"), nullptr},
      // Every entry is past the limit: both threads fail, one is reported.
      {"every entry past the file-size limit", 0, {}, [small] { setrlimit(RLIMIT_FSIZE, &small); }},
      // Whichever thread takes it, the broken stream is reported by the
      // zlib path, as one thread reports it.
      {"a broken stream", 1, {}, nullptr},
  };
  for (const auto &c : cases) {
    Package p;
    std::vector<std::string> names = addEntries(p, 12, 300000);
    std::set<std::string> accepted;
    for (const std::string &name : names) accepted.insert(name + " could not be extracted!\n");
    if (c.damaged) {
      p.entries.insert(p.entries.begin() + 5, rawEntry('Z', "lib/bad.zip", "not zlib", 100, 1));
      accepted = {
          "Error -3 from inflate: incorrect header check\nError decompressing lib/bad.zip\n"};
    }
    App a(p);
    Result r = run(a.command(c.env, c.prepare));
    EXPECT_EQ(accepted.count(r.out), 1u) << c.what << ": " << r.out;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(r.status, 255) << c.what;
    EXPECT_EQ(namesIn(a.tmp.path()), std::set<std::string>{}) << c.what << ": left behind";
  }
}

TEST(Parallel, ASignalWhileTheWorkerWritesStopsBothThreads) {
  if (allowedCpus() < 2) GTEST_SKIP() << "one CPU: no parallel extraction to test";
  // The launcher is stopped once the worker has created its first file: a
  // termination another process sends then is pending while both threads
  // write. The run ends as that signal would, with no application and
  // nothing left. The entries are larger than one 8 MiB chunk, written
  // from the package file as they are and inflated.
  for (size_t size : {size_t{1} << 20, size_t{9} << 20}) {
    Package p;
    addEntries(p, 4, size);
    App a(p);
    Child c = start(a.command(shim("worker-stop")));
    int status = 0;
    ASSERT_EQ(waitpid(c.pid, &status, WUNTRACED), c.pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the worker did not stop the launcher";
    kill(c.pid, SIGTERM);
    kill(c.pid, SIGCONT);
    Result r = finish(c);
    EXPECT_EQ(r.status, 128 + SIGTERM) << size;
    EXPECT_EQ(r.out, "") << size;
    EXPECT_EQ(namesIn(a.tmp.path()), std::set<std::string>{}) << size << ": left behind";
  }
}
