// The second phase end to end on the real CPython 2.7: build/zotrun started
// with "_ZOTPASS2" loads the interpreter, runs the package's modules and
// scripts, and ends with their result.
#include <gtest/gtest.h>

#include <optional>

#include "testkit.h"

using namespace testkit;

namespace {

// A directory as the interpreter sees it on sys.path.
std::string noSlash(const std::string &dir) {
  // Drops the last character, so `dir` must end in '/': "/tmp/_ZOTab/" gives "/tmp/_ZOTab", the
  // form the launcher puts on sys.path and in PYTHONPATH.
  return dir.substr(0, dir.size() - 1);
}

// A Python 2 string literal of the bytes `s`.
std::string pyBytes(const std::string &s) {
  // Every byte becomes a \xNN escape, so quotes, backslashes, NULs and bytes above 0x7f all
  // survive in the literal: "A'" gives '\x41\x27'.
  std::string out = "'";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Four characters of "\xNN" plus the terminating NUL.
    char hex[5];
    snprintf(hex, sizeof hex, "\\x%02x", c);
    out += hex;
  }
  return out + "'";
}

// Source that puts the interpreter's own standard library on sys.path: the
// launcher's search path holds only its own directories.
std::string withStdlib(const std::string &source) {
  // Replaces the last path component of the interpreter's library with "python2.7": a library in
  // /usr/lib gives /usr/lib/python2.7.
  std::string lib = pythonLib().substr(0, pythonLib().rfind('/')) + "/python2.7";
  // Appends rather than prepends, so the launcher's own directories stay first on the search path.
  return "import sys\nsys.path += ['" + lib + "', '" + lib + "/lib-dynload']\n" + source;
}

// Turns pairs of hex digits into bytes: "6bc1" gives the two bytes 0x6b and 0xc1; a trailing odd
// digit is skipped by the i + 1 bound.
std::string hexBytes(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

// Scripts run in order in one shared namespace: `x` set by "first" is read by "main", and each
// sees its own __file__ as its entry name plus ".py".
TEST(Run, ScriptsShareMainAndSeeTheirOwnFile) {
  SecondPhase sp;
  Package p;
  // A 300-character name gives a __file__ of 303 characters ending in "nnn.py".
  std::string longName(300, 'n');
  p.add('s', "first", script("x = 41\nprint __file__\n"));
  p.add('s', longName, script("print len(__file__), __file__[-6:]\n"), 1);
  p.add('s', "main", script("import sys\nprint x + 1, __file__, sys.argv\n"));
  sp.install(p, pythonLib());
  // "b c" must arrive as one argument, after the application path as sys.argv[0].
  Result r = sp.start({"a", "b c"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "first.py\n303 nnn.py\n42 main.py ['" + sp.app() + "', 'a', 'b c']\n");
}

TEST(Run, SearchPathAndEnvironmentHoldTheLaunchersDirectories) {
  const struct {
    std::string home, work;
  } cases[] = {
      {"home", ""},
      {"home", "work"},
      {"it's \"q\" \\", "wo\nrk\xe9 '"},
  };
  // The third case puts quotes, a backslash, a newline and a byte that is no UTF-8 into both
  // directory names, which must reach sys.path and PYTHONPATH unchanged.
  for (auto &c : cases) {
    SecondPhase sp(c.home, c.work);
    Package p;
    p.add('z', "lib.zip", "zipdata");
    p.add('s', "main",
          script("import sys, posix\n"
                 "env = posix.environ\n"
                 "sys.stdout.write('|'.join(sys.path + [env['PYTHONPATH'], "
                 "env.get('_ZOTPASS2', 'gone')]))\n"));
    sp.install(p, pythonLib());
    // The caller's PYTHONPATH must be replaced, not extended: "/elsewhere" never appears in the
    // expected output.
    Result r = sp.start({}, {{"PYTHONPATH", "/elsewhere"}});
    // The zip entry on sys.path is the application's path, then '?' and the byte size of the
    // zotrun file.
    std::string zip = sp.app() + "?" + std::to_string(readFile(zotrun()).size());
    // With a work directory it comes before home; sys.path is joined with '|' by the script,
    // PYTHONPATH with ':' by the launcher.
    std::string dirs =
        c.work.empty() ? noSlash(sp.home) : noSlash(sp.work) + "|" + noSlash(sp.home);
    std::string pythonpath =
        c.work.empty() ? noSlash(sp.home) : noSlash(sp.work) + ":" + noSlash(sp.home);
    EXPECT_EQ(r.status, 0) << r.err;
    // "gone" shows that _ZOTPASS2 has been removed from the environment the application sees.
    EXPECT_EQ(r.out, dirs + "|" + zip + "|" + pythonpath + "|gone") << c.home;
  }
}

// The interpreter's prefix is the first launcher directory, so that its
// start-up never reads the installation it was built for; the caller's
// PYTHONHOME, or its absence, is what the application sees.
TEST(Run, PrefixIsTheWorkDirectoryNotTheInstallation) {
  const struct {
    std::optional<std::string> home;
    std::string seen;
  } cases[] = {{std::nullopt, "unset"}, {"/somewhere", "/somewhere"}};
  for (auto &c : cases) {
    SecondPhase sp("home", "work");
    Package p;
    p.add('s', "main",
          script("import sys, posix\n"
                 "print sys.prefix, sys.exec_prefix, posix.environ.get('PYTHONHOME', 'unset')\n"
                 "print [m for m in sys.modules if m.startswith('encodings')]\n"));
    sp.install(p, pythonLib());
    // The nullopt case is expected to print "unset"; "/somewhere" must reach the application
    // untouched even though the prefix ignores it.
    Result r = sp.start({}, {{"PYTHONHOME", c.home}});
    EXPECT_EQ(r.status, 0) << r.err;
    // Both prefixes are the work directory, and the empty list shows no encodings module was
    // imported at start-up.
    EXPECT_EQ(r.out, noSlash(sp.work) + " " + noSlash(sp.work) + " " + c.seen + "\n[]\n");
  }
}

TEST(Run, WorkPathIsGoneFromEveryCopyOfTheEnvironment) {
  // A compiled module imports os before the scripts run: os.environ and
  // posix.environ were copied while _ZOTPASS2 was still set.
  SecondPhase sp("home", "work");
  Package p;
  // The module imports os from the standard library, so it needs the stdlib on its path, and it
  // runs before any script.
  p.add('m', "early", compileModule(withStdlib("import os\n"), "early"));
  p.add('s', "main",
        script("import os, posix\n"
               "print '_ZOTPASS2' in os.environ, '_ZOTPASS2' in posix.environ,"
               " os.getenv('_ZOTPASS2')\n"));
  sp.install(p, pythonLib());
  Result r = sp.start();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "False False None\n");
}

TEST(Run, EndsAsTheInterpreterEndsAProgram) {
  // A thread still writing, an exit function and a file never closed: all
  // three get their data out before the process ends with the run's status.
  SecondPhase sp;
  // Each of the three writers puts a file named after itself in this directory, holding its own
  // name.
  TempDir out;
  Package p;
  p.add('s', "main",
        script(withStdlib("import atexit, io, threading, time\n"
                          "def late():\n"
                          "  time.sleep(0.5)\n"
                          "  open('" +
                          out / "thread" +
                          "', 'w').write('thread')\n"
                          "threading.Thread(target=late).start()\n"
                          "atexit.register(lambda: open('" +
                          out / "atexit" +
                          "', 'w').write('atexit'))\n"
                          "f = io.open('" +
                          out / "unclosed" +
                          "', 'wb')\n"
                          "f.write(b'unclosed')\n")));
  sp.install(p, pythonLib());
  Result r = sp.start();
  EXPECT_EQ(r.status, 0) << r.err;
  // Each file must hold exactly its own name, so none was lost when the process ended.
  for (const char *name : {"thread", "atexit", "unclosed"})
    EXPECT_EQ(readFile(out / name), name) << name;
}

TEST(Run, ClosedStandardInputIsNeverThePackage) {
  SecondPhase sp;
  Package p;
  p.add('s', "main", script("import sys\nprint repr(sys.stdin.read(8))\n"));
  sp.install(p, pythonLib());
  // The last argument closes descriptor 0 in the child before the launcher starts, so the next
  // file it opens would take descriptor 0; reading stdin must still give an empty string.
  Result r = run({sp.app(), {sp.app()}, "/", {{"_ZOTPASS2", sp.work}}, false, [] { close(0); }});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "''\n");
}

TEST(Run, OptionEntriesAreSeenInsideTheInterpreter) {
  const struct {
    std::vector<std::string> options;
    std::string out;
  } cases[] = {
      {{}, "ba\n0 0 1 []\n"},
      {{"O", "O"}, "ba\n1 0 1 []\n"},
      {{"v"}, "ba\n0 1 1 []\n"},
      {{"s"}, "bsite ran\na\n0 0 0 []\n"},
      {{"W ignore", "W"}, "ba\n0 0 1 ['ignore']\n"},
      {{"u", "u"}, "ab\n0 0 1 []\n"},
      {{"x", ""}, "ba\n0 0 1 []\n"},
  };
  for (auto &c : cases) {
    SecondPhase sp;
    Package p;
    // Each option becomes an 'o' entry named by its text, with no data.
    for (auto &o : c.options) p.add('o', o, "");
    // Written around the C stdio buffer: "a" waits in it unless the
    // streams are unbuffered.
    p.add('s', "main",
          script("import sys, posix\n"
                 "sys.stdout.write('a')\n"
                 "posix.write(1, 'b')\n"
                 "print\n"
                 "f = sys.flags\n"
                 "print f.optimize, f.verbose, f.no_site, sys.warnoptions\n"));
    sp.install(p, pythonLib());
    // A site.py in the work directory makes an import of site visible: without "s" it never
    // prints, and no_site is 1.
    writeFile(sp.work + "site.py", "print 'site ran'\n");
    // In the "s" case "site ran\n" sits in the stdout buffer before 'a', so the directly written
    // 'b' comes out first; with "u" the buffer is bypassed and 'a' precedes 'b'. Repeated "O" and
    // "u" act once, a bare "W" adds no warning option, and "x" and "" change nothing shown.
    Result r = sp.start();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.options);
  }
}

// Modules run in the order they were added, whatever their type letter, and each prints once: the
// imports in "main" find them already loaded and do not run them again.
TEST(Run, ModulesRunInTableOrderBeforeScriptsAndARaisingOneIsPassedOver) {
  SecondPhase sp;
  Package p;
  p.add('s', "main",
        script("import alpha, beta, gamma\nprint 'main:', alpha.name, beta.name, gamma.name\n"));
  p.add('m', "alpha", compileModule("name = 'alpha'\nprint name\n", "alpha"));
  p.add('M', "beta", compileModule("name = 'beta'\nprint name\n", "beta"));
  p.add('m', "raiser", compileModule("print 'raiser'\n1 / 0\n", "raiser"));
  p.add('m', "gamma", compileModule("name = 'gamma'\nprint name\n", "gamma"), 1);
  sp.install(p, pythonLib());
  Result r = sp.start();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "alpha\nbeta\nraiser\n"
            "mod is NULL - raiser"
            "gamma\n"
            "main: alpha beta gamma\n");
  // The raising module's traceback goes to standard error, while the run goes on and ends with
  // status 0.
  EXPECT_NE(r.err.find("ZeroDivisionError"), std::string::npos) << r.err;
}

TEST(Run, DamagedModuleEndsTheRunWithOneMessage) {
  // Nothing after it runs: neither the modules that follow nor the
  // scripts, which would fail for want of it, each with its own report.
  // The header of this version's compiled modules, and one of another
  // version (its magic number changed).
  static const std::string header = compileModule("", "empty").substr(0, 8);
  // Flipping the lowest bit of the first byte gives a header whose magic number differs from this
  // interpreter's.
  static const std::string other = std::string(1, char(header[0] ^ 1)) + header.substr(1);
  const struct {
    const char *what;
    std::function<void(Package &)> add;
    std::string message;
  } cases[] = {
      {"not marshal data", [](Package &p) { p.add('m', "bad", header + "\xffnot marshalled"); },
       "compiled module bad is not valid marshal data\n"},
      {"no code object", [](Package &p) { p.add('m', "bad", header + "N"); },
       "compiled module bad holds no code object\n"},
      {"nothing after the header", [](Package &p) { p.add('m', "bad", header); },
       "compiled module bad is not valid marshal data\n"},
      {"another version's",
       [](Package &p) { p.add('m', "bad", compileModule("x = 1\n", "bad").replace(0, 8, other)); },
       "compiled module bad is for another Python version\n"},
      {"shorter than its header", [](Package &p) { p.add('m', "bad", "1234"); },
       "compiled module bad is shorter than its 8-byte header\n"},
      {"not a zlib stream", [](Package &p) { p.addRaw('m', "bad", "not zlib", 40, 1); }, ""},
  };
  for (auto &c : cases) {
    SecondPhase sp;
    Package p;
    p.add('m', "alpha", compileModule("print 'alpha'\n", "alpha"));
    c.add(p);
    p.add('m', "gamma", compileModule("print 'gamma'\n", "gamma"));
    p.add('s', "main", script("print 'main'\n"));
    sp.install(p, pythonLib());
    Result r = sp.start();
    // An empty message selects the zlib error, which the decompressor reports itself instead of
    // the "Damaged package" line.
    std::string said =
        c.message.empty()
            ? "Error -3 from inflate: incorrect header check\nError decompressing bad\n"
            : "Damaged package " + sp.app() + ": " + c.message;
    // Status 255, output that stops after "alpha", and an empty stderr: neither "gamma" nor "main"
    // ran, and only one message was printed.
    EXPECT_EQ(r.status, 255) << c.what;
    EXPECT_EQ(r.out, "alpha\n" + said) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
  }
}

TEST(Run, FirstFailingScriptEndsTheRunWithItsResult) {
  const struct {
    const char *what;
    std::function<void(Package &)> first;
    int status;
    std::string out;
  } cases[] = {
      {"raises",
       [](Package &p) {
         // Prints before raising, so the output shows the script ran; the exception makes the
         // status 255.
         p.add('s', "first", script("print 'first'\nraise RuntimeError('boom')\n"));
       },
       255, "first\n"},
      {"exits with 3",
       [](Package &p) { p.add('s', "first", script("print 'first'\nimport sys\nsys.exit(3)\n")); },
       3, "first\n"},
      {"does not compile",
       [](Package &p) { p.add('s', "first", script("print 'first'\nthis is no python\n")); }, 255,
       ""},
      {"has no NUL", [](Package &p) { p.add('s', "first", "print 'first'\n"); }, 255,
       "Script first does not end with a NUL byte\n"},
      {"cannot be produced", [](Package &p) { p.addRaw('s', "first", "not zlib", 20, 1); }, 255,
       "Error -3 from inflate: incorrect header check\nError decompressing first\n"},
  };
  for (auto &c : cases) {
    SecondPhase sp;
    Package p;
    c.first(p);
    p.add('s', "second", script("print 'second'\n"));
    sp.install(p, pythonLib());
    Result r = sp.start();
    // "second" never appears in any expected output: the first failure ends the run.
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.what;
  }
}

TEST(Run, EncryptedModulesAndScriptsShareOneCipherModule) {
  SecondPhase sp;
  Package p;
  // The first module takes the cipher module out of sys.modules: a second
  // import by the launcher would put it back.
  p.add('m', "first", compileModule("import sys\nsys.modules.pop('AES')\nprint 'first'\n", "first"),
        2);
  p.add('s', "main", script("import sys\nprint 'AES' in sys.modules, __file__\n"), 2);
  p.add('M', "second", compileModule("print 'second'\n", "second"), 2);
  sp.install(p, pythonLib());
  // The cipher module goes into the work directory, which is on sys.path, as an executable shared
  // object.
  writeFile(sp.work + "AES.so", readFile(aesModule()), 0755);
  Result r = sp.start();
  EXPECT_EQ(r.status, 0) << r.err;
  // False proves the launcher did not import AES again for "second" or "main" after the first
  // module removed it.
  EXPECT_EQ(r.out, "first\nsecond\nFalse main.py\n");
}

TEST(Run, DecryptionFailuresNameTheEntry) {
  // A stand-in cipher module whose "decrypt" returns RESULT.
  auto cipher = [](const std::string &result) {
    // The assert inside new() requires a 32-byte key, mode 3 and an IV of sixteen NUL bytes, so
    // any other arguments fail as "the cipher cannot be created".
    return "MODE_CFB = 3\nblock_size = 16\n"
           "class C(object):\n"
           "  def decrypt(self, d):\n"
           "    return " +
           result +
           "\n"
           "def new(k, m, iv):\n"
           "  assert len(k) == 32 and m == 3 and iv == '\\0' * 16\n"
           "  return C()\n";
  };
  const struct {
    const char *what;
    std::string module;  // AES.py in the work directory; empty: none
    std::string out;
  } cases[] = {
      {"identity cipher", cipher("d"), "ran\n"},
      {"no module", "", "Cannot decrypt main: the module AES cannot be imported\n"},
      {"import fails", "raise ImportError('no cipher')\n",
       "Cannot decrypt main: the module AES cannot be imported\n"},
      {"no MODE_CFB", "block_size = 16\ndef new(k, m, iv): pass\n",
       "Cannot decrypt main: the module AES lacks new, block_size or MODE_CFB\n"},
      {"zero block size", "MODE_CFB = 3\nblock_size = 0\ndef new(k, m, iv): pass\n",
       "Cannot decrypt main: the module AES has a bad block_size\n"},
      {"text block size", "MODE_CFB = 3\nblock_size = 'x'\ndef new(k, m, iv): pass\n",
       "Cannot decrypt main: the module AES has a bad block_size\n"},
      {"new raises", "MODE_CFB = 3\nblock_size = 16\ndef new(k, m, iv): raise ValueError\n",
       "Cannot decrypt main: the cipher cannot be created\n"},
      {"decrypt raises", cipher("1 / 0"), "Cannot decrypt main: decryption failed\n"},
      {"decrypt gives a number", cipher("5"),
       "Cannot decrypt main: decryption did not give a string\n"},
      {"decrypt gives too little", cipher("d[1:]"),
       "Cannot decrypt main: decryption gave a plain text of another length\n"},
  };
  for (auto &c : cases) {
    SecondPhase sp;
    Package p;
    // The entry is its 32-byte key followed by the zlib stream left unencrypted, so only the
    // identity cipher yields a script that runs.
    p.addRaw('s', "main", p.key + zlibCompress(script("print 'ran'\n")), 13, 2);
    sp.install(p, pythonLib());
    if (!c.module.empty()) writeFile(sp.work + "AES.py", c.module);
    Result r = sp.start();
    // Only the run that prints "ran" succeeds; every decryption failure ends with 255.
    EXPECT_EQ(r.status, c.out == "ran\n" ? 0 : 255) << c.what << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.what;
  }
}

TEST(Run, EncryptedEntriesThatCannotBeDecrypted) {
  const struct {
    const char *what;
    std::function<void(Package &)> add;
    std::string out;
  } cases[] = {
      {"shorter than its key", [](Package &p) { p.addRaw('s', "main", "short", 1, 2); },
       "Cannot decrypt main: the entry is shorter than its 32-byte key\n"},
      {"another key stored",
       [](Package &p) {
         // The entry stores 32 'K' bytes as its key but is encrypted with p.key; decrypting with
         // the stored key gives bytes that inflate rejects.
         std::string other(32, 'K');
         p.addRaw('s', "main", other + aesCfbEncrypt(p.key, zlibCompress(script("print 1\n"))), 9,
                  2);
       },
       "Error -3 from inflate: incorrect header check\nError decompressing main\n"},
  };
  for (auto &c : cases) {
    SecondPhase sp;
    Package p;
    c.add(p);
    sp.install(p, pythonLib());
    writeFile(sp.work + "AES.so", readFile(aesModule()), 0755);
    Result r = sp.start();
    EXPECT_EQ(r.status, 255) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
  }
}

TEST(CipherModule, AesCfb128WithChecksOnItsArguments) {
  // The CFB128-AES256 example of NIST SP 800-38A (F.3.13).
  std::string key = hexBytes("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  // A 16-byte IV and 32 bytes of plain text: two full cipher blocks.
  std::string iv = hexBytes("000102030405060708090a0b0c0d0e0f");
  std::string plain = hexBytes("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  SecondPhase sp;
  Package p;
  // The plain text is encrypted in two calls split at 5 bytes, inside a block, so the expected
  // ciphertext requires the stream position to carry over between calls.
  p.add('s', "main",
        script("import AES\n"
               "k, iv, pt = " +
               pyBytes(key) + ", " + pyBytes(iv) + ", " + pyBytes(plain) +
               "\n"
               "hx = lambda s: ''.join('%02x' % ord(c) for c in s)\n"
               "c = AES.new(k, AES.MODE_CFB, iv)\n"
               "ct = c.encrypt(pt[:5]) + c.encrypt(pt[5:])\n"
               "print hx(ct)\n"
               "print AES.new(k, AES.MODE_CFB, iv).decrypt(ct) == pt\n"
               "print AES.block_size, AES.MODE_CFB\n"
               "for args in [(k[:16], AES.MODE_CFB, iv), (k, AES.MODE_CFB, iv[:15]), (k, 1, iv)]:\n"
               "  try:\n"
               "    AES.new(*args)\n"
               "  except ValueError as e:\n"
               "    print 'ValueError:', e\n"
               "c = AES.new(k, AES.MODE_CFB, iv)\n"
               "c.encrypt('x')\n"
               "try:\n"
               "  c.decrypt('x')\n"
               "except TypeError as e:\n"
               "  print 'TypeError:', e\n"));
  sp.install(p, pythonLib());
  writeFile(sp.work + "AES.so", readFile(aesModule()), 0755);
  Result r = sp.start();
  EXPECT_EQ(r.status, 0) << r.err;
  // The three ValueErrors come from a 16-byte key, a 15-byte IV and mode 1 in that order, and the
  // TypeError from decrypting on an object that has already encrypted.
  EXPECT_EQ(r.out,
            "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b\n"
            "True\n"
            "16 3\n"
            "ValueError: AES key must be 32 bytes long\n"
            "ValueError: IV must be 16 bytes long\n"
            "ValueError: only MODE_CFB is supported\n"
            "TypeError: decrypt() after encrypt() on one cipher object\n");
}
