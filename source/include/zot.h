/* zot.h: the interface that the launcher executable (build/zotrun) exports
 * to host processes and to code loaded into it.
 *
 * Every function and variable declared here has C linkage and stands in the
 * executable's dynamic symbol table under its own name. A host that runs a
 * package inside itself needs only the embedding functions at the end of
 * this file; the others expose the launcher's own steps (package reader,
 * staging directory, interpreter host) one by one.
 *
 * Package format (all integers 32-bit big-endian):
 *
 *   file:  [ anything ][ entry data ... ][ TOC records ][ COOKIE ]
 *                      ^ package start = file length - cookie.len
 *   table: package start + cookie.TOC, cookie.TOClen bytes
 *   entry: package start + toc.pos, toc.len bytes
 *
 * Conventions, unless a function says otherwise: 0 is success and -1
 * failure; failures are reported once, on standard output, by the function
 * that knows the context; no function ends the process or lets an
 * exception out. A message is a line, ending in a newline, except five
 * that are printed without one: "Error on file" and "Could not allocate
 * buffer for TOC." (openArchive), "Cannot dlsym for NAME" (mapNames),
 * "mod is NULL - NAME" (importModules) and "Error detected starting Python
 * VM." (startPython). Strings returned point into the launcher's own storage:
 * read them, never free or change them. Nothing here is thread-safe: one
 * thread drives the launcher. */
#ifndef ZOT_H
#define ZOT_H

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <wchar.h>

#ifdef __cplusplus
#define ZOT_STATIC_ASSERT static_assert
extern "C" {
#else
#define ZOT_STATIC_ASSERT _Static_assert
#endif

/* Marks what the executable exports. */
#define ZOT_API __attribute__((visibility("default")))

/* --- Package records ------------------------------------------------------ */

/* One record of the table of contents. The name runs on past the declared
 * one-byte array to its NUL; filler may follow up to structlen bytes. */
typedef struct __attribute__((packed)) TOC {
  int32_t structlen; /* record length: 18 + name + NUL + filler */
  int32_t pos;       /* data offset from the package start */
  int32_t len;       /* bytes stored */
  int32_t ulen;      /* bytes once extracted */
  char cflag;        /* storage form: 0 as is, 1 zlib, 2 key + AES-CFB(zlib) */
  char typcd;        /* type code: 'b' 'x' 'Z' file, 'o' option, 'm' 'M'
                        compiled module, 'z' module archive, 's' script,
                        'c' extraction cache (the build hash as name) */
  char name[1];
} TOC;

/* The trailer in the last 24 bytes of a package file. */
typedef struct __attribute__((packed)) COOKIE {
  char magic[8]; /* "ZOT" 0x0C 0x0B 0x0A 0x0B 0x0E */
  int32_t len;   /* package start to end of file, cookie included */
  int32_t TOC;   /* table offset from the package start */
  int32_t TOClen;
  int32_t pyvers; /* interpreter version: major * 10 + minor for 2.x (27),
                     major * 100 + minor from 3.0 on (306, 312, 313) */
} COOKIE;

ZOT_STATIC_ASSERT(sizeof(COOKIE) == 24, "the cookie is 24 bytes");
ZOT_STATIC_ASSERT(sizeof(TOC) == 19, "a record is 18 fixed bytes and the name");

/* Buffer sizes, NUL included, of the caller's buffers named below. */
#define ZOT_TEMPPATH_SIZE 257   /* getTempPath, testTempPath */
#define ZOT_REMOVEPATH_SIZE 257 /* removeOne */
#define ZOT_PROGPATH_SIZE 1025  /* the longest RQ_Get* result, with its NUL */

/* --- Package reader -------------------------------------------------------
 * One package is open per process. The table and the stream of every
 * package opened successfully stay valid until the process ends, also
 * after another package is opened: TOC pointers never dangle. */

/* Sets the package path to archivePath + archiveName and the home path to
 * archivePath (which ends in "/"). -1 with a message when the result is
 * longer than PATH_MAX. */
ZOT_API int setPaths(const char *archivePath, const char *archiveName);
/* Reads the cookie of the open package file of filelen bytes; 0 when its
 * magic matches. -1 when no package file is open. Prints nothing for a
 * foreign file. */
ZOT_API int checkCookie(int32_t filelen);
/* Opens the file named by setPaths, checks its cookie and every record of
 * its table, and loads the table. -1 without a message when the file is no
 * package; -1 with "Malformed package PATH: REASON" when it claims to be
 * one but breaks the format. A failed open keeps the previous package. */
ZOT_API int openArchive(void);
/* setPaths and openArchive; a non-null workpath (kept by pointer, so it
 * must outlive the process's use of it) becomes the work directory. */
ZOT_API int init(const char *archivePath, const char *archiveName, const char *workpath);
/* The record after ptoc, without a bounds test (the walks test it). */
ZOT_API TOC *incrementTocPtr(TOC *ptoc);
/* The first record, or null when no package is open or its table is
 * empty. */
ZOT_API TOC *getFirstTocEntry(void);
/* The record after entry, or null at the end of the table and for a
 * pointer that is no record of the open package's table. */
ZOT_API TOC *getNextTocEntry(TOC *entry);
/* The entry's bytes in a new malloc'ed buffer the caller frees: ulen bytes
 * for cflag 1 and 2, len bytes otherwise. Null after a message. An
 * encrypted entry needs a running interpreter: without one the result is
 * null after "Cannot decrypt NAME: no interpreter is running". */
ZOT_API unsigned char *extract(TOC *ptoc);
/* Inflates the zlib stream in buff (len bytes) into a new malloc'ed buffer
 * of ulen bytes; null after a message. buff stays the caller's. */
ZOT_API unsigned char *decompress(unsigned char *buff, TOC *ptoc);

/* --- Executable location ---------------------------------------------------
 * Computed once, on the first RQ_Get* query other than RQ_GetProgramName,
 * from the program name and "PATH". Results hold at most
 * ZOT_PROGPATH_SIZE - 1 characters and are empty when the executable was
 * not found. The launcher itself reads and re-executes the file the kernel
 * ran, and names it by this path only when it is that same file. */

/* Keeps the pointer (not a copy) when pn is a non-empty string. */
ZOT_API void RQ_SetProgramName(char *pn);
ZOT_API char *RQ_GetProgramName(void);
ZOT_API char *RQ_GetProgramFullPath(void); /* as found; not made absolute */
ZOT_API char *RQ_GetPrefix(void);          /* its directory, no final "/" */
ZOT_API char *RQ_GetExecPrefix(void);      /* the same storage as RQ_GetPrefix */
ZOT_API char *RQ_GetPath(void);            /* a copy of the prefix */

/* --- Process phases --------------------------------------------------------- */

/* Puts workpath in front of the environment variable envvar_name, joined by
 * ":" to a non-empty earlier value. Out of memory it prints "Cannot allocate
 * memory for NAME environment variable" on standard error, removes the
 * temporary directory and ends the process with status 2. */
ZOT_API void exportWorkpath(char *workpath, char *envvar_name);

/* --- Staging directory -------------------------------------------------------- */

/* Creates a private directory "_ZOT" + six characters, mode 0700, under the
 * first base that works of $TMPDIR, $TEMP, $TMP, /tmp, /var/tmp, /usr/tmp,
 * and writes its path with a final "/" into buff (ZOT_TEMPPATH_SIZE bytes).
 * 1 on success; 0 when every base failed, buff then empty. */
ZOT_API int getTempPath(char *buff);
/* Tries the one base in buff (ZOT_TEMPPATH_SIZE bytes): 1 with the new
 * directory's path and a final "/" in buff, or 0. */
ZOT_API int testTempPath(char *buff);
/* Writes every 'b', 'x' and 'Z' entry below the work directory, creating
 * the temporary directory for the first one, on two threads where two CPUs
 * may be used. 0 with *workpath the work directory (null when nothing was
 * written), or -1 at the first failure, after which the directory holds
 * some of the other entries: the caller removes it. */
ZOT_API int extractBinaries(char **workpath);
/* Writes one entry below the work directory; 0 or -1 after a message. */
ZOT_API int extract2fs(TOC *ptoc);
/* Opens path + name_ for writing (path ends in "/"), creating the
 * directories the name calls for; never leaves path, never follows a
 * symbolic link. Null when the file cannot be opened. The stream is the
 * caller's to fclose. */
ZOT_API FILE *openTarget(const char *path, const char *name_);
/* Removes the directory dir and everything below it; links are removed,
 * never followed. Reports nothing. */
ZOT_API void clear(const char *dir);
/* Removes the entry fnm of the directory whose path, ending in "/", is the
 * first pos characters of pnm (ZOT_REMOVEPATH_SIZE bytes; pnm is written
 * from pos on). An entry whose path would not fit is left alone. */
ZOT_API void removeOne(char *pnm, int pos, const char *fnm);
/* Removes the temporary directory of this process's run, if one was made. */
ZOT_API void cleanUp(void);

/* --- Interpreter host ------------------------------------------------------- */

/* Loads the interpreter library of the package's pyvers from the work or
 * home directory and binds every RQ_ entry point; -1 after a message. The
 * library is "libpython" major "." minor ".so.1.0", with an "m" before
 * ".so" for 3.2 to 3.7: libpython2.7.so.1.0, libpython3.6m.so.1.0,
 * libpython3.12.so.1.0. */
ZOT_API int loadPython(void);
/* Binds the entry points that the package's interpreter version has from
 * the library handle dll, in table order; -1 after "Cannot dlsym for NAME"
 * (no newline) at the first missing one. */
ZOT_API int mapNames(void *dll);
/* Starts the interpreter for the open package with sys.argv = [package
 * path] + argv[1..argc-1]; needs loadPython. -1 after "Error detected
 * starting Python VM." when an interpreter error is pending. */
ZOT_API int startPython(int argc, char **argv);
/* Applies the package's 'o' entries to the interpreter's flags; always 0. */
ZOT_API int setRuntimeOptions(void);
/* The second phase: loadPython, startPython, importModules, installZlibs,
 * runScripts. -1 when a step fails, or the first failing script's result. */
ZOT_API int doIt(int argc, char **argv);
/* Executes every compiled module; a module whose code raises is reported
 * and passed over. -1, with nothing executed after it, after "Damaged
 * package PATH: compiled module NAME ..." (or extract's message) for an
 * entry that does not yield a code object; otherwise 0. */
ZOT_API int importModules(void);
/* Puts every module archive on sys.path as "PACKAGE?OFFSET"; always 0. */
ZOT_API int installZlibs(void);
/* Puts one module archive on sys.path; -1 after "Error in command: ...". */
ZOT_API int installZlib(TOC *ptoc);
/* Removes "_ZOTPASS2" from the environment and runs the scripts in order;
 * 0, or the nonzero result of the first failing one. */
ZOT_API int runScripts(void);

/* --- Embedding ------------------------------------------------------------------ */

/* Runs the package archivePath + archiveName (archivePath ends in "/") in
 * this process: opens it, loads the interpreter library from archivePath,
 * starts the interpreter with sys.argv = [package path] and
 * sys.frozen = 'dll', runs its modules, module archives and scripts.
 * 0 on success, -1 otherwise. The interpreter stays running, also after a
 * failure that came once it had started. */
ZOT_API int launchembedded(const char *archivePath, const char *archiveName);
/* Calls __main__.name() without arguments and stores its integer result,
 * cut to 32 bits, in *presult. 0 on success; -2 when name is not defined
 * (nothing printed, *presult untouched); -1 when the call or the conversion
 * fails (the error printed, none left pending) or no interpreter runs. */
ZOT_API int callSimpleEntryPoint(const char *name, int *presult);
/* Finalises the running interpreter; does nothing when none runs. The
 * library stays loaded and the package open; encrypted entries cannot be
 * extracted any more. */
ZOT_API void finalizePython(void);
/* The open package's pyvers as the cookie stores it (27 for Python 2.7, 312
 * for Python 3.12), or 0 before one was read. */
ZOT_API int getPyVersion(void);
/* Returns 0 and leaves *loadedNew as it is. */
ZOT_API int attachPython(int *loadedNew);
/* Returns -1: packages carry no signature. */
ZOT_API int findDigitalSignature(void);

/* --- Bound interpreter entry points -------------------------------------------
 * One pointer per symbol of the interpreter library, named RQ_ + the
 * symbol, null until loadPython binds it. A flag points at the library's
 * own int; a function pointer has the type __PROC__ + the symbol. Lengths
 * are Py_ssize_t in the library; the 2.x "s#" formats take int lengths.
 *
 * ZOT_ENTRY_POINTS is the one list of them, in binding order; each row
 * names the interpreter versions it is bound for, from and until
 * (inclusive) as major * 100 + minor (2.7 is 207, 3.12 is 312). A row
 * outside the package's version is never looked up and stays null.
 *   FLAG(name, from, until)                    an int variable
 *   FUNC(name, result, (parameters), from, until)  a function
 *
 * Python 3 takes wide strings where Python 2 takes char strings:
 * Py_SetProgramName, Py_SetPythonHome and PySys_AddWarnOption keep the
 * one pointer each, typed as the 2.x function, and are called as void (*)(const wchar_t *)
 * on 3.x (ZOT_WIDE_CALL). On 3.x the string and integer objects are
 * PyUnicode_ / PyBytes_ / PyLong_ ones, and a format with "#" is never
 * passed to the library (3.10 on refuses it from callers built without
 * PY_SSIZE_T_CLEAN). */
typedef struct PyObject PyObject;
typedef struct PyThreadState PyThreadState;

#define ZOT_PY_ALL 0, 9999 /* every version */
#define ZOT_PY2 0, 299     /* Python 2 only */
#define ZOT_PY3 300, 9999  /* Python 3 only */

/* Indirection so that a range macro expands into its two fields. */
#define ZOT_ROW_FLAG(FLAG, ...) FLAG(__VA_ARGS__)
#define ZOT_ROW_FUNC(FUNC, ...) FUNC(__VA_ARGS__)

#define ZOT_ENTRY_POINTS(FLAG, FUNC)                                                               \
  ZOT_ROW_FLAG(FLAG, Py_FrozenFlag, ZOT_PY_ALL)                                                    \
  ZOT_ROW_FLAG(FLAG, Py_NoSiteFlag, ZOT_PY_ALL)                                                    \
  ZOT_ROW_FLAG(FLAG, Py_OptimizeFlag, ZOT_PY_ALL)                                                  \
  ZOT_ROW_FLAG(FLAG, Py_VerboseFlag, ZOT_PY_ALL)                                                   \
  ZOT_ROW_FUNC(FUNC, Py_Initialize, void, (void), ZOT_PY_ALL)                                      \
  ZOT_ROW_FUNC(FUNC, Py_Finalize, void, (void), ZOT_PY_ALL)                                        \
  ZOT_ROW_FUNC(FUNC, Py_IncRef, void, (PyObject *), ZOT_PY_ALL)                                    \
  ZOT_ROW_FUNC(FUNC, Py_DecRef, void, (PyObject *), ZOT_PY_ALL)                                    \
  ZOT_ROW_FUNC(FUNC, PyImport_ExecCodeModule, PyObject *, (char *, PyObject *), ZOT_PY_ALL)        \
  ZOT_ROW_FUNC(FUNC, PyRun_SimpleString, int, (const char *), ZOT_PY_ALL)                          \
  ZOT_ROW_FUNC(FUNC, PyString_FromStringAndSize, PyObject *, (const char *, ssize_t), ZOT_PY2)     \
  ZOT_ROW_FUNC(FUNC, PySys_SetArgv, int, (int, char **), ZOT_PY_ALL)                               \
  ZOT_ROW_FUNC(FUNC, Py_SetProgramName, void, (char *), ZOT_PY_ALL)                                \
  ZOT_ROW_FUNC(FUNC, PyImport_ImportModule, PyObject *, (const char *), ZOT_PY_ALL)                \
  ZOT_ROW_FUNC(FUNC, PyImport_AddModule, PyObject *, (const char *), ZOT_PY_ALL)                   \
  ZOT_ROW_FUNC(FUNC, PyObject_SetAttrString, int, (PyObject *, const char *, PyObject *),          \
               ZOT_PY_ALL)                                                                         \
  ZOT_ROW_FUNC(FUNC, PyList_New, PyObject *, (ssize_t), ZOT_PY_ALL)                                \
  ZOT_ROW_FUNC(FUNC, PyList_Append, int, (PyObject *, PyObject *), ZOT_PY_ALL)                     \
  ZOT_ROW_FUNC(FUNC, Py_BuildValue, PyObject *, (const char *, ...), ZOT_PY_ALL)                   \
  ZOT_ROW_FUNC(FUNC, PyFile_FromString, PyObject *, (char *, char *), ZOT_PY2)                     \
  ZOT_ROW_FUNC(FUNC, PyString_AsString, char *, (PyObject *), ZOT_PY2)                             \
  ZOT_ROW_FUNC(FUNC, PyObject_CallFunction, PyObject *, (PyObject *, const char *, ...),           \
               ZOT_PY_ALL)                                                                         \
  ZOT_ROW_FUNC(FUNC, PyModule_GetDict, PyObject *, (PyObject *), ZOT_PY_ALL)                       \
  ZOT_ROW_FUNC(FUNC, PyDict_GetItemString, PyObject *, (PyObject *, const char *), ZOT_PY_ALL)     \
  ZOT_ROW_FUNC(FUNC, PyErr_Clear, void, (void), ZOT_PY_ALL)                                        \
  ZOT_ROW_FUNC(FUNC, PyErr_Occurred, PyObject *, (void), ZOT_PY_ALL)                               \
  ZOT_ROW_FUNC(FUNC, PyErr_Print, void, (void), ZOT_PY_ALL)                                        \
  ZOT_ROW_FUNC(FUNC, PyObject_CallObject, PyObject *, (PyObject *, PyObject *), ZOT_PY_ALL)        \
  ZOT_ROW_FUNC(FUNC, PyObject_CallMethod, PyObject *,                                              \
               (PyObject *, const char *, const char *, ...), ZOT_PY_ALL)                          \
  ZOT_ROW_FUNC(FUNC, PySys_AddWarnOption, void, (char *), 201, 9999)                               \
  ZOT_ROW_FUNC(FUNC, PyEval_InitThreads, void, (void), ZOT_PY_ALL)                                 \
  ZOT_ROW_FUNC(FUNC, PyEval_AcquireThread, void, (PyThreadState *), ZOT_PY_ALL)                    \
  ZOT_ROW_FUNC(FUNC, PyEval_ReleaseThread, void, (PyThreadState *), ZOT_PY_ALL)                    \
  ZOT_ROW_FUNC(FUNC, PyThreadState_Swap, PyThreadState *, (PyThreadState *), ZOT_PY_ALL)           \
  ZOT_ROW_FUNC(FUNC, Py_NewInterpreter, PyThreadState *, (void), ZOT_PY_ALL)                       \
  ZOT_ROW_FUNC(FUNC, Py_EndInterpreter, void, (PyThreadState *), ZOT_PY_ALL)                       \
  ZOT_ROW_FUNC(FUNC, PyInt_AsLong, long, (PyObject *), ZOT_PY2)                                    \
  ZOT_ROW_FUNC(FUNC, PySys_SetObject, int, (char *, PyObject *), ZOT_PY_ALL)                       \
  ZOT_ROW_FUNC(FUNC, Py_SetPythonHome, void, (char *), ZOT_PY_ALL)                                 \
  ZOT_ROW_FUNC(FUNC, PyImport_GetMagicNumber, long, (void), ZOT_PY_ALL)                            \
  ZOT_ROW_FLAG(FLAG, Py_NoUserSiteDirectory, ZOT_PY3)                                              \
  ZOT_ROW_FLAG(FLAG, Py_UnbufferedStdioFlag, ZOT_PY3)                                              \
  ZOT_ROW_FUNC(FUNC, Py_DecodeLocale, wchar_t *, (const char *, size_t *), ZOT_PY3)                \
  ZOT_ROW_FUNC(FUNC, PyMem_RawFree, void, (void *), ZOT_PY3)                                       \
  ZOT_ROW_FUNC(FUNC, PyUnicode_DecodeFSDefault, PyObject *, (const char *), ZOT_PY3)               \
  ZOT_ROW_FUNC(FUNC, PyBytes_FromStringAndSize, PyObject *, (const char *, ssize_t), ZOT_PY3)      \
  ZOT_ROW_FUNC(FUNC, PyBytes_AsString, char *, (PyObject *), ZOT_PY3)                              \
  ZOT_ROW_FUNC(FUNC, PyLong_AsLong, long, (PyObject *), ZOT_PY3)                                   \
  ZOT_ROW_FUNC(FUNC, PyMarshal_ReadObjectFromString, PyObject *, (const char *, ssize_t), ZOT_PY3) \
  ZOT_ROW_FLAG(FLAG, Py_UTF8Mode, 307, 9999)

/* How Py_SetProgramName, Py_SetPythonHome and PySys_AddWarnOption are called on 3.x. */
typedef void (*__PROC_WIDE__)(const wchar_t *);
#define ZOT_WIDE_CALL(name, arg) (((__PROC_WIDE__)RQ_##name)(arg))

#define ZOT_DECLARE_FLAG(name, from, until) \
  typedef int __VAR__##name;                \
  ZOT_API extern __VAR__##name *RQ_##name;
#define ZOT_DECLARE_FUNC(name, result, params, from, until) \
  typedef result(*__PROC__##name) params;                   \
  ZOT_API extern __PROC__##name RQ_##name;
ZOT_ENTRY_POINTS(ZOT_DECLARE_FLAG, ZOT_DECLARE_FUNC)
#undef ZOT_DECLARE_FLAG
#undef ZOT_DECLARE_FUNC

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZOT_H */
