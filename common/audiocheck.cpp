// Pointer checks for adapter exports. Reading through process_vm_readv fails with
// EFAULT instead of faulting, so a bad pointer from a caller becomes an error code.
#include "audiocheck.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

int AudioPointerIsCode(const void* p) {
  if (!p) return 0;
  FILE* f = fopen("/proc/self/maps", "r");
  if (!f) return 0;
  uintptr_t addr = (uintptr_t)p;
  char line[512];
  int found = 0;
  while (fgets(line, sizeof line, f)) {
    uintmax_t lo, hi;
    char perms[8] = {0};
    if (sscanf(line, "%jx-%jx %7s", &lo, &hi, perms) != 3) continue;
    if (addr >= lo && addr < hi) {
      found = perms[2] == 'x';
      break;
    }
  }
  fclose(f);
  return found;
}

long AudioStringCheck(const char* s, size_t maxLen) {
  if (!s) return -1;
  // Read in pieces that never cross a page end, so a text that ends just before an
  // unmapped page is still found readable.
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  size_t len = 0;
  char buf[256];
  for (;;) {
    uintptr_t at = (uintptr_t)(s + len);
    size_t chunk = page - (at % page);
    if (chunk > sizeof buf) chunk = sizeof buf;
    struct iovec local = {buf, chunk};
    struct iovec remote = {(void*)at, chunk};
    ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (got < 0 && (errno == ENOSYS || errno == EPERM)) {
      // No way to probe here: trust the pointer as the original platform would.
      size_t n = strnlen(s, maxLen + 1);
      return n > maxLen ? -2 : (long)n;
    }
    if (got <= 0) return -1;
    const void* nul = memchr(buf, 0, (size_t)got);
    if (nul) {
      len += (size_t)((const char*)nul - buf);
      return len > maxLen ? -2 : (long)len;
    }
    len += (size_t)got;
    if (len > maxLen) return -2;
  }
}
