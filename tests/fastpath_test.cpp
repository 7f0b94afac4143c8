// The first phase's fast extraction against the zlib path: for every
// stream, valid or not, both print the same, end the same and leave the
// same files, and the fast path really takes the streams it can.
#include "fastpath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive.h"
#include "deflatecheck.h"
#include "deflatekit.h"
#include "signals.h"
#include "staging.h"
#include "testkit.h"
#include "workdir.h"

using namespace testkit;
using zot::FastBytes;

namespace {

// Text-like bytes that compress as real files do.
std::string sample(size_t n, uint32_t seed) {
  return wordSample(n, seed,
                    {"import ", "def ", "return ", "self", ".", "(", ")", ":\n    ", "value",
                     "name", " = ", "0x7f", "\n"});
}

// One zlib stream of `data` at `level`, with a preset dictionary if given.
std::string deflateWith(const std::string &data, int level, const std::string &dict = "") {
  z_stream zs{};
  if (deflateInit(&zs, level) != Z_OK) throw std::runtime_error("deflateInit");
  if (!dict.empty())
    deflateSetDictionary(&zs, reinterpret_cast<const Bytef *>(dict.data()),
                         static_cast<uInt>(dict.size()));
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef *>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

struct Outcome {
  Result result;
  std::map<std::string, std::pair<mode_t, std::string>> files;
};

// Extracts every on-disk entry of HOME/app.pkg into a fresh directory
// WORK: the fast way as the first phase does, or entry by entry through
// extract() alone.
Outcome extractAll(const std::string &home, const std::string &work, bool fast,
                   bool oneCpu = false) {
  std::filesystem::create_directory(work);
  Result r = inChild([&] {
    // On one CPU, the first phase's extraction takes one thread.
    cpu_set_t cpus;
    if (oneCpu && sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
      int first = 0;
      while (!CPU_ISSET(first, &cpus)) ++first;
      CPU_ZERO(&cpus);
      CPU_SET(first, &cpus);
      sched_setaffinity(0, sizeof cpus, &cpus);
    }
    if (init(home.c_str(), "app.pkg", work.c_str()) != 0) return 90;
    if (fast) {
      char *workpath = nullptr;
      return extractBinaries(&workpath) == 0 ? 0 : 1;
    }
    bool ok = true;
    zot::walkToc([&ok](TOC *p) {
      if (ok && zot::isOnDisk(p->typcd)) ok = zot::extractEntry(p, nullptr) == 0;
    });
    return ok ? 0 : 1;
  });
  return {r, snapshot(work)};
}

// What the fast path makes of the package's first entry, as an exit code.
int routeOfFirst(const std::string &home) {
  return inChild([&] {
           if (init(home.c_str(), "app.pkg", nullptr) != 0) return 90;
           zot::FastExtractor fast;
           return static_cast<int>(fast.produce(getFirstTocEntry()).kind);
         })
      .status;
}

// Runs both paths on `entries` and expects the same outcome from each:
// the fast one on one thread and, where two CPUs allow it, on two. After a
// failure, two threads may have written entries that follow the failing
// one (the launcher then removes the directory): the files are compared
// on one thread.
Outcome compareOn(const std::vector<Entry> &entries, const std::string &what) {
  TempDir dir;
  Package p;
  p.entries = entries;
  p.writeTo(dir / "app.pkg");
  std::string home = dir.path() + "/";
  Outcome ref = extractAll(home, dir / "zlib", false);
  for (bool oneCpu : {true, false}) {
    std::string how = what + (oneCpu ? " (one thread)" : " (two threads)");
    Outcome fast = extractAll(home, dir / (oneCpu ? "fast1" : "fast2"), true, oneCpu);
    EXPECT_EQ(fast.result.status, ref.result.status) << how;
    EXPECT_EQ(fast.result.out, ref.result.out) << how;
    EXPECT_EQ(fast.result.err, ref.result.err) << how;
    if (oneCpu || ref.result.status == 0) {
      EXPECT_TRUE(fast.files == ref.files) << how << ": the files differ";
    }
  }
  return ref;
}

const std::string kData = sample(200000, 1);
const std::string kLevel9 = deflateWith(kData, 9);
// Larger than the bound above which an entry is streamed, by a part of a
// chunk: written as two full chunks and a part.
const std::string kHuge = sample(zot::kStreamAbove + (3 << 20) + 12345, 9);
const std::string kHugeZ = deflateWith(kHuge, 1);

// Streams libdeflate decodes and zlib refuses, with the check value and
// size of libdeflate's bytes: a match at distance symbol 30 (32769 back,
// after a stored block), and one with the reserved length symbol 286.
struct Lax {
  std::string stream;
  size_t ulen;
};
Lax lax(const std::string &raw) {
  std::string out;
  size_t used = 0;
  deflatekit::libdeflateRaw(raw, out, used);
  return {deflatekit::zlibWrap(raw), out.size()};
}
const Lax kDistance30 = lax(deflatekit::fixedMatch(257, 30, std::string(40000, 'q')));
const Lax kLength286 = lax(deflatekit::fixedMatch(286, 0));

std::string corrupt(std::string s, size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x55);
  return s;
}

}  // namespace

TEST(FastPath, SameOutcomeAsZlibOnEveryKindOfStream) {
  const std::string dict = sample(4000, 7);
  const std::string big1 = sample(3 << 20, 2), big2 = sample(5 << 20, 3), small = sample(1000, 4);
  constexpr int kRefused = FastBytes::kRefused, kBuffer = FastBytes::kBuffer,
                kFile = FastBytes::kFile, kStream = FastBytes::kStream;
  const size_t huge = kHuge.size();
  const std::string zeros(10 << 20, '\0');
  const std::string failed = "Error decompressing lib/x.so\n";
  const struct {
    const char *what;
    std::vector<Entry> entries;
    int route;              // what the fast path makes of the first entry
    int status;             // 0: every entry extracted
    std::string out;        // what both paths print
    std::string firstFile;  // the first entry's file, when it is written
  } cases[] = {
      {"level 9", {rawEntry('b', "lib/x.so", kLevel9, kData.size(), 1)}, kBuffer, 0, "", kData},
      {"level 0",
       {rawEntry('b', "lib/x.so", deflateWith(kData, 0), kData.size(), 1)},
       kBuffer,
       0,
       "",
       kData},
      {"level 1, larger than a huge page",
       {rawEntry('b', "lib/x.so", deflateWith(big1, 1), big1.size(), 1)},
       kBuffer,
       0,
       "",
       big1},
      {"truncated stream",
       {rawEntry('b', "lib/x.so", kLevel9.substr(0, kLevel9.size() / 2), kData.size(), 1)},
       kRefused,
       1,
       "Error -5 from inflate: buffer error\n" + failed,
       ""},
      {"stream without its check value",
       {rawEntry('b', "lib/x.so", kLevel9.substr(0, kLevel9.size() - 4), kData.size(), 1)},
       kRefused,
       1,
       "Error -5 from inflate: buffer error\n" + failed,
       ""},
      {"ulen one byte short",
       {rawEntry('b', "lib/x.so", kLevel9, kData.size() - 1, 1)},
       kRefused,
       1,
       "Error -5 from inflate: buffer error\n" + failed,
       ""},
      {"ulen larger: zeros follow the stream",
       {rawEntry('b', "lib/x.so", kLevel9, kData.size() + 100, 1)},
       kRefused,
       0,
       "",
       kData + std::string(100, '\0')},
      {"trailing bytes after the stream are ignored",
       {rawEntry('b', "lib/x.so", kLevel9 + "garbage", kData.size(), 1)},
       kRefused,
       0,
       "",
       kData},
      {"preset dictionary: zlib stops and leaves zeros",
       {rawEntry('b', "lib/x.so", deflateWith(kData, 6, dict), kData.size(), 1)},
       kRefused,
       0,
       "",
       std::string(kData.size(), '\0')},
      {"corrupt header",
       {rawEntry('b', "lib/x.so", corrupt(kLevel9, 1), kData.size(), 1)},
       kRefused,
       1,
       "Error -3 from inflate: incorrect header check\n" + failed,
       ""},
      {"corrupt check value",
       {rawEntry('b', "lib/x.so", corrupt(kLevel9, kLevel9.size() - 1), kData.size(), 1)},
       kRefused,
       1,
       "Error -3 from inflate: incorrect data check\n" + failed,
       ""},
      {"compressed entry without stored bytes",
       {rawEntry('b', "lib/x.so", "", 0, 1)},
       kRefused,
       1,
       "Error -5 from inflate: buffer error\n" + failed,
       ""},
      {"empty stream", {rawEntry('b', "lib/x.so", deflateWith("", 9), 0, 1)}, kBuffer, 0, "", ""},
      {"stored", {rawEntry('x', "lib/x.so", kData, kData.size(), 0)}, kFile, 0, "", kData},
      {"unknown form, stored",
       {rawEntry('Z', "lib/x.so", small, small.size(), 7)},
       kFile,
       0,
       "",
       small},
      {"stored empty", {rawEntry('b', "lib/x.so", "", 0, 0)}, kFile, 0, "", ""},
      {"encrypted entries never take the fast path",
       {rawEntry('b', "lib/x.so", std::string(32, 'k') + kLevel9, kData.size(), 2)},
       kRefused,
       1,
       "Cannot decrypt lib/x.so: no interpreter is running\n",
       ""},
      {"a reused buffer: large, small, stored, larger",
       {rawEntry('b', "lib/x.so", deflateWith(big1, 6), big1.size(), 1),
        rawEntry('b', "a/b/c/small", deflateWith(small, 9), small.size(), 1),
        rawEntry('x', "stored", small, small.size(), 0),
        rawEntry('Z', "a/big2", deflateWith(big2, 1), big2.size(), 1)},
       kBuffer,
       0,
       "",
       big1},
      // Larger than the bound: inflated and written chunk by chunk, with
      // the outcome of extract()'s single call; a stream found damaged
      // after some of it was written leaves no file and no directory made
      // for it.
      {"streamed", {rawEntry('b', "lib/x.so", kHugeZ, huge, 1)}, kStream, 0, "", kHuge},
      {"streamed, cut short after two chunks",
       {rawEntry('b', "lib/x.so", kHugeZ.substr(0, kHugeZ.size() * 3 / 4), huge, 1)},
       kStream,
       1,
       "Error -5 from inflate: buffer error\n" + failed,
       ""},
      {"streamed, without its check value",
       {rawEntry('b', "lib/x.so", kHugeZ.substr(0, kHugeZ.size() - 4), huge, 1)},
       kStream,
       1,
       "Error -5 from inflate: buffer error\n" + failed,
       ""},
      {"streamed, ulen one byte short",
       {rawEntry('b', "lib/x.so", kHugeZ, huge - 1, 1)},
       kStream,
       1,
       "Error -5 from inflate: buffer error\n" + failed,
       ""},
      {"streamed, ulen larger: zeros follow the stream, over more than a chunk",
       {rawEntry('b', "lib/x.so", kHugeZ, huge + zeros.size(), 1)},
       kStream,
       0,
       "",
       kHuge + zeros},
      {"streamed, trailing bytes after the stream are ignored",
       {rawEntry('b', "lib/x.so", kHugeZ + std::string(3 << 20, 'g'), huge, 1)},
       kStream,
       0,
       "",
       kHuge},
      {"streamed for its stored bytes: a small stream, then more than the bound ignored",
       {rawEntry('b', "lib/x.so", kLevel9 + std::string(zot::kStreamAbove + 1, 'g'), kData.size(),
                 1)},
       kStream,
       0,
       "",
       kData},
      {"streamed, preset dictionary: zeros",
       {rawEntry('b', "lib/x.so", deflateWith(kHuge, 1, dict), huge, 1)},
       kStream,
       0,
       "",
       std::string(huge, '\0')},
      {"streamed, corrupt header",
       {rawEntry('b', "lib/x.so", corrupt(kHugeZ, 1), huge, 1)},
       kStream,
       1,
       "Error -3 from inflate: incorrect header check\n" + failed,
       ""},
      {"streamed, damaged in the middle: the stream runs past ulen",
       {rawEntry('b', "lib/x.so", corrupt(kHugeZ, kHugeZ.size() / 2), huge, 1)},
       kStream,
       1,
       "Error -5 from inflate: buffer error\n" + failed,
       ""},
      {"streamed, corrupt check value: every byte was written",
       {rawEntry('b', "lib/x.so", corrupt(kHugeZ, kHugeZ.size() - 1), huge, 1)},
       kStream,
       1,
       "Error -3 from inflate: incorrect data check\n" + failed,
       ""},
      {"streamed and damaged below a directory that was there keeps that directory",
       {rawEntry('b', "lib/x.so", kLevel9, kData.size(), 1),
        rawEntry('b', "lib/new/dir/big", corrupt(kHugeZ, kHugeZ.size() - 1), huge, 1)},
       kBuffer,
       1,
       "Error -3 from inflate: incorrect data check\nError decompressing lib/new/dir/big\n",
       kData},
      {"buffers after a streamed entry: streamed, small, larger than a huge page",
       {rawEntry('b', "lib/x.so", kHugeZ, huge, 1),
        rawEntry('b', "a/b/c/small", deflateWith(small, 9), small.size(), 1),
        rawEntry('Z', "a/big1", deflateWith(big1, 1), big1.size(), 1)},
       kStream,
       0,
       "",
       kHuge},
      {"the first failing entry ends the run",
       {rawEntry('b', "lib/x.so", kLevel9, kData.size(), 1),
        rawEntry('b', "bad", corrupt(kLevel9, kLevel9.size() - 1), kData.size(), 1),
        rawEntry('b', "never", kLevel9, kData.size(), 1)},
       kBuffer,
       1,
       "Error -3 from inflate: incorrect data check\nError decompressing bad\n",
       kData},
  };
  for (const auto &c : cases) {
    TempDir dir;
    Package p;
    p.entries = c.entries;
    p.writeTo(dir / "app.pkg");
    EXPECT_EQ(routeOfFirst(dir.path() + "/"), c.route) << c.what;
    Outcome ref = compareOn(c.entries, c.what);
    EXPECT_EQ(ref.result.status, c.status) << c.what;
    EXPECT_EQ(ref.result.out, c.out) << c.what;
    auto first = ref.files.find("/lib/x.so");
    if (c.firstFile.empty() && c.status != 0) {
      EXPECT_EQ(first, ref.files.end()) << c.what << ": a failed entry left a file";
    } else {
      ASSERT_NE(first, ref.files.end()) << c.what;
      EXPECT_EQ(first->second.first, S_IFREG | 0700u) << c.what;
      EXPECT_TRUE(first->second.second == c.firstFile) << c.what << ": content";
    }
  }
}

TEST(FastPath, SameOutcomeOnDamagedStreams) {
  // Fixed-code blocks (a short input) and dynamic ones, each damaged at
  // positions spread over the whole stream and cut at several lengths.
  const std::string shortData = "hello hello hello, fixed codes\n";
  const std::string streams[] = {deflateWith(shortData, 9), deflateWith(sample(20000, 5), 6)};
  const size_t sizes[] = {shortData.size(), 20000};
  for (size_t s = 0; s < std::size(streams); ++s) {
    const std::string &z = streams[s];
    size_t step = z.size() / 40 + 1;
    for (size_t at = 0; at < z.size(); at += step)
      compareOn({rawEntry('b', "x", corrupt(z, at), sizes[s], 1)},
                "stream " + std::to_string(s) + " damaged at " + std::to_string(at));
    for (size_t cut = 0; cut < z.size(); cut += step)
      compareOn({rawEntry('b', "x", z.substr(0, cut), sizes[s], 1)},
                "stream " + std::to_string(s) + " cut to " + std::to_string(cut));
  }
}

namespace {

// SIGTERM held, as the first phase holds it, and when `pending`, sent by
// another process: the set a writer watches for a signal to stop on.
sigset_t heldTermination(bool pending) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  if (pending) sendFromAnotherProcess(SIGTERM);
  return stop;
}

}  // namespace

TEST(FastPath, ASignalStopsALargeEntryBetweenChunks) {
  // 20 MiB to write, from a buffer and from a file, with a termination
  // another process sent pending: one chunk is written, then the writing
  // stops and names the signal. With nothing pending, all of it.
  TempDir t;
  std::string bytes(20u << 20, 'z');
  writeFile(t / "source", bytes);
  for (bool fromFile : {false, true}) {
    for (bool pending : {false, true}) {
      Result r = inChild([&] {
        sigset_t stop = heldTermination(pending);
        int in = open((t / "source").c_str(), O_RDONLY | O_CLOEXEC);
        int out = open((t / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        FastBytes b;
        if (fromFile)
          b = {FastBytes::kFile, nullptr, in, 0, bytes.size()};
        else
          b = {FastBytes::kBuffer, reinterpret_cast<const unsigned char *>(bytes.data()), -1, 0,
               bytes.size()};
        bool ok = zot::writeAll(b, out, &stop);
        struct stat st;
        fstat(out, &st);
        printf("%d %lld %d", ok, static_cast<long long>(st.st_size), zot::stopSignal());
        return 0;
      });
      std::string expected = pending ? "0 8388608 " + std::to_string(SIGTERM) : "1 20971520 0";
      EXPECT_EQ(r.out, expected) << (fromFile ? "file" : "buffer");
    }
  }
}

TEST(FastPath, ASignalStopsAStreamedEntryBetweenChunks) {
  // An entry above the streaming bound, with a termination another process
  // sent pending: one 8 MiB chunk is written, then the inflation stops and
  // names the signal. With nothing pending, all of it.
  TempDir t;
  Package p;
  p.entries = {rawEntry('b', "big", kHugeZ, kHuge.size(), 1)};
  p.writeTo(t / "app.pkg");
  for (bool pending : {false, true}) {
    Result r = inChild([&] {
      if (init((t.path() + "/").c_str(), "app.pkg", nullptr) != 0) return 90;
      sigset_t stop = heldTermination(pending);
      zot::FastExtractor fast;
      TOC *entry = getFirstTocEntry();
      if (fast.produce(entry).kind != FastBytes::kStream) return 91;
      int out = open((t / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      int rc = fast.stream(entry, out, &stop);
      struct stat st;
      fstat(out, &st);
      printf("%d %lld %d", rc, static_cast<long long>(st.st_size), zot::stopSignal());
      return 0;
    });
    std::string expected = pending ? "-2 8388608 " + std::to_string(SIGTERM)
                                   : "0 " + std::to_string(kHuge.size()) + " 0";
    EXPECT_EQ(r.out, expected) << (pending ? "pending" : "nothing pending");
    EXPECT_EQ(r.status, 0);
  }
}

TEST(FastPath, StreamsBuiltForLibdeflatesLaxerPointsAreTakenAsItDecodesThem) {
  // The one place the paths differ, as documented: a stream no encoder
  // writes, with a right check value, that zlib refuses for its structure.
  const std::string failed = "Error decompressing lib/x.so\n";
  const struct {
    const char *what;
    const Lax &stream;
    std::string zlibSays;
  } cases[] = {
      {"distance symbol 30", kDistance30, "Error -3 from inflate: invalid distance code\n"},
      {"length symbol 286", kLength286, "Error -3 from inflate: invalid literal/length code\n"},
  };
  for (const auto &c : cases) {
    EXPECT_FALSE(zot::zlibWouldAccept(
        reinterpret_cast<const unsigned char *>(c.stream.stream.data()), c.stream.stream.size()))
        << c.what;
    TempDir dir;
    Package p;
    p.entries = {rawEntry('b', "lib/x.so", c.stream.stream, c.stream.ulen, 1)};
    p.writeTo(dir / "app.pkg");
    std::string home = dir.path() + "/";
    EXPECT_EQ(routeOfFirst(home), FastBytes::kBuffer) << c.what;
    Outcome ref = extractAll(home, dir / "zlib", false);
    Outcome fast = extractAll(home, dir / "fast", true);
    EXPECT_EQ(ref.result.status, 1) << c.what;
    EXPECT_EQ(ref.result.out, c.zlibSays + failed) << c.what;
    EXPECT_EQ(fast.result.status, 0) << c.what;
    EXPECT_EQ(fast.result.out, "") << c.what;
    auto file = fast.files.find("/lib/x.so");
    ASSERT_NE(file, fast.files.end()) << c.what;
    EXPECT_EQ(file->second.second.size(), c.stream.ulen) << c.what;
  }
}
