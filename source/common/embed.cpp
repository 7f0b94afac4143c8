// The embedding interface: a host process runs a package inside itself.
//
// launchembedded opens a package that lies in a given directory, binds and
// starts the interpreter for it and runs its modules, module archives and
// scripts in the host's own process; nothing is extracted and no process is
// started. The host may then call functions that the scripts defined in
// "__main__", and ends with finalizePython. Calls that need the interpreter
// fail cleanly while none runs: before one was started, and after
// finalizePython.
#include "archive.h"
#include "interpreter.h"

using namespace zot;

int launchembedded(const char *archivePath, const char *archiveName) {
  if (setPaths(archivePath, archiveName) != 0) return -1;
  if (openArchive() != 0) return -1;
  if (loadPython() != 0) return -1;
  // With a count of 1 the start-up reads no argument: sys.argv is the
  // package file's path alone.
  char *argv[] = {state.f_archivename, nullptr};
  if (startPython(1, argv) != 0) return -1;
  RQ_PyRun_SimpleString("import sys;sys.frozen='dll'\n");
  if (importModules() != 0 || installZlibs() != 0 || runScripts() != 0) return -1;
  return 0;
}

int callSimpleEntryPoint(const char *name, int *presult) {
  if (!interpreterRunning()) return -1;
  PyObject *result = nullptr;
  // Leaves no interpreter error pending; the looked-up callable belongs to
  // the module's dictionary and is never released here.
  auto fail = [&result](int code) {
    if (result) RQ_Py_DecRef(result);
    if (RQ_PyErr_Occurred()) RQ_PyErr_Print();
    RQ_PyErr_Clear();
    return code;
  };
  PyObject *mainmod = RQ_PyImport_AddModule("__main__");
  if (!mainmod) return fail(-1);
  PyObject *func = RQ_PyDict_GetItemString(RQ_PyModule_GetDict(mainmod), name);
  if (!func) return fail(-2);
  result = RQ_PyObject_CallFunction(func, "");
  if (!result) return fail(-1);
  RQ_PyErr_Clear();
  // Only the low 32 bits of the converted value are kept.
  *presult = static_cast<int>(asLong(result));
  if (RQ_PyErr_Occurred()) return fail(-1);
  RQ_Py_DecRef(result);
  RQ_PyErr_Clear();
  return 0;
}

void finalizePython() {
  stopInterpreter();
}

int getPyVersion() {
  return static_cast<int>(pyvers());
}

int attachPython(int *) {
  return 0;
}

int findDigitalSignature() {
  return -1;
}
