// The interpreter host: opens the Python shared library of the package's
// version, binds its entry points by name, starts the interpreter and runs
// the package in it.
//
// The launcher is not linked against the interpreter. Every call into it
// goes through one exported pointer per symbol (RQ_ + the symbol's name),
// filled by mapNames from the library that loadPython opened. Library file:
// DIR + "libpython" + major + "." + minor + ".so.1.0", with DIR the work
// path or, without one, the home path, and major.minor from the cookie's
// pyvers (major * 10 + minor).
//
// A second-phase run (doIt): bind, start the interpreter with a module
// search path of the work and home directories and the 'o' option entries,
// execute every compiled module ('m', 'M': 8-byte header, then a marshalled
// code object), put every module archive ('z') on sys.path as
// "PACKAGE?OFFSET", and run the scripts ('s': source text ending in a NUL)
// in the shared namespace of __main__. Each step is one walk over the whole
// table, in table order. Directories and the package path go into the
// interpreter's commands as escaped string literals, so any path lands in
// sys.path byte for byte.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "launch.h"

// --- Bound entry points ---------------------------------------------------
__VAR__Py_FrozenFlag *RQ_Py_FrozenFlag = nullptr;
__VAR__Py_NoSiteFlag *RQ_Py_NoSiteFlag = nullptr;
__VAR__Py_OptimizeFlag *RQ_Py_OptimizeFlag = nullptr;
__VAR__Py_VerboseFlag *RQ_Py_VerboseFlag = nullptr;
__PROC__Py_Initialize RQ_Py_Initialize = nullptr;
__PROC__Py_Finalize RQ_Py_Finalize = nullptr;
__PROC__Py_IncRef RQ_Py_IncRef = nullptr;
__PROC__Py_DecRef RQ_Py_DecRef = nullptr;
__PROC__PyImport_ExecCodeModule RQ_PyImport_ExecCodeModule = nullptr;
__PROC__PyRun_SimpleString RQ_PyRun_SimpleString = nullptr;
__PROC__PyString_FromStringAndSize RQ_PyString_FromStringAndSize = nullptr;
__PROC__PySys_SetArgv RQ_PySys_SetArgv = nullptr;
__PROC__Py_SetProgramName RQ_Py_SetProgramName = nullptr;
__PROC__PyImport_ImportModule RQ_PyImport_ImportModule = nullptr;
__PROC__PyImport_AddModule RQ_PyImport_AddModule = nullptr;
__PROC__PyObject_SetAttrString RQ_PyObject_SetAttrString = nullptr;
__PROC__PyList_New RQ_PyList_New = nullptr;
__PROC__PyList_Append RQ_PyList_Append = nullptr;
__PROC__Py_BuildValue RQ_Py_BuildValue = nullptr;
__PROC__PyFile_FromString RQ_PyFile_FromString = nullptr;
__PROC__PyString_AsString RQ_PyString_AsString = nullptr;
__PROC__PyObject_CallFunction RQ_PyObject_CallFunction = nullptr;
__PROC__PyModule_GetDict RQ_PyModule_GetDict = nullptr;
__PROC__PyDict_GetItemString RQ_PyDict_GetItemString = nullptr;
__PROC__PyErr_Clear RQ_PyErr_Clear = nullptr;
__PROC__PyErr_Occurred RQ_PyErr_Occurred = nullptr;
__PROC__PyErr_Print RQ_PyErr_Print = nullptr;
__PROC__PyObject_CallObject RQ_PyObject_CallObject = nullptr;
__PROC__PyObject_CallMethod RQ_PyObject_CallMethod = nullptr;
__PROC__PySys_AddWarnOption RQ_PySys_AddWarnOption = nullptr;
__PROC__PyEval_InitThreads RQ_PyEval_InitThreads = nullptr;
__PROC__PyEval_AcquireThread RQ_PyEval_AcquireThread = nullptr;
__PROC__PyEval_ReleaseThread RQ_PyEval_ReleaseThread = nullptr;
__PROC__PyThreadState_Swap RQ_PyThreadState_Swap = nullptr;
__PROC__Py_NewInterpreter RQ_Py_NewInterpreter = nullptr;
__PROC__Py_EndInterpreter RQ_Py_EndInterpreter = nullptr;
__PROC__PyInt_AsLong RQ_PyInt_AsLong = nullptr;
__PROC__PySys_SetObject RQ_PySys_SetObject = nullptr;

namespace zot {
namespace {

// Stores a looked-up address in the entry point `Var`.
template <auto &Var>
void bindTo(void *addr) {
  Var = reinterpret_cast<std::remove_reference_t<decltype(Var)>>(addr);
}

struct Binding {
  const char *symbol;
  void (*store)(void *);
  bool warnOption;  // looked up only for interpreters newer than 2.0
};

#define ZOT_BIND(sym) \
  { #sym, bindTo < RQ_##sym>, false }

// The binding order.
constexpr Binding kBindings[] = {
    ZOT_BIND(Py_FrozenFlag),
    ZOT_BIND(Py_NoSiteFlag),
    ZOT_BIND(Py_OptimizeFlag),
    ZOT_BIND(Py_VerboseFlag),
    ZOT_BIND(Py_Initialize),
    ZOT_BIND(Py_Finalize),
    ZOT_BIND(Py_IncRef),
    ZOT_BIND(Py_DecRef),
    ZOT_BIND(PyImport_ExecCodeModule),
    ZOT_BIND(PyRun_SimpleString),
    ZOT_BIND(PyString_FromStringAndSize),
    ZOT_BIND(PySys_SetArgv),
    ZOT_BIND(Py_SetProgramName),
    ZOT_BIND(PyImport_ImportModule),
    ZOT_BIND(PyImport_AddModule),
    ZOT_BIND(PyObject_SetAttrString),
    ZOT_BIND(PyList_New),
    ZOT_BIND(PyList_Append),
    ZOT_BIND(Py_BuildValue),
    ZOT_BIND(PyFile_FromString),
    ZOT_BIND(PyString_AsString),
    ZOT_BIND(PyObject_CallFunction),
    ZOT_BIND(PyModule_GetDict),
    ZOT_BIND(PyDict_GetItemString),
    ZOT_BIND(PyErr_Clear),
    ZOT_BIND(PyErr_Occurred),
    ZOT_BIND(PyErr_Print),
    ZOT_BIND(PyObject_CallObject),
    ZOT_BIND(PyObject_CallMethod),
    {"PySys_AddWarnOption", bindTo<RQ_PySys_AddWarnOption>, true},
    ZOT_BIND(PyEval_InitThreads),
    ZOT_BIND(PyEval_AcquireThread),
    ZOT_BIND(PyEval_ReleaseThread),
    ZOT_BIND(PyThreadState_Swap),
    ZOT_BIND(Py_NewInterpreter),
    ZOT_BIND(Py_EndInterpreter),
    ZOT_BIND(PyInt_AsLong),
    ZOT_BIND(PySys_SetObject),
};

#undef ZOT_BIND

static_assert(std::size(kBindings) == 38);

// Warning options exist from interpreter 2.1 on.
bool hasWarnOptions() {
  return pyvers() > 20;
}

// A new reference, released with Py_DecRef when it goes.
struct DecRef {
  void operator()(PyObject *o) const { RQ_Py_DecRef(o); }
};
using PyRef = std::unique_ptr<PyObject, DecRef>;

// Prints and clears the interpreter's pending error, if there is one.
void printPendingError() {
  if (RQ_PyErr_Occurred()) {
    RQ_PyErr_Print();
    RQ_PyErr_Clear();
  }
}

// A directory as it goes on the module search path: without its closing
// "/", except for the root itself, which would otherwise become the empty
// entry (the working directory).
std::string searchDir(std::string_view dir) {
  if (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return std::string(dir);
}

// The body of a Python 2 string literal holding exactly the bytes `s`:
// backslash and both quotes escaped, control and non-ASCII bytes as \xHH.
std::string pyEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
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

// The type codes the walks act on.
bool isModule(const TOC *p) {
  return p->typcd == 'm' || p->typcd == 'M';
}

// Calls `fn` for every record of the table, in table order.
template <typename Fn>
void walkToc(Fn &&fn) {
  for (TOC *p = state.f_tocbuff; p && reinterpret_cast<char *>(p) < state.f_tocend;
       p = incrementTocPtr(p))
    fn(p);
}

// Runs one command in __main__; its result as the interpreter gives it.
int runCommand(const std::string &cmd) {
  return RQ_PyRun_SimpleString(cmd.c_str());
}

// What executing compiled modules takes from the interpreter: marshal.loads
// and a test that what it gave is a code object, since executing anything
// else as a module's code would crash the interpreter.
struct ModuleLoader {
  PyRef marshal;
  PyObject *loads = nullptr;
  PyObject *isinstance = nullptr;
  PyRef codeType;

  bool ready() const { return loads && isinstance && codeType; }

  ModuleLoader() {
    marshal.reset(RQ_PyImport_ImportModule("marshal"));
    PyObject *dict = marshal ? RQ_PyModule_GetDict(marshal.get()) : nullptr;
    loads = dict ? RQ_PyDict_GetItemString(dict, "loads") : nullptr;
    PyObject *builtins = RQ_PyImport_AddModule("__builtin__");
    PyObject *bdict = builtins ? RQ_PyModule_GetDict(builtins) : nullptr;
    if (!bdict) return;
    isinstance = RQ_PyDict_GetItemString(bdict, "isinstance");
    PyObject *compile = RQ_PyDict_GetItemString(bdict, "compile");
    PyObject *type = RQ_PyDict_GetItemString(bdict, "type");
    if (!compile || !type) return;
    // type(compile("", "", "exec")) is the code type.
    PyRef empty(RQ_PyObject_CallFunction(compile, "sss", "", "", "exec"));
    if (empty) codeType.reset(RQ_PyObject_CallFunction(type, "O", empty.get()));
  }

  bool isCode(PyObject *obj) const {
    PyRef yes(RQ_PyObject_CallFunction(isinstance, "OO", obj, codeType.get()));
    return yes && RQ_PyInt_AsLong(yes.get()) == 1;
  }
};

// Executes one compiled module entry; reports and passes over any failure.
void importModule(TOC *ptoc, const ModuleLoader &loader) {
  uint32_t size = extractedSize(ptoc);
  constexpr uint32_t kHeader = 8;
  if (size < kHeader) {
    printf("Compiled module %s is shorter than its 8-byte header\n", ptoc->name);
    return;
  }
  HeapBytes bytes(extract(ptoc));
  if (!bytes) return;  // extract has said why
  PyRef code(RQ_PyObject_CallFunction(loader.loads, "s#", bytes.get() + kHeader,
                                      static_cast<int>(size - kHeader)));
  if (code && !loader.isCode(code.get())) {
    printf("Compiled module %s does not hold a code object\n", ptoc->name);
    fflush(stdout);
    printPendingError();
    return;
  }
  PyRef mod;
  if (code) mod.reset(RQ_PyImport_ExecCodeModule(ptoc->name, code.get()));
  if (!mod) printf("mod is NULL - %s", ptoc->name);
  printPendingError();
}

}  // namespace

bool decryptEntry(unsigned char *buff, TOC *ptoc) {
  const char *name = ptoc->name;
  if (!RQ_PyImport_ImportModule) {
    printf("Cannot decrypt %s: no interpreter is running\n", name);
    return false;
  }
  uint32_t len = be32(ptoc->len);
  if (len < kKeyLen) {
    printf("Cannot decrypt %s: the entry is shorter than its %u-byte key\n", name, kKeyLen);
    return false;
  }
  // Reports a failure of the cipher module, with the interpreter's error.
  auto fail = [name](const char *why) {
    printf("Cannot decrypt %s: %s\n", name, why);
    fflush(stdout);
    printPendingError();
    return false;
  };
  if (!state.AES) state.AES = RQ_PyImport_ImportModule("AES");
  if (!state.AES) return fail("the module AES cannot be imported");

  PyObject *dict = RQ_PyModule_GetDict(state.AES);
  PyObject *func_new = dict ? RQ_PyDict_GetItemString(dict, "new") : nullptr;
  PyObject *size_obj = dict ? RQ_PyDict_GetItemString(dict, "block_size") : nullptr;
  PyObject *mode = dict ? RQ_PyDict_GetItemString(dict, "MODE_CFB") : nullptr;
  if (!func_new || !size_obj || !mode)
    return fail("the module AES lacks new, block_size or MODE_CFB");
  long block_size = RQ_PyInt_AsLong(size_obj);
  // An initialisation vector is one cipher block; AES has 16-byte blocks.
  constexpr long kMaxBlock = 256;
  if (block_size <= 0 || block_size > kMaxBlock) return fail("the module AES has a bad block_size");
  // The initialisation vector is all zero bytes, for every entry.
  std::string iv(static_cast<size_t>(block_size), '\0');

  PyRef aes_obj(RQ_PyObject_CallFunction(func_new, "s#Os#", buff, static_cast<int>(kKeyLen), mode,
                                         iv.data(), static_cast<int>(iv.size())));
  if (!aes_obj) return fail("the cipher cannot be created");
  uint32_t n = len - kKeyLen;
  PyRef ddata(
      RQ_PyObject_CallMethod(aes_obj.get(), "decrypt", "s#", buff + kKeyLen, static_cast<int>(n)));
  if (!ddata) return fail("decryption failed");
  const char *plain = RQ_PyString_AsString(ddata.get());
  if (!plain) return fail("decryption did not give a string");
  PyRef plain_len(RQ_PyObject_CallMethod(ddata.get(), "__len__", nullptr));
  if (!plain_len || RQ_PyInt_AsLong(plain_len.get()) != static_cast<long>(n))
    return fail("decryption gave a plain text of another length");
  memcpy(buff, plain, n);
  return true;
}

}  // namespace zot

using namespace zot;

// --- Runtime binding ------------------------------------------------------

int mapNames(void *dll) {
  for (const Binding &b : kBindings) {
    if (b.warnOption && !hasWarnOptions()) continue;
    void *addr = dlsym(dll, b.symbol);
    b.store(addr);
    if (!addr) {
      printf("Cannot dlsym for %s", b.symbol);
      return -1;
    }
  }
  return 0;
}

int loadPython() {
  const char *dir = state.f_workpath ? state.f_workpath : state.f_homepath;
  uint32_t v = pyvers();
  char file[40];
  snprintf(file, sizeof file, "libpython%01u.%01u.so.1.0", v / 10, v % 10);
  char path[kPathBuf];
  if (!joinInto(path, sizeof path, dir, file)) {
    printf("Path too long: %s%s\n", dir, file);
    return -1;
  }
  void *dll = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
  if (!dll) {
    printf("Error loading Python lib '%s': %s\n", path, dlerror());
    return -1;
  }
  // The library stays loaded for the rest of the process, also when a
  // symbol is missing.
  return mapNames(dll);
}

// --- Interpreter start-up -------------------------------------------------

int setRuntimeOptions() {
  bool unbuffered = false;
  walkToc([&](TOC *p) {
    if (p->typcd != 'o') return;
    switch (p->name[0]) {
      case 'O':
        *RQ_Py_OptimizeFlag = 1;
        break;
      case 'W':
        // "W" and a separator, then the warning option itself.
        if (hasWarnOptions() && strlen(p->name) >= 2) RQ_PySys_AddWarnOption(p->name + 2);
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
    fflush(stdout);
    fflush(stderr);
    setbuf(stdin, nullptr);
    setbuf(stdout, nullptr);
    setbuf(stderr, nullptr);
  }
  return 0;
}

int startPython(int argc, char **argv) {
  const char *work = state.f_workpath;
  bool twoDirs = work && strcmp(work, state.f_homepath) != 0;
  std::string home = searchDir(state.f_homepath);
  std::string pythonpath = twoDirs ? searchDir(work) + ":" + home : home;
  setenv("PYTHONPATH", pythonpath.c_str(), 1);

  *RQ_Py_NoSiteFlag = 1;
  *RQ_Py_FrozenFlag = 1;
  setRuntimeOptions();
  RQ_Py_SetProgramName(state.f_archivename);
  RQ_Py_Initialize();

  // Only the launcher's directories are searched: empty the list that
  // initialisation built, then add the home and work directories.
  runCommand("import sys\n");
  runCommand("while sys.path:\n del sys.path[0]\n");
  runCommand("sys.path.append('" + pyEscape(home) + "')");
  if (twoDirs) runCommand("sys.path.insert(0, '" + pyEscape(searchDir(work)) + "')");

  // sys.argv: the package path in place of argv[0], then the arguments.
  if (PyRef list{RQ_PyList_New(0)}) {
    for (int i = 0; i < argc || i == 0; ++i) {
      PyRef item(RQ_Py_BuildValue("s", i == 0 ? state.f_archivename : argv[i]));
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

// --- Application run ------------------------------------------------------

int importModules() {
  ModuleLoader loader;
  walkToc([&](TOC *p) {
    if (!isModule(p)) return;
    if (loader.ready()) {
      importModule(p, loader);
    } else {
      printf("Cannot execute %s: the interpreter cannot load compiled modules\n", p->name);
      fflush(stdout);
      printPendingError();
    }
  });
  return 0;
}

int installZlib(TOC *ptoc) {
  int32_t offset = static_cast<int32_t>(be32(ptoc->pos) + static_cast<uint32_t>(state.f_pkgstart));
  std::string item = std::string(state.f_archivename) + "?" + std::to_string(offset);
  std::string literal = pyEscape(item);
  // A raw literal as long as the path needs no escape.
  std::string cmd =
      "sys.path.append(" + std::string(literal == item ? "r" : "") + "\"" + literal + "\")\n";
  if (runCommand(cmd) == 0) return 0;
  printf("Error in command: %s\n", cmd.c_str());
  return -1;
}

int installZlibs() {
  walkToc([](TOC *p) {
    if (p->typcd == 'z') installZlib(p);
  });
  return 0;
}

int runScripts() {
  PyObject *main_mod = RQ_PyImport_AddModule("__main__");
  // The work path belongs to the launcher; the application never sees it.
  unsetenv("_ZOTPASS2");
  if (!main_mod) {
    printPendingError();
    puts("Cannot run the scripts: there is no module __main__");
    return -1;
  }
  for (TOC *p = state.f_tocbuff; reinterpret_cast<char *>(p) < state.f_tocend;
       p = incrementTocPtr(p)) {
    if (p->typcd != 's') continue;
    HeapBytes text(extract(p));
    if (!text) return -1;  // extract has said why
    if (!memchr(text.get(), '\0', extractedSize(p))) {
      printf("Script %s does not end with a NUL byte\n", p->name);
      return -1;
    }
    std::string file = std::string(p->name) + ".py";
    if (PyRef s{RQ_PyString_FromStringAndSize(file.data(), static_cast<ssize_t>(file.size()))})
      RQ_PyObject_SetAttrString(main_mod, "__file__", s.get());
    printPendingError();
    int rc = RQ_PyRun_SimpleString(reinterpret_cast<char *>(text.get()));
    if (rc != 0) return rc;
  }
  return 0;
}

int doIt(int argc, char **argv) {
  if (loadPython() != 0) return -1;
  if (startPython(argc, argv) != 0) return -1;
  if (importModules() != 0) return -1;
  if (installZlibs() != 0) return -1;
  return runScripts();
}
