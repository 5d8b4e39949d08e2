// The throttle intercept: holds a connection's traffic to a number of bits
// per second by sleeping after each pass of bytes, never busy-waiting. The
// sleeps run on the thread that sends or receives; a disconnect ends them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/net/IdIOHandler.h"

namespace kzt {

// A throttle's rates, each way, and the time bytes take at a rate. Shared by
// the throttle that sleeps on a connection's own thread and the engine's,
// which defers by timers instead.
struct TIdThrottleRates {
  // 0 leaves a direction unlimited. BitsPerSec sets both.
  void SetBitsPerSec(int64_t AValue) {
    RecvBitsPerSec = AValue;
    SendBitsPerSec = AValue;
  }
  int64_t RecvBitsPerSec = 0;
  int64_t SendBitsPerSec = 0;

  // How long ABytes take at ABitsPerSec, in microseconds (0 when unlimited).
  static int64_t DelayMicroseconds(size_t ABytes, int64_t ABitsPerSec);
};

class TIdInterceptThrottler : public TIdConnectionIntercept, public TIdThrottleRates {
 public:
  void Connect(TIdTCPConnection* AConnection) override;
  void Disconnect() override;
  void Receive(TIdBytes& ABuffer) override;
  void Send(TIdBytes& ABuffer) override;

 private:
  void Wait(size_t ABytes, int64_t ABitsPerSec);

  std::mutex FLock;  // guards FStopped
  std::condition_variable FWake;
  bool FStopped = false;
};

}  // namespace kzt
