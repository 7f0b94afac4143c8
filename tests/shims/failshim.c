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
               fails, as memory running out would. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static pid_t (*real_fork)(void);
static int (*real_spawnp)(pid_t *, const char *, const posix_spawn_file_actions_t *,
                          const posix_spawnattr_t *, char *const[], char *const[]);
static char *(*real_mkdtemp)(char *);
static char *(*real_getenv)(const char *);
static void *(*real_malloc)(size_t);
static const char *failing;
static int armed;

__attribute__((constructor)) static void setup(void) {
  real_fork = dlsym(RTLD_NEXT, "fork");
  real_spawnp = dlsym(RTLD_NEXT, "posix_spawnp");
  real_mkdtemp = dlsym(RTLD_NEXT, "mkdtemp");
  real_getenv = dlsym(RTLD_NEXT, "getenv");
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
