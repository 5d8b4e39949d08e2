// The lock that keeps the client's connect and disconnect roads apart
// (internal to the client's units).
#pragma once

#include <mutex>

#include "platform/MainThread.h"

namespace kzt {

// Holds a lock; on the main thread it keeps the main-thread calls running
// meanwhile, so a road waiting on the main thread (a synchronised handshake
// event) is never deadlocked by a road waiting here.
class TRoadGuard {
 public:
  explicit TRoadGuard(std::mutex& ALock) : FLock(ALock) {
    if (MainThread::Installed() && MainThread::IsMainThread()) {
      while (!FLock.try_lock()) MainThread::Pump(1);
    } else {
      FLock.lock();
    }
  }
  ~TRoadGuard() { FLock.unlock(); }
  TRoadGuard(const TRoadGuard&) = delete;
  TRoadGuard& operator=(const TRoadGuard&) = delete;

 private:
  std::mutex& FLock;
};

}  // namespace kzt
