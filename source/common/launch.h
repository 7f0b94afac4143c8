// Shared declarations of the zot launcher.
//
// A package is the tail of a file: the entries' stored bytes, a table of
// contents (a run of TOC records) and a 24-byte COOKIE that ends the file.
// Every integer in both records is 32 bits wide and big-endian.
//
//   file:    [ anything ][ entry data ... ][ TOC records ][ COOKIE ]
//                        ^ package start = file length - cookie.len
//   table:   package start + cookie.TOC, cookie.TOClen bytes
//   entry:   package start + toc.pos, toc.len bytes
//
// The functions declared inside `extern "C"` below form the launcher's
// exported interface: they keep their plain names in the dynamic symbol
// table of the executable so that a host process, or code loaded into the
// launcher, can find them. Everything else is hidden.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#define ZOT_EXPORT __attribute__((visibility("default")))

extern "C" {

#pragma pack(push, 1)
// One record of the table of contents. The name runs on past the declared
// one-byte array to its NUL, and filler may follow up to `structlen` bytes.
struct TOC {
  int32_t structlen;
  int32_t pos;
  int32_t len;
  int32_t ulen;
  char cflag;
  char typcd;
  char name[1];
};

// The trailer in the last 24 bytes of a package file.
struct COOKIE {
  char magic[8];
  int32_t len;
  int32_t TOC;
  int32_t TOClen;
  int32_t pyvers;
};
#pragma pack(pop)

static_assert(offsetof(TOC, name) == 18, "TOC fixed part is 18 bytes");
static_assert(sizeof(COOKIE) == 24, "COOKIE is 24 bytes");

// Interpreter objects are only ever held through pointers.
struct PyObject;
struct PyThreadState;

}  // extern "C"

namespace zot {

// Storage forms (cflag).
constexpr char kStored = 0;
constexpr char kCompressed = 1;
constexpr char kEncrypted = 2;

// The cookie's magic: "ZOT" and the bytes 0x0C 0x0B 0x0A 0x0B 0x0E.
constexpr char kMagic[8] = {'Z', 'O', 'T', '\014', '\013', '\012', '\013', '\016'};

// An encrypted entry starts with its 32-byte key in plain.
constexpr uint32_t kKeyLen = 32;

// Every path buffer of the launcher holds a path the kernel accepts:
// PATH_MAX bytes with the terminating NUL. Longer paths are refused with a
// message, never cut.
constexpr size_t kPathBuf = PATH_MAX;

// The one process-wide record of the open package.
struct ArchiveState {
  char f_archivename[kPathBuf];  // package file: directory + name
  char f_homepath[kPathBuf];     // its directory, ending in "/"
  char f_temppath[kPathBuf];     // private temporary directory, ending in "/"
  const char *f_workpath;        // directory of the extracted files, not owned
  FILE *f_fp;                    // the package file, open for reading
  int32_t f_pkgstart;            // file offset of the package start
  TOC *f_tocbuff;                // the whole table, on the heap
  char *f_tocend;                // one past the table's last byte
  COOKIE f_cookie;               // as read, fields in network order
  PyObject *AES;                 // the cipher module, once imported
};

extern ArchiveState state;

// Host-order views of the big-endian record fields.
uint32_t be32(int32_t field);
inline uint32_t pyvers() {
  return be32(state.f_cookie.pyvers);
}

// A buffer from the general heap, as extract() hands it out.
struct FreeDeleter {
  void operator()(void *p) const { free(p); }
};
using HeapBytes = std::unique_ptr<unsigned char, FreeDeleter>;

// Whether the entry's stored bytes are inflated on extraction, and how
// many bytes extract() yields for it.
inline bool isInflated(const TOC *p) {
  return p->cflag == kCompressed || p->cflag == kEncrypted;
}
inline uint32_t extractedSize(const TOC *p) {
  return be32(isInflated(p) ? p->ulen : p->len);
}

// Copies `a` followed by `b` into `dst` of `size` bytes; false, with `dst`
// untouched, when the result would not fit.
bool joinInto(char *dst, size_t size, const char *a, const char *b);

// Decrypts an encrypted entry's stored bytes in place through the cipher
// module of the running interpreter; false after a message naming the entry.
bool decryptEntry(unsigned char *buff, TOC *ptoc);

}  // namespace zot

extern "C" {

// --- Archive access -------------------------------------------------------
ZOT_EXPORT int setPaths(const char *archivePath, const char *archiveName);
ZOT_EXPORT int checkCookie(int32_t filelen);
ZOT_EXPORT int openArchive();
ZOT_EXPORT int init(const char *archivePath, const char *archiveName, const char *workpath);
ZOT_EXPORT TOC *incrementTocPtr(TOC *ptoc);
ZOT_EXPORT TOC *getFirstTocEntry();
ZOT_EXPORT TOC *getNextTocEntry(TOC *entry);
ZOT_EXPORT unsigned char *extract(TOC *ptoc);
ZOT_EXPORT unsigned char *decompress(unsigned char *buff, TOC *ptoc);

// --- Executable location --------------------------------------------------
ZOT_EXPORT void RQ_SetProgramName(char *pn);
ZOT_EXPORT char *RQ_GetProgramName();
ZOT_EXPORT char *RQ_GetProgramFullPath();
ZOT_EXPORT char *RQ_GetPrefix();
ZOT_EXPORT char *RQ_GetExecPrefix();
ZOT_EXPORT char *RQ_GetPath();

// --- Process phases -------------------------------------------------------
ZOT_EXPORT void exportWorkpath(char *workpath, char *envvar_name);

// --- Staging directory ----------------------------------------------------
ZOT_EXPORT int getTempPath(char *buff);
ZOT_EXPORT int testTempPath(char *buff);
ZOT_EXPORT int extractBinaries(char **workpath);
ZOT_EXPORT int extract2fs(TOC *ptoc);
ZOT_EXPORT FILE *openTarget(const char *path, const char *name_);
ZOT_EXPORT void clear(const char *dir);
ZOT_EXPORT void removeOne(char *pnm, int pos, const char *fnm);
ZOT_EXPORT void cleanUp();

// --- Python runtime host --------------------------------------------------
ZOT_EXPORT int loadPython();
ZOT_EXPORT int mapNames(void *dll);
ZOT_EXPORT int startPython(int argc, char **argv);
ZOT_EXPORT int setRuntimeOptions();
ZOT_EXPORT int doIt(int argc, char **argv);
ZOT_EXPORT int importModules();
ZOT_EXPORT int installZlibs();
ZOT_EXPORT int installZlib(TOC *ptoc);
ZOT_EXPORT int runScripts();

// --- Embedding interface --------------------------------------------------
ZOT_EXPORT int launchembedded(const char *archivePath, const char *archiveName);
ZOT_EXPORT int callSimpleEntryPoint(const char *name, int *presult);
ZOT_EXPORT void finalizePython();
ZOT_EXPORT int getPyVersion();
ZOT_EXPORT int attachPython(int *loadedNew);
ZOT_EXPORT int findDigitalSignature();

// --- Bound interpreter entry points ---------------------------------------
// One pointer per symbol of the interpreter library, named RQ_ + the symbol,
// null until loadPython binds it. Flags point at the library's own ints.
// Lengths are Py_ssize_t in the library; "s#" formats take int lengths.
typedef int __VAR__Py_FrozenFlag;
typedef int __VAR__Py_NoSiteFlag;
typedef int __VAR__Py_OptimizeFlag;
typedef int __VAR__Py_VerboseFlag;
typedef void (*__PROC__Py_Initialize)();
typedef void (*__PROC__Py_Finalize)();
typedef void (*__PROC__Py_IncRef)(PyObject *);
typedef void (*__PROC__Py_DecRef)(PyObject *);
typedef PyObject *(*__PROC__PyImport_ExecCodeModule)(char *, PyObject *);
typedef int (*__PROC__PyRun_SimpleString)(const char *);
typedef PyObject *(*__PROC__PyString_FromStringAndSize)(const char *, ssize_t);
typedef int (*__PROC__PySys_SetArgv)(int, char **);
typedef void (*__PROC__Py_SetProgramName)(char *);
typedef PyObject *(*__PROC__PyImport_ImportModule)(const char *);
typedef PyObject *(*__PROC__PyImport_AddModule)(const char *);
typedef int (*__PROC__PyObject_SetAttrString)(PyObject *, const char *, PyObject *);
typedef PyObject *(*__PROC__PyList_New)(ssize_t);
typedef int (*__PROC__PyList_Append)(PyObject *, PyObject *);
typedef PyObject *(*__PROC__Py_BuildValue)(const char *, ...);
typedef PyObject *(*__PROC__PyFile_FromString)(char *, char *);
typedef char *(*__PROC__PyString_AsString)(PyObject *);
typedef PyObject *(*__PROC__PyObject_CallFunction)(PyObject *, const char *, ...);
typedef PyObject *(*__PROC__PyModule_GetDict)(PyObject *);
typedef PyObject *(*__PROC__PyDict_GetItemString)(PyObject *, const char *);
typedef void (*__PROC__PyErr_Clear)();
typedef PyObject *(*__PROC__PyErr_Occurred)();
typedef void (*__PROC__PyErr_Print)();
typedef PyObject *(*__PROC__PyObject_CallObject)(PyObject *, PyObject *);
typedef PyObject *(*__PROC__PyObject_CallMethod)(PyObject *, const char *, const char *, ...);
typedef void (*__PROC__PySys_AddWarnOption)(char *);
typedef void (*__PROC__PyEval_InitThreads)();
typedef void (*__PROC__PyEval_AcquireThread)(PyThreadState *);
typedef void (*__PROC__PyEval_ReleaseThread)(PyThreadState *);
typedef PyThreadState *(*__PROC__PyThreadState_Swap)(PyThreadState *);
typedef PyThreadState *(*__PROC__Py_NewInterpreter)();
typedef void (*__PROC__Py_EndInterpreter)(PyThreadState *);
typedef long (*__PROC__PyInt_AsLong)(PyObject *);
typedef int (*__PROC__PySys_SetObject)(char *, PyObject *);

ZOT_EXPORT extern __VAR__Py_FrozenFlag *RQ_Py_FrozenFlag;
ZOT_EXPORT extern __VAR__Py_NoSiteFlag *RQ_Py_NoSiteFlag;
ZOT_EXPORT extern __VAR__Py_OptimizeFlag *RQ_Py_OptimizeFlag;
ZOT_EXPORT extern __VAR__Py_VerboseFlag *RQ_Py_VerboseFlag;
ZOT_EXPORT extern __PROC__Py_Initialize RQ_Py_Initialize;
ZOT_EXPORT extern __PROC__Py_Finalize RQ_Py_Finalize;
ZOT_EXPORT extern __PROC__Py_IncRef RQ_Py_IncRef;
ZOT_EXPORT extern __PROC__Py_DecRef RQ_Py_DecRef;
ZOT_EXPORT extern __PROC__PyImport_ExecCodeModule RQ_PyImport_ExecCodeModule;
ZOT_EXPORT extern __PROC__PyRun_SimpleString RQ_PyRun_SimpleString;
ZOT_EXPORT extern __PROC__PyString_FromStringAndSize RQ_PyString_FromStringAndSize;
ZOT_EXPORT extern __PROC__PySys_SetArgv RQ_PySys_SetArgv;
ZOT_EXPORT extern __PROC__Py_SetProgramName RQ_Py_SetProgramName;
ZOT_EXPORT extern __PROC__PyImport_ImportModule RQ_PyImport_ImportModule;
ZOT_EXPORT extern __PROC__PyImport_AddModule RQ_PyImport_AddModule;
ZOT_EXPORT extern __PROC__PyObject_SetAttrString RQ_PyObject_SetAttrString;
ZOT_EXPORT extern __PROC__PyList_New RQ_PyList_New;
ZOT_EXPORT extern __PROC__PyList_Append RQ_PyList_Append;
ZOT_EXPORT extern __PROC__Py_BuildValue RQ_Py_BuildValue;
ZOT_EXPORT extern __PROC__PyFile_FromString RQ_PyFile_FromString;
ZOT_EXPORT extern __PROC__PyString_AsString RQ_PyString_AsString;
ZOT_EXPORT extern __PROC__PyObject_CallFunction RQ_PyObject_CallFunction;
ZOT_EXPORT extern __PROC__PyModule_GetDict RQ_PyModule_GetDict;
ZOT_EXPORT extern __PROC__PyDict_GetItemString RQ_PyDict_GetItemString;
ZOT_EXPORT extern __PROC__PyErr_Clear RQ_PyErr_Clear;
ZOT_EXPORT extern __PROC__PyErr_Occurred RQ_PyErr_Occurred;
ZOT_EXPORT extern __PROC__PyErr_Print RQ_PyErr_Print;
ZOT_EXPORT extern __PROC__PyObject_CallObject RQ_PyObject_CallObject;
ZOT_EXPORT extern __PROC__PyObject_CallMethod RQ_PyObject_CallMethod;
ZOT_EXPORT extern __PROC__PySys_AddWarnOption RQ_PySys_AddWarnOption;
ZOT_EXPORT extern __PROC__PyEval_InitThreads RQ_PyEval_InitThreads;
ZOT_EXPORT extern __PROC__PyEval_AcquireThread RQ_PyEval_AcquireThread;
ZOT_EXPORT extern __PROC__PyEval_ReleaseThread RQ_PyEval_ReleaseThread;
ZOT_EXPORT extern __PROC__PyThreadState_Swap RQ_PyThreadState_Swap;
ZOT_EXPORT extern __PROC__Py_NewInterpreter RQ_Py_NewInterpreter;
ZOT_EXPORT extern __PROC__Py_EndInterpreter RQ_Py_EndInterpreter;
ZOT_EXPORT extern __PROC__PyInt_AsLong RQ_PyInt_AsLong;
ZOT_EXPORT extern __PROC__PySys_SetObject RQ_PySys_SetObject;

}  // extern "C"
