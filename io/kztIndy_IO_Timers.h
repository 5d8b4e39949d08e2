// The event engine's deadlines: one timerfd in the engine's epoll set, armed
// for the earliest deadline of any connection and for nothing while none is
// set, so waiting costs no wake-ups. A connection has at most one deadline of
// each kind; setting it again moves it, cancelling or releasing the
// connection removes it. Whoever takes a due deadline acts on it once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kzt {

class TkztIndy_IOHandler_IO;

enum TkztIoTimerKind {
  // The TLS handshake must have finished: the connection is dropped otherwise.
  itkHandshake,
  // The first request's head must have arrived: the connection is dropped otherwise.
  itkHead,
  // The time the connection may stay quiet is up: it is dropped.
  itkIdle,
  // A throttled connection may read again: its next read is armed.
  itkResume,
  // A throttled connection's next queued write is due: it is sent.
  itkSend,
  // The connection's outbox has made no progress for its bound: it is dropped.
  itkWrite,
  itkCount
};

class TkztIndy_IO_Timers;

// A connection's side of its deadlines; lives in its IO handler, whose
// destructor cancels what is left.
struct TkztIndy_IO_TimerLink {
  using TKey = std::pair<int64_t, uint64_t>;  // due time (steady clock, ns), then order of setting
  // Kinds set, as bits: read without the lock so that a cancel with nothing
  // set stays off the lock.
  std::atomic<uint32_t> Armed{0};
  TKey Keys[itkCount] = {};  // guarded by the timers' lock
  // Both set once by the engine when it takes the connection on, before its
  // first deadline and before any other thread sees the connection.
  std::shared_ptr<TkztIndy_IO_Timers> Timers;
  std::weak_ptr<TkztIndy_IOHandler_IO> Self;
};

class TkztIndy_IO_Timers {
 public:
  using Clock = std::chrono::steady_clock;

  struct TDue {
    std::weak_ptr<TkztIndy_IOHandler_IO> Handler;
    TkztIoTimerKind Kind;
  };

  // Makes the timerfd; raises the socket error when the system refuses.
  TkztIndy_IO_Timers();
  ~TkztIndy_IO_Timers();
  TkztIndy_IO_Timers(const TkztIndy_IO_Timers&) = delete;
  TkztIndy_IO_Timers& operator=(const TkztIndy_IO_Timers&) = delete;

  // The timerfd: readable once the earliest deadline is due.
  int Handle() const { return FHandle; }
  // Closes the timerfd; deadlines set or cancelled afterwards only change the list.
  void Close();

  // Sets AHandler's deadline of AKind to ADue, moving one set before. The
  // handler's link must name these timers.
  void Set(TkztIndy_IOHandler_IO& AHandler, TkztIoTimerKind AKind, Clock::time_point ADue);
  // Brings AHandler's deadline of AKind forward to ADue when it is still set
  // and later; sets none otherwise. A deadline taken by TakeDue meanwhile
  // stays taken: whoever took it acts on it, and nothing acts twice.
  void Hasten(TkztIndy_IOHandler_IO& AHandler, TkztIoTimerKind AKind, Clock::time_point ADue);
  void Cancel(TkztIndy_IOHandler_IO& AHandler, TkztIoTimerKind AKind);
  void CancelAll(TkztIndy_IOHandler_IO& AHandler);
  // Takes every deadline due by now off the list (their connections no
  // longer have them) and arms the timerfd for the earliest one left.
  std::vector<TDue> TakeDue();
  size_t Count();

 private:
  struct TEntry {
    TkztIndy_IOHandler_IO* Handler;  // alive while listed: its destructor cancels first
    TkztIoTimerKind Kind;
  };
  void RemoveLocked(TkztIndy_IO_TimerLink& ALink, TkztIoTimerKind AKind);  // caller holds FLock
  // Lists AHandler's AKind deadline at ADue in place of any earlier one; caller holds FLock.
  void SetLocked(TkztIndy_IOHandler_IO& AHandler, TkztIoTimerKind AKind, Clock::time_point ADue);
  void ArmLocked();  // caller holds FLock

  std::mutex FLock;  // guards FEntries, FSequence, FArmedFor and every link's Keys
  std::map<TkztIndy_IO_TimerLink::TKey, TEntry> FEntries;
  uint64_t FSequence = 0;
  int64_t FArmedFor = -1;  // the due time the timerfd is armed for; -1: disarmed
  std::atomic<int> FHandle{-1};
};

}  // namespace kzt
