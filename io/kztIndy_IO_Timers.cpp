/*
 * Keeps the deadlines of many connections in one map ordered by due time and arms a single timerfd
 * for the first of them. Setting, hastening and cancelling change the map and the connection's
 * link together under FLock, then ArmLocked brings the timerfd in line with the new earliest
 * entry. When the timerfd fires, TakeDue removes what is due and hands it out as weak pointers, so
 * acting on a deadline happens outside the lock. The link's Armed bits mirror the map and let
 * calls with nothing to do return without locking.
 */
#include "io/kztIndy_IO_Timers.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

#include "io/kztIndy_IOHandler_IO.h"
#include "platform/net/IdExceptions.h"

namespace kzt {

namespace {

int64_t Nanoseconds(TkztIndy_IO_Timers::Clock::time_point ATime) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(ATime.time_since_epoch()).count();
}

// One bit for each kind: itkHandshake gives 1, itkIdle 4, itkWrite 32.
uint32_t Bit(TkztIoTimerKind AKind) {
  return 1u << static_cast<unsigned>(AKind);
}

}  // namespace

TkztIndy_IO_Timers::TkztIndy_IO_Timers() {
  // The steady clock is the monotonic clock the timer counts on.
  const int handle = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (handle < 0) throw EIdSocketError(errno);
  FHandle.store(handle);
}

TkztIndy_IO_Timers::~TkztIndy_IO_Timers() {
  Close();
}

void TkztIndy_IO_Timers::Close() {
  std::lock_guard<std::mutex> lock(FLock);
  // Swapped under the lock, so ArmLocked cannot arm a descriptor number that is closed already. A
  // second call finds -1 and closes nothing, which lets the destructor follow an explicit Close.
  const int handle = FHandle.exchange(-1);
  if (handle >= 0) ::close(handle);
  FArmedFor = -1;
}

void TkztIndy_IO_Timers::Set(TkztIndy_IOHandler_IO& AHandler, TkztIoTimerKind AKind,
                             Clock::time_point ADue) {
  std::lock_guard<std::mutex> lock(FLock);
  SetLocked(AHandler, AKind, ADue);
  ArmLocked();
}

void TkztIndy_IO_Timers::SetLocked(TkztIndy_IOHandler_IO& AHandler, TkztIoTimerKind AKind,
                                   Clock::time_point ADue) {
  TkztIndy_IO_TimerLink& link = AHandler.TimerLink;
  // The link remembers one key for each kind; overwriting it with the old entry still listed would
  // leave that entry impossible to cancel.
  RemoveLocked(link, AKind);
  // The sequence number keeps two deadlines at the same nanosecond apart; with equal keys, emplace
  // would drop the second.
  const TkztIndy_IO_TimerLink::TKey key{Nanoseconds(ADue), ++FSequence};
  FEntries.emplace(key, TEntry{&AHandler, AKind});
  link.Keys[AKind] = key;
  link.Armed.fetch_or(Bit(AKind), std::memory_order_relaxed);
}

void TkztIndy_IO_Timers::Hasten(TkztIndy_IOHandler_IO& AHandler, TkztIoTimerKind AKind,
                                Clock::time_point ADue) {
  TkztIndy_IO_TimerLink& link = AHandler.TimerLink;
  if ((link.Armed.load(std::memory_order_relaxed) & Bit(AKind)) == 0) return;
  std::lock_guard<std::mutex> lock(FLock);
  // Looked at again under the lock: TakeDue may have taken it since.
  if ((link.Armed.load(std::memory_order_relaxed) & Bit(AKind)) == 0) return;
  // Only ever moves a deadline earlier: one due at 5 s stays for a request of 8 s and moves for
  // one of 3 s.
  if (link.Keys[AKind].first <= Nanoseconds(ADue)) return;
  SetLocked(AHandler, AKind, ADue);
  ArmLocked();
}

void TkztIndy_IO_Timers::Cancel(TkztIndy_IOHandler_IO& AHandler, TkztIoTimerKind AKind) {
  TkztIndy_IO_TimerLink& link = AHandler.TimerLink;
  if ((link.Armed.load(std::memory_order_relaxed) & Bit(AKind)) == 0) return;
  std::lock_guard<std::mutex> lock(FLock);
  // RemoveLocked tests the bit again, so a deadline taken since the unlocked look is left alone.
  RemoveLocked(link, AKind);
  ArmLocked();
}

void TkztIndy_IO_Timers::CancelAll(TkztIndy_IOHandler_IO& AHandler) {
  TkztIndy_IO_TimerLink& link = AHandler.TimerLink;
  if (link.Armed.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<std::mutex> lock(FLock);
  for (int kind = 0; kind < itkCount; ++kind)
    RemoveLocked(link, static_cast<TkztIoTimerKind>(kind));
  // Once after the loop, so dropping several kinds costs at most one system call.
  ArmLocked();
}

void TkztIndy_IO_Timers::RemoveLocked(TkztIndy_IO_TimerLink& ALink, TkztIoTimerKind AKind) {
  // Without the bit the stored key is stale or was never set, and must not be used to erase.
  if ((ALink.Armed.load(std::memory_order_relaxed) & Bit(AKind)) == 0) return;
  FEntries.erase(ALink.Keys[AKind]);
  ALink.Armed.fetch_and(~Bit(AKind), std::memory_order_relaxed);
}

void TkztIndy_IO_Timers::ArmLocked() {
  const int handle = FHandle.load();
  if (handle < 0) return;
  // -1 stands for an empty list. The floor of 1 keeps a due time of zero or less from becoming the
  // zero value that disarms.
  const int64_t due = FEntries.empty() ? -1 : std::max<int64_t>(FEntries.begin()->first.first, 1);
  if (due == FArmedFor) return;  // armed for that time already: no system call
  itimerspec spec{};
  if (due > 0) {
    // A due time of 2500000000 becomes 2 seconds and 500000000 nanoseconds.
    spec.it_value.tv_sec = static_cast<time_t>(due / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(due % 1000000000);
  }
  // A time already past fires at once; a zero value disarms.
  if (::timerfd_settime(handle, TFD_TIMER_ABSTIME, &spec, nullptr) == 0)
    FArmedFor = due;
  else
    FArmedFor = -1;
}

std::vector<TkztIndy_IO_Timers::TDue> TkztIndy_IO_Timers::TakeDue() {
  std::vector<TDue> due;
  std::lock_guard<std::mutex> lock(FLock);
  if (const int handle = FHandle.load(); handle >= 0) {
    uint64_t expirations;
    // Empties the count; nothing to read is no error (another step took it).
    (void)!::read(handle, &expirations, sizeof expirations);
  }
  // Whatever it was armed for has fired, or is about to be re-armed.
  FArmedFor = -1;
  const int64_t now = Nanoseconds(Clock::now());
  while (!FEntries.empty() && FEntries.begin()->first.first <= now) {
    // A copy, since the erase that follows destroys the map's own entry.
    const TEntry entry = FEntries.begin()->second;
    FEntries.erase(FEntries.begin());
    TkztIndy_IO_TimerLink& link = entry.Handler->TimerLink;
    link.Armed.fetch_and(~Bit(entry.Kind), std::memory_order_relaxed);
    due.push_back(TDue{link.Self, entry.Kind});
  }
  ArmLocked();
  return due;
}

size_t TkztIndy_IO_Timers::Count() {
  std::lock_guard<std::mutex> lock(FLock);
  return FEntries.size();
}

}  // namespace kzt
