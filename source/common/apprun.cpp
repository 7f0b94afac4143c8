// The application run: the second phase once the package is open. It binds
// and starts the interpreter, then installs the application in three walks
// over the table: every compiled module ('m', 'M': the compiled-file header
// of the package's interpreter version, then a marshalled code object) is
// executed, every module archive ('z') is put
// on sys.path as "PACKAGE?OFFSET", and the scripts ('s': source text ending
// in a NUL) run in the shared namespace of __main__, each with __file__ set
// to its name + ".py". A module whose code raises, or an archive that
// cannot be put on sys.path, is reported and passed over; a compiled module
// that is damaged (cannot be extracted, is shorter than its header, or
// holds no code object) ends the run with 255 after one message, before
// anything else runs; the first failing script ends the run with its
// result.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive.h"
#include "contract.h"
#include "interpreter.h"

namespace zot {
namespace {

// What executing compiled modules takes from the interpreter: marshal.loads
// on 2.x; 3.x reads marshal data through PyMarshal_ReadObjectFromString.
// Built only when the package holds a compiled module.
struct ModuleLoader {
  PyRef marshal;
  PyObject *loads = nullptr;

  bool ready() const { return python3() || loads != nullptr; }

  // Reads the code object of `n` bytes of marshal data.
  PyObject *load(const unsigned char *data, uint32_t n) const {
    if (python3())
      return RQ_PyMarshal_ReadObjectFromString(reinterpret_cast<const char *>(data), n);
    return RQ_PyObject_CallFunction(loads, "s#", data, static_cast<int>(n));
  }

  ModuleLoader() {
    if (python3()) return;
    marshal.reset(RQ_PyImport_ImportModule("marshal"));
    PyObject *dict = marshal ? RQ_PyModule_GetDict(marshal.get()) : nullptr;
    loads = dict ? RQ_PyDict_GetItemString(dict, "loads") : nullptr;
  }
};

// Whether marshal data that loads gives a code object: executing anything
// else as a module's code would crash the interpreter. Marshal builds the
// object its first byte names, and a code object only from the type code
// 'c' (with the high bit set when later data refers back to it), so the
// byte tells without asking the interpreter for the code type: that would
// take compile(), whose first call builds the hundred syntax-tree classes:
// more work than all the rest of a bare interpreter's start-up.
constexpr bool holdsCode(unsigned char first) {
  return (first & 0x7f) == 'c';
}
static_assert(holdsCode('c') && holdsCode('c' | 0x80) && !holdsCode('N') && !holdsCode('i'));

// Reports the compiled module entry `ptoc` damaged, in the package's one
// message for damage.
void damaged(const TOC *ptoc, const char *what) {
  printf("Damaged package %s: compiled module %s %s\n", state.f_archivename, ptoc->name, what);
}

// Executes one compiled module entry. A module whose code raises is
// reported and passed over; a damaged entry is reported: false.
bool importModule(TOC *ptoc, const ModuleLoader &loader) {
  uint32_t size = extractedSize(ptoc);
  const uint32_t kHeader = compiledHeaderLength(pyVersion());
  if (size < kHeader) {
    char what[64];
    snprintf(what, sizeof what, "is shorter than its %u-byte header", kHeader);
    damaged(ptoc, what);
    return false;
  }
  HeapBytes bytes(extract(ptoc));
  if (!bytes) return false;  // extract has said why
  PyRef code(loader.load(bytes.get() + kHeader, size - kHeader));
  if (!code || size == kHeader || !holdsCode(bytes.get()[kHeader])) {
    // The one message says which entry of which package; the interpreter's
    // report of marshal's error would name neither.
    RQ_PyErr_Clear();
    damaged(ptoc, code ? "holds no code object" : "is not valid marshal data");
    return false;
  }
  PyRef mod(RQ_PyImport_ExecCodeModule(ptoc->name, code.get()));
  if (!mod) printf("mod is NULL - %s", ptoc->name);
  printPendingError();
  return true;
}

}  // namespace
}  // namespace zot

using namespace zot;

int importModules() {
  bool any = false;
  walkToc([&any](TOC *p) { any = any || isModule(p->typcd); });
  if (!any) return 0;
  ModuleLoader loader;
  int rc = 0;
  walkToc([&](TOC *p) {
    if (rc != 0 || !isModule(p->typcd)) return;
    if (!loader.ready()) {
      printf("Cannot execute %s: the interpreter cannot load compiled modules\n", p->name);
      fflush(stdout);
      printPendingError();
    } else if (!importModule(p, loader)) {
      // Nothing runs after a damaged module: the modules and scripts after
      // it would fail for want of it, each with a report of its own.
      rc = -1;
    }
  });
  return rc;
}

int installZlib(TOC *ptoc) {
  auto offset = static_cast<int32_t>(static_cast<uint32_t>(entryOffset(ptoc)));
  std::string item = std::string(state.f_archivename) + kItemSeparator + std::to_string(offset);
  std::string literal = pyEscape(item);
  // A raw literal as long as the path needs no escape; on 3.x the item is
  // the path decoded as file names are.
  std::string cmd = python3() ? "sys.path.append(" + pathLiteral(item) + ")\n"
                              : "sys.path.append(" + std::string(literal == item ? "r" : "") +
                                    "\"" + literal + "\")\n";
  if (RQ_PyRun_SimpleString(cmd.c_str()) == 0) return 0;
  printf("Error in command: %s\n", cmd.c_str());
  return -1;
}

int installZlibs() {
  walkToc([](TOC *p) {
    if (p->typcd == kModuleArchive) installZlib(p);
  });
  return 0;
}

int runScripts() {
  PyObject *main_mod = RQ_PyImport_AddModule("__main__");
  // The work path belongs to the launcher; the application never sees it,
  // also not in a copy of the environment that a module imported before
  // the scripts (os, posix) already made.
  // (3.x keeps posix.environ with bytes keys.)
  unsetenv(kPass2);
  const std::string var = kPass2;
  std::string drop =
      python3() ? "tuple(getattr(__import__('sys').modules.get(m), 'environ', {}).pop(k, None)"
                  " for m, k in (('os', '" +
                      var + "'), ('posix', b'" + var + "')))\n"
                : "tuple(getattr(__import__('sys').modules.get(m), 'environ', {}).pop('" + var +
                      "', None) for m in ('os', 'posix'))\n";
  RQ_PyRun_SimpleString(drop.c_str());
  if (!main_mod) {
    printPendingError();
    puts("Cannot run the scripts: there is no module __main__");
    return -1;
  }
  int rc = 0;
  walkToc([&](TOC *p) {
    if (rc != 0 || p->typcd != kScript) return;
    HeapBytes text(extract(p));
    if (!text) {
      rc = -1;  // extract has said why
      return;
    }
    if (!memchr(text.get(), '\0', extractedSize(p))) {
      printf("Script %s does not end with a NUL byte\n", p->name);
      rc = -1;
      return;
    }
    std::string file = std::string(p->name) + ".py";
    PyRef s(python3()
                ? RQ_PyUnicode_DecodeFSDefault(file.c_str())
                : RQ_PyString_FromStringAndSize(file.data(), static_cast<ssize_t>(file.size())));
    if (s) RQ_PyObject_SetAttrString(main_mod, "__file__", s.get());
    printPendingError();
    rc = RQ_PyRun_SimpleString(reinterpret_cast<char *>(text.get()));
  });
  return rc;
}

int doIt(int argc, char **argv) {
  if (loadPython() != 0) return -1;
  if (startPython(argc, argv) != 0) return -1;
  if (importModules() != 0) return -1;
  if (installZlibs() != 0) return -1;
  return runScripts();
}
