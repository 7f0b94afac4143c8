/* The floor the launcher is measured against: a minimal C program doing
   the launcher's work with the best means and nothing else.

   floor run STREAM ULEN SCRIPT [fork]
     STREAM is a file holding the interpreter library as one zlib stream
     that inflates to ULEN bytes. The program maps it (MAP_POPULATE),
     inflates it with libdeflate in one call into a 2 MiB-aligned buffer
     advised for huge pages, writes it with one write() as
     libpython2.7.so.1.0 into a fresh directory under $TMPDIR (or /tmp),
     re-executes itself (posix_spawn, or fork and exec with "fork") with
     the directory in LD_LIBRARY_PATH, as the launcher must give it to the
     application, and waits. The child loads the library (RTLD_NOW |
     RTLD_GLOBAL), starts the interpreter without site processing with
     PYTHONHOME and PYTHONPATH set to the directory, and runs SCRIPT. The parent then removes the
   directory and ends with the child's status.

   floor extract PACKAGE
     Reads a package of the launcher's format (cookie, table of contents;
     every integer big-endian), and writes every entry's bytes as a file
     named like the entry into a fresh directory under $TMPDIR (or /tmp):
     zlib entries (cflag 1) inflated as above into one reused buffer,
     others copied with copy_file_range. The directory is removed at the
     end. Flat names only: it is a floor, not a launcher. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

#define HUGE_PAGE ((size_t)2 << 20)

static void die(const char *what) {
  perror(what);
  exit(2);
}

/* A 2 MiB-aligned buffer of at least n bytes, advised for huge pages. */
static unsigned char *hugeBuffer(size_t n) {
  size_t cap = (n + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
  unsigned char *p =
      mmap(NULL, cap + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) die("mmap");
  uintptr_t at = (uintptr_t)p;
  unsigned char *aligned = p + ((at + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE - at);
  madvise(aligned, cap, MADV_HUGEPAGE);
  return aligned;
}

static const unsigned char *mapRange(int fd, uint64_t off, size_t len) {
  uint64_t start = off / 4096 * 4096;
  unsigned char *p =
      mmap(NULL, len + (off - start), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, (off_t)start);
  if (p == MAP_FAILED) die("mmap input");
  return p + (off - start);
}

static void writeAll(int fd, const unsigned char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) die("write");
    p += w;
    n -= (size_t)w;
  }
}

static void makeDir(char *dir, size_t size) {
  const char *base = getenv("TMPDIR");
  snprintf(dir, size, "%s/_FLRXXXXXX", base && *base ? base : "/tmp");
  if (!mkdtemp(dir)) die("mkdtemp");
}

static int runChild(const char *dir, const char *script) {
  char lib[4096];
  snprintf(lib, sizeof lib, "%s/libpython2.7.so.1.0", dir);
  void *h = dlopen(lib, RTLD_NOW | RTLD_GLOBAL);
  if (!h) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  int *nosite = dlsym(h, "Py_NoSiteFlag");
  int *frozen = dlsym(h, "Py_FrozenFlag");
  void (*init)(void) = (void (*)(void))dlsym(h, "Py_Initialize");
  int (*runString)(const char *) = (int (*)(const char *))dlsym(h, "PyRun_SimpleString");
  if (!nosite || !frozen || !init || !runString) return 2;
  *nosite = 1;
  *frozen = 1;
  setenv("PYTHONHOME", dir, 1);
  setenv("PYTHONPATH", dir, 1);
  init();
  return runString(script) == 0 ? 0 : 1;
}

static int run(int argc, char **argv) {
  const char *work = getenv("FLOOR_WORK");
  if (work) return runChild(work, argv[4]);

  int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) die(argv[2]);
  size_t ulen = strtoul(argv[3], NULL, 10);
  const unsigned char *in = mapRange(fd, 0, (size_t)st.st_size);
  unsigned char *out = hugeBuffer(ulen);
  struct libdeflate_decompressor *d = libdeflate_alloc_decompressor();
  if (libdeflate_zlib_decompress(d, in, (size_t)st.st_size, out, ulen, NULL) != 0) die("inflate");

  char dir[4096], lib[4200];
  makeDir(dir, sizeof dir);
  snprintf(lib, sizeof lib, "%s/libpython2.7.so.1.0", dir);
  int outfd = open(lib, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (outfd < 0) die(lib);
  writeAll(outfd, out, ulen);
  close(outfd);

  setenv("FLOOR_WORK", dir, 1);
  setenv("LD_LIBRARY_PATH", dir, 1);
  pid_t pid;
  if (argc > 5 && strcmp(argv[5], "fork") == 0) {
    pid = fork();
    if (pid == 0) {
      execv("/proc/self/exe", argv);
      _exit(127);
    }
  } else if (posix_spawn(&pid, "/proc/self/exe", NULL, NULL, argv, environ) != 0) {
    pid = -1;
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) die("child");
  unlink(lib);
  rmdir(dir);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static uint32_t be32at(const unsigned char *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return ntohl(v);
}

static int extractPackage(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) die(path);
  const unsigned char *file = mapRange(fd, 0, (size_t)st.st_size);
  const unsigned char *cookie = file + st.st_size - 24;
  uint64_t start = (uint64_t)st.st_size - be32at(cookie + 8);
  const unsigned char *toc = file + start + be32at(cookie + 12);
  const unsigned char *end = toc + be32at(cookie + 16);

  char dir[4096], name[8192];
  makeDir(dir, sizeof dir);
  struct libdeflate_decompressor *d = libdeflate_alloc_decompressor();
  unsigned char *out = NULL;
  size_t cap = 0;
  for (const unsigned char *p = toc; p < end; p += be32at(p)) {
    uint32_t pos = be32at(p + 4), len = be32at(p + 8), ulen = be32at(p + 12);
    snprintf(name, sizeof name, "%s/%s", dir, (const char *)p + 18);
    int outfd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (outfd < 0) die(name);
    if (p[16] == 1) {
      if (ulen > cap) {
        if (out) munmap(out, cap);
        cap = (ulen + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
        out = hugeBuffer(cap);
      }
      const unsigned char *in = mapRange(fd, start + pos, len);
      if (libdeflate_zlib_decompress(d, in, len, out, ulen, NULL) != 0) die("inflate");
      munmap((void *)((uintptr_t)in / 4096 * 4096), len + (uintptr_t)in % 4096);
      writeAll(outfd, out, ulen);
    } else {
      loff_t at = (loff_t)(start + pos);
      if (copy_file_range(fd, &at, outfd, NULL, len, 0) != (ssize_t)len) die("copy");
    }
    close(outfd);
  }
  for (const unsigned char *p = toc; p < end; p += be32at(p)) {
    snprintf(name, sizeof name, "%s/%s", dir, (const char *)p + 18);
    unlink(name);
  }
  rmdir(dir);
  return 0;
}

int main(int argc, char **argv) {
  if (argc >= 5 && strcmp(argv[1], "run") == 0) return run(argc, argv);
  if (argc == 3 && strcmp(argv[1], "extract") == 0) return extractPackage(argv[2]);
  fprintf(stderr, "usage: floor run STREAM ULEN SCRIPT [fork] | floor extract PACKAGE\n");
  return 2;
}
