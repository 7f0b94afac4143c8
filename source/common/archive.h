// The package reader's internal interface: the one process-wide archive
// state, what the type codes and storage forms (contract.h) mean to it,
// the table walk, and the hook through which encrypted entries are
// decrypted.
//
// The reader knows nothing of the interpreter. Decrypting an entry needs
// the cipher module of a running interpreter, so the reader calls whatever
// decryptor is installed: by default one that refuses, and while an
// interpreter runs the interpreter host's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "contract.h"
#include "heap.h"
#include "zot.h"

namespace zot {

constexpr bool isOnDisk(char typcd) {
  return typcd == kBinary || typcd == kDataFile || typcd == kArchiveFile;
}
constexpr bool isModule(char typcd) {
  return typcd == kModule || typcd == kModuleAlt;
}

// The one process-wide record of the open package. The run's directories
// are the staging code's (staging.h), the interpreter's cipher module the
// interpreter host's.
struct ArchiveState {
  char f_archivename[kPathBuf];  // package file: directory + name
  char f_homepath[kPathBuf];     // its directory, ending in "/"
  FILE *f_fp;                    // the package file, open for reading
  int32_t f_pkgstart;            // file offset of the package start
  TOC *f_tocbuff;                // the whole table, on the heap
  char *f_tocend;                // one past the table's last byte
  COOKIE f_cookie;               // as read, fields in network order
};

extern ArchiveState state;

// Whether the file at `path`, in which no package was found, is a package
// cut short (a copy or a transfer that stopped early takes the cookie
// first): a regular file without a cookie at its end that is not an
// executable ending where its own headers say.
bool cutShort(const char *path);

// Closes the open package, if any, and leaves the reader as a process
// starts it: no package, no paths, no cookie. The table is retired, not
// freed, so that records handed out stay valid.
void closeArchive();

// Host-order view of a big-endian record field.
uint32_t be32(int32_t field);
inline uint32_t pyvers() {
  return be32(state.f_cookie.pyvers);
}

// The open package's interpreter version, normalised.
inline uint32_t pyVersion() {
  return normalisedVersion(pyvers());
}
// Whether the open package runs on Python 3 or later.
inline bool python3() {
  return pyVersion() >= 300;
}
// The file name of the open package's interpreter library.
inline std::string libraryName() {
  return libraryName(pyVersion());
}

// Whether extract() inflates the entry, and how many bytes it yields.
inline bool isInflated(const TOC *p) {
  return p->cflag == kCompressed || p->cflag == kEncrypted;
}
inline uint32_t extractedSize(const TOC *p) {
  return be32(isInflated(p) ? p->ulen : p->len);
}

// The absolute file offset of the entry's stored bytes.
inline uint64_t entryOffset(const TOC *p) {
  return uint64_t{static_cast<uint32_t>(state.f_pkgstart)} + be32(p->pos);
}

// Calls fn(TOC *) for every record of the open package's table, in table
// order. The table was checked on open, so every step stays inside it.
template <typename Fn>
void walkToc(Fn &&fn) {
  for (char *p = reinterpret_cast<char *>(state.f_tocbuff); p && p < state.f_tocend;
       p = reinterpret_cast<char *>(incrementTocPtr(reinterpret_cast<TOC *>(p))))
    fn(reinterpret_cast<TOC *>(p));
}

// init for the package of the file open as `fd` (close-on-exec), which
// archivePath + archiveName names: the package is read through `fd`, never
// by the path, so it is that file's even when another is renamed into its
// place. Takes `fd` over: the package stream owns it, or it is closed.
int initFromFd(int fd, const char *archivePath, const char *archiveName, const char *workpath);

// Closes the open package's file, keeping its table and paths: the
// launcher reads nothing more of it (an extraction then fails), and the
// program it runs never sees a descriptor of it.
void releasePackageFile();

// The descriptor of the open package's file, or -1.
int packageDescriptor();

// Decrypts an encrypted entry's stored bytes (len of them) in place, so
// that they begin with its zlib stream; false after a message naming the
// entry.
using Decryptor = bool (*)(unsigned char *buff, const TOC *ptoc);
// Installs `d`, or the default decryptor that refuses every entry with
// "Cannot decrypt NAME: no interpreter is running" when `d` is null.
void setDecryptor(Decryptor d);

}  // namespace zot
