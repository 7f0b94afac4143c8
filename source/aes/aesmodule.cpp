// The cipher module "AES" for the embedded Python 2.7 interpreter, through
// which the launcher decrypts encrypted package entries.
//
// Interface, as the launcher and any build tool use it:
//   AES.new(key, mode, iv) -> cipher object
//       key   a string of 32 bytes (AES-256)
//       mode  AES.MODE_CFB, the only mode offered
//       iv    a string of AES.block_size (16) bytes
//   cipher.encrypt(data), cipher.decrypt(data) -> a string of len(data)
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

PyTypeObject CipherType;

void cipherDealloc(PyObject *self) {
  reinterpret_cast<Cipher *>(self)->ctx.~unique_ptr();
  PyObject_Del(self);
}

// Encrypts or decrypts `args`' one string argument; the first call fixes
// the object's direction.
PyObject *cipherUpdate(PyObject *self, PyObject *args, Direction dir) {
  auto *c = reinterpret_cast<Cipher *>(self);
  const char *data;
  Py_ssize_t n;
  if (!PyArg_ParseTuple(args, dir == Direction::kEncrypt ? "s#:encrypt" : "s#:decrypt", &data, &n))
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
  PyObject *out = PyString_FromStringAndSize(nullptr, n);
  if (!out) return nullptr;
  auto *dst = reinterpret_cast<unsigned char *>(PyString_AS_STRING(out));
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
  if (!PyArg_ParseTuple(args, "s#ls#:new", &key, &keylen, &mode, &iv, &ivlen)) return nullptr;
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
  Cipher *c = PyObject_New(Cipher, &CipherType);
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

}  // namespace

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
  PyModule_AddIntConstant(m, "block_size", kBlockSize);
  PyModule_AddIntConstant(m, "key_size", kKeySize);
  PyModule_AddIntConstant(m, "MODE_CFB", kModeCfb);
}
