// The launcher's dynamic symbol table holds exactly the exported interface.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "testkit.h"

namespace {

// Names defined in the executable's dynamic symbol table.
std::set<std::string> definedDynamicSymbols(const std::string &file) {
  std::set<std::string> names;
  std::string cmd = "nm -D --defined-only '" + file + "'";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return names;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    char addr[64], type[8], name[400];
    // Sanitizer runtimes add names of their own, all with "__"; a versioned
    // name (stdout@GLIBC_2.2.5) is a C library variable copied into the
    // executable.
    if (sscanf(line, "%63s %7s %399s", addr, type, name) == 3 && strncmp(name, "__", 2) != 0 &&
        !strchr(name, '@'))
      names.insert(name);
  }
  pclose(p);
  return names;
}

}  // namespace

TEST(Symbols, ExportedSetIsTheInterface) {
  const std::set<std::string> functions = {
      "main",
      "setPaths",
      "checkCookie",
      "openArchive",
      "init",
      "incrementTocPtr",
      "getFirstTocEntry",
      "getNextTocEntry",
      "extract",
      "decompress",
      "RQ_SetProgramName",
      "RQ_GetProgramName",
      "RQ_GetProgramFullPath",
      "RQ_GetPrefix",
      "RQ_GetExecPrefix",
      "RQ_GetPath",
      "exportWorkpath",
      "getTempPath",
      "testTempPath",
      "extractBinaries",
      "extract2fs",
      "openTarget",
      "clear",
      "removeOne",
      "cleanUp",
  };
  std::set<std::string> got = definedDynamicSymbols(testkit::zotrun());
  // The linker adds a few markers of its own.
  for (const char *marker : {"_IO_stdin_used", "_edata", "_end"}) got.erase(marker);
  for (const std::string &name : functions) EXPECT_TRUE(got.count(name)) << name;
  for (const std::string &name : got) EXPECT_TRUE(functions.count(name)) << "unexpected " << name;
}
