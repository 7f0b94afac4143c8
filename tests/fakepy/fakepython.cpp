// A recording stand-in for the Python 2 interpreter library.
//
// It exports the symbols the launcher binds (those of Python 3 as well,
// unless built with -DOMIT_PY3) and prints one line on
// standard output for each call whose arguments matter, so a test sees the
// launcher's calls in order, interleaved with the launcher's own messages
// (both write through the same C stdout). Building with -DOMIT_<symbol>
// leaves that symbol out, to exercise the binding failures.
//
// Behaviour that a test can steer through the environment:
//   FAKEPY_FAIL=TEXT   PyRun_SimpleString returns -1 for commands holding TEXT
//   FAKEPY_ERROR=1     PyErr_Occurred reports a pending error
// Decryption is the identity: the cipher object's "decrypt" hands its input
// back, so an "encrypted" entry is its key followed by a plain zlib stream.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "zot.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#define FAKE_FLAG(name)                                \
  extern "C" {                                         \
  __attribute__((visibility("default"))) int name = 0; \
  }

struct PyObject {
  long value;        // for PyInt_AsLong
  const char *text;  // for PyString_AsString
};
struct PyThreadState {};

namespace {

// Modules, dictionaries, functions, code, lists; true as a truth value.
PyObject gObject{1, ""};
PyObject gBlockSize{16, ""};  // the cipher module's block_size
PyObject gLength{0, ""};      // len() of the last plain text
char gPlainBuf[1 << 16];
PyObject gPlain{0, gPlainBuf};
PyThreadState gThread;

bool errorPending() {
  const char *e = getenv("FAKEPY_ERROR");
  return e && *e;
}

}  // namespace

#ifndef OMIT_Py_FrozenFlag
FAKE_FLAG(Py_FrozenFlag)
#define FROZEN Py_FrozenFlag
#else
#define FROZEN -1
#endif
#ifndef OMIT_Py_NoSiteFlag
FAKE_FLAG(Py_NoSiteFlag)
#define NOSITE Py_NoSiteFlag
#else
#define NOSITE -1
#endif
#ifndef OMIT_Py_OptimizeFlag
FAKE_FLAG(Py_OptimizeFlag)
#define OPTIMIZE Py_OptimizeFlag
#else
#define OPTIMIZE -1
#endif
#ifndef OMIT_Py_VerboseFlag
FAKE_FLAG(Py_VerboseFlag)
#define VERBOSE Py_VerboseFlag
#else
#define VERBOSE -1
#endif

namespace {
const char *gHome = nullptr;  // what Py_SetPythonHome was given
}  // namespace

#ifndef OMIT_Py_SetPythonHome
FAKE_EXPORT void Py_SetPythonHome(char *home) {
  gHome = home;
}
#endif
#ifndef OMIT_Py_Initialize
FAKE_EXPORT void Py_Initialize() {
  const char *pp = getenv("PYTHONPATH");
  printf("Py_Initialize frozen=%d nosite=%d optimize=%d verbose=%d PYTHONPATH=%s home=%s\n", FROZEN,
         NOSITE, OPTIMIZE, VERBOSE, pp ? pp : "(unset)", gHome ? gHome : "(unset)");
}
#endif
#ifndef OMIT_Py_Finalize
FAKE_EXPORT void Py_Finalize() {
  printf("Py_Finalize\n");
}
#endif
#ifndef OMIT_Py_IncRef
FAKE_EXPORT void Py_IncRef(PyObject *) {}
#endif
#ifndef OMIT_Py_DecRef
FAKE_EXPORT void Py_DecRef(PyObject *) {}
#endif
#ifndef OMIT_PyImport_ExecCodeModule
FAKE_EXPORT PyObject *PyImport_ExecCodeModule(char *name, PyObject *) {
  printf("PyImport_ExecCodeModule %s\n", name);
  return &gObject;
}
#endif
#ifndef OMIT_PyRun_SimpleString
FAKE_EXPORT int PyRun_SimpleString(const char *cmd) {
  printf("PyRun_SimpleString [%s]\n", cmd);
  const char *fail = getenv("FAKEPY_FAIL");
  return fail && *fail && strstr(cmd, fail) ? -1 : 0;
}
#endif
#ifndef OMIT_PyString_FromStringAndSize
FAKE_EXPORT PyObject *PyString_FromStringAndSize(const char *s, long n) {
  printf("PyString_FromStringAndSize %.*s\n", static_cast<int>(n), s);
  return &gObject;
}
#endif
#ifndef OMIT_PySys_SetArgv
FAKE_EXPORT int PySys_SetArgv(int, char **) {
  return 0;
}
#endif
#ifndef OMIT_Py_SetProgramName
FAKE_EXPORT void Py_SetProgramName(char *name) {
  printf("Py_SetProgramName %s\n", name);
}
#endif
#ifndef OMIT_PyImport_GetMagicNumber
// The magic number of the stand-in's compiled modules: their headers begin
// with "HEAD".
FAKE_EXPORT long PyImport_GetMagicNumber() {
  return 'H' | 'E' << 8 | 'A' << 16 | 'D' << 24;
}
#endif
#ifndef OMIT_PyImport_ImportModule
FAKE_EXPORT PyObject *PyImport_ImportModule(const char *name) {
  printf("PyImport_ImportModule %s\n", name);
  return &gObject;
}
#endif
#ifndef OMIT_PyImport_AddModule
FAKE_EXPORT PyObject *PyImport_AddModule(const char *) {
  return &gObject;
}
#endif
#ifndef OMIT_PyObject_SetAttrString
FAKE_EXPORT int PyObject_SetAttrString(PyObject *, const char *name, PyObject *) {
  printf("PyObject_SetAttrString %s\n", name);
  return 0;
}
#endif
#ifndef OMIT_PyList_New
FAKE_EXPORT PyObject *PyList_New(long) {
  return &gObject;
}
#endif
#ifndef OMIT_PyList_Append
FAKE_EXPORT int PyList_Append(PyObject *, PyObject *) {
  return 0;
}
#endif
#ifndef OMIT_Py_BuildValue
FAKE_EXPORT PyObject *Py_BuildValue(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (strcmp(fmt, "s") == 0) printf("Py_BuildValue %s\n", va_arg(ap, const char *));
  va_end(ap);
  return &gObject;
}
#endif
#ifndef OMIT_PyFile_FromString
FAKE_EXPORT PyObject *PyFile_FromString(char *, char *) {
  return &gObject;
}
#endif
#ifndef OMIT_PyString_AsString
FAKE_EXPORT char *PyString_AsString(PyObject *o) {
  return const_cast<char *>(o->text);
}
#endif
#ifndef OMIT_PyObject_CallFunction
FAKE_EXPORT PyObject *PyObject_CallFunction(PyObject *, const char *fmt, ...) {
  // The calls with data: marshal.loads and the cipher module's new.
  if (strncmp(fmt, "s#", 2) == 0) printf("PyObject_CallFunction %s\n", fmt);
  return &gObject;
}
#endif
#ifndef OMIT_PyModule_GetDict
FAKE_EXPORT PyObject *PyModule_GetDict(PyObject *) {
  return &gObject;
}
#endif
#ifndef OMIT_PyDict_GetItemString
FAKE_EXPORT PyObject *PyDict_GetItemString(PyObject *, const char *key) {
  return strcmp(key, "block_size") == 0 ? &gBlockSize : &gObject;
}
#endif
#ifndef OMIT_PyErr_Clear
FAKE_EXPORT void PyErr_Clear() {}
#endif
#ifndef OMIT_PyErr_Occurred
FAKE_EXPORT PyObject *PyErr_Occurred() {
  return errorPending() ? &gObject : nullptr;
}
#endif
#ifndef OMIT_PyErr_Print
FAKE_EXPORT void PyErr_Print() {
  printf("PyErr_Print\n");
}
#endif
#ifndef OMIT_PyObject_CallObject
FAKE_EXPORT PyObject *PyObject_CallObject(PyObject *, PyObject *) {
  return &gObject;
}
#endif
#ifndef OMIT_PyObject_CallMethod
FAKE_EXPORT PyObject *PyObject_CallMethod(PyObject *, const char *name, const char *fmt, ...) {
  if (strcmp(name, "__len__") == 0) return &gLength;
  if (strcmp(name, "decrypt") != 0 || !fmt || strcmp(fmt, "s#") != 0) return nullptr;
  va_list ap;
  va_start(ap, fmt);
  const char *data = va_arg(ap, const char *);
  int n = va_arg(ap, int);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) > sizeof gPlainBuf) return nullptr;
  memcpy(gPlainBuf, data, static_cast<size_t>(n));
  gLength.value = n;
  return &gPlain;
}
#endif
#ifndef OMIT_PySys_AddWarnOption
FAKE_EXPORT void PySys_AddWarnOption(char *option) {
  printf("PySys_AddWarnOption %s\n", option);
}
#endif
#ifndef OMIT_PyEval_InitThreads
FAKE_EXPORT void PyEval_InitThreads() {}
#endif
#ifndef OMIT_PyEval_AcquireThread
FAKE_EXPORT void PyEval_AcquireThread(PyThreadState *) {}
#endif
#ifndef OMIT_PyEval_ReleaseThread
FAKE_EXPORT void PyEval_ReleaseThread(PyThreadState *) {}
#endif
#ifndef OMIT_PyThreadState_Swap
FAKE_EXPORT PyThreadState *PyThreadState_Swap(PyThreadState *) {
  return &gThread;
}
#endif
#ifndef OMIT_Py_NewInterpreter
FAKE_EXPORT PyThreadState *Py_NewInterpreter() {
  return &gThread;
}
#endif
#ifndef OMIT_Py_EndInterpreter
FAKE_EXPORT void Py_EndInterpreter(PyThreadState *) {}
#endif
#ifndef OMIT_PyInt_AsLong
FAKE_EXPORT long PyInt_AsLong(PyObject *o) {
  return o->value;
}
#endif
#ifndef OMIT_PySys_SetObject
FAKE_EXPORT int PySys_SetObject(char *, PyObject *) {
  return 0;
}
#endif

// The Python 3 rows, present so that a stand-in of a 2.x library that
// wrongly asked for them would bind; a 2.x package must never call them.
#ifndef OMIT_PY3
FAKE_FLAG(Py_NoUserSiteDirectory)
FAKE_FLAG(Py_UnbufferedStdioFlag)
FAKE_FLAG(Py_UTF8Mode)
FAKE_EXPORT wchar_t *Py_DecodeLocale(const char *, size_t *) {
  printf("Py_DecodeLocale\n");
  return nullptr;
}
FAKE_EXPORT void PyMem_RawFree(void *) {
  printf("PyMem_RawFree\n");
}
FAKE_EXPORT PyObject *PyUnicode_DecodeFSDefault(const char *) {
  printf("PyUnicode_DecodeFSDefault\n");
  return nullptr;
}
FAKE_EXPORT PyObject *PyBytes_FromStringAndSize(const char *, long) {
  printf("PyBytes_FromStringAndSize\n");
  return nullptr;
}
FAKE_EXPORT char *PyBytes_AsString(PyObject *) {
  printf("PyBytes_AsString\n");
  return nullptr;
}
FAKE_EXPORT long PyLong_AsLong(PyObject *) {
  printf("PyLong_AsLong\n");
  return -1;
}
FAKE_EXPORT PyObject *PyMarshal_ReadObjectFromString(const char *, long) {
  printf("PyMarshal_ReadObjectFromString\n");
  return nullptr;
}
#endif

#ifdef FAKEPY_CHECK_TABLE
// The complete stand-in defines every entry point with the type the
// launcher binds it as.
#define FAKE_CHECK_FLAG(name, from, until) \
  static_assert(std::is_same_v<decltype(&name), __VAR__##name *>);
#define FAKE_CHECK_FUNC(name, result, params, from, until) \
  static_assert(std::is_same_v<decltype(&name), __PROC__##name>);
ZOT_ENTRY_POINTS(FAKE_CHECK_FLAG, FAKE_CHECK_FUNC)
#endif
