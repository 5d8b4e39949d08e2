/* alloc-count.c: an LD_PRELOAD library that counts the heap allocations of a
 * process (malloc, calloc, realloc, aligned forms; operator new goes through
 * malloc) and the bytes it copies with memcpy, memmove and mempcpy (calls
 * from the program and its libraries other than libc itself; copies a
 * compiler makes inline are not seen). On SIGUSR2 it writes "ALLOCATIONS
 * BYTES" so far to the file named by KZT_ALLOC_COUNT_FILE (or standard
 * error). Built and used by h2-request-cost.sh; not part of the library.
 *   cc -O2 -shared -fPIC -o alloc-count.so alloc-count.c -ldl */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_ulong count;
static atomic_ulong copied;
static void* (*real_memcpy)(void*, const void*, size_t);
static void* (*real_memmove)(void*, const void*, size_t);
static void* (*real_mempcpy)(void*, const void*, size_t);
static void* (*real_malloc)(size_t);
static void* (*real_calloc)(size_t, size_t);
static void* (*real_realloc)(void*, size_t);
static int (*real_posix_memalign)(void**, size_t, size_t);
static void* (*real_aligned_alloc)(size_t, size_t);

/* dlsym may allocate (calloc) before the real calloc is known. */
static char early[4096];
static size_t early_used;

static int put(char* text, unsigned long v) {
  char digits[24];
  int n = 0;
  do { digits[n++] = (char)('0' + v % 10); v /= 10; } while (v);
  for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  return n;
}

static void report(int sig) {
  (void)sig;
  char text[64];
  int n = put(text, atomic_load(&count));
  text[n++] = ' ';
  n += put(text + n, atomic_load(&copied));
  text[n++] = '\n';
  const char* path = getenv("KZT_ALLOC_COUNT_FILE");
  int fd = path ? open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644) : 2;
  if (fd >= 0) {
    ssize_t w = write(fd, text, (size_t)n);
    (void)w;
    if (path) close(fd);
  }
}

__attribute__((constructor)) static void init(void) {
  real_malloc = dlsym(RTLD_NEXT, "malloc");
  real_calloc = dlsym(RTLD_NEXT, "calloc");
  real_realloc = dlsym(RTLD_NEXT, "realloc");
  real_posix_memalign = dlsym(RTLD_NEXT, "posix_memalign");
  real_aligned_alloc = dlsym(RTLD_NEXT, "aligned_alloc");
  real_memcpy = dlsym(RTLD_NEXT, "memcpy");
  real_memmove = dlsym(RTLD_NEXT, "memmove");
  real_mempcpy = dlsym(RTLD_NEXT, "mempcpy");
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = report;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR2, &sa, 0);
}

void* malloc(size_t n) {
  if (!real_malloc) init();
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  return real_malloc(n);
}
void* calloc(size_t a, size_t b) {
  if (!real_calloc) {
    size_t n = (a * b + 15) & ~(size_t)15;
    if (early_used + n > sizeof early) return 0;
    void* p = early + early_used;
    early_used += n;
    return p;
  }
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  return real_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  if (!real_realloc) init();
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  return real_realloc(p, n);
}
int posix_memalign(void** p, size_t a, size_t n) {
  if (!real_posix_memalign) init();
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  return real_posix_memalign(p, a, n);
}
void* aligned_alloc(size_t a, size_t n) {
  if (!real_aligned_alloc) init();
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  return real_aligned_alloc(a, n);
}
void free(void* p) {
  static void (*real_free)(void*);
  if ((char*)p >= early && (char*)p < early + sizeof early) return;
  if (!real_free) real_free = dlsym(RTLD_NEXT, "free");
  real_free(p);
}

/* Before the real ones are known (dlsym's own work), byte by byte. */
static void* slow_move(void* d, const void* s, size_t n) {
  unsigned char* to = d;
  const unsigned char* from = s;
  if (to < from)
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
  else
    for (size_t i = n; i > 0; --i) to[i - 1] = from[i - 1];
  return d;
}
void* memcpy(void* d, const void* s, size_t n) {
  atomic_fetch_add_explicit(&copied, n, memory_order_relaxed);
  return real_memcpy ? real_memcpy(d, s, n) : slow_move(d, s, n);
}
void* memmove(void* d, const void* s, size_t n) {
  atomic_fetch_add_explicit(&copied, n, memory_order_relaxed);
  return real_memmove ? real_memmove(d, s, n) : slow_move(d, s, n);
}
void* mempcpy(void* d, const void* s, size_t n) {
  atomic_fetch_add_explicit(&copied, n, memory_order_relaxed);
  return (char*)(real_mempcpy ? real_mempcpy(d, s, n) : slow_move(d, s, n)) + n;
}
