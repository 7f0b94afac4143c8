// Packages for Python 3, one per path the launcher's start-up takes by
// version, run whole (both phases) with the interpreter's installation
// hidden, and compared with the same program under the plain interpreter.
// The cookie's value and the library it names, and embedding a 3.x package
// in a host process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "testkit.h"

using namespace testkit;

namespace {

// The program: what start-up produced, one "key value" line each, then an
// end the last argument chooses. mmod comes as a compiled module entry in
// the package and as mmod.py beside the program in the plain run.
const char kProbe[] =
    "import sys, posix\n"
    "import mmod\n"
    "print('argv', ascii(sys.argv[1:]))\n"
    "print('argv0', ascii(sys.argv[0]))\n"
    "print('executable', ascii(sys.executable))\n"
    "print('path', ascii(sys.path))\n"
    "print('file', ascii(__file__))\n"
    "f = sys.flags\n"
    "print('flags', f.no_site, f.no_user_site, f.optimize, f.ignore_environment,\n"
    "      f.dont_write_bytecode, f.bytes_warning)\n"
    "print('site', 'site' in sys.modules)\n"
    "print('frozen', getattr(sys, 'frozen', None))\n"
    "print('mmod', mmod.VALUE, mmod.__name__)\n"
    "print('warnoptions', sys.warnoptions)\n"
    "print('stdout', type(sys.stdout.buffer).__name__, sys.stdout.line_buffering,\n"
    "      getattr(sys.stdout, 'write_through', None))\n"
    "print('encoding', sys.getfilesystemencoding(), sys.stdout.encoding,\n"
    "      getattr(sys.flags, 'utf8_mode', None))\n"
    "print('workpath', b'_ZOTPASS2' in posix.environ)\n"
    "print('prefix', ascii(sys.prefix) == ascii(sys.path[0]))\n"
    "sys.stdout.flush()\n"
    "if sys.argv[-1] == 'raise':\n"
    "    raise ValueError('boom')\n"
    "sys.exit(3)\n";
const char kModule[] = "VALUE = 'from mmod'\n";

// The lines of a run's output by their first word.
std::map<std::string, std::string> report(const std::string &out) {
  std::map<std::string, std::string> lines;
  size_t from = 0;
  while (from < out.size()) {
    size_t to = out.find('\n', from);
    if (to == std::string::npos) to = out.size();
    std::string line = out.substr(from, to - from);
    size_t sp = line.find(' ');
    lines[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
    from = to + 1;
  }
  return lines;
}

// The last line of a traceback.
std::string lastLine(const std::string &text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t.substr(t.rfind('\n') + 1);
}

// The interpreter options of the package below, as python3 takes them.
const std::vector<std::string> kOptions = {"-O", "-u", "-W", "ignore::DeprecationWarning"};

// The files below the interpreter's library directory that it loads to
// start with kOptions: every module imported at that point that came from
// a file, and the whole encodings package (start-up looks codecs up by
// name). Paths relative to PREFIX/lib, e.g. "python3.12/warnings.py". Once
// started, the program finds modules on the launcher's search path alone.
std::vector<std::string> startupFiles(const Python3 &py) {
  const char *lister =
      "import sys, os, encodings, pkgutil\n"
      "lib = os.path.join(sys.prefix, 'lib', '')\n"
      "files = set(m.__file__ for m in list(sys.modules.values())\n"
      "            if getattr(m, '__file__', None) and m.__file__.startswith(lib))\n"
      "enc = os.path.dirname(encodings.__file__)\n"
      "files.update(os.path.join(enc, n) for n in os.listdir(enc) if n.endswith('.py'))\n"
      "print('\\n'.join(sorted(f[len(lib):] for f in files)))\n";
  std::vector<std::string> argv = {py.exe, "-S", "-s"};
  argv.insert(argv.end(), kOptions.begin(), kOptions.end());
  argv.insert(argv.end(), {"-c", lister});
  Result r = run({py.exe, argv, "/", {{"PYTHONPATH", {}}}});
  if (r.status != 0) throw std::runtime_error("cannot list start-up modules: " + r.err);
  std::vector<std::string> files;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) files.push_back(line);
  return files;
}

// A run of a packaged or plain program with the same environment: the
// locale `locale`, no interpreter variables, temporary files in the test's
// own directory.
std::map<std::string, std::optional<std::string>> environment(const std::string &tmp,
                                                              const std::string &locale) {
  return {{"LC_ALL", locale},      {"LANG", {}},
          {"LC_CTYPE", {}},        {"PYTHONPATH", {}},
          {"PYTHONHOME", {}},      {"PYTHONUTF8", {}},
          {"PYTHONSTARTUP", {}},   {"TMPDIR", tmp},
          {"_ZOTPASS2", {}},       {"PYTHONDONTWRITEBYTECODE", {}},
          {"PYTHONIOENCODING", {}}};
}

class Python3Package : public testing::TestWithParam<Python3> {};

// The installed interpreters that take the launcher's start-up down each
// of its version-dependent paths once: 3.6 (a library named with "m", a
// 12-byte compiled-module header, no UTF-8 mode to choose), 3.7 ("m", a
// 16-byte header, UTF-8 mode chosen as python3 chooses it) and, for 3.8
// on (no "m", 16 bytes, UTF-8 mode), the newest, whose interpreter has
// deprecated the most of the start-up calls the launcher makes. Every
// installed 3.x runs a frozen program against the plain interpreter in the
// build tool's tests.
std::vector<Python3> onePerStartUpPath() {
  std::vector<Python3> chosen;
  std::optional<Python3> newest;
  for (const Python3 &py : python3s()) {
    if (py.pyvers < 308)
      chosen.push_back(py);
    else if (!newest || py.pyvers > newest->pyvers)
      newest = py;
  }
  if (newest) chosen.push_back(*newest);
  return chosen;
}

}  // namespace

namespace testkit {
// Names the version alone in test output.
void PrintTo(const Python3 &py, std::ostream *os) {
  *os << py.version;
}
}  // namespace testkit

namespace {

std::string versionName(const testing::TestParamInfo<Python3> &info) {
  std::string n = "Python" + info.param.version;
  n.erase(std::remove(n.begin(), n.end(), '.'), n.end());
  return n;
}

}  // namespace

TEST_P(Python3Package, StartsAsThePlainInterpreterDoes) {
  const Python3 &py = GetParam();
  TempDir dir;
  std::string tmp = dir / "tmp", plain = dir / "plain";
  for (const std::string &d : {tmp, plain}) mkdir(d.c_str(), 0755);
  ASSERT_FALSE(aesModule3().empty()) << "the Python 3 cipher module was not built";

  Package p;
  p.pyvers = py.pyvers;
  // First, so that its data starts right after the launcher.
  p.add('z', "archive", "module archive bytes");
  p.add('b', py.libName, readFile(py.lib));
  p.add('b', "AES.so", readFile(aesModule3()));
  for (const std::string &f : startupFiles(py))
    p.add('x', "lib/" + f, readFile(py.prefix + "/lib/" + f), 1);
  p.add('o', "O", "");
  p.add('o', "u", "");
  p.add('o', "W ignore::DeprecationWarning", "");
  p.add('m', "mmod", compileModule(kModule, "mmod", py.exe), 2);
  p.add('s', "main", script(kProbe), 2);
  // The package's directory has a name that is no ASCII.
  std::string home = dir / "h\xc3\xa9me", asciiHome = dir.path() + "/h\\xe9me";
  std::string app = home + "/app";
  mkdir(home.c_str(), 0755);
  p.appendTo(zotrun(), app);
  writeFile(plain + "/probe.py", kProbe);
  writeFile(plain + "/mmod.py", kModule);

  // A non-ASCII argument and one that is no UTF-8.
  const std::vector<std::string> args = {"caf\xc3\xa9", "\xff-x"};
  // The program exits with 3 in a UTF-8 locale, and raises in the C locale
  // (where python3 from 3.7 on runs in UTF-8 mode).
  for (const std::string end : {"exit", "raise"}) {
    const std::string locale = end == "exit" ? "C.UTF-8" : "C";
    std::vector<std::string> argv = {app};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(end);
    Result frozen =
        run({app, argv, "/", environment(tmp, locale), false, hideInstallation(py.prefix)});
    ASSERT_NE(frozen.status, kNoMountNamespace) << "no mount namespace for the test";

    std::vector<std::string> pargv = {py.exe, "-S", "-s"};
    pargv.insert(pargv.end(), kOptions.begin(), kOptions.end());
    pargv.push_back(plain + "/probe.py");
    pargv.insert(pargv.end(), args.begin(), args.end());
    pargv.push_back(end);
    Result ref = run({py.exe, pargv, plain, environment(tmp, locale)});

    // python3 ends an uncaught exception with 1; the launcher ends a failing
    // script as it does on 2.7, with 255.
    EXPECT_EQ(ref.status, end == "exit" ? 3 : 1) << ref.err;
    EXPECT_EQ(frozen.status, end == "exit" ? 3 : 255) << frozen.err;
    if (end == "raise") {
      EXPECT_EQ(lastLine(ref.err), "ValueError: boom");
      EXPECT_EQ(lastLine(frozen.err), "ValueError: boom") << frozen.err;
    } else {
      EXPECT_EQ(frozen.err, ref.err);
    }

    auto got = report(frozen.out), want = report(ref.out);
    for (const char *key : {"argv", "flags", "site", "frozen", "mmod", "warnoptions", "stdout",
                            "encoding", "workpath"})
      EXPECT_EQ(got[key], want[key]) << key << "\n" << frozen.out << frozen.err;
    if (py.pyvers >= 307 || locale != "C") {
      EXPECT_EQ(want["argv"], "['caf\\xe9', '\\udcff-x', '" + end + "']");
    }
    EXPECT_EQ(want["flags"], "1 1 1 0 0 0");
    if (locale != "C") {
      EXPECT_EQ(got["argv0"], "'" + asciiHome + "/app'");
      EXPECT_EQ(got["executable"], "'" + asciiHome + "/app'");
    }
    EXPECT_EQ(got["file"], "'main.py'");
    // The work directory first, then the package's own, then the module
    // archive as PACKAGE?OFFSET; sys.prefix is the work directory too,
    // never the installation.
    std::smatch m;
    std::string path = got["path"];
    if (locale != "C") {
      EXPECT_TRUE(
          std::regex_match(path, m,
                           std::regex("\\['" + tmp + "/_ZOT[A-Za-z0-9]{6}', '" + dir.path() +
                                      "/h\\\\xe9me', '" + dir.path() + "/h\\\\xe9me/app\\?" +
                                      std::to_string(readFile(zotrun()).size()) + "'\\]")))
          << path;
    }
    EXPECT_EQ(got["prefix"], "True");
    // The run's work directory is gone.
    EXPECT_EQ(namesIn(tmp), std::set<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Installed, Python3Package, testing::ValuesIn(onePerStartUpPath()),
                         versionName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Python3Package);

// The cookie's version names the library the second phase loads, also
// beyond the versions packages are built for (those: contract_test.cpp);
// values that name no interpreter make the package malformed.
TEST(Python3Version, CookieValueNamesTheLibrary) {
  const struct {
    int pyvers;
    std::string message;
  } cases[] = {
      {9999, "libpython99.99.so.1.0"}, {0, ""}, {9, ""}, {10000, ""}, {-1, ""},
  };
  for (auto &c : cases) {
    SecondPhase sp("home", "work");
    Package p;
    p.pyvers = c.pyvers;
    p.appendTo(zotrun(), sp.app());
    Result r = sp.start();
    EXPECT_EQ(r.status, 255) << c.pyvers;
    if (c.message.empty()) {
      EXPECT_EQ(r.out, "Malformed package " + sp.app() + ": the interpreter version " +
                           std::to_string(static_cast<uint32_t>(c.pyvers)) +
                           " is not valid\nCannot open self " + sp.app() + " or archive " +
                           sp.app() + ".pkg\n")
          << c.pyvers;
    } else {
      std::string lib = sp.work + c.message;
      EXPECT_EQ(r.out, "Error loading Python lib '" + lib + "': " + lib +
                           ": cannot open shared object file: No such file or directory\n")
          << c.pyvers;
    }
  }
}

// A compiled module written for another version, checksums and all, is
// refused before it is unmarshalled (another version's marshal data can
// crash the interpreter), as damage of the package: each installed 3.x is
// given a module of the next one (the newest one of the oldest).
TEST(Python3Version, CompiledModuleOfAnotherVersionIsRefused) {
  std::vector<Python3> all = python3s();
  if (all.size() < 2) GTEST_SKIP() << "fewer than two Python 3 versions";
  for (size_t i = 0; i < all.size(); ++i) {
    const Python3 &py = all[i], &other = all[(i + 1) % all.size()];
    TempDir dir;
    std::string tmp = dir / "tmp";
    mkdir(tmp.c_str(), 0755);
    Package p;
    p.pyvers = py.pyvers;
    p.add('b', py.libName, readFile(py.lib));
    for (const std::string &f : startupFiles(py))
      p.add('x', "lib/" + f, readFile(py.prefix + "/lib/" + f), 1);
    p.add('m', "mine", compileModule("print('mine ran')\n", "mine", py.exe), 1);
    p.add('m', "theirs", compileModule("print('theirs ran')\n", "theirs", other.exe), 1);
    p.add('s', "main", script("print('main ran')\n"));
    std::string app = dir / "app";
    p.appendTo(zotrun(), app);
    Result r =
        run({app, {app}, "/", environment(tmp, "C.UTF-8"), false, hideInstallation(py.prefix)});
    ASSERT_NE(r.status, kNoMountNamespace) << "no mount namespace for the test";
    EXPECT_EQ(r.status, 255) << py.version << " " << r.err;
    EXPECT_EQ(r.out, "mine ran\nDamaged package " + app +
                         ": compiled module theirs is for another Python version\n")
        << py.version;
  }
}

// A host process runs a Python 3 package in itself, as it does a 2.7 one:
// the package beside its interpreter library, whose start-up modules lie
// below the package's directory; the installation hidden.
TEST(Python3Embed, HostRunsA3xPackageAndCallsItsFunctions) {
  std::vector<Python3> all = python3s();
  auto it = std::find_if(all.begin(), all.end(), [](const Python3 &p) { return p.pyvers == 312; });
  if (it == all.end()) GTEST_SKIP() << "no Python 3.12";
  const Python3 &py = *it;
  TempDir dir;
  std::string home = dir.path() + "/";
  Package p;
  p.pyvers = py.pyvers;
  p.add('s', "defs",
        script("import sys\n"
               "def seven(): return 7\n"
               "def wide(): return (5 << 32) | 9\n"
               "def text(): return 'abc'\n"
               "def boom(): raise ValueError('boom')\n"
               "print('argv', sys.argv, sys.frozen, flush=True)\n"));
  p.add('s', "secret", script("x = 1\n"), 2);
  p.writeTo(home + "app.pkg");
  writeFile(home + py.libName, readFile(py.lib), 0755);
  writeFile(home + "AES.so", readFile(aesModule3()), 0755);
  for (const std::string &f : startupFiles(py)) {
    std::string to = home + "lib/" + f;
    for (size_t at = (home + "lib/").size() - 1; at != std::string::npos; at = to.find('/', at + 1))
      mkdir(to.substr(0, at).c_str(), 0755);
    writeFile(to, readFile(py.prefix + "/lib/" + f));
  }
  std::vector<std::string> argv = {"embed_host", "version", "launch", home, "app.pkg"};
  for (const char *c :
       {"version", "call", "seven", "call", "wide", "call", "text", "pending", "call", "boom",
        "pending", "extract", "secret", "finalize", "call", "seven", "extract", "secret"})
    argv.push_back(c);
  Result r = run({embedHost(),
                  argv,
                  "/",
                  {{"_ZOTPASS2", {}}, {"PYTHONPATH", {}}, {"PYTHONHOME", {}}},
                  false,
                  hideInstallation(py.prefix)});
  ASSERT_NE(r.status, kNoMountNamespace) << "no mount namespace for the test";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "version 0\n"
            "argv ['" +
                home +
                "app.pkg'] dll\n"
                "launch 0\n"
                "version 312\n"
                "call seven 0 7\n"
                "call wide 0 9\n"
                "call text -1 -1\n"
                "pending 0\n"
                "call boom -1 99\n"
                "pending 0\n"
                "extract secret 7\n"
                "finalized\n"
                "call seven -1 99\n"
                "Cannot decrypt secret: no interpreter is running\n"
                "extract secret null\n");
  EXPECT_NE(r.err.find("ValueError: boom"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("TypeError"), std::string::npos) << r.err;
}
