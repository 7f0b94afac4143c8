// make_seeds DIR: writes the fuzzers' seed corpora with the tests' package
// builder: DIR/package/ (packages with every storage form and type code,
// with and without a head, an empty table, a filler; streams that
// libdeflate decodes and zlib refuses) and DIR/entryname/ (names with
// separators, dots, links and long components).
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "deflatekit.h"
#include "testkit.h"

using namespace testkit;

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  for (const char *sub : {"", "/package", "/entryname"}) mkdir((dir + sub).c_str(), 0755);

  std::vector<Package> packages(5);
  packages[0].head =
      "\x7f"
      "ELF head";
  packages[0].add('b', "libfoo.so", "plain bytes");
  packages[0].add('x', "sub/data.bin", std::string(300, 'z'), 1);
  packages[0].add('s', "main", script("print 'hi'\n"), 2);
  packages[0].add('o', "W ignore", "");
  packages[0].add('Q', "unknown", "ignored", 3).filler = 5;
  packages[1].add('Z', "a\\b\\c.zip", "zip", 1);
  packages[1].add('z', "archive", "archive bytes");
  packages[1].add('m', "module", "HEADER..code", 1);
  packages[3].add('b', "dir/", "");
  // Where libdeflate is laxer than zlib: a reserved length symbol, the
  // unused pattern of a one-code distance code.
  {
    using namespace deflatekit;
    BitWriter w;
    std::vector<uint8_t> lit = lengths(258, {{'a', 2}, {'b', 2}, {256, 2}, {257, 2}});
    std::vector<uint8_t> dist = lengths(1, {{0, 1}});
    std::vector<unsigned> lc = canonical(lit);
    dynamicFor(lit, dist).write(w, true);
    w.code(lc['a'], 2).code(lc[257], 2).code(1, 1).code(lc[256], 2);
    for (const std::string &raw : {fixedMatch(286, 0), w.finish()}) {
      std::string out;
      size_t used = 0;
      libdeflateRaw(raw, out, used);
      packages[4].addRaw('b', "lax" + std::to_string(packages[4].entries.size()), zlibWrap(raw),
                         out.size(), 1);
    }
  }
  for (size_t i = 0; i < packages.size(); ++i)
    writeFile(dir + "/package/seed" + std::to_string(i), packages[i].bytes());

  const char *names[] = {"a",    "sub/a",     "sub\\b",   "/lead",    "x//y",        "./dot", "..",
                         "a/..", "dirlink/x", "filelink", "dangling", "a/b/c/d/e/f", ""};
  int n = 0;
  for (const char *name : names) writeFile(dir + "/entryname/seed" + std::to_string(n++), name);
  // Long names, so that the fuzzer mutates at every length from the start:
  // components at and past the file system's 255 bytes, and names about as
  // long as a path may be, in a few long components or none at all.
  std::string nearLimit;
  for (int i = 0; i < 16; ++i) nearLimit += std::string(250, static_cast<char>('a' + i)) + "/";
  const std::string longNames[] = {std::string(255, 'n'),        std::string(256, 'n'),
                                   "d/" + std::string(255, 'n'), nearLimit + "f",
                                   std::string(4000, 'x'),       std::string(4070, '/')};
  for (const std::string &name : longNames)
    writeFile(dir + "/entryname/seed" + std::to_string(n++), name);
  return 0;
}
