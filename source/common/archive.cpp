// The package reader: opens a package file through its cookie, loads the
// table of contents, walks it, and produces an entry's bytes.
//
// The package is untrusted input. openArchive checks the cookie and every
// record of the table once, against the bytes the file really has, before
// anything uses them: the table and all entry data must lie between the
// package start and the cookie, each record must be at least the 18 fixed
// bytes plus a NUL-terminated name and must end inside the table, and a
// compressed entry may not claim more bytes than zlib can produce from its
// stored size. Walks and extractions after a successful open never meet a
// record that could take them outside a buffer.
//
// Storage forms (cflag): 0 stored as is; 1 a zlib stream inflating to ulen
// bytes; 2 a 32-byte key, then the AES-CFB cipher text of a zlib stream,
// decrypted by the installed decryptor; anything else as 0.
//
// A table once loaded stays valid until the process ends: opening another
// package retires the previous table instead of freeing it, so that a
// host's TOC pointers never dangle. The previous stream, which nothing
// outside the reader can reach, is closed.
#include "archive.h"

#include <arpa/inet.h>
#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "staging.h"

namespace zot {

ArchiveState state;

uint32_t be32(int32_t field) {
  return ntohl(static_cast<uint32_t>(field));
}

// zlib cannot expand a stream by more than about 1032:1; an entry that
// claims more than this bound is not a zlib stream of its stored size.
constexpr uint64_t kMaxInflateRatio = 1032;
constexpr uint64_t kMaxInflateSlack = 1024;

namespace {

bool refuseDecryption(unsigned char *, const TOC *ptoc) {
  printf("Cannot decrypt %s: no interpreter is running\n", ptoc->name);
  return false;
}

Decryptor decryptor = refuseDecryption;

// Tables of packages that were replaced by a later open. The launcher never
// reads them again, but they stay valid for whoever holds a pointer into
// them.
struct Retired {
  Retired *next;
  TOC *toc;
};
Retired *retired = nullptr;

// Reads exactly n bytes at the absolute file offset `at`; false without a
// file.
bool readAt(FILE *fp, uint64_t at, void *dst, size_t n) {
  if (!fp || fseeko(fp, static_cast<off_t>(at), SEEK_SET) != 0) return false;
  return fread(dst, 1, n, fp) == n && !ferror(fp);
}

void malformed(const char *what) {
  printf("Malformed package %s: %s\n", state.f_archivename, what);
}

// Checks every record of the table in `toc` (toclen bytes); `datalen` is the
// number of package bytes before the cookie, where every entry's data ends.
bool checkToc(const char *toc, uint32_t toclen, uint64_t datalen) {
  uint32_t off = 0;
  while (off < toclen) {
    char what[160];
    uint32_t left = toclen - off;
    if (left < kTocFixed + 1) {
      snprintf(what, sizeof what, "table entry at offset %u runs past the table", off);
      malformed(what);
      return false;
    }
    TOC rec;
    memcpy(&rec, toc + off, kTocFixed);
    uint32_t structlen = be32(rec.structlen);
    if (structlen < kTocFixed + 1 || structlen > left) {
      snprintf(what, sizeof what, "table entry at offset %u has a bad length %u", off, structlen);
      malformed(what);
      return false;
    }
    const char *name = toc + off + kTocFixed;
    if (!memchr(name, '\0', structlen - kTocFixed)) {
      snprintf(what, sizeof what, "table entry at offset %u has no terminated name", off);
      malformed(what);
      return false;
    }
    uint64_t pos = be32(rec.pos), len = be32(rec.len), ulen = be32(rec.ulen);
    const char *problem = nullptr;
    if (pos + len > datalen) {
      problem = "lies outside the package";
    } else if (isInflated(&rec)) {
      if (ulen > len * kMaxInflateRatio + kMaxInflateSlack) problem = "claims an impossible size";
    } else if (ulen != len) {
      problem = "has different stored and extracted sizes";
    }
    if (problem) {
      snprintf(what, sizeof what, "entry %.80s %s", name, problem);
      malformed(what);
      return false;
    }
    off += structlen;
  }
  return true;
}

// Reads the last 24 bytes of `fp`; true when they start with the magic.
// A file too short to hold a cookie is no package; one whose last bytes
// cannot be read is reported.
bool readCookie(FILE *fp, int64_t filelen, COOKIE &c) {
  if (filelen < static_cast<int64_t>(sizeof c)) return false;
  if (!readAt(fp, static_cast<uint64_t>(filelen) - sizeof c, &c, sizeof c)) {
    printf("Error on file");
    return false;
  }
  return memcmp(c.magic, kMagic, sizeof kMagic) == 0;
}

// Where the executable in front of an appended package ends: the furthest
// byte its ELF header, program and section headers and the contents they
// describe reach (strip writes the section headers last), or 0 when the
// file starts with no ELF header of this machine's class.
uint64_t executableEnd(FILE *fp) {
  ElfW(Ehdr) eh;
  if (!readAt(fp, 0, &eh, sizeof eh) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != (sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32))
    return 0;
  // Counts and entry sizes as the kernel and strip accept them.
  constexpr unsigned kMaxHeaders = 4096;
  uint64_t end = sizeof eh;
  if (eh.e_phentsize == sizeof(ElfW(Phdr)) && eh.e_phnum <= kMaxHeaders) {
    end = std::max<uint64_t>(end, uint64_t{eh.e_phoff} + uint64_t{eh.e_phnum} * sizeof(ElfW(Phdr)));
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
      ElfW(Phdr) ph;
      if (!readAt(fp, eh.e_phoff + uint64_t{i} * sizeof ph, &ph, sizeof ph)) break;
      end = std::max<uint64_t>(end, uint64_t{ph.p_offset} + ph.p_filesz);
    }
  }
  if (eh.e_shentsize == sizeof(ElfW(Shdr)) && eh.e_shnum <= kMaxHeaders) {
    end = std::max<uint64_t>(end, uint64_t{eh.e_shoff} + uint64_t{eh.e_shnum} * sizeof(ElfW(Shdr)));
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
      ElfW(Shdr) sh;
      if (!readAt(fp, eh.e_shoff + uint64_t{i} * sizeof sh, &sh, sizeof sh)) break;
      if (sh.sh_type != SHT_NOBITS)
        end = std::max<uint64_t>(end, uint64_t{sh.sh_offset} + sh.sh_size);
    }
  }
  return end;
}

// Closes the open package, if any, and moves its table to the retired list.
void retireArchive() {
  if (state.f_fp) fclose(state.f_fp);
  if (state.f_tocbuff) {
    auto *r = static_cast<Retired *>(malloc(sizeof(Retired)));
    // Without memory for the record the table stays allocated all the
    // same: leaking it is what keeps pointers into it valid.
    if (r) {
      *r = Retired{retired, state.f_tocbuff};
      retired = r;
    }
  }
  state.f_fp = nullptr;
  state.f_tocbuff = nullptr;
  state.f_tocend = nullptr;
}

// Checks the package in the stream `fp` (the file named by f_archivename,
// or read in its place); only on success does it touch the archive state,
// which then owns the stream.
int openChecked(File fp) {
  if (!fp) return -1;
  // Only a regular file can hold a package (a directory opens, too).
  struct stat st;
  if (fstat(fileno(fp.get()), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  if (fseeko(fp.get(), 0, SEEK_END) != 0) return -1;
  int64_t filelen = ftello(fp.get());
  COOKIE c;
  if (!readCookie(fp.get(), filelen, c)) return -1;

  // From here on the file claims to be a package: say what is wrong with it.
  if (filelen > INT32_MAX) {
    malformed("the file is larger than 2 GiB");
    return -1;
  }
  uint32_t len = be32(c.len), tocoff = be32(c.TOC), toclen = be32(c.TOClen);
  if (len < sizeof(COOKIE) || len > filelen) {
    malformed("the package is longer than the file");
    return -1;
  }
  uint64_t datalen = len - sizeof(COOKIE);
  if (uint64_t{tocoff} + toclen > datalen) {
    malformed("the table of contents lies outside the package");
    return -1;
  }
  auto pkgstart = static_cast<uint32_t>(filelen - len);
  if (normalisedVersion(be32(c.pyvers)) == 0) {
    char what[80];
    snprintf(what, sizeof what, "the interpreter version %u is not valid", be32(c.pyvers));
    malformed(what);
    return -1;
  }

  HeapBytes toc(static_cast<unsigned char *>(malloc(toclen ? toclen : 1)));
  if (!toc) {
    printf("Could not allocate buffer for TOC.");
    return -1;
  }
  if (!readAt(fp.get(), uint64_t{pkgstart} + tocoff, toc.get(), toclen)) {
    printf("Error on file");
    return -1;
  }
  if (!checkToc(reinterpret_cast<char *>(toc.get()), toclen, datalen)) return -1;
  retireArchive();
  state.f_fp = fp.release();
  state.f_cookie = c;
  state.f_pkgstart = static_cast<int32_t>(pkgstart);
  state.f_tocbuff = reinterpret_cast<TOC *>(toc.release());
  state.f_tocend = reinterpret_cast<char *>(state.f_tocbuff) + toclen;
  return 0;
}

}  // namespace

void closeArchive() {
  retireArchive();
  state = ArchiveState{};
}

bool cutShort(const char *path) {
  File fp(fopen(path, "rbe"));
  struct stat st;
  if (!fp || fstat(fileno(fp.get()), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  COOKIE c;
  if (readCookie(fp.get(), st.st_size, c) || ferror(fp.get())) return false;
  // A side file holds nothing but a package; an executable with bytes past
  // its own end, or that ends early itself, had one appended.
  uint64_t end = executableEnd(fp.get());
  return end == 0 || end != static_cast<uint64_t>(st.st_size);
}

int initFromFd(int fd, const char *archivePath, const char *archiveName, const char *workpath) {
  Fd owned(fd);
  if (workpath) runDirectory.setWorkpath(workpath);
  if (setPaths(archivePath, archiveName) != 0) return -1;
  File fp(fdopen(owned.get(), "rb"));
  if (fp) owned.release();
  return openChecked(std::move(fp));
}

void releasePackageFile() {
  if (state.f_fp) fclose(state.f_fp);
  state.f_fp = nullptr;
}

int packageDescriptor() {
  return state.f_fp ? fileno(state.f_fp) : -1;
}

void setDecryptor(Decryptor d) {
  decryptor = d ? d : refuseDecryption;
}

}  // namespace zot

using namespace zot;

int setPaths(const char *archivePath, const char *archiveName) {
  if (!joinInto(state.f_archivename, sizeof state.f_archivename, {archivePath, archiveName})) {
    printf("Path too long: %s%s\n", archivePath, archiveName);
    return -1;
  }
  // The home path is a prefix of the archive name, so it fits as well.
  strcpy(state.f_homepath, archivePath);
  return 0;
}

int checkCookie(int32_t filelen) {
  COOKIE c;
  if (!state.f_fp || !readCookie(state.f_fp, filelen, c)) return -1;
  state.f_cookie = c;
  return 0;
}

int openArchive() {
  // Close-on-exec: the re-executed launcher opens the package afresh.
  return openChecked(File(fopen(state.f_archivename, "rbe")));
}

int init(const char *archivePath, const char *archiveName, const char *workpath) {
  if (workpath) runDirectory.setWorkpath(workpath);
  if (setPaths(archivePath, archiveName) != 0) return -1;
  return openArchive();
}

TOC *incrementTocPtr(TOC *ptoc) {
  return reinterpret_cast<TOC *>(reinterpret_cast<char *>(ptoc) + be32(ptoc->structlen));
}

TOC *getFirstTocEntry() {
  // An empty table has no first entry.
  if (reinterpret_cast<char *>(state.f_tocbuff) >= state.f_tocend) return nullptr;
  return state.f_tocbuff;
}

TOC *getNextTocEntry(TOC *entry) {
  // Only a record of the open table has a next one; the step is compared
  // with what is left of the table, so that no pointer is formed past it.
  auto at = reinterpret_cast<uintptr_t>(entry);
  auto begin = reinterpret_cast<uintptr_t>(state.f_tocbuff);
  auto end = reinterpret_cast<uintptr_t>(state.f_tocend);
  if (!entry || at < begin || at >= end) return nullptr;
  size_t left = end - at;
  uint32_t step = be32(entry->structlen);
  if (step >= left) return nullptr;
  return reinterpret_cast<TOC *>(reinterpret_cast<char *>(entry) + step);
}

unsigned char *decompress(unsigned char *buff, TOC *ptoc) {
  uint32_t len = be32(ptoc->len), ulen = be32(ptoc->ulen);
  // Zeroed, so that a stream shorter than ulen leaves no stale heap bytes.
  HeapBytes out(static_cast<unsigned char *>(calloc(ulen ? ulen : 1, 1)));
  if (!out) {
    puts("Error allocating decompression buffer");
    return nullptr;
  }
  z_stream zs{};
  zs.next_in = buff;
  zs.avail_in = len;
  zs.next_out = out.get();
  zs.avail_out = ulen;
  int rc = inflateInit(&zs);
  if (rc < 0) {
    printf("Error %d from inflateInit: %s\n", rc, zs.msg ? zs.msg : zError(rc));
    return nullptr;
  }
  rc = inflate(&zs, Z_FINISH);
  if (rc < 0) {
    printf("Error %d from inflate: %s\n", rc, zs.msg ? zs.msg : zError(rc));
    inflateEnd(&zs);
    return nullptr;
  }
  inflateEnd(&zs);
  return out.release();
}

unsigned char *extract(TOC *ptoc) {
  uint32_t len = be32(ptoc->len);
  HeapBytes data(static_cast<unsigned char *>(malloc(len ? len : 1)));
  if (!data) {
    puts("Could not allocate read buffer");
    return nullptr;
  }
  if (!readAt(state.f_fp, entryOffset(ptoc), data.get(), len)) {
    printf("Error reading %s\n", ptoc->name);
    return nullptr;
  }
  if (ptoc->cflag == kEncrypted && !decryptor(data.get(), ptoc)) return nullptr;
  if (!isInflated(ptoc)) return data.release();
  unsigned char *out = decompress(data.get(), ptoc);
  if (!out) printf("Error decompressing %s\n", ptoc->name);
  return out;
}
