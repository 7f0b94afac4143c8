// The launcher's dynamic symbol table holds exactly the exported interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "testkit.h"

namespace {

// Names defined in the executable's dynamic symbol table.
std::set<std::string> definedDynamicSymbols(const std::string &file) {
  // Runs nm on the file and keeps the third field of each line that splits into address, type and
  // name, skipping names that begin with two underscores. A failed popen gives an empty set, so
  // the caller then reports every expected name as missing. The widths 63, 7 and 399 keep sscanf
  // inside the addr, type and name buffers.
  std::set<std::string> names;
  std::string cmd = "nm -D --defined-only '" + file + "'";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return names;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    char addr[64], type[8], name[400];
    // Sanitizer runtimes add names of their own, all with "__".
    if (sscanf(line, "%63s %7s %399s", addr, type, name) == 3 && strncmp(name, "__", 2) != 0)
      names.insert(name);
  }
  pclose(p);
  return names;
}

// The newest C library version among the symbols `file` takes from it, as
// {major, minor}: {0, 0} when it names none.
std::pair<int, int> newestGlibcNeeded(const std::string &file) {
  // Reads objdump -T output and counts only undefined symbols, the lines marked *UND*, that carry
  // a GLIBC_ tag. The version pair is reset on each line, and pairs compare major first, then
  // minor. For example, GLIBC_2.17 gives {2, 17}, and that is beaten by GLIBC_2.34's {2, 34}.
  std::pair<int, int> newest{0, 0};
  std::string cmd = "objdump -T '" + file + "'";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return newest;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    const char *v = strstr(line, "GLIBC_");
    std::pair<int, int> version{0, 0};
    // Accepting one converted field lets a tag with no minor part count. For example, GLIBC_2
    // leaves the minor at 0 and yields {2, 0}.
    if (strstr(line, "*UND*") && v &&
        sscanf(v, "GLIBC_%d.%d", &version.first, &version.second) >= 1)
      newest = std::max(newest, version);
  }
  pclose(p);
  return newest;
}

}  // namespace

// Both sides are the newest C library version each binary asks for, so the launcher may not ask
// for anything newer than the library does.
TEST(Symbols, NeedsNoNewerCLibraryThanTheInterpreterLibrary) {
  // A system that runs the interpreter library runs the launcher too.
  std::pair<int, int> launcher = newestGlibcNeeded(testkit::zotrun());
  std::pair<int, int> python = newestGlibcNeeded(testkit::pythonLib());
  // If the library gives {0, 0}, objdump failed or found no tag, and the comparison below would
  // mean nothing.
  ASSERT_GT(python.first, 0) << "no C library version read from " << testkit::pythonLib();
  // The pairs compare as tuples, so {2, 17} <= {2, 28} holds, and so does {1, 99} <= {2, 0}.
  EXPECT_LE(launcher, python) << "the launcher needs glibc " << launcher.first << "."
                              << launcher.second << ", the interpreter library " << python.first
                              << "." << python.second;
}

// The check runs both ways: each listed name must be defined, and each defined name must be
// listed. Adding or removing an export therefore means editing this list.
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
      "loadPython",
      "mapNames",
      "startPython",
      "setRuntimeOptions",
      "doIt",
      "importModules",
      "installZlibs",
      "installZlib",
      "runScripts",
      "RQ_Py_FrozenFlag",
      "RQ_Py_NoSiteFlag",
      "RQ_Py_OptimizeFlag",
      "RQ_Py_VerboseFlag",
      "RQ_Py_Initialize",
      "RQ_Py_Finalize",
      "RQ_Py_IncRef",
      "RQ_Py_DecRef",
      "RQ_PyImport_ExecCodeModule",
      "RQ_PyRun_SimpleString",
      "RQ_PyString_FromStringAndSize",
      "RQ_PySys_SetArgv",
      "RQ_Py_SetProgramName",
      "RQ_PyImport_ImportModule",
      "RQ_PyImport_AddModule",
      "RQ_PyObject_SetAttrString",
      "RQ_PyList_New",
      "RQ_PyList_Append",
      "RQ_Py_BuildValue",
      "RQ_PyFile_FromString",
      "RQ_PyString_AsString",
      "RQ_PyObject_CallFunction",
      "RQ_PyModule_GetDict",
      "RQ_PyDict_GetItemString",
      "RQ_PyErr_Clear",
      "RQ_PyErr_Occurred",
      "RQ_PyErr_Print",
      "RQ_PyObject_CallObject",
      "RQ_PyObject_CallMethod",
      "RQ_PySys_AddWarnOption",
      "RQ_PyEval_InitThreads",
      "RQ_PyEval_AcquireThread",
      "RQ_PyEval_ReleaseThread",
      "RQ_PyThreadState_Swap",
      "RQ_Py_NewInterpreter",
      "RQ_Py_EndInterpreter",
      "RQ_PyInt_AsLong",
      "RQ_PySys_SetObject",
      "RQ_Py_SetPythonHome",
      "RQ_PyImport_GetMagicNumber",
      "RQ_Py_NoUserSiteDirectory",
      "RQ_Py_UnbufferedStdioFlag",
      "RQ_Py_DecodeLocale",
      "RQ_PyMem_RawFree",
      "RQ_PyUnicode_DecodeFSDefault",
      "RQ_PyBytes_FromStringAndSize",
      "RQ_PyBytes_AsString",
      "RQ_PyLong_AsLong",
      "RQ_PyMarshal_ReadObjectFromString",
      "RQ_Py_UTF8Mode",
      "launchembedded",
      "callSimpleEntryPoint",
      "finalizePython",
      "getPyVersion",
      "attachPython",
      "findDigitalSignature",
  };
  // Names starting with "__" are already dropped by definedDynamicSymbols, so only these three
  // linker markers are left to remove.
  std::set<std::string> got = definedDynamicSymbols(testkit::zotrun());
  // The linker adds a few markers of its own.
  for (const char *marker : {"_IO_stdin_used", "_edata", "_end"}) got.erase(marker);
  for (const std::string &name : functions) EXPECT_TRUE(got.count(name)) << name;
  // Each extra symbol fails on its own line, named after "unexpected".
  for (const std::string &name : got) EXPECT_TRUE(functions.count(name)) << "unexpected " << name;
}
