// Test kit, a library linked by every test program of the launcher, the
// fuzzers, the seed writer and the benchmarks: a small package builder,
// scratch directories, a process runner, private mounts that hide the
// interpreter installation, and where this build keeps what they run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Defined where the tests are built with AddressSanitizer, by gcc
// (__SANITIZE_ADDRESS__) or by clang (__has_feature).
#if defined(__SANITIZE_ADDRESS__)
#define TESTKIT_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESTKIT_ADDRESS_SANITIZER 1
#endif
#endif

namespace testkit {

// Builds package bytes the way any conforming build tool would: the
// entries' stored data, the table of contents, the cookie. Every field a
// test may want to break can be overridden.
struct Entry {
  char typcd = 'b';
  char cflag = 0;
  std::string name;
  std::string stored;                           // the bytes in the package
  uint32_t ulen = 0;                            // extracted size
  size_t filler = 0;                            // bytes of padding after the name's NUL
  std::optional<uint32_t> structlen, pos, len;  // overrides
};

// An entry with its stored bytes and sizes exactly as given.
Entry rawEntry(char typcd, const std::string &name, const std::string &stored, size_t ulen,
               char cflag);

class Package {
 public:
  int pyvers = 27;
  std::optional<uint32_t> cookieLen, cookieToc, cookieTocLen;
  std::string magic = std::string("ZOT\014\013\012\013\016", 8);
  std::string head;  // bytes before the package, standing for an executable

  // cflag 0: stored as is; 1: zlib-compressed; 2: encrypted with `key`.
  Entry &add(char typcd, const std::string &name, const std::string &bytes, char cflag = 0);
  // Stored bytes and sizes exactly as given.
  Entry &addRaw(char typcd, const std::string &name, const std::string &stored, size_t ulen,
                char cflag);
  std::vector<Entry> entries;
  std::string key = std::string(32, 'k');

  // The file: head, then the package (data, table, cookie).
  std::string bytes() const;
  // File offset of the table within bytes().
  uint32_t tocOffset() const;
  // Writes the package alone (a side file).
  void writeTo(const std::string &path) const;
  // Copies `exe` to `out` with the package appended, executable.
  void appendTo(const std::string &exe, const std::string &out) const;
};

// A script entry's bytes: the source text and its terminating NUL.
inline std::string script(const std::string &text) {
  return text + std::string(1, '\0');
}

// One zlib stream of `data` at `level`.
std::string zlibCompress(const std::string &data, int level = 9);
// Bytes that compress as real files do: words of `vocabulary` in the
// pseudo-random order that `seed` gives, cut to `n` bytes.
std::string wordSample(size_t n, uint32_t seed, const std::vector<const char *> &vocabulary);
// AES-256 in CFB mode with 128-bit segments and a zero IV.
std::string aesCfbEncrypt(const std::string &key, const std::string &plain);

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &data, int mode = 0644);
// Every file and directory below `dir` (a path ending in "/"), by its path
// below it: its mode and, for a regular file, its bytes.
std::map<std::string, std::pair<mode_t, std::string>> snapshot(const std::string &dir);

// A scratch directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void removeTree(const std::string &path);

// The names in a directory, without "." and "..".
std::set<std::string> namesIn(const std::string &dir);

// Sends `sig` to this process from a child of it: a signal another process
// sent, as the launcher tells them apart.
void sendFromAnotherProcess(int sig);

// A second local account for the length of a test: made with useradd,
// removed with userdel when the object goes.
class OtherUser {
 public:
  OtherUser();
  ~OtherUser();
  OtherUser(const OtherUser &) = delete;
  OtherUser &operator=(const OtherUser &) = delete;
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // Runs `fn` in a child process with this account's identity alone; its
  // result is the child's exit status.
  int run(const std::function<int()> &fn) const;
  // For Run::prepare: the child takes this account's identity alone
  // before it executes (it ends with status 125 when it cannot).
  std::function<void()> become() const;

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `file` with the argument vector `argv` (argv[0] included, as given)
// in `cwd`, with the current environment changed by `env` (a value of
// nullopt removes a variable).
struct Run {
  std::string file;
  std::vector<std::string> argv;
  std::string cwd;
  std::map<std::string, std::optional<std::string>> env;
  bool searchPath = false;  // execvp instead of execv
  // Runs in the child just before the exec: limits, umask, signal state.
  std::function<void()> prepare = nullptr;
};
Result run(const Run &r);

// A process started by start(), still running.
struct Child {
  pid_t pid = -1;
  int outfd = -1, errfd = -1;
  std::string out;  // standard output read so far
};
Child start(const Run &r);
// Reads the child's standard output until it holds `text`; false when the
// output ended first.
bool readUntil(Child &c, const std::string &text);
// Reads both streams to their ends and reaps the child.
Result finish(Child &c);

// Runs `fn` in a forked child; its exit status is fn's result and its
// standard output is captured. For code that works on process-wide state.
Result inChild(const std::function<int()> &fn);

// The launcher under test.
std::string zotrun();
// The launcher whose application is a shell script (tests/standin_main.cpp).
std::string standin();
// A host program written in C against zot.h alone (tests/embed_host.c).
std::string embedHost();
// The library preloaded to make a system call fail (tests/shims/failshim.c).
std::string failShim();
// The program that prints the facts the launcher shares with the build
// tool (tests/contract_main.cpp).
std::string contractProgram();

// The real CPython 2.7 library, the cipher module AES.so, and the recording
// stand-in for the interpreter library (tests/fakepy) in its build
// `variant` ("full", "no-Py_FrozenFlag", ...).
std::string pythonLib();
// The bytes of pythonLib() as one zlib stream, compressed once by the build.
std::string compressedPythonLib();
std::string pythonExe();
std::string aesModule();
std::string fakePython(const std::string &variant);

// The stored bytes of a compiled module entry: the compiled-file header of
// the interpreter `python` (8 bytes for 2.x, 12 for 3.3-3.6, 16 from 3.7
// on), then the code of `source` compiled and marshalled by it.
std::string compileModule(const std::string &source, const std::string &name,
                          const std::string &python = pythonExe());

// An installed CPython 3 with its shared library, as the build found it.
struct Python3 {
  std::string prefix;   // no final "/"
  std::string version;  // "3.12"
  int pyvers = 0;       // as a package's cookie names it: 312
  std::string exe;      // PREFIX/bin/python3.12
  std::string lib;      // PREFIX/lib/libpython3.12.so.1.0 (3.6m, 3.7m)
  std::string libName;  // the library's file name
  std::string stdlib;   // PREFIX/lib/python3.12
};
// Every CPython 3.6 or later that the build found; empty without one.
std::vector<Python3> python3s();
// The cipher module built for Python 3 (empty when none was built).
std::string aesModule3();

// --- Private mounts ------------------------------------------------------------
// A test that needs the machine to look otherwise (the interpreter's
// installation gone, a directory on a noexec or read-only file system, no
// /proc) runs its process in a mount namespace of the process's own.

// One mount, made over the directory `dir`.
struct Mount {
  enum Kind {
    kHidden,    // an empty file system: nothing below `dir` is seen
    kNoExec,    // the same, from which nothing may be executed
    kReadOnly,  // `dir` itself and what is mounted below it, read-only;
                // nothing when `dir` does not exist
    kSmall,     // an empty file system of 64 KiB, private to its owner:
                // a disk that fills up
  };
  std::string dir;
  Kind kind = kHidden;
};

// The exit status of a process whose mounts could not be made: the
// machine gives the test no mount namespace.
constexpr int kNoMountNamespace = 99;

// For Run::prepare: the child gets a private mount namespace and makes
// `mounts` in it, in order; it ends with kNoMountNamespace when one fails.
std::function<void()> privateMounts(std::vector<Mount> mounts);

// For Run::prepare: the interpreter's installation below `prefix` hidden,
// as on a user's machine that has no interpreter.
std::function<void()> hideInstallation(const std::string &prefix);

// The temporary bases that the launcher falls back on, each read-only.
std::vector<Mount> readOnlyTemporaryBases();

// A second-phase launch: the package appended to a copy of the launcher as
// HOME/app, an interpreter library copied into the work directory and
// "_ZOTPASS2" naming that directory. The work directory is the home
// directory itself unless `workName` is given.
class SecondPhase {
 public:
  explicit SecondPhase(const std::string &homeName = "home", const std::string &workName = "");
  std::string home, work;  // both ending in "/"
  std::string app() const { return home + "app"; }
  // Copies `lib` into the work directory under the name the launcher looks
  // for with `pyvers`, and installs the package.
  void install(const Package &p, const std::string &lib);
  Result start(const std::vector<std::string> &args = {},
               std::map<std::string, std::optional<std::string>> env = {}) const;

 private:
  TempDir dir_;
};

}  // namespace testkit
