/*
 * Shared helpers for the tests. Package assembles launcher package bytes in memory: add compresses
 * or encrypts an entry, addRaw stores it as given, and bytes() lays out head, data, table of
 * contents and cookie, with optional fields that let a test write wrong values on purpose. start
 * forks a child with stdout and stderr on pipes. readUntil gathers stdout into the Child as it
 * waits, finish drains both pipes and reaps, and run and inChild combine these steps. TempDir,
 * OtherUser, privateMounts and SecondPhase build the directories, second account, mount namespaces
 * and second-phase layout the tests run in, and the path helpers return build-time paths.
 */
#include "testkit.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "contract.h"
#include "staging.h"

extern char **environ;

namespace testkit {

namespace {

// Appends v as four big-endian bytes, the byte order every table and cookie field uses. For
// example, 0x12 becomes 00 00 00 12.
void put32(std::string &out, uint32_t v) {
  uint32_t be = htonl(v);
  out.append(reinterpret_cast<const char *>(&be), 4);
}

}  // namespace

// The buffer starts at compressBound's worst case, and compress2 rewrites n to the real length,
// which the buffer is then cut to. Any zlib failure throws.
std::string zlibCompress(const std::string &data, int level) {
  uLongf n = compressBound(data.size());
  std::string out(n, '\0');
  if (compress2(reinterpret_cast<Bytef *>(out.data()), &n,
                reinterpret_cast<const Bytef *>(data.data()), data.size(), level) != Z_OK)
    throw std::runtime_error("compress2 failed");
  out.resize(n);
  return out;
}

// Makes the same text each time for the same seed and vocabulary. Each linear congruential step
// picks a word from the bits above 16, words are appended until the string has at least n
// characters, and the string is then cut to exactly n, so the last word may be cut off.
std::string wordSample(size_t n, uint32_t seed, const std::vector<const char *> &vocabulary) {
  std::string s;
  while (s.size() < n) {
    seed = seed * 1103515245u + 12345u;
    s += vocabulary[(seed >> 16) % vocabulary.size()];
  }
  s.resize(n);
  return s;
}

// Encrypts with AES-256 in CFB-128 mode from a 16-byte zero IV. CFB pads nothing, so n + m equals
// plain.size(), and the extra 16 bytes in the buffer are trimmed away by the resize.
std::string aesCfbEncrypt(const std::string &key, const std::string &plain) {
  unsigned char iv[16] = {};
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size() + 16, '\0');
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cfb128(), nullptr,
                     reinterpret_cast<const unsigned char *>(key.data()), iv);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n,
                    reinterpret_cast<const unsigned char *>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// cflag 0 stores the bytes as given, 1 stores them zlib-compressed, and 2 stores the key followed
// by the encrypted compressed bytes. In every case ulen records the original length.
Entry &Package::add(char typcd, const std::string &name, const std::string &bytes, char cflag) {
  std::string stored = bytes;
  if (cflag == 1) stored = zlibCompress(bytes);
  if (cflag == 2) stored = key + aesCfbEncrypt(key, zlibCompress(bytes));
  return addRaw(typcd, name, stored, bytes.size(), cflag);
}

// ulen is narrowed to 32 bits, the width of its field in the table of contents.
Entry rawEntry(char typcd, const std::string &name, const std::string &stored, size_t ulen,
               char cflag) {
  Entry e;
  e.typcd = typcd;
  e.cflag = cflag;
  e.name = name;
  e.stored = stored;
  e.ulen = static_cast<uint32_t>(ulen);
  return e;
}

// The returned reference is valid only until the next add or addRaw, because push_back may move
// the vector's storage.
Entry &Package::addRaw(char typcd, const std::string &name, const std::string &stored, size_t ulen,
                       char cflag) {
  entries.push_back(rawEntry(typcd, name, stored, ulen, cflag));
  return entries.back();
}

// Gives the table's offset from the start of the package as head plus every entry's stored bytes.
// bytes() instead writes the cookie's table offset counted from after head.
uint32_t Package::tocOffset() const {
  size_t n = head.size();
  for (const Entry &e : entries) n += e.stored.size();
  return static_cast<uint32_t>(n);
}

// Each table record holds four 32-bit fields, cflag, typcd, the name, a NUL and filler bytes, so
// its length is 18 + name + 1 + filler. For example, name "sh" with no filler gives 21. Positions
// count from the first data byte. The cookie records the total as data + table + 24. Any field
// whose optional is set is written as given instead of computed.
std::string Package::bytes() const {
  std::string data, toc;
  for (const Entry &e : entries) {
    auto pos = static_cast<uint32_t>(data.size());
    data += e.stored;
    auto structlen = static_cast<uint32_t>(18 + e.name.size() + 1 + e.filler);
    put32(toc, e.structlen.value_or(structlen));
    put32(toc, e.pos.value_or(pos));
    put32(toc, e.len.value_or(e.stored.size()));
    put32(toc, e.ulen);
    toc += e.cflag;
    toc += e.typcd;
    toc += e.name;
    toc += '\0';
    toc.append(e.filler, '\0');
  }
  std::string cookie = magic;
  put32(cookie, cookieLen.value_or(data.size() + toc.size() + 24));
  put32(cookie, cookieToc.value_or(data.size()));
  put32(cookie, cookieTocLen.value_or(toc.size()));
  put32(cookie, static_cast<uint32_t>(pyvers));
  return head + data + toc + cookie;
}

void Package::writeTo(const std::string &path) const {
  writeFile(path, bytes());
}

// The output is the launcher file's bytes followed by the package, marked executable.
void Package::appendTo(const std::string &exe, const std::string &out) const {
  writeFile(out, readFile(exe) + bytes(), 0755);
}

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keys are paths with dir's prefix cut off. Modes come from lstat, so a link is recorded as a
// link, and contents are read only for regular files, with every other type storing an empty
// string.
std::map<std::string, std::pair<mode_t, std::string>> snapshot(const std::string &dir) {
  std::map<std::string, std::pair<mode_t, std::string>> files;
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st;
    lstat(e.path().c_str(), &st);
    std::string rel = e.path().string().substr(dir.size());
    files[rel] = {st.st_mode, S_ISREG(st.st_mode) ? readFile(e.path()) : ""};
  }
  return files;
}

// unlink comes first so an existing file or link at path is replaced rather than written through.
// fchmod then sets the exact mode, which open's umask may have narrowed. Short writes loop, and a
// write that returns zero or less throws.
void writeFile(const std::string &path, const std::string &data, int mode) {
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) throw std::runtime_error("short write to " + path);
    done += static_cast<size_t>(n);
  }
  fchmod(fd, static_cast<mode_t>(mode));
  close(fd);
}

// Directories get mode 0700 before listing, so one left at 0 or 0500 can still be read and
// emptied. lstat means a link is unlinked, not followed. Any error is ignored.
void removeTree(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);
    if (DIR *d = opendir(path.c_str())) {
      while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") removeTree(path + "/" + n);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// A forked child sends the signal, so the sender's pid differs from this process. waitpid is
// retried on EINTR because the signal itself may interrupt it.
void sendFromAnotherProcess(int sig) {
  pid_t me = getpid();
  pid_t sender = fork();
  if (sender == 0) {
    kill(me, sig);
    _exit(0);
  }
  while (waitpid(sender, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The account name includes the pid, so test processes running at once pick different names.
// useradd is retried up to 100 times at 0.1 s intervals, and the constructor throws if the account
// still does not exist.
OtherUser::OtherUser() : name_("zot" + std::to_string(getpid())) {
  // Another test may hold the account files' lock for a moment.
  std::string add = "useradd -M -N -r -s /usr/sbin/nologin " + name_ + " 2>/dev/null";
  for (int i = 0; i < 100 && system(add.c_str()) != 0; ++i) usleep(100000);
  struct passwd *pw = getpwnam(name_.c_str());
  if (!pw) throw std::runtime_error("useradd " + name_);
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
}

OtherUser::~OtherUser() {
  std::string del = "userdel " + name_ + " 2>/dev/null";
  for (int i = 0; i < 100 && system(del.c_str()) != 0; ++i) usleep(100000);
}

// Flushing before fork keeps buffered output from being written twice. The child drops
// supplementary groups, then the group, then the user, because once the uid changes the gid can no
// longer be set. Code 125 marks a failed switch, and a death by signal is returned as 128 plus the
// signal number.
int OtherUser::run(const std::function<int()> &fn) const {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(gid_, gid_, gid_) != 0 ||
        setresuid(uid_, uid_, uid_) != 0)
      _exit(125);
    _exit(fn());
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Makes the same switch as run, but returns it as a function with the ids captured by value, for
// use as Run::prepare in a child before exec.
std::function<void()> OtherUser::become() const {
  return [uid = uid_, gid = gid_] {
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0)
      _exit(125);
  };
}

// A directory that cannot be opened gives an empty set.
std::set<std::string> namesIn(const std::string &dir) {
  std::set<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

TempDir::TempDir() {
  const char *base = getenv("TMPDIR");
  // TMPDIR is used only when it is set and not empty.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zottest.XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  removeTree(path_);
}

namespace {

// Reads both pipes to their ends, then reaps the child.
Result collect(pid_t pid, int outfd, int errfd, std::string out = "") {
  Result r;
  r.out = std::move(out);
  // Both pipes are polled together, so a child that fills one pipe cannot block while the other is
  // being waited on. A read of zero or an error closes that pipe, and the loop ends once both are
  // closed. A failed poll is simply retried.
  pollfd fds[2] = {{outfd, POLLIN, 0}, {errfd, POLLIN, 0}};
  std::string *dst[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        dst[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  // The exit code is returned as is, or 128 plus the signal number. For example, SIGKILL gives
  // 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace

// Inherited variables are kept unless cmd.env names them. A named variable with a value is set,
// and one with no value is dropped. The pipes are close-on-exec, so after dup2 only descriptors 1
// and 2 reach the program. The child exits 126 if chdir fails and 127 if exec fails. prepare runs
// after chdir and before exec.
Child start(const Run &cmd) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  std::vector<std::string> envs;
  for (char **e = environ; *e; ++e) {
    std::string kv = *e, k = kv.substr(0, kv.find('='));
    if (!cmd.env.count(k)) envs.push_back(kv);
  }
  for (auto &[k, v] : cmd.env)
    if (v) envs.push_back(k + "=" + *v);
  std::vector<char *> argv, envp;
  for (auto &a : cmd.argv) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  for (auto &e : envs) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!cmd.cwd.empty() && chdir(cmd.cwd.c_str()) != 0) _exit(126);
    if (cmd.prepare) cmd.prepare();
    environ = envp.data();
    if (cmd.searchPath)
      execvp(cmd.file.c_str(), argv.data());
    else
      execv(cmd.file.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Child c;
  c.pid = pid;
  c.outfd = out[0];
  c.errfd = err[0];
  return c;
}

// Output read here stays in c.out, which finish passes on to collect so nothing already read is
// lost. The function returns false if stdout ends or fails before text appears.
bool readUntil(Child &c, const std::string &text) {
  while (c.out.find(text) == std::string::npos) {
    char buf[4096];
    ssize_t n = read(c.outfd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    c.out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

Result finish(Child &c) {
  return collect(c.pid, c.outfd, c.errfd, std::move(c.out));
}

Result run(const Run &cmd) {
  Child c = start(cmd);
  return finish(c);
}

// fn runs in a forked child with its output captured. The child flushes stdio itself because _exit
// skips that, so printf output would otherwise never reach the pipe.
Result inChild(const std::function<int()> &fn) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    int rc = fn();
    fflush(nullptr);
    _exit(rc);
  }
  close(out[1]);
  close(err[1]);
  return collect(pid, out[0], err[0]);
}

std::string zotrun() {
  return ZOTRUN;
}

std::string standin() {
  return ZOT_STANDIN;
}

std::string contractProgram() {
  return ZOT_CONTRACT;
}

std::string embedHost() {
  return EMBED_HOST;
}

std::string failShim() {
  return ZOT_FAILSHIM;
}

std::string pythonLib() {
  return ZOT_PYTHON_LIB;
}

// Returns the file's contents, unlike its neighbours, which return paths.
std::string compressedPythonLib() {
  return readFile(ZOT_COMPRESSED_LIB);
}

std::string pythonExe() {
  return ZOT_PYTHON_EXE;
}

std::string aesModule() {
  return ZOT_AES_MODULE;
}

// For example, variant "x" gives ZOT_FAKEPY_DIR + "/fakepy-x.so".
std::string fakePython(const std::string &variant) {
  return std::string(ZOT_FAKEPY_DIR) + "/fakepy-" + variant + ".so";
}

// The given interpreter, run with -S, prints a compiled-module image to stdout. Under Python 2 it
// is the magic, four zero bytes and the marshalled code. Under Python 3 it is the magic, four flag
// bytes from 3.7 on, eight zero bytes and the code. name becomes the code's file name, and a
// failure throws with the interpreter's stderr.
std::string compileModule(const std::string &source, const std::string &name,
                          const std::string &python) {
  TempDir dir;
  writeFile(dir / "src.py", source);
  const char *compiler =
      "import marshal, sys\n"
      "src = open(sys.argv[1], 'rb').read()\n"
      "code = compile(src, sys.argv[2], 'exec')\n"
      "if sys.version_info[0] == 2:\n"
      "    import imp\n"
      "    sys.stdout.write(imp.get_magic() + '\\0' * 4 + marshal.dumps(code))\n"
      "else:\n"
      "    from importlib.util import MAGIC_NUMBER\n"
      "    flags = b'\\0' * 4 if sys.version_info >= (3, 7) else b''\n"
      "    sys.stdout.buffer.write(MAGIC_NUMBER + flags + b'\\0' * 8 + marshal.dumps(code))\n";
  Run py;
  py.file = python;
  py.argv = {python, "-S", "-c", compiler, dir / "src.py", name};
  Result r = run(py);
  if (r.status != 0) throw std::runtime_error("cannot compile " + name + ": " + r.err);
  return r.out;
}

// Splits ZOT_PYTHON3_PREFIXES on ':' and skips any prefix whose lib directory has no
// libpython3.*.so.1.0. When several match, the last in sorted order wins. The interpreter,
// standard library and pyvers all come from the version in the file name.
std::vector<Python3> python3s() {
  std::vector<Python3> found;
  std::string all = ZOT_PYTHON3_PREFIXES;
  for (size_t from = 0; from < all.size();) {
    size_t to = all.find(':', from);
    if (to == std::string::npos) to = all.size();
    Python3 py;
    py.prefix = all.substr(from, to - from);
    from = to + 1;
    for (const std::string &n : namesIn(py.prefix + "/lib")) {
      if (n.starts_with("libpython3.") && n.ends_with(".so.1.0")) py.libName = n;
    }
    if (py.libName.empty()) continue;
    py.lib = py.prefix + "/lib/" + py.libName;
    // "libpython3.12.so.1.0", "libpython3.6m.so.1.0"
    std::string v = py.libName.substr(strlen("libpython"));
    v = v.substr(0, v.find(".so"));
    if (v.ends_with("m")) v.pop_back();
    py.version = v;
    // For example, "3.12" gives 300 + 12 = 312, and "3.6", from libpython3.6m.so.1.0 after the m
    // is dropped, gives 306.
    py.pyvers = 300 + std::stoi(v.substr(2));
    py.exe = py.prefix + "/bin/python" + v;
    py.stdlib = py.prefix + "/lib/python" + v;
    found.push_back(py);
  }
  return found;
}

std::string aesModule3() {
  return ZOT_AES_MODULE3;
}

namespace {

// kHidden covers dir with an empty tmpfs, and kNoExec does the same without exec rights. kSmall
// limits the tmpfs to 64k with mode 0700. kReadOnly bind-mounts dir onto itself and remounts it
// read-only, and a dir that does not exist counts as done.
bool makeMount(const Mount &m) {
  const char *dir = m.dir.c_str();
  switch (m.kind) {
    case Mount::kHidden:
    case Mount::kNoExec:
      return mount("tmpfs", dir, "tmpfs", m.kind == Mount::kNoExec ? MS_NOEXEC : 0, nullptr) == 0;
    case Mount::kSmall:
      return mount("tmpfs", dir, "tmpfs", 0, "size=64k,mode=0700") == 0;
    case Mount::kReadOnly:
      return access(dir, F_OK) != 0 ||
             (mount(dir, dir, nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
              mount(nullptr, dir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0);
  }
  return false;
}

}  // namespace

// Meant to run in a child before exec. Making / recursively private keeps the new mounts out of
// the outer namespace, and any failure exits with kNoMountNamespace so tests can tell it apart
// from a real result.
std::function<void()> privateMounts(std::vector<Mount> mounts) {
  return [mounts = std::move(mounts)] {
    // Mounts made here stay in this process's namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(kNoMountNamespace);
    for (const Mount &m : mounts)
      if (!makeMount(m)) _exit(kNoMountNamespace);
  };
}

std::function<void()> hideInstallation(const std::string &prefix) {
  return privateMounts({{prefix, Mount::kHidden}});
}

std::vector<Mount> readOnlyTemporaryBases() {
  std::vector<Mount> mounts;
  for (const char *base : zot::kTempBases) mounts.push_back({base, Mount::kReadOnly});
  return mounts;
}

SecondPhase::SecondPhase(const std::string &homeName, const std::string &workName) {
  home = dir_ / homeName + "/";
  // When workName is empty, work is the same directory as home. Both paths end in "/", so names
  // can be appended directly.
  work = workName.empty() ? home : dir_ / workName + "/";
  mkdir(home.c_str(), 0755);
  mkdir(work.c_str(), 0755);
}

void SecondPhase::install(const Package &p, const std::string &lib) {
  p.appendTo(zotrun(), app());
  // The library is written into work under the name the launcher derives from the package's
  // pyvers.
  std::string name = zot::libraryName(zot::normalisedVersion(static_cast<uint32_t>(p.pyvers)));
  writeFile(work + name, readFile(lib), 0755);
}

Result SecondPhase::start(const std::vector<std::string> &args,
                          std::map<std::string, std::optional<std::string>> env) const {
  std::vector<std::string> argv = {app()};
  argv.insert(argv.end(), args.begin(), args.end());
  // emplace leaves a _ZOTPASS2 the caller already put in env unchanged, and otherwise sets it to
  // the work directory.
  env.emplace("_ZOTPASS2", work);
  // The application starts with "/" as its working directory.
  return run({app(), argv, "/", env});
}

}  // namespace testkit
