// The package reader and entry extraction, in process.
#include "archive.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "staging.h"
#include "testkit.h"

using namespace testkit;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// The outcome of one open: init's return code and everything it printed, so a test can tell a
// silent refusal from one that gives a reason.
struct Opened {
  int rc;
  std::string out;
};

// Writes `bytes` as dir/name and opens it as the package.
Opened openBytes(const TempDir &dir, const std::string &bytes, const char *name = "pkg") {
  // home carries the trailing "/" because setPaths joins directory and name with no separator;
  // only init's output is captured, not the file writing.
  writeFile(dir / name, bytes);
  std::string home = dir.path() + "/";
  CaptureStdout();
  int rc = init(home.c_str(), name, nullptr);
  return {rc, GetCapturedStdout()};
}

// Steps record by record from f_tocbuff until f_tocend, using each record's own length; it stops
// cleanly only because init rejects tables whose records do not tile them exactly (see the
// trailing-bytes case below).
std::vector<TOC *> walk() {
  std::vector<TOC *> out;
  for (TOC *p = zot::state.f_tocbuff; reinterpret_cast<char *>(p) < zot::state.f_tocend;
       p = incrementTocPtr(p))
    out.push_back(p);
  return out;
}

std::string extracted(TOC *p) {
  CaptureStdout();
  unsigned char *b = extract(p);
  std::string msg = GetCapturedStdout();
  EXPECT_NE(b, nullptr) << msg;
  if (!b) return {};
  // Compressed (1) and encrypted (2) entries come out at their unpacked size ulen, the others at
  // their stored size len: the 5000 'z' entry with cflag 1 yields 5000 bytes through ulen.
  uint32_t n = p->cflag == 1 || p->cflag == 2 ? zot::be32(p->ulen) : zot::be32(p->len);
  std::string s(reinterpret_cast<char *>(b), n);
  free(b);
  return s;
}

// One entry of every storage form the launcher reads without an
// interpreter, behind a head that stands for the executable.
Package samplePackage() {
  // The head stands in for the executable, so entry positions and f_pkgstart are counted from
  // after it.
  Package p;
  p.head =
      "\x7f"
      "ELF-ish head of the executable";
  p.add('b', "libfoo.so", std::string("plain\0bytes", 11));
  p.add('x', "sub/data.bin", std::string(5000, 'z'), 1);
  p.add('s', "main", "print 'hi'\n" + std::string(1, '\0'), 3);
  p.add('o', "v", "");
  // The unknown type 'Q' and the 7 filler bytes check that walking the table follows the record
  // length and ignores type codes it does not read.
  p.add('Q', "unknown", "ignored", 1).filler = 7;
  return p;
}

}  // namespace

TEST(Archive, SetPathsConcatenatesWithoutSeparator) {
  // The directory keeps its "/" so the joined name is exactly "/opt/tool/app".
  ASSERT_EQ(setPaths("/opt/tool/", "app"), 0);
  EXPECT_STREQ(zot::state.f_archivename, "/opt/tool/app");
  EXPECT_STREQ(zot::state.f_homepath, "/opt/tool/");
}

TEST(Archive, OpensPackageAndYieldsEveryEntryByteExact) {
  TempDir dir;
  Package pkg = samplePackage();
  const char *work = "/some/work/";
  Opened o = openBytes(dir, pkg.bytes());
  ASSERT_EQ(o.rc, 0) << o.out;
  EXPECT_EQ(o.out, "");
  // Reopening with a work path records it; the next line checks the very pointer passed in is
  // kept.
  EXPECT_EQ(init((dir.path() + "/").c_str(), "pkg", work), 0);
  EXPECT_EQ(zot::runDirectory.workpath(), work);  // the pointer itself, not a copy
  // f_pkgstart is where the package begins in the file, here right after the head; the side-file
  // test below shows 0 for a package with no head.
  EXPECT_EQ(zot::state.f_pkgstart, static_cast<int32_t>(pkg.head.size()));
  // The cookie stores the version big-endian, hence be32.
  EXPECT_EQ(zot::be32(zot::state.f_cookie.pyvers), 27u);

  std::vector<TOC *> toc = walk();
  ASSERT_EQ(toc.size(), pkg.entries.size());
  const std::string want[] = {std::string("plain\0bytes", 11), std::string(5000, 'z'),
                              "print 'hi'\n" + std::string(1, '\0'), ""};
  for (size_t i = 0; i < toc.size(); ++i) {
    EXPECT_EQ(toc[i]->name, pkg.entries[i].name);
    EXPECT_EQ(toc[i]->typcd, pkg.entries[i].typcd);
    // Only the first four entries have expected contents; the 'Q' entry is walked but never
    // extracted.
    if (i < 4) {
      EXPECT_EQ(extracted(toc[i]), want[i]) << toc[i]->name;
    }
  }

  // The host's walk sees the same records and ends with null.
  TOC *p = getFirstTocEntry();
  // getFirstTocEntry/getNextTocEntry must return the same record pointers as the raw walk and null
  // after the last one.
  for (TOC *expected : toc) {
    EXPECT_EQ(p, expected);
    p = getNextTocEntry(p);
  }
  EXPECT_EQ(p, nullptr);
}

TEST(Archive, SideFileFormHasNoHead) {
  TempDir dir;
  Package pkg;
  pkg.add('b', "a", "A");
  ASSERT_EQ(openBytes(dir, pkg.bytes(), "app.pkg").rc, 0);
  EXPECT_EQ(zot::state.f_pkgstart, 0);
  EXPECT_EQ(extracted(getFirstTocEntry()), "A");
}

TEST(Archive, EmptyTableEndsEveryWalk) {
  TempDir dir;
  // With no entries, getFirstTocEntry returns null rather than a pointer equal to the table's end.
  ASSERT_EQ(openBytes(dir, Package().bytes()).rc, 0);
  EXPECT_TRUE(walk().empty());
  EXPECT_EQ(getFirstTocEntry(), nullptr);
}

TEST(Archive, FilesThatAreNotPackagesFailSilently) {
  TempDir dir;
  std::string good = samplePackage().bytes();
  std::string eighth = good;
  // The cookie is the last 24 bytes of the file, so this flips the low bit of its eighth byte,
  // which is part of the magic.
  eighth[good.size() - 24 + 7] ^= 1;
  const struct {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"shorter than a cookie", good.substr(good.size() - 23)},
      {"no magic", std::string(100, 'x')},
      {"magic differs in its eighth byte", eighth},
      {"the launcher alone", readFile(zotrun())},
  };
  // Each of these is refused with nothing printed, and f_fp is null afterwards, so no file is left
  // open.
  for (auto &c : cases) {
    Opened o = openBytes(dir, c.bytes);
    EXPECT_EQ(o.rc, -1) << c.what;
    EXPECT_EQ(o.out, "") << c.what;
    EXPECT_EQ(zot::state.f_fp, nullptr) << c.what;
  }
  EXPECT_EQ(init("/nonexistent/", "pkg", nullptr), -1);
  // A directory opens for reading but is no package.
  CaptureStdout();
  // "/tmp" opens for reading as a directory, yet has no cookie, so it is refused silently.
  EXPECT_EQ(init("/", "tmp", nullptr), -1);
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST(Archive, MalformedPackagesAreRejectedWithAReason) {
  TempDir dir;
  std::string name = dir.path() + "/pkg";
  // Builds a one-entry package and breaks exactly one field, so each message can be traced to that
  // field alone.
  auto one = [](auto change) {
    Package p;
    p.add('b', "lib.so", "0123456789");
    change(p);
    return p;
  };
  const struct {
    const char *what;
    Package pkg;
    std::string message;
  } cases[] = {
      {"structlen 0", one([](Package &p) { p.entries[0].structlen = 0; }),
       "table entry at offset 0 has a bad length 0"},
      {"structlen below the fixed part and a NUL",
       one([](Package &p) { p.entries[0].structlen = 18; }),
       "table entry at offset 0 has a bad length 18"},
      {"structlen 2^31", one([](Package &p) { p.entries[0].structlen = 0x80000000u; }),
       "table entry at offset 0 has a bad length 2147483648"},
      {"record past the table's end", one([](Package &p) { p.cookieTocLen = 10; }),
       "table entry at offset 0 runs past the table"},
      {"name without its NUL", one([](Package &p) { p.entries[0].structlen = 18 + 6; }),
       "table entry at offset 0 has no terminated name"},
      {"trailing bytes after the last record", one([](Package &p) {
         // The record keeps length 25 (18 fixed bytes, "lib.so" and its NUL), but 5 filler bytes
         // still follow it in the table, so a second record would begin at offset 25 and cannot
         // fit.
         p.entries[0].filler = 5;
         p.entries[0].structlen = 18 + 7;
       }),
       "table entry at offset 25 runs past the table"},
      {"entry data outside the package", one([](Package &p) { p.entries[0].pos = 0xffffff00u; }),
       "entry lib.so lies outside the package"},
      {"entry length past the cookie", one([](Package &p) { p.entries[0].len = 1000; }),
       "entry lib.so lies outside the package"},
      {"stored size differs from extracted size", one([](Package &p) { p.entries[0].ulen = 11; }),
       "entry lib.so has different stored and extracted sizes"},
      {"absurd inflated size", one([](Package &p) { p.addRaw('b', "big", "xx", 0xffffffffu, 1); }),
       "entry big claims an impossible size"},
      {"table outside the package", one([](Package &p) { p.cookieToc = 1000; }),
       "the table of contents lies outside the package"},
      {"TOClen larger than the file", one([](Package &p) { p.cookieTocLen = 0x7fffffffu; }),
       "the table of contents lies outside the package"},
      {"cookie len larger than the file", one([](Package &p) { p.cookieLen = 100000; }),
       "the package is longer than the file"},
      {"cookie len below a cookie", one([](Package &p) { p.cookieLen = 23; }),
       "the package is longer than the file"},
  };
  // Each reason is prefixed with "Malformed package <path>: ", and after a refusal both the table
  // buffer and the file are released.
  for (auto &c : cases) {
    Opened o = openBytes(dir, c.pkg.bytes());
    EXPECT_EQ(o.rc, -1) << c.what;
    EXPECT_EQ(o.out, "Malformed package " + name + ": " + c.message + "\n") << c.what;
    EXPECT_EQ(zot::state.f_tocbuff, nullptr) << c.what;
    EXPECT_EQ(zot::state.f_fp, nullptr) << c.what;
  }
}

// Every flipped byte and every cut of the table and the cookie either opens
// to a package whose entries all extract or fail with a message, or is
// refused (silently when it no longer has a cookie, with a reason
// otherwise): never a crash or a read outside the buffers (the sanitizer
// build runs this too).
TEST(Archive, DerivedBadPackagesNeverCrash) {
  TempDir dir;
  Package pkg = samplePackage();
  std::string good = pkg.bytes();
  size_t tocStart = pkg.tocOffset();
  auto exercise = [&](const std::string &bytes, const std::string &what) {
    Opened o = openBytes(dir, bytes);
    // A refusal must be silent or use the standard prefix; anything else means the reader printed
    // something unexpected.
    if (o.rc != 0) {
      EXPECT_TRUE(o.out.empty() || o.out.starts_with("Malformed package " + dir / "pkg" + ": "))
          << what << ": " << o.out;
      return;
    }
    EXPECT_EQ(o.out, "") << what;
    for (TOC *p : walk()) {
      CaptureStdout();
      unsigned char *bytesOut = extract(p);
      std::string said = GetCapturedStdout();
      // Each extraction either returns bytes and prints nothing, or returns null with a
      // newline-terminated message.
      EXPECT_TRUE(bytesOut ? said.empty() : said.ends_with("\n")) << what << ": " << said;
      free(bytesOut);
    }
  };
  // Flips the lowest and the highest bit of every byte from the table's start through the cookie.
  for (size_t i = tocStart; i < good.size(); ++i) {
    for (char bit : {'\x01', '\x80'}) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ bit);
      exercise(bad, "flip at " + std::to_string(i));
    }
  }
  // The bound is the table's real length, the bytes after its start minus the 24-byte cookie, so
  // every shorter declared length is tried.
  for (uint32_t n = 0; n < good.size() - tocStart - 24; ++n) {
    Package cut = pkg;
    cut.cookieTocLen = n;
    exercise(cut.bytes(), "table cut to " + std::to_string(n));
  }
  // Dropping leading bytes shifts every offset the cookie records relative to the file's end.
  for (size_t n = 0; n < good.size(); ++n)
    exercise(good.substr(n), "front cut " + std::to_string(n));
}

TEST(Extract, StorageForms) {
  TempDir dir;
  std::string payload = "payload that compresses, payload that compresses";
  std::string z = zlibCompress(payload);
  Package p;
  // Flags 0 and 3 are returned as stored; flag 1 is inflated to ulen, and any bytes after the zlib
  // stream ("trailing") are ignored.
  p.addRaw('b', "stored", payload, payload.size(), 0);
  p.addRaw('b', "flag3", payload, payload.size(), 3);
  p.addRaw('b', "zlib", z, payload.size(), 1);
  p.addRaw('b', "trailing", z + std::string(32, '\xee'), payload.size(), 1);
  p.addRaw('b', "short", z, payload.size() + 100, 1);
  ASSERT_EQ(openBytes(dir, p.bytes()).rc, 0);
  std::vector<TOC *> toc = walk();
  EXPECT_EQ(extracted(toc[0]), payload);
  EXPECT_EQ(extracted(toc[1]), payload);
  EXPECT_EQ(extracted(toc[2]), payload);
  EXPECT_EQ(extracted(toc[3]), payload);
  // Fewer bytes than announced: the rest is zero.
  EXPECT_EQ(extracted(toc[4]), payload + std::string(100, '\0'));
}

TEST(Extract, FailuresPrintBothMessagesAndYieldNull) {
  TempDir dir;
  std::string payload(300, 'q');
  std::string gz = "\x1f\x8b\x08\x00" + std::string(20, '\0');
  Package p;
  // ulen 299 is one byte short of the 300-byte payload, so inflate runs out of room (-5); the gzip
  // header fails zlib's header check (-3).
  p.addRaw('b', "toobig", zlibCompress(payload), 299, 1);
  p.addRaw('b', "gzip", gz, 10, 1);
  p.add('b', "secret", "encrypted without an interpreter", 2);
  ASSERT_EQ(openBytes(dir, p.bytes()).rc, 0);
  const char *want[] = {
      "Error -5 from inflate: buffer error\nError decompressing toobig\n",
      "Error -3 from inflate: incorrect header check\nError decompressing gzip\n",
      "Cannot decrypt secret: no interpreter is running\n",
  };
  std::vector<TOC *> toc = walk();
  for (size_t i = 0; i < toc.size(); ++i) {
    CaptureStdout();
    unsigned char *b = extract(toc[i]);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(GetCapturedStdout(), want[i]);
  }
}

TEST(Extract, ShortReadIsReportedNotUsed) {
  TempDir dir;
  Package p;
  p.add('b', "lib.so", std::string(4096, 'L'));
  ASSERT_EQ(openBytes(dir, p.bytes()).rc, 0);
  // The file shrinks under the open package.
  ASSERT_EQ(truncate((dir / "pkg").c_str(), 100), 0);
  CaptureStdout();
  EXPECT_EQ(extract(getFirstTocEntry()), nullptr);
  EXPECT_EQ(GetCapturedStdout(), "Error reading lib.so\n");
}
