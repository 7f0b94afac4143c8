// Runtime binding: opens the interpreter's shared library of the package's
// version and binds its entry points by name.
//
// The launcher is not linked against the interpreter. Every call into it
// goes through one exported pointer per symbol (RQ_ + the symbol's name),
// all of them listed once, in binding order, by ZOT_ENTRY_POINTS in zot.h;
// the definitions and the binding rows below are generated from that list.
// Library file: DIR + "libpython" + major + "." + minor + ".so.1.0", with
// DIR the work path or, without one, the home path, and major.minor from the
// cookie's pyvers (major * 10 + minor). The library is opened with
// RTLD_NOW | RTLD_GLOBAL and never closed.
#include <dlfcn.h>

#include <cstdio>
#include <iterator>
#include <type_traits>

#include "archive.h"

// --- The entry points -------------------------------------------------------
#define ZOT_DEFINE_FLAG(name) __VAR__##name *RQ_##name = nullptr;
#define ZOT_DEFINE_FUNC(name, result, params, since) __PROC__##name RQ_##name = nullptr;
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
  uint32_t since;  // looked up only for interpreters newer than this
};

#define ZOT_FLAG_ROW(name) {#name, bindTo<RQ_##name>, 0},
#define ZOT_FUNC_ROW(name, result, params, since) {#name, bindTo<RQ_##name>, since},
constexpr Binding kBindings[] = {ZOT_ENTRY_POINTS(ZOT_FLAG_ROW, ZOT_FUNC_ROW)};
#undef ZOT_FLAG_ROW
#undef ZOT_FUNC_ROW

}  // namespace
}  // namespace zot

using namespace zot;

int mapNames(void *dll) {
  for (const Binding &b : kBindings) {
    if (b.since != 0 && pyvers() <= b.since) continue;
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
  if (!joinInto(path, sizeof path, {dir, file})) {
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
