// The process-wide main-thread dispatcher: what the GUI toolkit's message loop
// and its thread Queue/Synchronize calls are for a desktop program. A program
// installs it on its main thread and runs it; tests install it and pump it.
#pragma once

#include <functional>
#include <memory>

#include "platform/SysUtils.h"

namespace kzt {

// Raised in a thread that waits in Synchronize when the dispatcher shuts down
// (or is not running any more), so no thread waits for a loop that is gone.
KZT_DECLARE_EXCEPTION(EMainThreadShutdown, Exception);

using TThreadMethod = std::function<void()>;

// An owner hands out weak references to its alive token; a queued call whose
// owner has been destroyed is dropped instead of being run.
using TAliveToken = std::shared_ptr<int>;
inline TAliveToken NewAliveToken() {
  return std::make_shared<int>(0);
}

namespace MainThread {

// Makes the calling thread the main thread and starts accepting calls.
void Install();
// Stops accepting calls, drops the pending ones and releases every waiter in
// Synchronize with EMainThreadShutdown. Safe to call more than once.
void Shutdown();
bool Installed();
bool IsMainThread();

// Runs AMethod later on the main thread; the caller does not wait. With no
// dispatcher installed the call runs at once on the calling thread.
void Queue(TThreadMethod AMethod, std::weak_ptr<int> AAlive = {});
// As Queue, for the operator's actions (a button, a typed command): they run
// before every call queued with Queue, so no amount of queued work delays them.
void QueueUrgent(TThreadMethod AMethod, std::weak_ptr<int> AAlive = {});
// Runs AMethod on the main thread and waits for it; its exception is raised
// again in the caller. Runs inline on the main thread or when no dispatcher is
// installed. Raises EMainThreadShutdown when the dispatcher stops first.
void Synchronize(TThreadMethod AMethod, std::weak_ptr<int> AAlive = {});

// For an owner that is going away from a thread other than the main thread:
// after its alive token has expired, drops its pending calls and lets every
// thread waiting in Synchronize for one of them return (the call does not
// run). This is what lets an owner stop a thread that waits on the main
// thread without waiting for the main thread to pump.
void Cancel(const std::weak_ptr<int>& AAlive);

// Calls waiting to run on the main thread (for diagnostics and tests).
int PendingCount();

// On the main thread: waits up to ATimeoutMs for work, runs everything pending
// (urgent calls first; calls queued meanwhile only for a short slice) and
// returns how many calls ran. An exception of a queued call leaves Pump.
int Pump(int ATimeoutMs);
// Pumps until Terminate is called (from any thread, or from a queued call).
void Run();
void Terminate();

}  // namespace MainThread
}  // namespace kzt
