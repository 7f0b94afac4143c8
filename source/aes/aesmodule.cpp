// The cipher module "AES" for the embedded interpreter, through which the
// launcher decrypts encrypted package entries. Built twice from this file:
// against Python 2.7 (build/AES.so), and against the 3.6 headers with the
// limited API (build/py3/AES.so), so that one file serves every Python 3
// from 3.6 on: it uses only the stable ABI, makes its type with
// PyType_FromSpec and its module with a PyModuleDef.
//
// Interface, as the launcher and any build tool use it:
//   AES.new(key, mode, iv) -> cipher object
//       key   a string (bytes on 3.x) of 32 bytes (AES-256)
//       mode  AES.MODE_CFB, the only mode offered
//       iv    a string (bytes on 3.x) of AES.block_size (16) bytes
//   cipher.encrypt(data), cipher.decrypt(data) -> a string (bytes on 3.x)
//       of len(data)
//   AES.block_size = 16, AES.key_size = 32, AES.MODE_CFB = 3
// The cipher is AES-256 in cipher feedback mode with 128-bit segments
// (OpenSSL's aes-256-cfb128). Data of any length is accepted, and
// successive calls on one object continue the same stream; an object
// either encrypts or decrypts, never both. Wrong key or IV lengths, and any
// other mode, raise ValueError.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr int kBlockSize = 16;
constexpr int kKeySize = 32;
constexpr long kModeCfb = 3;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

enum class Direction { kUnset, kEncrypt, kDecrypt };

struct Cipher {
  PyObject_HEAD
      // Members below are constructed in place after the object's allocation
      // and destroyed before its release.
      std::unique_ptr<EVP_CIPHER_CTX, CtxFree>
          ctx;
  Direction direction;
  unsigned char key[kKeySize];
  unsigned char iv[kBlockSize];
};

#if PY_MAJOR_VERSION >= 3
#define AES_DATA_FORMAT "y#"
#define AES_NEW_FORMAT "y#ly#:new"
#define AesBytes_FromStringAndSize PyBytes_FromStringAndSize
#define AesBytes_AsString PyBytes_AsString
// Made by PyType_FromSpec: a heap type, which every instance holds a
// reference to (PyType_GenericAlloc takes it, the deallocator drops it).
PyTypeObject *cipherType = nullptr;
#else
#define AES_DATA_FORMAT "s#"
#define AES_NEW_FORMAT "s#ls#:new"
#define AesBytes_FromStringAndSize PyString_FromStringAndSize
#define AesBytes_AsString PyString_AsString
PyTypeObject CipherType;
PyTypeObject *cipherType = &CipherType;
#endif

void cipherDealloc(PyObject *self) {
  reinterpret_cast<Cipher *>(self)->ctx.~unique_ptr();
#if PY_MAJOR_VERSION >= 3
  PyTypeObject *type = Py_TYPE(self);
  PyObject_Free(self);
  Py_DECREF(type);
#else
  PyObject_Del(self);
#endif
}

// Encrypts or decrypts `args`' one string argument; the first call fixes
// the object's direction.
PyObject *cipherUpdate(PyObject *self, PyObject *args, Direction dir) {
  auto *c = reinterpret_cast<Cipher *>(self);
  const char *data;
  Py_ssize_t n;
  if (!PyArg_ParseTuple(
          args,
          dir == Direction::kEncrypt ? AES_DATA_FORMAT ":encrypt" : AES_DATA_FORMAT ":decrypt",
          &data, &n))
    return nullptr;
  if (c->direction == Direction::kUnset) {
    if (EVP_CipherInit_ex(c->ctx.get(), EVP_aes_256_cfb128(), nullptr, c->key, c->iv,
                          dir == Direction::kEncrypt ? 1 : 0) != 1) {
      PyErr_SetString(PyExc_RuntimeError, "the cipher cannot be initialised");
      return nullptr;
    }
    c->direction = dir;
  } else if (c->direction != dir) {
    PyErr_SetString(PyExc_TypeError, dir == Direction::kEncrypt
                                         ? "encrypt() after decrypt() on one cipher object"
                                         : "decrypt() after encrypt() on one cipher object");
    return nullptr;
  }
  PyObject *out = AesBytes_FromStringAndSize(nullptr, n);
  if (!out) return nullptr;
  auto *dst = reinterpret_cast<unsigned char *>(AesBytes_AsString(out));
  const auto *src = reinterpret_cast<const unsigned char *>(data);
  // A feedback mode yields exactly as many bytes as it is given; OpenSSL
  // takes int counts, so long inputs go in pieces.
  for (Py_ssize_t done = 0; done < n;) {
    int piece = static_cast<int>(n - done > INT_MAX ? INT_MAX : n - done), got = 0;
    if (EVP_CipherUpdate(c->ctx.get(), dst + done, &got, src + done, piece) != 1 || got != piece) {
      Py_DECREF(out);
      PyErr_SetString(PyExc_RuntimeError, "the cipher failed");
      return nullptr;
    }
    done += piece;
  }
  return out;
}

PyObject *cipherEncrypt(PyObject *self, PyObject *args) {
  return cipherUpdate(self, args, Direction::kEncrypt);
}

PyObject *cipherDecrypt(PyObject *self, PyObject *args) {
  return cipherUpdate(self, args, Direction::kDecrypt);
}

PyMethodDef cipherMethods[] = {
    {"encrypt", cipherEncrypt, METH_VARARGS, "encrypt(data) -> cipher text of len(data)"},
    {"decrypt", cipherDecrypt, METH_VARARGS, "decrypt(data) -> plain text of len(data)"},
    {nullptr, nullptr, 0, nullptr},
};

PyObject *aesNew(PyObject *, PyObject *args) {
  const char *key, *iv;
  Py_ssize_t keylen, ivlen;
  long mode;
  if (!PyArg_ParseTuple(args, AES_NEW_FORMAT, &key, &keylen, &mode, &iv, &ivlen)) return nullptr;
  if (keylen != kKeySize) {
    PyErr_Format(PyExc_ValueError, "AES key must be %d bytes long", kKeySize);
    return nullptr;
  }
  if (mode != kModeCfb) {
    PyErr_SetString(PyExc_ValueError, "only MODE_CFB is supported");
    return nullptr;
  }
  if (ivlen != kBlockSize) {
    PyErr_Format(PyExc_ValueError, "IV must be %d bytes long", kBlockSize);
    return nullptr;
  }
#if PY_MAJOR_VERSION >= 3
  auto *c = reinterpret_cast<Cipher *>(PyType_GenericAlloc(cipherType, 0));
#else
  Cipher *c = PyObject_New(Cipher, cipherType);
#endif
  if (!c) return nullptr;
  new (&c->ctx) std::unique_ptr<EVP_CIPHER_CTX, CtxFree>(EVP_CIPHER_CTX_new());
  c->direction = Direction::kUnset;
  memcpy(c->key, key, kKeySize);
  memcpy(c->iv, iv, kBlockSize);
  if (!c->ctx) {
    Py_DECREF(c);
    return PyErr_NoMemory();
  }
  return reinterpret_cast<PyObject *>(c);
}

PyMethodDef moduleMethods[] = {
    {"new", aesNew, METH_VARARGS, "new(key, mode, iv) -> AES-256-CFB cipher object"},
    {nullptr, nullptr, 0, nullptr},
};

void addConstants(PyObject *m) {
  PyModule_AddIntConstant(m, "block_size", kBlockSize);
  PyModule_AddIntConstant(m, "key_size", kKeySize);
  PyModule_AddIntConstant(m, "MODE_CFB", kModeCfb);
}

#if PY_MAJOR_VERSION >= 3
PyType_Slot cipherSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(cipherDealloc)},
    {Py_tp_methods, cipherMethods},
    {Py_tp_doc, const_cast<char *>("An AES-256-CFB cipher object")},
    {0, nullptr},
};
PyType_Spec cipherSpec = {"AES.AESCipher", sizeof(Cipher), 0, Py_TPFLAGS_DEFAULT, cipherSlots};

PyModuleDef moduleDef = {
    PyModuleDef_HEAD_INIT,
    "AES",
    "AES-256 in cipher feedback mode",
    -1,
    moduleMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
#endif

}  // namespace

#if PY_MAJOR_VERSION >= 3
extern "C" __attribute__((visibility("default"))) PyObject *PyInit_AES() {
  // A new type for every interpreter that imports the module; one that an
  // earlier, finalised interpreter made is left to it.
  cipherType = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&cipherSpec));
  if (!cipherType) return nullptr;
  PyObject *m = PyModule_Create(&moduleDef);
  if (!m) return nullptr;
  addConstants(m);
  return m;
}
#else
extern "C" __attribute__((visibility("default"))) void initAES() {
  Py_REFCNT(&CipherType) = 1;
  CipherType.tp_name = "AES.AESCipher";
  CipherType.tp_basicsize = sizeof(Cipher);
  CipherType.tp_dealloc = cipherDealloc;
  CipherType.tp_flags = Py_TPFLAGS_DEFAULT;
  CipherType.tp_doc = "An AES-256-CFB cipher object";
  CipherType.tp_methods = cipherMethods;
  if (PyType_Ready(&CipherType) < 0) return;
  PyObject *m = Py_InitModule3("AES", moduleMethods, "AES-256 in cipher feedback mode");
  if (!m) return;
  addConstants(m);
}
#endif
