// Preloaded (LD_PRELOAD) into another program by tests, to catch it between
// writing a Trash record and moving the entry: a rename into a "files"
// folder waits until the test lets it go. When it is held, the file named by
// HOLD_MARK is made; the rename then opens the FIFO named by HOLD_FIFO for
// reading, which returns once the test opens it for writing. Without both
// variables nothing waits.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// The next definition of `name`, the C library's. (Through memcpy: ISO C
// has no cast from an object pointer to a function pointer.)
static void next(const char* name, void* fn, size_t size) {
  void* found = dlsym(RTLD_NEXT, name);
  memcpy(fn, &found, size);
}

static void hold(const char* to) {
  const char* fifo = getenv("HOLD_FIFO");
  const char* mark = getenv("HOLD_MARK");
  if (fifo == NULL || mark == NULL || to == NULL || strstr(to, "/files/") == NULL) return;
  const int made = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (made >= 0) close(made);
  const int fd = open(fifo, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) close(fd);
}

int rename(const char* from, const char* to) {
  int (*real)(const char*, const char*);
  next("rename", &real, sizeof real);
  hold(to);
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  int (*real)(int, const char*, int, const char*);
  next("renameat", &real, sizeof real);
  hold(to);
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  int (*real)(int, const char*, int, const char*, unsigned);
  next("renameat2", &real, sizeof real);
  hold(to);
  return real(from_dir, from, to_dir, to, flags);
}
