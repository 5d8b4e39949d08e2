/*
 * Runs a derived class's Run on a POSIX thread and settles who joins, detaches or deletes it.
 * Start creates the thread, which enters Trampoline and then Execute; Execute calls the hooks,
 * marks the end under FLock and wakes the waiters. FJoinable, also under FLock, is cleared by
 * whichever of WaitFor and the self-freeing path takes the handle, so a started thread is joined
 * or detached once.
 */
#include "platform/IdThread.h"

#include <limits.h>
#include <pthread.h>

#include <algorithm>
#include <system_error>

#include "platform/SysUtils.h"

namespace kzt {

TIdThread::TIdThread(bool ALoop, std::string AName) : Loop(ALoop), FName(std::move(AName)) {}

// When Execute deletes the object this runs on the thread itself, which cannot join itself;
// Execute has detached it by then.
TIdThread::~TIdThread() {
  if (!IsCurrentThread()) TerminateAndWaitFor();
}

namespace {

thread_local const TIdThread* tCurrentThread = nullptr;

}  // namespace

void* TIdThread::Trampoline(void* AThread) {
  tCurrentThread = static_cast<TIdThread*>(AThread);
  static_cast<TIdThread*>(AThread)->Execute();
  tCurrentThread = nullptr;  // the object may be gone (freed on terminate)
  return nullptr;
}

KZT_HOT_PATH bool TIdThread::CurrentTerminated() {
  return tCurrentThread && tCurrentThread->Terminated();
}

void TIdThread::Start() {
  bool expected = false;
  if (!FStarted.compare_exchange_strong(expected, true)) return;
  std::lock_guard<std::mutex> lock(FLock);  // Execute detaches FThread under this lock
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (StackSize > 0)
    pthread_attr_setstacksize(&attr, std::max<size_t>(StackSize, PTHREAD_STACK_MIN));
  const int rc = pthread_create(&FThread, &attr, &TIdThread::Trampoline, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // Lets a later Start try again after a failed creation.
    FStarted.store(false, std::memory_order_release);
    throw std::system_error(rc, std::generic_category(), "Thread not started");
  }
  FJoinable = true;
}

void TIdThread::Terminate() {
  FTerminated.store(true, std::memory_order_release);
  // Taking FLock after the store closes the gap between a waiter's test of Terminated and its
  // sleep; without it the wake-up could be lost.
  std::lock_guard<std::mutex> lock(FLock);
  FWake.notify_all();
}

bool TIdThread::Finished() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FFinished;
}

void TIdThread::WaitFor() {
  if (IsCurrentThread()) return;
  // Held through the join, so a second caller returns only after the thread has ended. FLock is
  // let go before the join because Execute needs it to finish.
  std::lock_guard<std::mutex> join(FJoinLock);
  pthread_t thread;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FJoinable) return;
    FJoinable = false;
    thread = FThread;
  }
  pthread_join(thread, nullptr);
}

void TIdThread::TerminateAndWaitFor() {
  Terminate();
  WaitFor();
}

bool TIdThread::WaitForTerminate(int AMilliseconds) {
  std::unique_lock<std::mutex> lock(FLock);
  FWake.wait_for(lock, std::chrono::milliseconds(AMilliseconds < 0 ? 0 : AMilliseconds),
                 [this] { return Terminated(); });
  return Terminated();
}

bool TIdThread::WaitForFinishedUntil(std::chrono::steady_clock::time_point ADeadline) {
  if (!Started()) return true;
  std::unique_lock<std::mutex> lock(FLock);
  return FWake.wait_until(lock, ADeadline, [this] { return FFinished; });
}

void TIdThread::FreeOnTerminate(std::unique_ptr<TIdThread> AThread) {
  if (!TryFreeOnTerminate(AThread)) AThread.reset();  // already ended: joins at once
}

bool TIdThread::TryFreeOnTerminate(std::unique_ptr<TIdThread>& AThread) {
  if (!AThread) return false;
  std::lock_guard<std::mutex> lock(AThread->FLock);
  if (AThread->FFinished || !AThread->Started()) return false;
  AThread->FFreeOnTerminate = true;  // Execute deletes it on its way out
  // Released under the lock: Execute cannot reach its end before we let go.
  static_cast<void>(AThread.release());
  return true;
}

void TIdThread::Execute() {
  FThreadId.store(std::this_thread::get_id());
  if (!FName.empty()) {
    std::string shortName = FName.substr(0, 15);  // the kernel keeps 15 characters
    pthread_setname_np(pthread_self(), shortName.c_str());
  }
  try {
    BeforeRun();
    // A Terminate before the first pass skips Run, yet BeforeRun and AfterRun are still called.
    while (!Terminated()) {
      Run();
      if (!Loop) break;
    }
    AfterRun();
  } catch (...) {
    // A handler that fails in turn must not take the process down with it.
    try {
      DoException(std::current_exception());
    } catch (...) {
    }
  }
  // Copied out so that the delete can wait until the guard has released FLock, which is a member.
  bool freeSelf;
  {
    std::lock_guard<std::mutex> lock(FLock);
    FFinished = true;
    freeSelf = FFreeOnTerminate;
    if (freeSelf && FJoinable) {
      FJoinable = false;
      pthread_detach(FThread);
    }
    FWake.notify_all();
  }
  if (freeSelf) delete this;
}

}  // namespace kzt
