// What the test process holds, read from /proc: a leak of descriptors or
// threads shows as a count that does not come back.
#pragma once

#include <dirent.h>

#include <cstddef>

namespace kzt::test {

// The entries of a folder, without the dot ones: open descriptors for
// "/proc/self/fd", threads for "/proc/self/task".
inline size_t CountEntries(const char* APath) {
  size_t n = 0;
  if (DIR* d = opendir(APath)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

}  // namespace kzt::test
