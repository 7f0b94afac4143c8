// The interpreter host's internal interface, shared by the start-up, the
// application run and the embedding functions.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "zot.h"

namespace zot {

// Whether an interpreter started by startPython runs and has not been
// finalised since: the one answer to "may the interpreter be called".
bool interpreterRunning();

// Finalises the running interpreter: drops the cached cipher module, puts
// the refusing decryptor back, then calls Py_Finalize.
void stopInterpreter();

// A new reference, released with Py_DecRef when it goes.
struct DecRef {
  void operator()(PyObject *o) const { RQ_Py_DecRef(o); }
};
using PyRef = std::unique_ptr<PyObject, DecRef>;

// Prints and clears the interpreter's pending error, if there is one.
void printPendingError();

// The body of a Python 2 string literal (or Python 3 bytes literal)
// holding exactly the bytes `s`.
std::string pyEscape(std::string_view s);

// A Python expression for the file path `path` given as bytes: a string
// literal on 2.x; on 3.x a bytes literal decoded as the interpreter decodes
// file names (it needs "sys" in the namespace of the command).
std::string pathLiteral(std::string_view path);

// A new string object for a file name or argument given as bytes: the
// bytes themselves on 2.x, decoded as file names are on 3.x.
PyObject *fsString(const char *s);

// The value of an integer object (PyInt_AsLong on 2.x, PyLong_AsLong on
// 3.x); -1 with an error pending when it is none.
long asLong(PyObject *o);

}  // namespace zot
