// make_seeds DIR: writes the fuzzers' seed corpora with the tests' package
// builder: DIR/package/ (packages with every storage form and type code,
// with and without a head, an empty table, a filler) and DIR/entryname/
// (names with separators, dots, links and long components).
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testkit.h"

using namespace testkit;

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  for (const char *sub : {"", "/package", "/entryname"}) mkdir((dir + sub).c_str(), 0755);

  std::vector<Package> packages(4);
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
  for (size_t i = 0; i < packages.size(); ++i)
    writeFile(dir + "/package/seed" + std::to_string(i), packages[i].bytes());

  const char *names[] = {"a",    "sub/a",     "sub\\b",   "/lead",    "x//y",        "./dot", "..",
                         "a/..", "dirlink/x", "filelink", "dangling", "a/b/c/d/e/f", ""};
  int n = 0;
  for (const char *name : names) writeFile(dir + "/entryname/seed" + std::to_string(n++), name);
  return 0;
}
