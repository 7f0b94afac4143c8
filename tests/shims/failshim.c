/* Preloaded into the launcher by the tests to make one system call fail
   that cannot be made to fail otherwise (the tests run as root). The
   variable ZOT_FAIL names it:
     fork      no child can be started: fork() and posix_spawnp() fail
               with EAGAIN;
     mkdtemp   mkdtemp() fails with EACCES, for every candidate;
     stop      not a failure: mkdtemp() makes the directory, then stops
               the process with SIGSTOP, so that a test can act while
               the first phase is extracting and then let it go on;
     ldpath    the first allocation after "LD_LIBRARY_PATH" was looked up
               fails, as memory running out would;
     worker-create  a file created by a thread other than the main one
               (the extraction's worker) is refused with EACCES;
     worker-stop    not a failure: the first file a thread other than the
               main one creates is made, then the process is stopped with
               SIGSTOP, so that a test can act while the worker writes;
     wait-gone not a failure: a thread that lowers its priority (the
               launcher's sweep) waits until the first file is created;
               the first file the process creates writes "zot-shim:
               present" or "zot-shim: absent" on standard error for the
               path ZOT_WAIT names, then waits (10 s at most) until that
               path is gone, so that a test can see what the sweep does
               while the launcher extracts, and that it starts no
               earlier.
   In both, while another thread runs, the main thread creates no file
   before the worker has tried to (or 10 s have passed), so that the
   worker surely takes an entry, however late a loaded machine starts it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static pid_t (*real_fork)(void);
static int (*real_spawnp)(pid_t *, const char *, const posix_spawn_file_actions_t *,
                          const posix_spawnattr_t *, char *const[], char *const[]);
static char *(*real_mkdtemp)(char *);
static char *(*real_getenv)(const char *);
static int (*real_openat)(int, const char *, int, ...);
static void *(*real_malloc)(size_t);
static const char *failing;
static int armed;

__attribute__((constructor)) static void setup(void) {
  real_fork = dlsym(RTLD_NEXT, "fork");
  real_spawnp = dlsym(RTLD_NEXT, "posix_spawnp");
  real_mkdtemp = dlsym(RTLD_NEXT, "mkdtemp");
  real_getenv = dlsym(RTLD_NEXT, "getenv");
  real_openat = dlsym(RTLD_NEXT, "openat");
  real_malloc = dlsym(RTLD_NEXT, "malloc");
  failing = real_getenv("ZOT_FAIL");
  if (!failing) failing = "";
}

#define EXPORT __attribute__((visibility("default")))

static int fails(const char *what) {
  return failing && strcmp(failing, what) == 0;
}

EXPORT pid_t fork(void) {
  if (fails("fork")) {
    errno = EAGAIN;
    return -1;
  }
  return real_fork();
}

EXPORT int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,
                        const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
  if (fails("fork")) return EAGAIN;
  return real_spawnp(pid, file, actions, attr, argv, envp);
}

EXPORT char *mkdtemp(char *tmpl) {
  if (fails("mkdtemp")) {
    errno = EACCES;
    return NULL;
  }
  char *made = real_mkdtemp(tmpl);
  if (made && fails("stop")) raise(SIGSTOP);
  return made;
}

EXPORT char *getenv(const char *name) {
  if (!real_getenv) real_getenv = dlsym(RTLD_NEXT, "getenv");
  if (fails("ldpath") && strcmp(name, "LD_LIBRARY_PATH") == 0) armed = 1;
  return real_getenv(name);
}

EXPORT void *malloc(size_t n) {
  if (!real_malloc) real_malloc = dlsym(RTLD_NEXT, "malloc");
  if (armed) {
    armed = 0;
    errno = ENOMEM;
    return NULL;
  }
  return real_malloc(n);
}

/* The number of threads of this process. */
static int threads(void) {
  char buf[4096];
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  buf[n > 0 ? n : 0] = '\0';
  const char *at = strstr(buf, "\nThreads:");
  return at ? atoi(at + strlen("\nThreads:")) : 1;
}

/* Whether a worker thread has tried to create a file. */
static int workerTried;

/* openat and its large-file name, which is the same call here. */
/* Whether the first file was created (wait-gone). */
static int created;

static int shimmedOpenat(int dir, const char *path, int flags, mode_t mode) {
  if (!real_openat) real_openat = dlsym(RTLD_NEXT, "openat");
  int creates = (flags & O_CREAT) != 0;
  if (creates && fails("wait-gone") && !__atomic_load_n(&created, __ATOMIC_SEQ_CST)) {
    const char *gone = real_getenv("ZOT_WAIT");
    const char *seen =
        gone && access(gone, F_OK) == 0 ? "zot-shim: present\n" : "zot-shim: absent\n";
    if (write(2, seen, strlen(seen)) < 0) errno = 0;
    __atomic_store_n(&created, 1, __ATOMIC_SEQ_CST);
    for (int i = 0; gone && i < 10000 && access(gone, F_OK) == 0; ++i) usleep(1000);
  }
  int worker = creates && gettid() != getpid();
  int workerMode = fails("worker-create") || fails("worker-stop");
  if (creates && !worker && workerMode && threads() > 1)
    for (int i = 0; i < 10000 && !__atomic_load_n(&workerTried, __ATOMIC_SEQ_CST); ++i)
      usleep(1000);
  if (worker && fails("worker-create")) {
    __atomic_store_n(&workerTried, 1, __ATOMIC_SEQ_CST);
    errno = EACCES;
    return -1;
  }
  int fd = real_openat(dir, path, flags, mode);
  if (worker && workerMode && !__atomic_exchange_n(&workerTried, 1, __ATOMIC_SEQ_CST))
    kill(getpid(), SIGSTOP);
  return fd;
}

EXPORT int openat(int dir, const char *path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  return shimmedOpenat(dir, path, flags, mode);
}

EXPORT int setpriority(int which, id_t who, int prio) {
  static int (*real_setpriority)(int, id_t, int);
  if (!real_setpriority) real_setpriority = dlsym(RTLD_NEXT, "setpriority");
  for (int i = 0; fails("wait-gone") && i < 10000 && !__atomic_load_n(&created, __ATOMIC_SEQ_CST);
       ++i)
    usleep(1000);
  return real_setpriority(which, who, prio);
}

/* The same call under its large-file name. */
EXPORT int openat64(int dir, const char *path, int flags, ...) __attribute__((alias("openat")));
