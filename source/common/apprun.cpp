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
// result. A compiled module whose header holds another magic number than
// the running interpreter's was written for another version, whose marshal
// data this one may misread (and crash on): it is damage of the package,
// found before anything is unmarshalled.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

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

// Whether the compiled-file header at `header` begins with the running
// interpreter's magic number (which it gives as the header's first four
// bytes read as a little-endian number).
bool forThisInterpreter(const unsigned char *header) {
  auto magic = static_cast<uint32_t>(RQ_PyImport_GetMagicNumber());
  uint32_t found =
      header[0] | uint32_t{header[1]} << 8 | uint32_t{header[2]} << 16 | uint32_t{header[3]} << 24;
  return found == magic;
}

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
  if (!forThisInterpreter(bytes.get())) {
    damaged(ptoc, "is for another Python version");
    return false;
  }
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

namespace zot {
namespace {

// runScripts; with `release`, the package file is closed once the scripts
// are read, before the first runs, so that the application holds no
// descriptor of it (a host process that runs a package in itself may
// still extract its entries).
int runScriptsOf(bool release) {
  PyObject *main_mod = RQ_PyImport_AddModule("__main__");
  // The variables of the launcher's phases belong to the launcher; the
  // application never sees them, also not in a copy of the environment
  // that a module imported before the scripts (os, posix) already made.
  // (3.x keeps posix.environ with bytes keys.)
  std::string drop;
  for (const char *var : {kPass2, kPackageVariable}) {
    unsetenv(var);
    drop += "tuple(getattr(__import__('sys').modules.get(m), 'environ', {}).pop(";
    if (python3()) {
      drop += "k, None) for m, k in (('os', '";
      drop += var;
      drop += "'), ('posix', b'";
      drop += var;
      drop += "')))\n";
    } else {
      drop += "'";
      drop += var;
      drop += "', None) for m in ('os', 'posix'))\n";
    }
  }
  RQ_PyRun_SimpleString(drop.c_str());
  if (!main_mod) {
    printPendingError();
    puts("Cannot run the scripts: there is no module __main__");
    return -1;
  }
  // Every script is read before the first runs.
  std::vector<std::pair<TOC *, HeapBytes>> scripts;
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
    scripts.emplace_back(p, std::move(text));
  });
  if (release) releasePackageFile();
  for (auto &[p, text] : scripts) {
    if (rc != 0) break;
    std::string file = std::string(p->name) + ".py";
    PyRef s(python3()
                ? RQ_PyUnicode_DecodeFSDefault(file.c_str())
                : RQ_PyString_FromStringAndSize(file.data(), static_cast<ssize_t>(file.size())));
    if (s) RQ_PyObject_SetAttrString(main_mod, "__file__", s.get());
    printPendingError();
    rc = RQ_PyRun_SimpleString(reinterpret_cast<char *>(text.get()));
  }
  return rc;
}

}  // namespace
}  // namespace zot

int runScripts() {
  return runScriptsOf(false);
}

int doIt(int argc, char **argv) {
  if (loadPython() != 0) return -1;
  if (startPython(argc, argv) != 0) return -1;
  if (importModules() != 0) return -1;
  if (installZlibs() != 0) return -1;
  return runScriptsOf(true);
}
