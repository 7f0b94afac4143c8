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
 * written first. */
#include <Python.h>
#include <langinfo.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

static PyMethodDef methods[] = {
    {"setup", setup, METH_NOARGS, "Sets the encodings that start-up derives from the locale."},
    {"unbuffered", unbuffered, METH_NOARGS, "Makes the standard C streams unbuffered."},
    {NULL, NULL, 0, NULL}};

PyMODINIT_FUNC init_zotinit(void) {
  Py_InitModule("_zotinit", methods);
}
