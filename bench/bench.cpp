// make bench: whole-process timings of the launcher against floors and
// peers, printed as one table of medians with each ratio and its target.
//
// Every figure comes from runs made in this one invocation: the two
// commands of a row alternate, A B A B ..., after warm-up runs, each child
// reaped with a blocking wait4 (never polled), its output sent to
// /dev/null. A row's ratio is the median of the per-pair ratios, so a
// drift of the machine's speed during the run cancels out. Peak memory is
// the child's ru_maxrss.
//
// Rows:
//   B1  a one-file hello (the interpreter library as a zlib 'b' entry and a
//       one-line script) against bench/floor.c doing the same work with the
//       best means, and against the bare interpreter; the floor's fork
//       against its posix_spawn, which tells what a vfork-style start of
//       the application would save.
//   B2  extracting 64 MiB of the system's shared libraries, zlib-compressed,
//       against the floor's inflate-and-write of the same package.
//   B3  10,000 small entries in nested directories against 1,000: time per
//       entry (over a package of one entry) and its growth.
//   B4  peak resident memory while extracting one 200 MB entry; B4s the
//       same against the bound of a streamed entry, stored + 16 MiB.
//   B5  a makeself archive of the same payload (where makeself is
//       installed) against the one-file hello.
//   Z   what zotpack writes with default options: a hello against the
//       bare interpreter (Z1) and against python2.7 running the same
//       script, site included (Z2); the program of many imports below
//       against python2.7 running it with the standard library's .pyc
//       present (Z3); the size of the frozen hello (Z4).
//   S   that program frozen with --source against it frozen without: the
//       start-up (S1) and the size (S2) that shipping sources costs.
//   Z1-3.12, Z2-3.12  the same hello frozen for Python 3.12 (zotpack
//       --python), against python3.12 -S -c pass and python3.12 hello.py,
//       with the goals of Z1 and Z2 (where 3.12 is installed).
//   C1  a program of many imports frozen by zotpack --cache, its cache
//       warm, against the same script under plain python2.7 (the standard
//       library's .pyc present).
//   C2  hello frozen by zotpack --cache, its cache warm, against
//       python2.7 -S -c pass.
//   B6  the CPU time (user + system, the tool's child processes included)
//       of build/zotpack freezing a hello and the interpreter's 2to3: a
//       first build (an empty build cache) and a build of the same inputs
//       again (the cache warm), against a bound in seconds.
//
// ZOT_BENCH_LAUNCHER and ZOT_BENCH_EXTRACTOR replace the launcher and the
// extraction driver under test, to measure an earlier build the same way.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "testkit.h"

extern char **environ;

using namespace testkit;
namespace fs = std::filesystem;

namespace {

using Cmd = std::vector<std::string>;

struct Sample {
  double secs = 0;
  double peakMiB = 0;
  double cpuSecs = 0;  // user + system, reaped descendants included
};

// Runs `cmd` to its end with its output thrown away; throws when it fails.
// The file systems are synced first, untimed, so that no run pays for the
// write-back and the freeing of what the run before it wrote and removed.
Sample runOnce(const Cmd &cmd) {
  sync();
  std::vector<char *> argv;
  for (const std::string &a : cmd) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start " + cmd[0]);
  int status = 0;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid) throw std::runtime_error("wait4");
  clock_gettime(CLOCK_MONOTONIC, &t1);
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const std::string &a : cmd) line += a + " ";
    throw std::runtime_error("failed (status " + std::to_string(status) + "): " + line);
  }
  auto secs = [](const timeval &tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return {double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9,
          double(ru.ru_maxrss) / 1024.0, secs(ru.ru_utime) + secs(ru.ru_stime)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Alternating runs of several commands: one round runs each once, in turn.
std::vector<std::vector<double>> rounds(const std::vector<Cmd> &cmds, int runs, int warmup) {
  for (int i = 0; i < warmup; ++i)
    for (const Cmd &c : cmds) runOnce(c);
  std::vector<std::vector<double>> times(cmds.size());
  for (int i = 0; i < runs; ++i)
    for (size_t k = 0; k < cmds.size(); ++k) times[k].push_back(runOnce(cmds[k]).secs);
  return times;
}

struct Row {
  std::string id, what, a, b, ratio, target;
  bool met;
  bool judged = true;
};
std::vector<Row> table;

std::string fmt(const char *f, double v) {
  char buf[64];
  snprintf(buf, sizeof buf, f, v);
  return buf;
}
std::string ms(double secs) {
  return fmt("%.2f ms", secs * 1e3);
}

// A paired row: A against B, the ratio A/B against `limit` (at most, or at
// least when `atLeast`).
void pairedRow(const std::string &id, const std::string &what, const Cmd &a, const Cmd &b, int runs,
               double limit, bool atLeast = false, bool judged = true) {
  auto t = rounds({a, b}, runs, 2);
  std::vector<double> ratios;
  for (size_t i = 0; i < t[0].size(); ++i) ratios.push_back(t[0][i] / t[1][i]);
  double r = median(ratios);
  table.push_back({id, what, ms(median(t[0])), ms(median(t[1])), fmt("%.2fx", r),
                   judged ? fmt(atLeast ? ">= %.2fx" : "<= %.2fx", limit) : "recorded",
                   atLeast ? r >= limit : r <= limit, judged});
  fprintf(stderr, "  %s done\n", id.c_str());
}

std::string env(const char *name, const std::string &fallback) {
  const char *v = getenv(name);
  return v && *v ? v : fallback;
}

// The system's shared libraries, in name order, as many as fit in `want`
// bytes.
std::vector<std::pair<std::string, std::string>> systemLibraries(size_t want) {
  std::vector<std::string> paths;
  for (const auto &e : fs::directory_iterator("/usr/lib/x86_64-linux-gnu"))
    if (e.is_regular_file() && !e.is_symlink() &&
        e.path().filename().string().find(".so") != std::string::npos)
      paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  std::vector<std::pair<std::string, std::string>> libs;
  size_t total = 0;
  for (const std::string &p : paths) {
    std::string bytes = readFile(p);
    if (bytes.empty() || total + bytes.size() > want) continue;
    total += bytes.size();
    libs.emplace_back(fs::path(p).filename(), std::move(bytes));
  }
  return libs;
}

// A program of many imports of the standard library, pure-Python and
// extension modules, and a little work with them.
const char kImports[] = R"py(import argparse, base64, bisect, calendar, cgi, collections, contextlib
import copy, csv, ctypes, datetime, decimal, difflib, email.mime.multipart, email.mime.text
import email.parser, fnmatch, fractions, ftplib, functools, getopt, gettext, glob, gzip
import hashlib, heapq, hmac, htmlentitydefs, HTMLParser, httplib, inspect, io, itertools, json
import locale, logging, logging.handlers, mimetypes, numbers, optparse, pickle, pprint, Queue
import random, re, shlex, shutil, smtplib, socket, sqlite3, string, StringIO, struct, subprocess
import tarfile, tempfile, textwrap, threading, time, timeit, traceback, unittest, urllib
import urllib2, urlparse, uuid, warnings, weakref, xml.dom.minidom, xml.etree.ElementTree
import xml.sax, zipfile, zlib
msg = email.mime.multipart.MIMEMultipart()
msg.attach(email.mime.text.MIMEText('hello'))
doc = xml.dom.minidom.parseString('<a><b>1</b></a>')
db = sqlite3.connect(':memory:')
db.execute('create table t (x)')
logging.getLogger('bench').debug('x')
print json.dumps([len(msg.as_string()) > 0, doc.documentElement.tagName, decimal.Decimal('1.5')
                  .quantize(decimal.Decimal('1')).to_eng_string()])
)py";

}  // namespace

int main() try {
  const std::string launcher = env("ZOT_BENCH_LAUNCHER", zotrun());
  const std::string extractor = env("ZOT_BENCH_EXTRACTOR", ZOT_EXTRACT);
  const std::string floor = ZOT_FLOOR;
  TempDir dir, tmp;
  // Every run makes its directories here; all must be gone afterwards.
  setenv("TMPDIR", tmp.path().c_str(), 1);
  unsetenv("_ZOTPASS2");
  fprintf(stderr, "building the fixtures in %s\n", dir.path().c_str());

  // First, while this process is still small: a child's ru_maxrss counts
  // the memory of the process it was started from, so the fixture is
  // built in a child of its own and this process never holds it.
  fprintf(stderr, "B4 memory\n");
  {
    fs::create_directory(dir / "b4");
    Result made = inChild([&] {
      std::string big;
      big.reserve(200000000);
      for (const auto &lib : systemLibraries(size_t{64} << 20)) big += lib.second;
      while (big.size() < 200000000)
        big.append(big, 0, std::min(big.size(), 200000000 - big.size()));
      std::string stored = zlibCompress(big, 1);
      Package p;
      p.addRaw('b', "big", stored, big.size(), 1);
      p.writeTo(dir / "b4/big.pkg");
      printf("%zu %zu", stored.size(), big.size());
      return 0;
    });
    size_t storedSize = 0, bigSize = 0;
    if (made.status != 0 || sscanf(made.out.c_str(), "%zu %zu", &storedSize, &bigSize) != 2)
      throw std::runtime_error("cannot build the 200 MB package");
    std::vector<double> peaks;
    for (int i = 0; i < 3; ++i)
      peaks.push_back(runOnce({extractor, dir / "b4/", "big.pkg"}).peakMiB);
    double peak = median(peaks);
    double bound = double(storedSize + bigSize) / 1048576 + 16;
    table.push_back({"B4", "peak RSS extracting one 200 MB entry vs stored + extracted + 16 MiB",
                     fmt("%.1f MiB", peak), fmt("%.1f MiB", bound), fmt("%.2fx", peak / bound),
                     "<= 1.00x", peak <= bound});
    double streamed = double(storedSize) / 1048576 + 16;
    table.push_back({"B4s", "peak RSS extracting one 200 MB entry vs stored + 16 MiB (streamed)",
                     fmt("%.1f MiB", peak), fmt("%.1f MiB", streamed),
                     fmt("%.2fx", peak / streamed), "<= 1.00x", peak <= streamed});
    fs::remove_all(dir / "b4");
  }

  const std::string hello = "print 'hello'\n";
  const std::string lib = readFile(pythonLib());
  const std::string zlib = compressedPythonLib();
  writeFile(dir / "lib.zlib", zlib);
  auto oneFile = [&](const std::string &name, const std::string &stream, size_t ulen) {
    Package p;
    p.addRaw('b', "libpython2.7.so.1.0", stream, ulen, 1);
    p.add('s', "main", script(hello));
    p.appendTo(launcher, dir / name);
  };
  oneFile("hello", zlib, lib.size());
  writeFile(dir / "stripped.so", lib);
  if (system(("strip --strip-unneeded '" + (dir / "stripped.so") + "'").c_str()) != 0)
    throw std::runtime_error("strip failed");
  const std::string stripped = readFile(dir / "stripped.so");
  writeFile(dir / "stripped.zlib", zlibCompress(stripped, 9));
  oneFile("hello-stripped", readFile(dir / "stripped.zlib"), stripped.size());

  const Cmd zotHello = {dir / "hello"}, zotStripped = {dir / "hello-stripped"};
  const std::string ulen = std::to_string(lib.size());
  const Cmd floorHello = {floor, "run", dir / "lib.zlib", ulen, hello};
  const Cmd floorFork = {floor, "run", dir / "lib.zlib", ulen, hello, "fork"};
  const Cmd bare = {pythonExe(), "-S", "-c", "pass"};

  fprintf(stderr, "B1 start-up\n");
  pairedRow("B1a", "one-file hello vs C floor (same work, best means)", zotHello, floorHello, 31,
            1.10);
  pairedRow("B1a'", "one-file hello vs C floor re-executing with fork", zotHello, floorFork, 31,
            1.10, false, false);
  pairedRow("B1b", "one-file hello vs python2.7 -S -c pass", zotHello, bare, 31, 2.0, false, false);
  pairedRow("B1c", "one-file hello, library stripped as zotpack strips it, vs python2.7 -S -c pass",
            zotStripped, bare, 31, 2.0);
  pairedRow("B1e", "C floor with the stripped library vs python2.7 -S -c pass",
            {floor, "run", dir / "stripped.zlib", std::to_string(stripped.size()), hello}, bare, 31,
            2.0, false, false);
  pairedRow("B1d", "C floor re-executing with fork vs with posix_spawn", floorFork, floorHello, 31,
            1.0, false, false);

  fprintf(stderr, "B2 extraction\n");
  const auto libs = systemLibraries(size_t{64} << 20);
  size_t libBytes = 0;
  {
    Package p;
    for (const auto &[name, bytes] : libs) {
      p.addRaw('b', name, zlibCompress(bytes, 6), bytes.size(), 1);
      libBytes += bytes.size();
    }
    fs::create_directory(dir / "b2");
    p.writeTo(dir / "b2/libs.pkg");
  }
  pairedRow(
      "B2", fmt("extract %.0f MiB of system libraries vs C floor", double(libBytes) / 1048576),
      {extractor, dir / "b2/", "libs.pkg"}, {floor, "extract", dir / "b2/libs.pkg"}, 11, 1.10);

  fprintf(stderr, "B3 many entries\n");
  fs::create_directory(dir / "b3");
  for (int n : {1, 1000, 10000}) {
    Package p;
    for (int i = 0; i < n; ++i) {
      char name[64];
      snprintf(name, sizeof name, "d%d/e%d/f%d", i % 10, i / 10 % 10, i);
      p.add('x', name, std::string(name) + ": " + std::string(400, char('a' + i % 26)), 1);
    }
    p.writeTo(dir / ("b3/n" + std::to_string(n) + ".pkg"));
  }
  {
    auto t = rounds({{extractor, dir / "b3/", "n1.pkg"},
                     {extractor, dir / "b3/", "n1000.pkg"},
                     {extractor, dir / "b3/", "n10000.pkg"}},
                    11, 1);
    std::vector<double> per1k, per10k, growth;
    for (size_t i = 0; i < t[0].size(); ++i) {
      per1k.push_back((t[1][i] - t[0][i]) / 999);
      per10k.push_back((t[2][i] - t[0][i]) / 9999);
      growth.push_back(per10k.back() / per1k.back());
    }
    double g = median(growth);
    table.push_back({"B3", "10,000 vs 1,000 small entries, nested: time per entry",
                     fmt("%.1f us", median(per10k) * 1e6), fmt("%.1f us", median(per1k) * 1e6),
                     fmt("%.2fx", g), "<= 1.10x", g <= 1.10});
  }

  fprintf(stderr, "B5 makeself\n");
  if (access("/usr/bin/makeself", X_OK) == 0) {
    fs::create_directory(dir / "ms");
    writeFile(dir / "ms/libpython2.7.so.1.0", lib, 0755);
    writeFile(dir / "ms/python2.7", readFile(pythonExe()), 0755);
    writeFile(dir / "ms/hello.py", hello);
    writeFile(dir / "ms/run.sh",
              "#!/bin/sh\nLD_LIBRARY_PATH=. PYTHONHOME=. exec ./python2.7 -S hello.py\n", 0755);
    std::string build = "makeself --nox11 --quiet '" + (dir / "ms") + "' '" + (dir / "hello.run") +
                        "' hello ./run.sh >/dev/null";
    if (system(build.c_str()) != 0) throw std::runtime_error("makeself failed");
    pairedRow("B5", "makeself archive of the same payload vs one-file hello",
              {dir / "hello.run", "--quiet"}, zotHello, 11, 3.0, true);
  } else {
    table.push_back({"B5", "makeself archive (makeself not installed)", "-", "-", "-", ">= 3.00x",
                     false, false});
  }

  fprintf(stderr, "Z zotpack output\n");
  {
    // What this build's zotpack writes with default options, against the
    // plain interpreter running the same scripts.
    fs::create_directory(dir / "z");
    writeFile(dir / "z/imports.py", kImports);
    writeFile(dir / "z/hello.py", hello);
    for (const char *name : {"imports", "hello"}) {
      std::string freeze = "cd '" + (dir / "z") + "' && '" + ZOTPACK + "' -q " + name + ".py";
      if (system(freeze.c_str()) != 0) throw std::runtime_error("zotpack failed");
    }
    const Cmd frozenHello = {dir / "z/dist/hello"};
    pairedRow("Z1", "zotpack hello, default options, vs python2.7 -S -c pass", frozenHello, bare,
              31, 1.5);
    pairedRow("Z2", "zotpack hello vs python2.7 hello.py (which runs site too)", frozenHello,
              {pythonExe(), dir / "z/hello.py"}, 31, 0.8);
    pairedRow("Z3", "zotpack import-heavy program vs python2.7 (.pyc present)",
              {dir / "z/dist/imports"}, {pythonExe(), dir / "z/imports.py"}, 21, 1.05);
    const double mb = double(fs::file_size(dir / "z/dist/hello")) / 1e6;
    table.push_back({"Z4", "size of the zotpack hello vs 1.5 MB", fmt("%.2f MB", mb), "1.50 MB",
                     fmt("%.2fx", mb / 1.5), "<= 1.00x", mb <= 1.5});
    // The same program shipping its sources (--source): what they cost
    // start-up and size.
    std::string freeze = "cd '" + (dir / "z") + "' && '" + ZOTPACK +
                         "' -q --source -o dist/imports-source imports.py";
    if (system(freeze.c_str()) != 0) throw std::runtime_error("zotpack --source failed");
    pairedRow("S1", "import-heavy program with --source vs without",
              {dir / "z/dist/imports-source"}, {dir / "z/dist/imports"}, 21, 1.0, false, false);
    const double withSource = double(fs::file_size(dir / "z/dist/imports-source")) / 1e6;
    const double without = double(fs::file_size(dir / "z/dist/imports")) / 1e6;
    table.push_back({"S2", "size of the import-heavy program with --source vs without",
                     fmt("%.2f MB", withSource), fmt("%.2f MB", without),
                     fmt("%.2fx", withSource / without), "recorded", true, false});
  }

  fprintf(stderr, "Z zotpack output for Python 3.12\n");
  {
    std::string python312;
    for (const testkit::Python3 &py : testkit::python3s())
      if (py.version == "3.12") python312 = py.exe;
    if (!python312.empty()) {
      fs::create_directory(dir / "z3");
      writeFile(dir / "z3/hello.py", "print('hello')\n");
      std::string freeze =
          "cd '" + (dir / "z3") + "' && '" + ZOTPACK + "' -q --python '" + python312 + "' hello.py";
      if (system(freeze.c_str()) != 0) throw std::runtime_error("zotpack --python failed");
      pairedRow("Z1-3.12", "zotpack hello for 3.12 vs python3.12 -S -c pass",
                {dir / "z3/dist/hello"}, {python312, "-S", "-c", "pass"}, 31, 1.5);
      pairedRow("Z2-3.12", "zotpack hello for 3.12 vs python3.12 hello.py", {dir / "z3/dist/hello"},
                {python312, dir / "z3/hello.py"}, 31, 0.8);
    } else {
      table.push_back({"Z1-3.12", "zotpack hello for 3.12 (python3.12 not installed)", "-", "-",
                       "-", "<= 1.50x", false, false});
    }
  }

  fprintf(stderr, "C extraction cache\n");
  {
    // Built by this build's zotpack; the caches are filled by the warm-up
    // runs of each row.
    fs::create_directory(dir / "c");
    writeFile(dir / "c/imports.py", kImports);
    writeFile(dir / "c/hello.py", hello);
    setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    for (const char *name : {"imports", "hello"}) {
      std::string freeze =
          "cd '" + (dir / "c") + "' && '" + ZOTPACK + "' -q --cache " + name + ".py >/dev/null";
      if (system(freeze.c_str()) != 0) throw std::runtime_error("zotpack failed");
    }
    pairedRow("C1", "import-heavy program, extraction cache warm, vs python2.7 (.pyc present)",
              {dir / "c/dist/imports"}, {pythonExe(), dir / "c/imports.py"}, 21, 1.00);
    pairedRow("C2", "hello, extraction cache warm, vs python2.7 -S -c pass", {dir / "c/dist/hello"},
              bare, 31, 1.20);
  }

  fprintf(stderr, "B6 build time\n");
  {
    // Each build gets an output name of its own; the build cache lives in
    // the fixture directory, emptied before every first build.
    fs::create_directory(dir / "b6");
    writeFile(dir / "b6/hello.py", "print 'Hello, world!'\n");
    const std::string cache = dir / "b6/cache";
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    const std::string twoToThree = (fs::path(pythonExe()).parent_path() / "2to3").string();
    struct Program {
      std::string name, script;
      double firstBound, againBound;
    };
    int n = 0;
    char id = 'a';
    for (const Program &prog :
         {Program{"hello", dir / "b6/hello.py", 1.0, 0.5}, Program{"2to3", twoToThree, 2.5, 1.0}}) {
      auto build = [&] {
        return runOnce({ZOTPACK, "-q", "-o", dir / ("b6/out" + std::to_string(n++)), prog.script})
            .cpuSecs;
      };
      std::vector<double> first, again;
      for (int i = 0; i < 5; ++i) {
        fs::remove_all(cache);
        first.push_back(build());
        again.push_back(build());
      }
      for (auto [what, times, bound] : {std::tuple{"first build", first, prog.firstBound},
                                        std::tuple{"rebuilt unchanged", again, prog.againBound}}) {
        double m = median(times);
        table.push_back({std::string("B6") + id++,
                         "freezing " + prog.name + ", CPU, " + what + " vs a bound",
                         fmt("%.2f s", m), fmt("%.2f s", bound), fmt("%.2fx", m / bound),
                         "<= 1.00x", m <= bound});
      }
    }
    unsetenv("XDG_CACHE_HOME");
    fs::remove_all(dir / "b6");
  }

  if (!fs::is_empty(tmp.path()))
    throw std::runtime_error("a run left files behind in " + tmp.path());

  printf("%-4s %-76s %12s %12s %8s %9s  %s\n", "row", "what (A vs B)", "A median", "B median",
         "ratio", "target", "");
  for (const Row &r : table)
    printf("%-4s %-76s %12s %12s %8s %9s  %s\n", r.id.c_str(), r.what.c_str(), r.a.c_str(),
           r.b.c_str(), r.ratio.c_str(), r.target.c_str(),
           r.judged ? (r.met ? "met" : "MISSED") : "");
  return 0;
} catch (const std::exception &e) {
  fprintf(stderr, "bench: %s\n", e.what());
  return 1;
}
