// Benchmarks of the launcher's start-up path: opening a package (cookie,
// table, the one-pass check of every record), walking it, producing the
// interpreter library's bytes, and a whole one-file run.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "archive.h"
#include "testkit.h"

using namespace testkit;

namespace {

// A package of `n` small entries beside one large compressed library.
struct Fixture {
  TempDir dir;
  std::string home = dir.path() + "/";
  explicit Fixture(int n) {
    Package p;
    p.add('b', "libpython2.7.so.1.0", readFile(pythonLib()), 1);
    for (int i = 0; i < n; ++i) p.add('m', "pkg.module" + std::to_string(i), std::string(200, 'm'));
    p.writeTo(home + "app.pkg");
  }
};

void BM_OpenArchive(benchmark::State &st) {
  Fixture f(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    if (init(f.home.c_str(), "app.pkg", nullptr) != 0) st.SkipWithError("open failed");
    int n = 0;
    for (TOC *p = getFirstTocEntry(); p; p = getNextTocEntry(p)) ++n;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_OpenArchive)->Arg(10)->Arg(1000)->Arg(10000);

void BM_ExtractInterpreterLibrary(benchmark::State &st) {
  Fixture f(0);
  if (init(f.home.c_str(), "app.pkg", nullptr) != 0) st.SkipWithError("open failed");
  TOC *lib = getFirstTocEntry();
  for (auto _ : st) {
    unsigned char *bytes = extract(lib);
    benchmark::DoNotOptimize(bytes);
    free(bytes);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * zot::be32(lib->ulen));
}
BENCHMARK(BM_ExtractInterpreterLibrary)->Unit(benchmark::kMillisecond);

// A whole run of a one-file executable: extract the interpreter library,
// re-execute, start the interpreter, run an empty script, remove the
// directory.
void BM_OneFileRun(benchmark::State &st) {
  TempDir dir, tmp;
  Package p;
  p.add('b', "libpython2.7.so.1.0", readFile(pythonLib()), 1);
  p.add('s', "main", script("pass\n"));
  std::string app = dir / "app";
  p.appendTo(zotrun(), app);
  Run r{app, {app}, "/", {{"TMPDIR", tmp.path()}, {"_ZOTPASS2", std::nullopt}}};
  for (auto _ : st) {
    if (run(r).status != 0) st.SkipWithError("run failed");
  }
}
BENCHMARK(BM_OneFileRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
