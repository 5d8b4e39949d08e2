// What the threads of this test process have done, read from /proc.
#pragma once

#include <dirent.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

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

// The kernel's id of the calling thread, as /proc/self/task names it.
inline pid_t CurrentThreadId() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

// The scheduler's state of thread ATid of this process: 'R' running or
// ready, 'S' asleep in the kernel, 'D' in an uninterruptible wait...; 0 when
// there is no such thread.
inline char ThreadState(pid_t ATid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(ATid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t name = text.rfind(')');  // the name may hold spaces and brackets
  return name == std::string::npos || name + 2 >= text.size() ? 0 : text[name + 2];
}

// Thread ATid is blocked in the kernel: in a receive, a send into a full
// buffer, a wait on a lock or a condition, a poll or a sleep. A test that
// needs a thread to be inside such a wait (not merely on its way to it) waits
// for this after the thread has said it is about to enter the wait.
inline bool ThreadAsleep(pid_t ATid) {
  const char state = ThreadState(ATid);
  return state == 'S' || state == 'D';
}

// Every thread of this process except the calling one is blocked in the
// kernel: the work that was started has settled.
inline bool OtherThreadsAsleep() {
  const pid_t self = CurrentThreadId();
  bool asleep = true;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const pid_t tid = static_cast<pid_t>(std::stol(e->d_name));
      // A thread that ended meanwhile has no state: it is not running either.
      if (tid != self && ThreadState(tid) == 'R') asleep = false;
    }
    closedir(d);
  }
  return asleep;
}

}  // namespace kzt::test
