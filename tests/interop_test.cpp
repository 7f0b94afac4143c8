// A package written by an independent writer, a Python 2 program that knows
// nothing but the format of docs/format.md and encrypts with the openssl tool, runs
// through the launcher like one of our own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit.h"

using namespace testkit;

namespace {

// The script reads four arguments: the launcher, the output, the Python library and the AES
// module. Each TOC record counts 18 fixed bytes plus its name and terminating NUL. An encrypted
// entry is 32 random key bytes followed by the AES-256-CFB ciphertext, with a zero IV, of the
// zlib-compressed data. The cookie's first size adds 24 for the cookie itself: 8 bytes of magic
// and four 4-byte fields.
const char kWriter[] = R"py(import sys, os, struct, zlib, marshal, imp, subprocess
exe, out, lib, aes = sys.argv[1:5]
entries = []
def add(typcd, name, data, cflag=0):
  ulen = len(data)
  if cflag == 1:
    data = zlib.compress(data)
  elif cflag == 2:
    key = os.urandom(32)
    enc = subprocess.Popen(['openssl', 'enc', '-aes-256-cfb', '-K', key.encode('hex'),
                            '-iv', '0' * 32], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    data = key + enc.communicate(zlib.compress(data))[0]
  entries.append((typcd, name, data, ulen, cflag))
add('b', 'libpython2.7.so.1.0', open(lib, 'rb').read(), 1)
add('b', 'AES.so', open(aes, 'rb').read())
add('o', 'O', '')
code = compile("def greet(who): return 'hello ' + who\n", 'greeting', 'exec')
add('m', 'greeting', imp.get_magic() + '\0' * 4 + marshal.dumps(code), 2)
add('s', 'main', "import sys, greeting\n"
                 "print greeting.greet(sys.argv[1]), sys.flags.optimize, __file__\n"
                 "sys.exit(5)\n\0", 2)
data, toc = '', ''
for typcd, name, stored, ulen, cflag in entries:
  toc += struct.pack('>IIIIBc', 18 + len(name) + 1, len(data), len(stored), ulen, cflag, typcd)
  toc += name + '\0'
  data += stored
cookie = 'ZOT\x0c\x0b\x0a\x0b\x0e' + struct.pack('>IIII', len(data) + len(toc) + 24, len(data),
                                                 len(toc), 27)
f = open(out, 'wb')
f.write(open(exe, 'rb').read() + data + toc + cookie)
f.close()
os.chmod(out, 0755)
)py";

}  // namespace

TEST(Interop, PackageOfAnotherWriterRuns) {
  TempDir dir, tmp;
  std::string app = dir / "app";
  Result w = run({pythonExe(),
                  {"python2.7", "-c", kWriter, zotrun(), app, pythonLib(), aesModule()},
                  "/",
                  {}});
  ASSERT_EQ(w.status, 0) << w.err;
  // Started by bare name with a nonexistent directory first on PATH, the launcher has to find
  // itself through the search.
  Result r = run({"app",
                  {"app", "world"},
                  "/",
                  {{"PATH", "/nonexistent:" + dir.path()}, {"TMPDIR", tmp.path()}},
                  true});
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_EQ(r.out, "hello world 1 main.py\n");
  // The temporary directory is left empty after the run, so nothing the launcher put under TMPDIR
  // stays behind.
  EXPECT_TRUE(namesIn(tmp.path()).empty());
}
