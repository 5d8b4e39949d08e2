/* openat2-shim.c: an LD_PRELOAD library for measuring under valgrind, whose
 * 3.19 lacks the openat2 system call (it answers ENOSYS), so that a server
 * run under callgrind would take its other road for every file. The shim
 * answers openat2 with a plain openat of the same path and flags, ignoring
 * the resolve restrictions: only for a bench's own folder, which holds no
 * links. Every other call goes to the real syscall(). Built and used by
 * h2-request-cost.sh; not part of the library.
 *   cc -O2 -shared -fPIC -o openat2-shim.so openat2-shim.c -ldl */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdarg.h>
#include <sys/syscall.h>

long syscall(long number, ...) {
  static long (*real)(long, ...);
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_openat2) {
    const struct open_how* how = (const struct open_how*)a[2];
    return openat((int)a[0], (const char*)a[1], (int)how->flags, (mode_t)how->mode);
  }
  if (!real) real = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
