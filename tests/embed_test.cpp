// The embedding interface on the real CPython 2.7: a host program runs a
// package in its own process and calls into it; and code loaded into a
// launcher process finds the interface by name.
#include <gtest/gtest.h>

#include "testkit.h"

using namespace testkit;

namespace {

// A package as a host finds it: DIR/app.pkg beside the interpreter library.
struct Hosted {
  TempDir dir;
  std::string home = dir.path() + "/";
  explicit Hosted(const Package &p) {
    p.writeTo(home + "app.pkg");
    writeFile(home + "libpython2.7.so.1.0", readFile(pythonLib()), 0755);
  }
  Result host(std::vector<std::string> cmds) const {
    std::vector<std::string> argv = {"embed_host"};
    argv.insert(argv.end(), cmds.begin(), cmds.end());
    return run({embedHost(), argv, "/", {{"_ZOTPASS2", {}}}});
  }
  std::vector<std::string> launch() const { return {"launch", home, "app.pkg"}; }
};

Package functions() {
  Package p;
  p.add('o', "u", "");
  p.add('s', "defs",
        script("import sys\n"
               "def seven(): return 7\n"
               "def minus3(): return -3\n"
               "def wide(): return (5 << 32) | 9\n"
               "def negwide(): return -(1 << 32) - 2\n"
               "def text(): return 'abc'\n"
               "def boom(): raise ValueError('boom')\n"
               "print 'argv', sys.argv, sys.frozen\n"));
  return p;
}

}  // namespace

TEST(Embed, HostRunsPackageAndCallsItsFunctions) {
  Hosted h(functions());
  std::vector<std::string> cmds = {"version"};
  for (auto &c : h.launch()) cmds.push_back(c);
  for (const char *c :
       {"version", "call", "seven", "call",    "minus3", "call",      "wide", "call",
        "negwide", "call", "seven", "call",    "nosuch", "pending",   "call", "boom",
        "pending", "call", "text",  "pending", "attach", "signature", "walk"})
    cmds.push_back(c);
  Result r = h.host(cmds);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "version 0\n"
            "argv ['" +
                h.home +
                "app.pkg'] dll\n"
                "launch 0\n"
                "version 27\n"
                "call seven 0 7\n"
                "call minus3 0 -3\n"
                "call wide 0 9\n"  // the low 32 bits
                "call negwide 0 -2\n"
                "call seven 0 7\n"
                "call nosuch -2 99\n"  // nothing printed, int untouched
                "pending 0\n"
                "call boom -1 99\n"
                "pending 0\n"
                "call text -1 -1\n"  // the conversion's value is stored
                "pending 0\n"
                "attach 0 42\n"
                "signature -1\n"
                "walk o:u s:defs\n");
  // Only the raising function and the text result print, through the
  // interpreter.
  EXPECT_NE(r.err.find("ValueError: boom"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("TypeError"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("nosuch"), std::string::npos) << r.err;
}

TEST(Embed, CallsFailCleanlyWithoutARunningInterpreter) {
  Hosted h(functions());
  std::vector<std::string> cmds = {"call", "seven", "finalize"};
  for (auto &c : h.launch()) cmds.push_back(c);
  for (const char *c : {"call", "seven", "finalize", "call", "seven", "finalize"})
    cmds.push_back(c);
  Result r = h.host(cmds);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "call seven -1 99\nfinalized\n"
            "argv ['" +
                h.home +
                "app.pkg'] dll\nlaunch 0\n"
                "call seven 0 7\nfinalized\ncall seven -1 99\nfinalized\n");
}

TEST(Embed, LaunchFailuresGiveMinusOne) {
  Package second = functions();
  second.add('s', "fails", script("raise KeyError('second')\n"));
  second.add('s', "never", script("print 'never'\n"));
  Hosted failing(second);
  Result r = failing.host(failing.launch());
  EXPECT_EQ(r.out, "argv ['" + failing.home + "app.pkg'] dll\nlaunch -1\n");
  EXPECT_NE(r.err.find("KeyError: 'second'"), std::string::npos) << r.err;

  Hosted h(functions());
  Result missing = h.host({"launch", h.home, "nosuch.pkg", "version"});
  EXPECT_EQ(missing.out, "launch -1\nversion 0\n");
}

// A library loaded into a launcher process finds the interface by name:
// here ctypes, from a script the launcher runs, looks it up with dlsym.
TEST(Embed, InterfaceIsFoundByNameInsideTheLauncher) {
  std::string prefix = pythonLib().substr(0, pythonLib().rfind('/'));
  SecondPhase sp;
  Package p;
  p.add('s', "probe",
        script("import sys\n"
               "sys.path += ['" +
               prefix + "/python2.7', '" + prefix +
               "/python2.7/lib-dynload']\n"
               "import ctypes\n"
               "me = ctypes.CDLL(None)\n"
               "print me.getPyVersion(), me.findDigitalSignature()\n"
               "me.getFirstTocEntry.restype = ctypes.c_void_p\n"
               "bound = ctypes.c_void_p.in_dll(me, 'RQ_Py_Initialize').value\n"
               "print bool(me.getFirstTocEntry()), bool(bound)\n"));
  sp.install(p, pythonLib());
  Result r = sp.start();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "27 -1\nTrue True\n");
}

// Finalising the interpreter takes the cipher module with it: an encrypted
// entry is refused with a message afterwards, never decrypted through a
// stale module.
TEST(Embed, EncryptedEntriesNeedARunningInterpreter) {
  Package p = functions();
  p.add('s', "secret", script("x = 1\n"), 2);
  Hosted h(p);
  writeFile(h.home + "AES.so", readFile(aesModule()), 0755);
  std::vector<std::string> cmds = h.launch();
  for (const char *c : {"extract", "secret", "finalize", "extract", "secret"}) cmds.push_back(c);
  Result r = h.host(cmds);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "argv ['" + h.home +
                       "app.pkg'] dll\n"
                       "launch 0\n"
                       "extract secret 7\n"
                       "finalized\n"
                       "Cannot decrypt secret: no interpreter is running\n"
                       "extract secret null\n");
}

// A host that walked the table of one open keeps valid records when the
// package is opened again (the sanitizer build sees any use after free).
TEST(Embed, RecordsOfAnEarlierOpenStayValid) {
  Hosted h(functions());
  Result r = h.host({"open", h.home, "app.pkg", "hold", "launch", h.home, "app.pkg", "held"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "open 0\nhold u\nargv ['" + h.home + "app.pkg'] dll\nlaunch 0\nheld u\n");
}
