#include "io/kztIndy_IO_Throttle.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "io/kztIndy_IOHandler_IO.h"
#include "io/kztIndy_IOHandler_IO_Engine.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdTCPConnection.h"

namespace kzt {

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The threaded road's delay for ABytes at ABitsPerSec, in nanoseconds.
int64_t DelayNs(size_t ABytes, int64_t ABitsPerSec) {
  return TIdThrottleRates::DelayMicroseconds(ABytes, ABitsPerSec) * 1000;
}

}  // namespace

void TkztIndy_IO_Throttle::Connect(TIdTCPConnection* AConnection) {
  FHandler = AConnection && AConnection->IOHandler
                 ? dynamic_cast<TkztIndy_IOHandler_IO*>(AConnection->IOHandler.get())
                 : nullptr;
  if (FHandler) FHandler->Throttle = this;
  {
    std::lock_guard<std::mutex> lock(FLock);
    FStopped = false;
  }
  TIdConnectionIntercept::Connect(AConnection);
}

void TkztIndy_IO_Throttle::Disconnect() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FStopped = true;
    FOut.clear();
    FQueued = 0;
  }
  FRoom.notify_all();
  TIdConnectionIntercept::Disconnect();
}

void TkztIndy_IO_Throttle::Receive(TIdBytes& ABuffer) {
  if (const int64_t delay = DelayNs(ABuffer.size(), RecvBitsPerSec); delay > 0) {
    std::unique_lock<std::mutex> lock(FLock);
    if (FHandler && kztOnEngineThread()) {
      FReadAt = std::max(FReadAt, NowNs()) + delay;
    } else {
      // Off the engine's threads a read may wait, as on the threaded road.
      FRoom.wait_for(lock, std::chrono::nanoseconds(delay), [this] { return FStopped; });
    }
  }
  TIdConnectionIntercept::Receive(ABuffer);
}

void TkztIndy_IO_Throttle::Send(TIdBytes& ABuffer) {
  // The next links (a traffic log) see the bytes as they are queued.
  TIdConnectionIntercept::Send(ABuffer);
  const int64_t delay = DelayNs(ABuffer.size(), SendBitsPerSec);
  if (delay <= 0) return;
  std::unique_lock<std::mutex> lock(FLock);
  if (!FHandler || !FHandler->TimerLink.Timers) {
    // No engine to send later: the bytes wait here and go as they are.
    FRoom.wait_for(lock, std::chrono::nanoseconds(delay), [this] { return FStopped; });
    return;
  }
  if (!kztOnEngineThread() && FQueued >= MaxQueued) {
    const int bound = std::max(FHandler->WriteTimeOut, 1);
    if (!FRoom.wait_for(lock, std::chrono::milliseconds(bound),
                        [this] { return FStopped || FQueued < MaxQueued; }))
      throw EIdSocketError(ETIMEDOUT, "Write timed out.");
  }
  if (FStopped) throw EIdClosedSocket("Disconnected.");
  // As the threaded road sleeps before each write: due one delay after the
  // write before it (or now).
  FSendAt = std::max(FSendAt, NowNs()) + delay;
  if (kztOnEngineThread()) FPassSendAt = FSendAt;
  const bool first = FOut.empty();
  FQueued += ABuffer.size();
  FOut.push_back(TWrite{FSendAt, std::move(ABuffer)});
  ABuffer.clear();
  if (first) SetSendDeadline(FSendAt);
}

void TkztIndy_IO_Throttle::SetSendDeadline(int64_t ADue) {
  FHandler->SetDeadlineAt(itkSend,
                          TkztIndy_IO_Timers::Clock::time_point(
                              std::chrono::duration_cast<TkztIndy_IO_Timers::Clock::duration>(
                                  std::chrono::nanoseconds(ADue))));
}

int64_t TkztIndy_IO_Throttle::ReadyAt() {
  std::lock_guard<std::mutex> lock(FLock);
  return std::max(FReadAt, FPassSendAt);
}

size_t TkztIndy_IO_Throttle::Queued() {
  std::lock_guard<std::mutex> lock(FLock);
  return FQueued;
}

void TkztIndy_IO_Throttle::Flush(bool AAll) {
  // One sender at a time keeps the order; a deadline that finds another at it
  // leaves the rest to it (it sends all that is due and sets the next
  // deadline), a close waits for it and sends the rest.
  std::unique_lock<std::mutex> sending(FSendLock, std::defer_lock);
  if (AAll)
    sending.lock();
  else if (!sending.try_lock())
    return;
  if (!FHandler) return;
  for (;;) {
    TIdBytes bytes;
    {
      std::lock_guard<std::mutex> lock(FLock);
      if (FStopped || FOut.empty()) return;
      if (!AAll && FOut.front().Due > NowNs()) {
        SetSendDeadline(FOut.front().Due);
        return;
      }
      bytes = std::move(FOut.front().Bytes);
      FOut.pop_front();
      FQueued -= bytes.size();
    }
    FRoom.notify_all();
    try {
      FHandler->WriteQueued(bytes.data(), bytes.size());
    } catch (const std::exception&) {
      // The peer is gone or does not read: the connection ends, and what
      // is still queued with it.
      {
        std::lock_guard<std::mutex> lock(FLock);
        FStopped = true;
        FOut.clear();
        FQueued = 0;
      }
      FRoom.notify_all();
      FHandler->DeadlineDrop();
      return;
    }
  }
}

}  // namespace kzt
