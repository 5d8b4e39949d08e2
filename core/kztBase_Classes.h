// The library's thread base and the periodic timer that drives heartbeats,
// watchdogs, the freeing of closed connections and token refreshes.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include "platform/IdThread.h"
#include "platform/MainThread.h"

namespace kzt {

// Where an event handler runs: on the thread that raised it, queued to the
// main thread, or on the main thread with the raising thread waiting.
enum TwsNotifyEvent { neNoSync, neAsynchronous, neSynchronous };

class TkztIdThread : public TIdThread {
 public:
  // A label owners set for diagnostics.
  std::string DebugName;

  // The operating-system id of the thread; 0 until it first runs.
  uint32_t ThreadId() const { return FThreadId.load(std::memory_order_acquire); }
  // True while one of the thread's handlers runs (on whatever thread).
  bool IsExecuting() const { return FIsExecuting.load(std::memory_order_acquire); }
  // True while one of the thread's handlers runs on the calling thread.
  bool IsExecutingOnCurrentThread() const {
    return IsExecuting() && FExecutingThread.load() == std::this_thread::get_id();
  }
  // True while the calling thread is a thread of this family running one of
  // its own handlers (a timer's tick on the timer's thread, a read thread's
  // handler); a tick handed to the main thread does not count.
  static bool HandlerRunningOnCurrentThread();

 protected:
  explicit TkztIdThread(bool ALoop = true, std::string AName = {});
  // Records the thread id on the first pass; derived classes call it first.
  void Run() override;
  void SetIsExecuting(bool AValue) {
    FExecutingThread.store(AValue ? std::this_thread::get_id() : std::thread::id{});
    FIsExecuting.store(AValue, std::memory_order_release);
    if (IsCurrentThread()) CountHandlerOnCurrentThread(AValue);
  }

 private:
  static void CountHandlerOnCurrentThread(bool AEntering);

  std::atomic<uint32_t> FThreadId{0};
  std::atomic<bool> FIsExecuting{false};
  std::atomic<std::thread::id> FExecutingThread{};  // the thread running the handler
};

struct TkztTimerLink;

// A periodic timer on a thread of its own. Each period is Interval rounded up
// to 100 ms steps; it begins when the timer is enabled, and disabling it ends
// the thread for good (free it and create a new one to restart). Set the
// handlers and Interval before enabling. Free it with kztFreeThread, also from
// inside its own handlers.
class TkztTimer : public TkztIdThread {
 public:
  using TkztTimerOnTimer = std::function<void(TkztTimer* Sender)>;
  using TkztTimerOnException = std::function<void(TkztTimer* Sender, const std::exception& E)>;

  TkztTimer();
  ~TkztTimer() override;

  int32_t GetInterval() const { return FInterval.load(); }
  // Takes effect from the next period.
  void SetInterval(int32_t AValue) { FInterval.store(AValue); }
  bool GetEnabled() const { return FEnabled.load(); }
  void SetEnabled(bool AValue);
  TwsNotifyEvent GetNotifyEvents() const { return FNotifyEvents.load(); }
  void SetNotifyEvents(TwsNotifyEvent AValue) { FNotifyEvents.store(AValue); }

  TkztTimerOnTimer OnTimer;
  TkztTimerOnException OnException;

  // Calls OnTimer with IsExecuting set; its exception goes to FireException
  // when OnException is assigned and is raised again otherwise.
  virtual void FireTimer();
  // Calls OnException with IsExecuting set.
  virtual void FireException(const std::exception& E);

 protected:
  // One period.
  void Run() override;

 private:
  void Fire();
  void ReportException(const std::exception& E) noexcept;

  std::atomic<bool> FEnabled{false};
  std::atomic<int32_t> FInterval{60000};
  std::atomic<TwsNotifyEvent> FNotifyEvents{neNoSync};
  // Firings handed to the main thread reach the timer only through the link,
  // which the destructor cuts (waiting for a firing that is running).
  std::shared_ptr<TkztTimerLink> FLink;
  // Expires when the timer goes, so that the dispatcher drops its calls.
  TAliveToken FAlive;
  const std::weak_ptr<int> FAliveWeak;
};

void kztFreeThreadObject(std::unique_ptr<TkztIdThread> AThread);

// Stops and frees a timer or worker thread of this family and empties the
// variable. From another thread while none of its handlers runs: terminates
// it and frees it, waiting for its current step to end. On its own thread, or
// while one of its handlers runs: lets it free itself when it ends, without
// waiting.
template <class T>
void kztFreeThread(std::unique_ptr<T>& AThread) {
  static_assert(std::is_base_of_v<TkztIdThread, T>);
  if (!AThread) return;
  kztFreeThreadObject(std::unique_ptr<TkztIdThread>(AThread.release()));
}

}  // namespace kzt
