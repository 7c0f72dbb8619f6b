/* Preloaded into a program (LD_PRELOAD), records its fsync, fdatasync,
 * rename, renameat and renameat2 calls in the file named by
 * KELVANE_SYNC_LOG, one line per call in the order the calls return:
 *
 *   fsync<TAB>PATH            fdatasync<TAB>PATH
 *   rename<TAB>OLD<TAB>NEW    (for all three renames)
 *
 * with "<TAB>failed" appended when the call failed. Paths are absolute:
 * a flushed descriptor is named through /proc/self/fd, a name relative to
 * a directory descriptor is joined to that directory's path.
 *
 * With KELVANE_FAIL_DIRECTORY_FSYNC set to an errno number, a flush of a
 * directory fails with that error instead of reaching the kernel, so that
 * a test can see what its caller makes of the failure.
 *
 * With KELVANE_HOLD_FIRST_FLUSH set to the path of a FIFO, the first flush
 * of a regular file waits, before it reaches the kernel, until a byte can
 * be read from that FIFO: a test opening the FIFO for writing learns that
 * a write is under way, and ends it when it wants. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void append_line(const char *line) {
  const char *log = getenv("KELVANE_SYNC_LOG");
  if (log == NULL) return;
  int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  /* One write per line: appends of several processes never interleave. */
  ssize_t written = write(fd, line, strlen(line));
  (void)written;
  close(fd);
}

static void fd_path(int fd, char *path, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, path, size - 1);
  if (length < 0) length = 0;
  path[length] = '\0';
}

static void resolved_path(int dirfd, const char *name, char *path, size_t size) {
  if (name[0] == '/' || dirfd == AT_FDCWD) {
    if (name[0] == '/' || getcwd(path, size) == NULL) {
      snprintf(path, size, "%s", name);
      return;
    }
    size_t used = strlen(path);
    snprintf(path + used, size - used, "/%s", name);
    return;
  }
  fd_path(dirfd, path, size);
  size_t used = strlen(path);
  snprintf(path + used, size - used, "/%s", name);
}

static void record_flush(const char *call, int fd, int result) {
  char path[PATH_MAX];
  char line[PATH_MAX + 64];
  fd_path(fd, path, sizeof path);
  snprintf(line, sizeof line, "%s\t%s%s\n", call, path, result == 0 ? "" : "\tfailed");
  append_line(line);
}

static void record_rename(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int result) {
  char from[PATH_MAX];
  char to[PATH_MAX];
  char line[2 * PATH_MAX + 64];
  resolved_path(olddirfd, oldpath, from, sizeof from);
  resolved_path(newdirfd, newpath, to, sizeof to);
  snprintf(line, sizeof line, "rename\t%s\t%s%s\n", from, to, result == 0 ? "" : "\tfailed");
  append_line(line);
}

/* The errno a flush of @fd is made to fail with, or 0. */
static int injected_failure(int fd) {
  const char *injected = getenv("KELVANE_FAIL_DIRECTORY_FSYNC");
  struct stat info;
  if (injected == NULL || fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) return 0;
  return atoi(injected);
}

static void hold_first_flush(int fd) {
  static int held = 0;
  const char *fifo = getenv("KELVANE_HOLD_FIRST_FLUSH");
  struct stat info;
  if (fifo == NULL || held || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return;
  held = 1;
  int gate = open(fifo, O_RDONLY | O_CLOEXEC);
  if (gate < 0) return;
  char byte;
  ssize_t got = read(gate, &byte, 1);
  (void)got;
  close(gate);
}

static int flush(const char *call, int fd) {
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, call);
  hold_first_flush(fd);
  int failure = injected_failure(fd);
  int result;
  if (failure != 0) {
    result = -1;
  } else {
    result = real(fd);
    failure = errno;
  }
  record_flush(call, fd, result);
  errno = failure;
  return result;
}

int fsync(int fd) { return flush("fsync", fd); }

int fdatasync(int fd) { return flush("fdatasync", fd); }

int rename(const char *oldpath, const char *newpath) {
  int (*real)(const char *, const char *) = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
  int result = real(oldpath, newpath);
  int saved = errno;
  record_rename(AT_FDCWD, oldpath, AT_FDCWD, newpath, result);
  errno = saved;
  return result;
}

int renameat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath) {
  int (*real)(int, const char *, int, const char *) =
      (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
  int result = real(olddirfd, oldpath, newdirfd, newpath);
  int saved = errno;
  record_rename(olddirfd, oldpath, newdirfd, newpath, result);
  errno = saved;
  return result;
}

int renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, unsigned int flags) {
  int (*real)(int, const char *, int, const char *, unsigned int) =
      (int (*)(int, const char *, int, const char *, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  int result = real(olddirfd, oldpath, newdirfd, newpath, flags);
  int saved = errno;
  record_rename(olddirfd, oldpath, newdirfd, newpath, result);
  errno = saved;
  return result;
}
