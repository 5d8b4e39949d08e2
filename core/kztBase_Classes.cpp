#include "core/kztBase_Classes.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/SysUtils.h"

namespace kzt {

namespace {

// Handlers of the thread family running on this thread (nested ones count).
thread_local int tHandlersRunning = 0;

}  // namespace

TkztIdThread::TkztIdThread(bool ALoop, std::string AName) : TIdThread(ALoop, std::move(AName)) {}

bool TkztIdThread::HandlerRunningOnCurrentThread() {
  return tHandlersRunning > 0;
}

void TkztIdThread::CountHandlerOnCurrentThread(bool AEntering) {
  tHandlersRunning += AEntering ? 1 : -1;
}

void TkztIdThread::Run() {
  if (FThreadId.load(std::memory_order_relaxed) == 0)
    FThreadId.store(static_cast<uint32_t>(gettid()), std::memory_order_release);
}

// What a firing queued or synchronised to the main thread holds instead of
// the timer itself.
struct TkztTimerLink {
  std::mutex Lock;
  std::condition_variable Idle;  // InFlight dropped to 0
  TkztTimer* Timer = nullptr;    // guarded by Lock; cleared by the timer's destructor
  int InFlight = 0;              // guarded by Lock: firings running through the link
};

namespace {

void FireThroughLink(const std::shared_ptr<TkztTimerLink>& ALink) {
  TkztTimer* timer;
  {
    std::lock_guard<std::mutex> lock(ALink->Lock);
    timer = ALink->Timer;
    // A firing that waited while its timer was disabled or freed is dropped.
    if (!timer || timer->Terminated()) return;
    ++ALink->InFlight;
  }
  struct TDone {
    TkztTimerLink& Link;
    ~TDone() {
      std::lock_guard<std::mutex> lock(Link.Lock);
      if (--Link.InFlight == 0) Link.Idle.notify_all();
    }
  } done{*ALink};
  timer->FireTimer();
}

}  // namespace

TkztTimer::TkztTimer()
    : TkztIdThread(true),
      FLink(std::make_shared<TkztTimerLink>()),
      FAlive(NewAliveToken()),
      FAliveWeak(FAlive) {
  FLink->Timer = this;
}

TkztTimer::~TkztTimer() {
  Terminate();
  {
    std::unique_lock<std::mutex> lock(FLink->Lock);
    FLink->Timer = nullptr;
    FLink->Idle.wait(lock, [this] { return FLink->InFlight == 0; });
  }
  // Releases the timer thread if it waits in Synchronize for a main thread
  // that is busy freeing this timer.
  FAlive.reset();
  MainThread::Cancel(FAliveWeak);
  WaitFor();  // returns at once on the timer's own thread
}

void TkztTimer::SetEnabled(bool AValue) {
  FEnabled.store(AValue);
  if (!AValue)
    Terminate();
  else if (!Terminated())
    Start();  // periods begin now; a thread that has ended stays ended
}

void TkztTimer::FireTimer() {
  if (!OnTimer) return;
  // A copy, so a handler that replaces OnTimer does not destroy itself.
  TkztTimerOnTimer handler = OnTimer;
  SetIsExecuting(true);
  try {
    handler(this);
  } catch (const std::exception& e) {
    SetIsExecuting(false);
    if (!OnException) throw;
    FireException(e);
    return;
  } catch (...) {
    SetIsExecuting(false);
    if (!OnException) throw;
    FireException(Exception("Unknown exception"));
    return;
  }
  SetIsExecuting(false);
}

void TkztTimer::FireException(const std::exception& E) {
  if (!OnException) return;
  TkztTimerOnException handler = OnException;
  SetIsExecuting(true);
  try {
    handler(this, E);
  } catch (...) {
    SetIsExecuting(false);
    throw;
  }
  SetIsExecuting(false);
}

void TkztTimer::ReportException(const std::exception& E) noexcept {
  try {
    FireException(E);
  } catch (...) {
    // A failing exception handler must not end the timer.
  }
}

void TkztTimer::Fire() {
  switch (FNotifyEvents.load()) {
    case neNoSync:
      FireTimer();
      break;
    case neAsynchronous:
      MainThread::Queue([link = FLink] { FireThroughLink(link); }, FAliveWeak);
      break;
    case neSynchronous:
      MainThread::Synchronize([link = FLink] { FireThroughLink(link); }, FAliveWeak);
      break;
  }
}

void TkztTimer::Run() {
  TkztIdThread::Run();
  try {
    int32_t remaining = FInterval.load();
    if (remaining <= 0) {
      // Nothing to fire: idle one step so a later positive Interval is picked up.
      WaitForTerminate(100);
      return;
    }
    // The period, rounded up to whole steps, is one wait: stopping ends it at
    // once, and an idle timer wakes only when it fires.
    const int64_t period = (int64_t{remaining} + 99) / 100 * 100;
    if (WaitForTerminate(static_cast<int>(std::min<int64_t>(period, INT32_MAX)))) return;
    Fire();
  } catch (const std::exception& e) {
    ReportException(e);
  } catch (...) {
    ReportException(Exception("Unknown exception"));
  }
}

void kztFreeThreadObject(std::unique_ptr<TkztIdThread> AThread) {
  if (!AThread) return;
  TkztIdThread* thread = AThread.get();
  thread->Terminate();
  // Only its own thread and its own handler cannot wait for it; any other
  // caller waits for a handler running elsewhere, which may use the caller.
  if (!thread->IsCurrentThread() && !thread->IsExecutingOnCurrentThread()) {
    AThread.reset();  // joins after the current step
    return;
  }
  // On its own thread, or under one of its handlers: it must outlive this call.
  std::unique_ptr<TIdThread> owned(std::move(AThread));
  if (TIdThread::TryFreeOnTerminate(owned)) return;
  // It has ended already, but a handler of it is still running, possibly on
  // this very thread: free it later, from the main thread's queue.
  std::shared_ptr<TIdThread> later(std::move(owned));
  MainThread::Queue([later]() mutable { later.reset(); });
}

}  // namespace kzt
