// Runtime binding: opens the interpreter's shared library of the package's
// version and binds its entry points by name.
//
// The launcher is not linked against the interpreter. Every call into it
// goes through one exported pointer per symbol (RQ_ + the symbol's name),
// all of them listed once, in binding order, by ZOT_ENTRY_POINTS in zot.h;
// the definitions and the binding rows below are generated from that list.
// Library file: DIR + the library name of the cookie's version
// (libraryName, contract.h), with DIR the work path or, without one, the
// home path. The library is opened with
// RTLD_NOW | RTLD_GLOBAL and never closed.
#include <dlfcn.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <type_traits>

#include "archive.h"
#include "staging.h"

// --- The entry points -------------------------------------------------------
#define ZOT_DEFINE_FLAG(name, from, until) __VAR__##name *RQ_##name = nullptr;
#define ZOT_DEFINE_FUNC(name, result, params, from, until) __PROC__##name RQ_##name = nullptr;
ZOT_ENTRY_POINTS(ZOT_DEFINE_FLAG, ZOT_DEFINE_FUNC)
#undef ZOT_DEFINE_FLAG
#undef ZOT_DEFINE_FUNC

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
  uint32_t from, until;  // the versions it is looked up for, as major * 100 + minor
};

#define ZOT_FLAG_ROW(name, from, until) {#name, bindTo<RQ_##name>, from, until},
#define ZOT_FUNC_ROW(name, result, params, from, until) {#name, bindTo<RQ_##name>, from, until},
constexpr Binding kBindings[] = {ZOT_ENTRY_POINTS(ZOT_FLAG_ROW, ZOT_FUNC_ROW)};
#undef ZOT_FLAG_ROW
#undef ZOT_FUNC_ROW

}  // namespace
}  // namespace zot

using namespace zot;

int mapNames(void *dll) {
  uint32_t v = pyVersion();
  for (const Binding &b : kBindings) {
    if (v < b.from || v > b.until) continue;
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
  const char *work = runDirectory.workpath();
  const char *dir = work ? work : state.f_homepath;
  std::string file = libraryName();
  char path[kPathBuf];
  if (!joinInto(path, sizeof path, {dir, file.c_str()})) {
    printf("Path too long: %s%s\n", dir, file.c_str());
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
