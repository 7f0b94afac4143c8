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
 * so that start-up loads no extension module but this one. Eight bytes are
 * folded per step through eight tables (slicing by 8), built when the
 * module is initialised. */
#include <Python.h>
#include <langinfo.h>
#include <locale.h>
#include <stdint.h>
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

/* crc_table[0] is the byte-at-a-time table; crc_table[k][b] is the CRC of
 * byte b followed by k zero bytes. */
static uint32_t crc_table[8][256];

static void crc_init(void) {
  for (uint32_t b = 0; b < 256; b++) {
    uint32_t c = b;
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    crc_table[0][b] = c;
  }
  for (uint32_t b = 0; b < 256; b++)
    for (int k = 1; k < 8; k++)
      crc_table[k][b] = (crc_table[k - 1][b] >> 8) ^ crc_table[0][crc_table[k - 1][b] & 0xffu];
}

static uint32_t crc_update(uint32_t crc, const unsigned char *p, size_t n) {
  crc = ~crc;
  for (; n >= 8; p += 8, n -= 8) {
    /* The bytes are combined one by one, so the result does not depend
     * on the machine's byte order or on alignment. */
    uint32_t lo =
        crc ^ ((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
    crc = crc_table[7][lo & 0xffu] ^ crc_table[6][(lo >> 8) & 0xffu] ^
          crc_table[5][(lo >> 16) & 0xffu] ^ crc_table[4][lo >> 24] ^ crc_table[3][p[4]] ^
          crc_table[2][p[5]] ^ crc_table[1][p[6]] ^ crc_table[0][p[7]];
  }
  while (n--) crc = (crc >> 8) ^ crc_table[0][(crc ^ *p++) & 0xffu];
  return ~crc;
}

static PyObject *crc32(PyObject *self, PyObject *args) {
  (void)self;
  Py_buffer data;
  unsigned int value = 0; /* "I": a negative zlib.crc32 result is taken modulo 2**32 */
  if (!PyArg_ParseTuple(args, "s*|I:crc32", &data, &value)) return NULL;
  uint32_t crc;
  if (data.len > 65536) {
    /* Long data is summed without the interpreter lock, as zlib does. */
    PyThreadState *saved = PyEval_SaveThread();
    crc = crc_update(value, data.buf, (size_t)data.len);
    PyEval_RestoreThread(saved);
  } else {
    crc = crc_update(value, data.buf, (size_t)data.len);
  }
  PyBuffer_Release(&data);
  return PyInt_FromSize_t(crc);
}

static PyMethodDef methods[] = {
    {"setup", setup, METH_NOARGS, "Sets the encodings that start-up derives from the locale."},
    {"unbuffered", unbuffered, METH_NOARGS, "Makes the standard C streams unbuffered."},
    {"crc32", crc32, METH_VARARGS,
     "crc32(data[, value]): the CRC-32 of data continued from value, unsigned."},
    {NULL, NULL, 0, NULL}};

PyMODINIT_FUNC init_zotinit(void) {
  crc_init();
  Py_InitModule("_zotinit", methods);
}
