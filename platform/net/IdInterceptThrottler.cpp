/*
 * Turns each buffer's size into the time it takes at the direction's rate and sleeps that long
 * before the next link sees the bytes. Both directions share one stop flag and condition, so
 * Disconnect cuts short a sleep in either.
 */
#include "platform/net/IdInterceptThrottler.h"

#include <chrono>

namespace kzt {

// At 1000000 bits per second, 1500 bytes give 12000 microseconds.
int64_t TIdThrottleRates::DelayMicroseconds(size_t ABytes, int64_t ABitsPerSec) {
  if (ABitsPerSec <= 0 || ABytes == 0) return 0;
  // Bytes are bounded by the handler's buffers, so the product stays far from overflow.
  return static_cast<int64_t>(ABytes) * 8 * 1000000 / ABitsPerSec;
}

void TIdInterceptThrottler::Wait(size_t ABytes, int64_t ABitsPerSec) {
  const int64_t delay = DelayMicroseconds(ABytes, ABitsPerSec);
  if (delay <= 0) return;
  std::unique_lock lock(FLock);
  // The predicate also skips the sleep when the flag was set before it began.
  FWake.wait_for(lock, std::chrono::microseconds(delay), [&] { return FStopped; });
}

void TIdInterceptThrottler::Connect(TIdTCPConnection* AConnection) {
  {
    std::lock_guard lock(FLock);
    FStopped = false;
  }
  TIdConnectionIntercept::Connect(AConnection);
}

void TIdInterceptThrottler::Disconnect() {
  {
    std::lock_guard lock(FLock);
    FStopped = true;
  }
  FWake.notify_all();
  TIdConnectionIntercept::Disconnect();
}

void TIdInterceptThrottler::Receive(TIdBytes& ABuffer) {
  Wait(ABuffer.size(), RecvBitsPerSec);
  TIdConnectionIntercept::Receive(ABuffer);
}

void TIdInterceptThrottler::Send(TIdBytes& ABuffer) {
  Wait(ABuffer.size(), SendBitsPerSec);
  TIdConnectionIntercept::Send(ABuffer);
}

}  // namespace kzt
