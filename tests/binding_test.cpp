// The interpreter host against the recording stand-in library: binding
// order and failures, the exact start-up sequence, commands and flags.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "archive.h"
#include "staging.h"
#include "testkit.h"
#include "zot.h"

using namespace testkit;

namespace {

// What the run prints through the stand-in after the start-up: the
// launcher's variables taken out of any copy of the environment before the
// scripts, and
// the finalisation at the end.
const std::string kDropWorkPath =
    "PyRun_SimpleString [tuple(getattr(__import__('sys').modules.get(m), 'environ', "
    "{}).pop('_ZOTPASS2', None) for m in ('os', 'posix'))\n"
    "tuple(getattr(__import__('sys').modules.get(m), 'environ', "
    "{}).pop('_ZOTPACKAGE', None) for m in ('os', 'posix'))\n]\n";
const std::string kFinalize = "Py_Finalize\n";

// Every bound entry point, in binding order.
std::vector<void *> boundEntryPoints() {
// Each ZOT_ENTRY_POINTS row expands to the current value of its RQ_ pointer, which is null while
// the row is unbound, so the list follows binding order.
#define ZOT_FLAG_ADDRESS(name, from, until) reinterpret_cast<void *>(RQ_##name),
#define ZOT_FUNC_ADDRESS(name, result, params, from, until) reinterpret_cast<void *>(RQ_##name),
  return {ZOT_ENTRY_POINTS(ZOT_FLAG_ADDRESS, ZOT_FUNC_ADDRESS)};
#undef ZOT_FLAG_ADDRESS
#undef ZOT_FUNC_ADDRESS
}

// Which rows are bound: one '1' or '0' per row, in binding order.
std::string boundRows() {
  // Example: binding that stops at row 30 of 50 gives 29 '1' followed by 21 '0'.
  std::string rows;
  for (void *p : boundEntryPoints()) rows += p ? '1' : '0';
  return rows;
}

// Rows 1..40 serve Python 2; the 10 after them Python 3 alone and are
// never bound for a 2.x package (the last from 3.7 on).
constexpr size_t kPy2Rows = 40, kPy3OnlyRows = 10;
// These 50 rows are the whole table, checked by the size assertion in the first Binding test.
const std::string kPy3Unbound(kPy3OnlyRows, '0');

// Rows 1..40 bound except those listed (1-based), the Python 3 rows not.
std::string rowsExcept(std::initializer_list<size_t> unbound) {
  // Example: rowsExcept({30}) gives 40 characters with '0' at position 30, then the ten Python 3
  // rows as '0'.
  std::string rows(kPy2Rows, '1');
  for (size_t r : unbound) rows[r - 1] = '0';
  return rows + kPy3Unbound;
}

// Every row bound for a Python 3 package: all but the four of Python 2
// alone (PyString_FromStringAndSize, PyFile_FromString, PyString_AsString,
// PyInt_AsLong), and Py_UTF8Mode (the last) before 3.7.
std::string py3Rows(int pyvers) {
  // Example: py3Rows(306) clears rows 11, 20, 21 and 37 and the last row, so it holds 45 '1';
  // py3Rows(307) leaves the last row set.
  std::string rows(kPy2Rows + kPy3OnlyRows, '1');
  constexpr size_t kPy2Only[] = {11, 20, 21, 37};
  for (size_t r : kPy2Only) rows[r - 1] = '0';
  if (pyvers < 307) rows.back() = '0';
  return rows;
}

// The lines of `out` up to and including the first that starts with `last`.
std::string linesUpTo(const std::string &out, const std::string &last) {
  // The match must begin a line, though not the first one; when no such line exists, the whole
  // text is returned.
  size_t at = out.find("\n" + last);
  if (at == std::string::npos) return out;
  return out.substr(0, out.find('\n', at + 1) + 1);
}

}  // namespace

// The cases show binding stops at the first missing symbol and leaves later rows unbound: with no
// Py_FrozenFlag nothing is bound, and with no PySys_SetObject rows 38 to 40 stay unbound. A row is
// skipped only when the version does not need it, such as PySys_AddWarnOption (row 30) for pyvers
// 20.
TEST(Binding, RowsAreBoundInTableOrderUpToTheFirstMissing) {
  ASSERT_EQ(boundEntryPoints().size(), kPy2Rows + kPy3OnlyRows);
  const struct {
    const char *variant;
    int pyvers;
    int rc;
    std::string message, rows;
  } cases[] = {
      {"full", 27, 0, "", rowsExcept({})},
      {"full", 20, 0, "", rowsExcept({30})},
      {"no-PySys_AddWarnOption", 20, 0, "", rowsExcept({30})},
      {"no-PySys_AddWarnOption", 21, -1, "Cannot dlsym for PySys_AddWarnOption",
       std::string(29, '1') + std::string(11, '0') + kPy3Unbound},
      {"no-Py_FrozenFlag", 27, -1, "Cannot dlsym for Py_FrozenFlag",
       std::string(40, '0') + kPy3Unbound},
      {"no-ExecCode-ErrPrint", 27, -1, "Cannot dlsym for PyImport_ExecCodeModule",
       std::string(8, '1') + std::string(32, '0') + kPy3Unbound},
      {"no-PySys_SetObject", 27, -1, "Cannot dlsym for PySys_SetObject", rowsExcept({38, 39, 40})},
      // A 2.x package never asks for a Python 3 symbol, a 3.x package
      // never for one of Python 2 alone; in either form, pyvers 312 and
      // 27, a 3.x library may lack the 2.x symbols and a 2.x one the 3.x
      // symbols.
      {"no-py3", 27, 0, "", rowsExcept({})},
      {"full", 312, 0, "", py3Rows(312)},
      {"full", 306, 0, "", py3Rows(306)},
      {"full", 307, 0, "", py3Rows(307)},
      {"no-py2-only", 312, 0, "", py3Rows(312)},
      {"no-py2-only", 27, -1, "Cannot dlsym for PyString_FromStringAndSize",
       std::string(10, '1') + std::string(30, '0') + kPy3Unbound},
      {"no-py3", 313, -1, "Cannot dlsym for Py_NoUserSiteDirectory",
       py3Rows(313).substr(0, kPy2Rows) + kPy3Unbound},
  };
  for (auto &c : cases) {
    Result r = inChild([&] {
      // mapNames reads the version from the cookie, which holds it big-endian, so it is stored
      // through htonl.
      zot::state.f_cookie.pyvers = static_cast<int32_t>(htonl(static_cast<uint32_t>(c.pyvers)));
      void *dll = dlopen(fakePython(c.variant).c_str(), RTLD_NOW | RTLD_GLOBAL);
      if (!dll) return 99;
      int rc = mapNames(dll);
      // Printed after whatever mapNames itself printed, so the child's output is the message, "|"
      // and the row map.
      printf("|%s", boundRows().c_str());
      // 2 marks a return code other than 0 or -1; no case expects that, so it would show up as a
      // status mismatch.
      return rc == 0 ? 0 : rc == -1 ? 1 : 2;
    });
    EXPECT_EQ(r.status, c.rc == 0 ? 0 : 1) << c.variant << " " << c.pyvers;
    EXPECT_EQ(r.out, c.message + "|" + c.rows) << c.variant << " " << c.pyvers;
  }
}

TEST(Binding, FailuresEndTheRunBeforeTheInterpreterStarts) {
  const struct {
    const char *variant;
    int pyvers;
    std::string out;
  } cases[] = {
      {"no-Py_FrozenFlag", 27, "Cannot dlsym for Py_FrozenFlag"},
      {"no-PySys_AddWarnOption", 21, "Cannot dlsym for PySys_AddWarnOption"},
      {"no-PySys_SetObject", 27, "Cannot dlsym for PySys_SetObject"},
      {"no-py3", 306, "Cannot dlsym for Py_NoUserSiteDirectory"},
      {"no-py3", 313, "Cannot dlsym for Py_NoUserSiteDirectory"},
  };
  for (auto &c : cases) {
    SecondPhase sp;
    Package p;
    p.pyvers = c.pyvers;
    p.add('s', "main", script("print 1"));
    sp.install(p, fakePython(c.variant));
    Result r = sp.start();
    // A failed binding ends the run with status 255 and prints only the message, with no newline
    // and no call into the library.
    EXPECT_EQ(r.status, 255) << c.variant;
    EXPECT_EQ(r.out, c.out) << c.variant;
  }
}

TEST(Binding, MissingLibraryIsReportedWithTheLoadersText) {
  SecondPhase sp("home", "work");
  Package p;
  p.pyvers = 25;
  // Appends a package to the launcher but installs no library, so the libpython named by pyvers 25
  // is looked for in the work directory and is not found.
  p.appendTo(zotrun(), sp.app());
  Result r = sp.start();
  std::string lib = sp.work + "libpython2.5.so.1.0";
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Error loading Python lib '" + lib + "': " + lib +
                       ": cannot open shared object file: No such file or directory\n");
}

TEST(StartUp, RunsTheWholeSequenceInOrder) {
  SecondPhase sp("home", "work");
  Package p;
  p.add('o', "W ignore", "");
  p.add('s', "main", script("print 1"));
  p.add('z', "lib.zip", "zipdata");
  p.add('m', "alpha", "HEADER..code");
  p.add('o', "O", "");
  sp.install(p, fakePython("full"));
  Result r = sp.start({"a", "b c"});
  // Both paths lose their trailing "/" before they appear in flags and commands.
  std::string home = sp.home.substr(0, sp.home.size() - 1);
  std::string work = sp.work.substr(0, sp.work.size() - 1);
  // The zip's offset is the launcher's length plus the only data stored before it, the script; the
  // 'o' entry holds no data and adds nothing.
  size_t zipAt = readFile(zotrun()).size() + std::string(script("print 1")).size();
  EXPECT_EQ(r.status, 0);
  // Order under test: warning options, program name, Py_Initialize with the 'O' flag, sys.path
  // reset to home with work in front, argv, the 'm' module through marshal, the zip path as
  // "file?offset", the variables dropped, then main's text run under its name "main.py".
  EXPECT_EQ(r.out,
            "PySys_AddWarnOption ignore\n"
            "Py_SetProgramName " +
                sp.app() +
                "\n"
                "Py_Initialize frozen=1 nosite=1 optimize=1 verbose=0 PYTHONPATH=" +
                work + " home=" + work +
                "\n"
                "PyRun_SimpleString [import sys\n]\n"
                "PyRun_SimpleString [while sys.path:\n del sys.path[0]\n]\n"
                "PyRun_SimpleString [sys.path.append('" +
                home +
                "')]\n"
                "PyRun_SimpleString [sys.path.insert(0, '" +
                work +
                "')]\n"
                "Py_BuildValue " +
                sp.app() +
                "\n"
                "Py_BuildValue a\n"
                "Py_BuildValue b c\n"
                "PyImport_ImportModule sys\n"
                "PyObject_SetAttrString argv\n"
                "PyImport_ImportModule marshal\n"
                "PyObject_CallFunction s#\n"
                "PyImport_ExecCodeModule alpha\n"
                "PyRun_SimpleString [sys.path.append(r\"" +
                sp.app() + "?" + std::to_string(zipAt) + "\")\n]\n" + kDropWorkPath +
                "PyString_FromStringAndSize main.py\n"
                "PyObject_SetAttrString __file__\n"
                "PyRun_SimpleString [print 1]\n" +
                kFinalize);
}

// When work and home are the same directory, nothing is inserted in front of sys.path, and with no
// entries all the flags stay at their defaults.
TEST(StartUp, OneDirectoryFormWhenWorkIsHome) {
  SecondPhase sp;
  Package p;
  sp.install(p, fakePython("full"));
  Result r = sp.start();
  std::string home = sp.home.substr(0, sp.home.size() - 1);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Py_SetProgramName " + sp.app() +
                       "\n"
                       "Py_Initialize frozen=1 nosite=1 optimize=0 verbose=0 PYTHONPATH=" +
                       home + " home=" + home +
                       "\n"
                       "PyRun_SimpleString [import sys\n]\n"
                       "PyRun_SimpleString [while sys.path:\n del sys.path[0]\n]\n"
                       "PyRun_SimpleString [sys.path.append('" +
                       home +
                       "')]\n"
                       "Py_BuildValue " +
                       sp.app() +
                       "\n"
                       "PyImport_ImportModule sys\n"
                       "PyObject_SetAttrString argv\n" +
                       kDropWorkPath + kFinalize);
}

// A repeated "O" or "v" still yields 1, "s" clears nosite, and unknown or empty names change
// nothing; pyvers 20 drops warning options (their row is unbound) but still applies "O".
TEST(StartUp, OptionEntriesSetFlagsAndWarningOptions) {
  const struct {
    int pyvers;
    std::vector<std::string> options;
    std::string before, flags;
  } cases[] = {
      {27, {}, "", "frozen=1 nosite=1 optimize=0 verbose=0"},
      {27, {"O", "O", "v", "v"}, "", "frozen=1 nosite=1 optimize=1 verbose=1"},
      {27, {"s"}, "", "frozen=1 nosite=0 optimize=0 verbose=0"},
      {27, {"", "x", "o", "V"}, "", "frozen=1 nosite=1 optimize=0 verbose=0"},
      // The option text starts at the name's third character; a name
      // shorter than two characters has none.
      {27,
       {"W ignore", "W", "Wd", "W error::DeprecationWarning"},
       "PySys_AddWarnOption ignore\nPySys_AddWarnOption \n"
       "PySys_AddWarnOption error::DeprecationWarning\n",
       "frozen=1 nosite=1 optimize=0 verbose=0"},
      {21, {"W ignore"}, "PySys_AddWarnOption ignore\n", "frozen=1 nosite=1 optimize=0 verbose=0"},
      {20, {"W ignore", "O"}, "", "frozen=1 nosite=1 optimize=1 verbose=0"},
  };
  for (auto &c : cases) {
    SecondPhase sp;
    Package p;
    p.pyvers = c.pyvers;
    for (auto &o : c.options) p.add('o', o, "ignored data");
    sp.install(p, fakePython("full"));
    Result r = sp.start();
    std::string home = sp.home.substr(0, sp.home.size() - 1);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(linesUpTo(r.out, "Py_Initialize"), c.before + "Py_SetProgramName " + sp.app() +
                                                     "\nPy_Initialize " + c.flags +
                                                     " PYTHONPATH=" + home + " home=" + home + "\n")
        << c.pyvers << " " << testing::PrintToString(c.options);
  }
}

TEST(StartUp, PathsGoIntoCommandsAsEscapedLiterals) {
  // A home path with quote and backslash characters, and a work path with a newline and a
  // non-ASCII byte, test how each is escaped.
  SecondPhase sp("ho'me \"q\" \\x", "wo\nrk\xe9");
  Package p;
  p.add('z', "lib.zip", "zipdata");
  sp.install(p, fakePython("full"));
  Result r = sp.start();
  std::string base = sp.home.substr(0, sp.home.find("ho'me"));
  std::string home = base + "ho\\'me \\\"q\\\" \\\\x";
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("PyRun_SimpleString [sys.path.append('" + home + "')]\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("PyRun_SimpleString [sys.path.insert(0, '" + base + "wo\\x0ark\\xe9')]\n"),
            std::string::npos)
      << r.out;
  // The zip is the package's only entry, so its offset equals the launcher's length; here the
  // command uses a plain "..." literal, unlike the r"..." form in RunsTheWholeSequenceInOrder.
  std::string zip = home + "/app?" + std::to_string(readFile(zotrun()).size());
  EXPECT_NE(r.out.find("PyRun_SimpleString [sys.path.append(\"" + zip + "\")\n]\n"),
            std::string::npos)
      << r.out;
}

TEST(StartUp, RootHomePathStaysRoot) {
  TempDir dir;
  Package p;
  p.writeTo(dir / "pkg");
  writeFile(dir / "libpython2.7.so.1.0", readFile(fakePython("full")));
  std::string home = dir.path() + "/";
  const struct {
    const char *workpath;
    std::string out;
  } cases[] = {
      {nullptr,
       "Py_Initialize frozen=1 nosite=1 optimize=0 verbose=0 PYTHONPATH=/ home=/\n"
       "PyRun_SimpleString [import sys\n]\n"
       "PyRun_SimpleString [while sys.path:\n del sys.path[0]\n]\n"
       "PyRun_SimpleString [sys.path.append('/')]\n"},
      {home.c_str(), "Py_Initialize frozen=1 nosite=1 optimize=0 verbose=0 PYTHONPATH=" +
                         dir.path() + " home=" + dir.path() +
                         "\n"
                         "PyRun_SimpleString [import sys\n]\n"
                         "PyRun_SimpleString [while sys.path:\n del sys.path[0]\n]\n"
                         "PyRun_SimpleString [sys.path.append('/')]\n"
                         "PyRun_SimpleString [sys.path.insert(0, '" +
                         dir.path() + "')]\n"},
  };
  for (auto &c : cases) {
    Result r = inChild([&] {
      // Exit code 99 marks a failed setup, distinct from a failure of startPython.
      if (init(home.c_str(), "pkg", nullptr) != 0 || loadPython() != 0) return 99;
      // The package's directory is the root from here on.
      strcpy(zot::state.f_homepath, "/");
      // With no work path, nothing is inserted; with the package's directory as work path, which
      // now differs from home, that directory goes in front without its "/".
      zot::runDirectory.setWorkpath(c.workpath);
      char arg0[] = "app";
      char *argv[] = {arg0, nullptr};
      return startPython(1, argv) == 0 ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0);
    size_t from = r.out.find("Py_Initialize");
    size_t to = r.out.find("Py_BuildValue");
    ASSERT_NE(from, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(from, to - from), c.out);
  }
}

TEST(StartUp, PendingErrorStopsTheRun) {
  SecondPhase sp;
  Package p;
  p.add('m', "alpha", "HEADER..code");
  p.add('s', "main", script("print 1"));
  sp.install(p, fakePython("full"));
  Result r = sp.start({}, {{"FAKEPY_ERROR", "1"}});
  EXPECT_EQ(r.status, 255);
  std::string tail = "PyObject_SetAttrString argv\nError detected starting Python VM." + kFinalize;
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

TEST(Run, FailingArchiveCommandIsReportedAndPassedOver) {
  SecondPhase sp;
  Package p;
  p.add('z', "one.zip", "zipdata");
  p.add('s', "main", script("print 1"));
  sp.install(p, fakePython("full"));
  Result r = sp.start({}, {{"FAKEPY_FAIL", "?"}});
  std::string cmd =
      "sys.path.append(r\"" + sp.app() + "?" + std::to_string(readFile(zotrun()).size()) + "\")\n";
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("PyRun_SimpleString [" + cmd + "]\nError in command: " + cmd + "\n" +
                       kDropWorkPath + "PyString_FromStringAndSize main.py\n"),
            std::string::npos)
      << r.out;
}

TEST(Run, CipherModuleIsImportedOnce) {
  SecondPhase sp;
  Package p;
  // The stand-in's cipher hands the text back unchanged.
  for (const char *name : {"one", "two"})
    p.addRaw('s', name, p.key + zlibCompress(script(name)), strlen(name) + 1, 2);
  sp.install(p, fakePython("full"));
  Result r = sp.start();
  EXPECT_EQ(r.status, 0);
  std::string import = "PyImport_ImportModule AES\n";
  size_t first = r.out.find(import);
  ASSERT_NE(first, std::string::npos) << r.out;
  // The cipher module is imported for the first encrypted entry and reused for the second.
  EXPECT_EQ(r.out.find(import, first + 1), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("PyRun_SimpleString [one]\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("PyRun_SimpleString [two]\n"), std::string::npos) << r.out;
}
