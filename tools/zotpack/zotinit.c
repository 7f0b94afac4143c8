/* _zotinit: what the interpreter's start-up does with the locale's
 * character set, done again once the frozen program's codecs can be
 * imported.
 *
 * At Py_Initialize the interpreter looks the locale's codec up to set the
 * file-system encoding and, for standard streams that are terminals (all
 * of them when PYTHONIOENCODING is set), their encoding. In a frozen
 * program that lookup fails, since the encodings package lives in the
 * module archive, which is not reachable until the bootstrap has run; the
 * interpreter then leaves those encodings unset. setup() repeats the work
 * with the same rules, after the bootstrap imported encodings.
 *
 * unbuffered() does what python2.7's main() does for -u and
 * PYTHONUNBUFFERED before the interpreter starts: the C streams under
 * sys.stdin, sys.stdout and sys.stderr lose their buffers, so that what a
 * program writes reaches a pipe at once. What is buffered so far is
 * written first.
 *
 * crc32(data[, value]) is the standard CRC-32 (the reflected polynomial
 * 0xEDB88320, as zlib's crc32 and zip use), continuing from `value` (0 by
 * default) and returned as an unsigned 32-bit number: zlib.crc32(data,
 * value) & 0xffffffff. The module-archive importer checks every archive
 * item with it before using the item; it is here, and not taken from zlib,
 * so that start-up loads no extension module but this one. It is
 * libdeflate's (linked in statically), which folds with carry-less
 * multiplication where the processor has it.
 *
 * inflate(data, size) returns the `size` bytes that the zlib stream `data`
 * (RFC 1950) inflates to, decoded by libdeflate, several times as fast as
 * the zlib module: the importer inflates every compressed archive item
 * with it. It returns None, and leaves telling what is wrong to zlib,
 * unless `data` is one whole stream that uses every byte and yields
 * exactly `size` bytes; so it accepts nothing zlib would refuse that an
 * encoder writes. (libdeflate is laxer than zlib only on streams no
 * encoder produces, whose result is then still the stream's checked
 * Adler-32 and length.)
 *
 * load(loader, fullname) is the module-archive importer's load_module on
 * 2.7, in C, so that tracebacks through an import show no frame of the
 * importer (below).
 *
 * Built for Python 2.7, and once for every Python 3 from 3.6 on: with
 * Py_LIMITED_API 0x03060000 against the 3.6 headers, the stable ABI, so
 * one file serves 3.6-3.13. On Python 3 the module has crc32 and inflate
 * only: the interpreter sets its encodings at start-up (the codecs come
 * from the start-up zip, not from the module archive) and its standard
 * streams are io objects, which do not use the C streams. There data is
 * a read-only bytes-like object that needs no release (bytes; not str,
 * bytearray or memoryview: the limited API of 3.6 has no Py_buffer), and
 * the results are int and bytes. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <langinfo.h>
#include <libdeflate.h>
#include <locale.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if PY_MAJOR_VERSION < 3
/* The locale's codeset when a codec of that name exists, else NULL; the
 * locale is left as it was. */
static char *locale_codeset(void) {
  char *saved = strdup(setlocale(LC_CTYPE, NULL));
  char *codeset = NULL;
  setlocale(LC_CTYPE, "");
  const char *name = nl_langinfo(CODESET);
  if (name && *name) {
    PyObject *enc = PyCodec_Encoder(name);
    if (enc) {
      codeset = strdup(name);
      Py_DECREF(enc);
    } else {
      PyErr_Clear();
    }
  }
  setlocale(LC_CTYPE, saved);
  free(saved);
  return codeset;
}

static void set_stream(const char *name, int overridden, const char *codeset, const char *errors) {
  PyObject *stream = PySys_GetObject((char *)name);
  if (!stream || !PyFile_Check(stream)) return;
  PyObject *tty = PyObject_CallMethod(stream, "isatty", "");
  if (!tty) PyErr_Clear();
  if (overridden || (tty && PyObject_IsTrue(tty)))
    if (!PyFile_SetEncodingAndErrors(stream, codeset, (char *)errors)) PyErr_Clear();
  Py_XDECREF(tty);
}

static PyObject *setup(PyObject *self, PyObject *args) {
  (void)self;
  (void)args;
  char *codeset = NULL, *errors = NULL;
  int overridden = 0;
  const char *env = Py_GETENV("PYTHONIOENCODING");
  if (env && *env) {
    codeset = strdup(env);
    errors = strchr(codeset, ':');
    if (errors) *errors++ = '\0';
    overridden = 1;
  }
  char *loc = locale_codeset();
  if (!Py_FileSystemDefaultEncoding && loc) Py_FileSystemDefaultEncoding = strdup(loc);
  if (!overridden) codeset = loc ? strdup(loc) : NULL;
  if (codeset && *codeset) {
    set_stream("stdin", overridden, codeset, errors);
    set_stream("stdout", overridden, codeset, errors);
    set_stream("stderr", overridden, codeset, errors);
  }
  free(codeset);
  free(loc);
  Py_RETURN_NONE;
}

static PyObject *unbuffered(PyObject *self, PyObject *args) {
  (void)self;
  (void)args;
  fflush(stdout);
  fflush(stderr);
  setvbuf(stdin, NULL, _IONBF, BUFSIZ);
  setvbuf(stdout, NULL, _IONBF, BUFSIZ);
  setvbuf(stderr, NULL, _IONBF, BUFSIZ);
  Py_RETURN_NONE;
}
#endif

static uint32_t crc_update(uint32_t crc, const void *p, size_t n) {
  return libdeflate_crc32(crc, p, n);
}

static PyObject *crc32(PyObject *self, PyObject *args) {
  (void)self;
  unsigned int value = 0; /* "I": a negative zlib.crc32 result is taken modulo 2**32 */
#if PY_MAJOR_VERSION < 3
  Py_buffer data;
  if (!PyArg_ParseTuple(args, "s*|I:crc32", &data, &value)) return NULL;
  const void *buf = data.buf;
  Py_ssize_t len = data.len;
#else
  const char *buf;
  Py_ssize_t len;
  if (!PyArg_ParseTuple(args, "y#|I:crc32", &buf, &len, &value)) return NULL;
#endif
  uint32_t crc;
  if (len > 65536) {
    /* Long data is summed without the interpreter lock, as zlib does (the
     * arguments keep it alive; on Python 3 it cannot change). */
    PyThreadState *saved = PyEval_SaveThread();
    crc = crc_update(value, buf, (size_t)len);
    PyEval_RestoreThread(saved);
  } else {
    crc = crc_update(value, buf, (size_t)len);
  }
#if PY_MAJOR_VERSION < 3
  PyBuffer_Release(&data);
  return PyInt_FromSize_t(crc);
#else
  return PyLong_FromSize_t(crc);
#endif
}

/* One decompressor for the process, used with the interpreter lock held
 * (items are small: the lock is not worth releasing). */
static struct libdeflate_decompressor *decompressor;

static PyObject *inflate(PyObject *self, PyObject *args) {
  (void)self;
  Py_ssize_t size;
#if PY_MAJOR_VERSION < 3
  Py_buffer data;
  if (!PyArg_ParseTuple(args, "s*n:inflate", &data, &size)) return NULL;
  const void *buf = data.buf;
  Py_ssize_t len = data.len;
#define RELEASE_DATA() PyBuffer_Release(&data)
#define NEW_BYTES PyString_FromStringAndSize
#define BYTES_OF PyString_AS_STRING
#else
  const char *buf;
  Py_ssize_t len;
  if (!PyArg_ParseTuple(args, "y#n:inflate", &buf, &len, &size)) return NULL;
#define RELEASE_DATA() (void)0
#define NEW_BYTES PyBytes_FromStringAndSize
#define BYTES_OF PyBytes_AsString
#endif
  if (size < 0) {
    RELEASE_DATA();
    PyErr_SetString(PyExc_ValueError, "negative size");
    return NULL;
  }
  if (!decompressor && !(decompressor = libdeflate_alloc_decompressor())) {
    RELEASE_DATA();
    return PyErr_NoMemory();
  }
  PyObject *out = NEW_BYTES(NULL, size);
  if (!out) {
    RELEASE_DATA();
    return NULL;
  }
  size_t used = 0, made = 0;
  enum libdeflate_result r = libdeflate_zlib_decompress_ex(
      decompressor, buf, (size_t)len, BYTES_OF(out), (size_t)size, &used, &made);
  int whole = r == LIBDEFLATE_SUCCESS && used == (size_t)len && made == (size_t)size;
  RELEASE_DATA();
  if (!whole) {
    Py_DECREF(out);
    Py_RETURN_NONE;
  }
  return out;
}

#if PY_MAJOR_VERSION < 3
/* load(loader, fullname): the module-archive importer's load_module on
 * 2.7, run from C so that no frame of the importer lies between the import
 * statement and the module's code: a traceback through an import shows
 * the importing line, then the module's lines, as python2.7's own import
 * shows them. loader._prepare(fullname) gives the module loaded whole (an
 * extension module, site), or (module, code, fresh); the code then runs in
 * the module's namespace, and loader._fix(fullname) applies the module's
 * run-time fixes. When either raises, a module this call made (fresh)
 * leaves sys.modules again. The result is sys.modules[fullname]. */
static PyObject *load(PyObject *self, PyObject *args) {
  PyObject *loader, *name, *mod, *code;
  int fresh;
  (void)self;
  if (!PyArg_ParseTuple(args, "OS:load", &loader, &name)) return NULL;
  PyObject *prepared = PyObject_CallMethod(loader, "_prepare", "O", name);
  if (!prepared || !PyTuple_Check(prepared)) return prepared;
  if (!PyArg_ParseTuple(prepared, "OO!i:load", &mod, &PyCode_Type, &code, &fresh)) {
    Py_DECREF(prepared);
    return NULL;
  }
  PyObject *dict = PyObject_GetAttrString(mod, "__dict__");
  PyObject *ran = NULL;
  if (dict && (PyDict_GetItemString(dict, "__builtins__") ||
               PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins()) == 0))
    ran = PyEval_EvalCode((PyCodeObject *)code, dict, dict);
  Py_XDECREF(dict);
  Py_DECREF(prepared);
  PyObject *fixed = ran ? PyObject_CallMethod(loader, "_fix", "O", name) : NULL;
  Py_XDECREF(ran);
  if (!fixed) {
    if (fresh) {
      PyObject *type, *value, *traceback;
      PyErr_Fetch(&type, &value, &traceback);
      if (PyDict_DelItem(PyImport_GetModuleDict(), name) != 0) PyErr_Clear();
      PyErr_Restore(type, value, traceback);
    }
    return NULL;
  }
  Py_DECREF(fixed);
  PyObject *result = PyDict_GetItem(PyImport_GetModuleDict(), name);
  if (!result) {
    PyErr_SetObject(PyExc_KeyError, name);
    return NULL;
  }
  Py_INCREF(result);
  return result;
}
#endif

static PyMethodDef methods[] = {
#if PY_MAJOR_VERSION < 3
    {"setup", setup, METH_NOARGS, "Sets the encodings that start-up derives from the locale."},
    {"unbuffered", unbuffered, METH_NOARGS, "Makes the standard C streams unbuffered."},
    {"load", load, METH_VARARGS,
     "load(loader, fullname): the module run by loader, with no frame of the loader's."},
#endif
    {"crc32", crc32, METH_VARARGS,
     "crc32(data[, value]): the CRC-32 of data continued from value, unsigned."},
    {"inflate", inflate, METH_VARARGS,
     "inflate(data, size): the size bytes of the one whole zlib stream data, or None."},
    {NULL, NULL, 0, NULL}};

#if PY_MAJOR_VERSION < 3
PyMODINIT_FUNC init_zotinit(void) {
  Py_InitModule("_zotinit", methods);
}
#else
static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "_zotinit", NULL, -1, methods, NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit__zotinit(void) {
  return PyModule_Create(&module);
}
#endif
