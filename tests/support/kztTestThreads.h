// What the threads of this test process have done, read from /proc.
#pragma once

#include <dirent.h>

#include <fstream>
#include <string>

namespace kzt::test {

// Context switches of every thread of this process so far: a thread that
// sleeps on its socket adds none, one that polls adds one per wake-up.
inline long ContextSwitches() {
  long total = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
          total += std::stol(line.substr(line.find(':') + 1));
      }
    }
    closedir(d);
  }
  return total;
}

}  // namespace kzt::test
