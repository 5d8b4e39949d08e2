// The throttle of a connection served by the event engine. The threaded
// road's throttle sleeps on the connection's own thread; here a thread serves
// many connections and may not sleep, so time is kept on the engine's timers
// instead:
// - what a pass reads puts the connection's next read off until those bytes
//   have had their time at the receive rate;
// - what is written waits in the connection's outbox and leaves, one write
//   after the other, each when its time at the send rate has come (the time
//   the threaded road would have slept before it), sent by an IO thread when
//   the connection's send deadline falls due;
// - the next read also waits until the last write a pass queued is due, so
//   a peer that asks faster than its answers may leave is held back by TCP.
// Writers off the engine's threads (a broadcast) return once their bytes are
// queued; while the outbox holds MaxQueued bytes or more they wait for room,
// at most the connection's write time-out.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/net/IdIOHandler.h"
#include "platform/net/IdInterceptThrottler.h"

namespace kzt {

class TkztIndy_IOHandler_IO;

class TkztIndy_IO_Throttle : public TIdConnectionIntercept, public TIdThrottleRates {
 public:
  // Bytes the outbox may hold before writers off the engine's threads wait.
  size_t MaxQueued = 1024 * 1024;

  // Finds the engine's IO handler of AConnection; without one (not on the
  // engine) nothing is held back.
  void Connect(TIdTCPConnection* AConnection) override;
  // Drops what is queued and lets waiting writers go.
  void Disconnect() override;
  void Receive(TIdBytes& ABuffer) override;
  // Takes the bytes into the outbox (ABuffer is left empty).
  void Send(TIdBytes& ABuffer) override;

  // Steady-clock nanoseconds before which the connection should not read
  // again (0: no hold).
  int64_t ReadyAt();
  // Sends what is due from the outbox, in order, and sets the send deadline
  // for the next. A failed send drops the connection.
  void SendDue() { Flush(false); }
  // Sends everything queued at once: the connection is closing, and what it
  // wrote before must not be lost to the close.
  void SendAll() { Flush(true); }
  size_t Queued();

 private:
  struct TWrite {
    int64_t Due;  // steady-clock nanoseconds
    TIdBytes Bytes;
  };
  void SetSendDeadline(int64_t ADue);
  void Flush(bool AAll);

  TkztIndy_IOHandler_IO* FHandler = nullptr;  // set by Connect; owns this throttle
  std::mutex FLock;  // guards FOut, FQueued, FSendAt, FPassSendAt, FReadAt, FStopped
  std::condition_variable FRoom;
  std::deque<TWrite> FOut;
  size_t FQueued = 0;
  int64_t FSendAt = 0;      // when the last write queued is due
  int64_t FPassSendAt = 0;  // when the last write a pass queued is due
  int64_t FReadAt = 0;      // when the bytes read so far have had their time
  bool FStopped = false;
  std::mutex FSendLock;  // held by the one thread sending from FOut
};

}  // namespace kzt
