// Interpreter start-up: the module search path, the frozen and site flags,
// the package's option entries, the program name and sys.argv; and the
// decryption of encrypted entries through the running interpreter.
//
// sys.path holds the work directory and the package's own directory (one
// entry when they are the same), each without its closing "/". They go into
// the interpreter's commands as escaped string literals, so any path lands
// in sys.path byte for byte.
//
// The interpreter's own path set-up computes nothing from the program's
// place: its home is set through Py_SetPythonHome to the first of these
// directories (the work directory), so that neither its default search path
// nor sys.prefix ever points at the installation it was built for, and
// PYTHONPATH names that directory alone while it initialises. A home set
// so (unlike one in the environment) is what makes 3.11 and later skip the
// "._pth" files, the build-directory markers ("pybuilddir.txt",
// "Modules/Setup.local") and "pyvenv.cfg" beside or above the executable;
// every version believes it without looking for landmarks; and the
// modules imported while it initialises ("encodings", "warnings") come
// from the work directory, never from a file beside the program. The
// environment's PYTHONHOME is left as the caller set it.
//
// Option entries ('o'), by the name's first character: 'O' optimise, 'v'
// verbose imports, 's' site processing, 'u' unbuffered standard streams,
// 'W' and a separator, then a warning option (interpreters newer than 2.0).
//
// Python 3 starts the same way through the calls every 3.x library exports
// (the flag variables, Py_SetProgramName, PySys_AddWarnOption,
// Py_Initialize), not through the configuration structures, whose layout
// changes from version to version. What differs: the program name and
// warning options are wide strings made by Py_DecodeLocale; the
// user site directory is off as well; 'u' also sets the interpreter's
// unbuffered flag, since its text streams buffer on their own; paths go
// into commands as bytes literals decoded as the interpreter decodes file
// names (its file-system encoding, surrogateescape), and sys.argv items are
// decoded the same way, as python3 decodes its own arguments. Bytes go in
// and out as bytes objects, and the library is never handed a "#" format.
#include "interpreter.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive.h"
#include "self.h"
#include "staging.h"

namespace zot {
namespace {

// What the interpreter host keeps of the interpreter it started.
struct Host {
  // Whether it runs and has not been finalised since.
  bool running = false;
  // The cipher module "AES", imported for the first encrypted entry and
  // held until the interpreter is finalised.
  PyObject *AES = nullptr;
  // Python 3's program name and home: 3.6 and 3.7 keep the pointers they
  // are given, so they live as long as the process (as does 2.x's home).
  wchar_t *programName = nullptr;
  wchar_t *home = nullptr;
  std::string home2;
};
Host host;

// Warning options exist from interpreter 2.1 on.
bool hasWarnOptions() {
  return pyVersion() >= 201;
}

// A wide string for Python 3 made from bytes the way the interpreter
// decodes its own command line (chooseTextMode has set the locale); the
// caller keeps or frees it.
wchar_t *wide(const char *s) {
  return RQ_Py_DecodeLocale(s, nullptr);
}

// Python 3 decodes names in the character type the environment's locale
// chooses, as python3 does: LC_CTYPE is set from the environment first
// (initialisation would set it anyway). Under the C or POSIX locale
// python3 from 3.7 on runs in UTF-8 mode (file names, arguments and
// standard streams in UTF-8), and PYTHONUTF8=1 or 0 forces that mode on or
// off; the interpreter started through Py_Initialize reads neither, so the
// launcher sets its Py_UTF8Mode the same way.
void chooseTextMode() {
  const char *ctype = setlocale(LC_CTYPE, "");
  if (pyVersion() < 307) return;
  const char *forced = getenv("PYTHONUTF8");
  bool utf8;
  if (forced && *forced)
    utf8 = strcmp(forced, "1") == 0;
  else
    utf8 = !ctype || strcmp(ctype, "C") == 0 || strcmp(ctype, "POSIX") == 0;
  if (utf8) *RQ_Py_UTF8Mode = 1;
}

// A directory as it goes on the module search path: without its closing
// "/", except for the root itself, which would otherwise become the empty
// entry (the working directory).
std::string searchDir(std::string_view dir) {
  if (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return std::string(dir);
}

// The interpreter's home, set through the call (see the top of the file).
// The string lives as long as the process; a home set before is replaced.
void setHome(const std::string &dir) {
  if (!python3()) {
    host.home2 = dir;
    RQ_Py_SetPythonHome(host.home2.data());
    return;
  }
  wchar_t *w = wide(dir.c_str());
  if (!w) return;
  ZOT_WIDE_CALL(Py_SetPythonHome, w);
  if (host.home) RQ_PyMem_RawFree(host.home);
  host.home = w;
}

int runCommand(const std::string &cmd) {
  return RQ_PyRun_SimpleString(cmd.c_str());
}

// Decrypts an encrypted entry through the cipher module "AES" of the
// running interpreter: AES.new(key, AES.MODE_CFB, iv) with the entry's
// first 32 bytes as the key and an all-zero initialisation vector of
// AES.block_size bytes, then decrypt() of the rest, copied back over the
// start of the buffer.
bool decryptEntry(unsigned char *buff, const TOC *ptoc) {
  const char *name = ptoc->name;
  uint32_t len = be32(ptoc->len);
  if (len < kKeyLen) {
    printf("Cannot decrypt %s: the entry is shorter than its %u-byte key\n", name, kKeyLen);
    return false;
  }
  auto fail = [name](const char *why) {
    printf("Cannot decrypt %s: %s\n", name, why);
    fflush(stdout);
    printPendingError();
    return false;
  };
  if (!host.AES) host.AES = RQ_PyImport_ImportModule("AES");
  if (!host.AES) return fail("the module AES cannot be imported");

  PyObject *dict = RQ_PyModule_GetDict(host.AES);
  PyObject *func_new = dict ? RQ_PyDict_GetItemString(dict, "new") : nullptr;
  PyObject *size_obj = dict ? RQ_PyDict_GetItemString(dict, "block_size") : nullptr;
  PyObject *mode = dict ? RQ_PyDict_GetItemString(dict, "MODE_CFB") : nullptr;
  if (!func_new || !size_obj || !mode)
    return fail("the module AES lacks new, block_size or MODE_CFB");
  long block_size = asLong(size_obj);
  // An initialisation vector is one cipher block; AES has 16-byte blocks.
  constexpr long kMaxBlock = 256;
  if (block_size <= 0 || block_size > kMaxBlock) return fail("the module AES has a bad block_size");
  std::string iv(static_cast<size_t>(block_size), '\0');

  uint32_t n = len - kKeyLen;
  PyRef aes_obj, ddata;
  if (python3()) {
    PyRef key(RQ_PyBytes_FromStringAndSize(reinterpret_cast<char *>(buff), kKeyLen));
    PyRef ivb(RQ_PyBytes_FromStringAndSize(iv.data(), static_cast<ssize_t>(iv.size())));
    if (key && ivb)
      aes_obj.reset(RQ_PyObject_CallFunction(func_new, "OOO", key.get(), mode, ivb.get()));
    if (!aes_obj) return fail("the cipher cannot be created");
    PyRef data(RQ_PyBytes_FromStringAndSize(reinterpret_cast<char *>(buff) + kKeyLen, n));
    if (data) ddata.reset(RQ_PyObject_CallMethod(aes_obj.get(), "decrypt", "O", data.get()));
  } else {
    aes_obj.reset(RQ_PyObject_CallFunction(func_new, "s#Os#", buff, static_cast<int>(kKeyLen), mode,
                                           iv.data(), static_cast<int>(iv.size())));
    if (!aes_obj) return fail("the cipher cannot be created");
    ddata.reset(RQ_PyObject_CallMethod(aes_obj.get(), "decrypt", "s#", buff + kKeyLen,
                                       static_cast<int>(n)));
  }
  if (!ddata) return fail("decryption failed");
  const char *plain =
      python3() ? RQ_PyBytes_AsString(ddata.get()) : RQ_PyString_AsString(ddata.get());
  if (!plain) return fail("decryption did not give a string");
  PyRef plain_len(RQ_PyObject_CallMethod(ddata.get(), "__len__", nullptr));
  if (!plain_len || asLong(plain_len.get()) != static_cast<long>(n))
    return fail("decryption gave a plain text of another length");
  memcpy(buff, plain, n);
  return true;
}

}  // namespace

bool interpreterRunning() {
  return host.running;
}

void stopInterpreter() {
  if (!host.running) return;
  if (host.AES) RQ_Py_DecRef(host.AES);
  host.AES = nullptr;
  setDecryptor(nullptr);
  host.running = false;
  RQ_Py_Finalize();
}

void printPendingError() {
  if (RQ_PyErr_Occurred()) {
    RQ_PyErr_Print();
    RQ_PyErr_Clear();
  }
}

long asLong(PyObject *o) {
  return python3() ? RQ_PyLong_AsLong(o) : RQ_PyInt_AsLong(o);
}

PyObject *fsString(const char *s) {
  if (python3()) return RQ_PyUnicode_DecodeFSDefault(s);
  return RQ_Py_BuildValue("s", s);
}

std::string pathLiteral(std::string_view path) {
  if (!python3()) return "'" + pyEscape(path) + "'";
  return "b'" + pyEscape(path) +
         "'.decode(sys.getfilesystemencoding(), sys.getfilesystemencodeerrors())";
}

std::string pyEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '\'' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace zot

using namespace zot;

int setRuntimeOptions() {
  bool unbuffered = false;
  walkToc([&](TOC *p) {
    if (p->typcd != kOption) return;
    switch (p->name[0]) {
      case 'O':
        *RQ_Py_OptimizeFlag = 1;
        break;
      case 'W':
        // "W" and a separator, then the warning option itself.
        if (!hasWarnOptions() || strlen(p->name) < 2) break;
        if (!python3()) {
          RQ_PySys_AddWarnOption(p->name + 2);
        } else if (wchar_t *w = wide(p->name + 2)) {
          // The interpreter keeps a copy.
          ZOT_WIDE_CALL(PySys_AddWarnOption, w);
          RQ_PyMem_RawFree(w);
        }
        break;
      case 's':
        *RQ_Py_NoSiteFlag = 0;
        break;
      case 'u':
        unbuffered = true;
        break;
      case 'v':
        *RQ_Py_VerboseFlag = 1;
        break;
      default:
        break;
    }
  });
  if (unbuffered) {
    if (python3()) *RQ_Py_UnbufferedStdioFlag = 1;
    fflush(stdout);
    fflush(stderr);
    setbuf(stdin, nullptr);
    setbuf(stdout, nullptr);
    setbuf(stderr, nullptr);
  }
  return 0;
}

int startPython(int argc, char **argv) {
  const char *work = runDirectory.workpath();
  bool twoDirs = work && strcmp(work, state.f_homepath) != 0;
  std::string home = searchDir(state.f_homepath);
  std::string first = twoDirs ? searchDir(work) : home;
  std::string pythonpath = twoDirs ? first + ":" + home : home;
  // The package's own directory is searched from the program's start on,
  // not while the interpreter initialises.
  setenv("PYTHONPATH", first.c_str(), 1);

  *RQ_Py_NoSiteFlag = 1;
  *RQ_Py_FrozenFlag = 1;
  if (python3()) {
    *RQ_Py_NoUserSiteDirectory = 1;
    chooseTextMode();
  }
  setRuntimeOptions();
  if (!python3()) {
    RQ_Py_SetProgramName(state.f_archivename);
  } else {
    if (!host.programName) host.programName = wide(state.f_archivename);
    if (host.programName) ZOT_WIDE_CALL(Py_SetProgramName, host.programName);
  }
  setHome(first);
  RQ_Py_Initialize();
  setenv("PYTHONPATH", pythonpath.c_str(), 1);
  host.running = true;
  setDecryptor(decryptEntry);

  // Only the launcher's directories are searched: empty the list that
  // initialisation built, then add the home and work directories.
  runCommand("import sys\n");
  runCommand("while sys.path:\n del sys.path[0]\n");
  runCommand("sys.path.append(" + pathLiteral(home) + ")");
  if (twoDirs) runCommand("sys.path.insert(0, " + pathLiteral(first) + ")");

  // sys.argv: the package path in place of argv[0], then the arguments.
  // A package file that no path names (a memory file) keeps the name it
  // was started by, as python's sys.argv[0] is the name it was given.
  const char *name = state.f_archivename;
  if (namedByNoPath(name) && argc > 0 && argv[0] && *argv[0]) name = argv[0];
  if (PyRef list{RQ_PyList_New(0)}) {
    for (int i = 0; i < argc || i == 0; ++i) {
      PyRef item(fsString(i == 0 ? name : argv[i]));
      if (!item || RQ_PyList_Append(list.get(), item.get()) != 0) break;
    }
    if (PyRef sys{RQ_PyImport_ImportModule("sys")})
      RQ_PyObject_SetAttrString(sys.get(), "argv", list.get());
  }
  if (RQ_PyErr_Occurred()) {
    printf("Error detected starting Python VM.");
    return -1;
  }
  return 0;
}
