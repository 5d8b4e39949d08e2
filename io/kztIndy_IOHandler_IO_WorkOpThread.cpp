/*
 * Runs connection passes on a fixed set of threads. The pool's AddWorkOp finds the thread the
 * connection's yarn is pinned to and queues the handler there; that thread's Run takes one handler
 * per call, executes its pass and reports the result through OnExecuteTask. The pool drops work
 * until Initialize, and Terminate empties it for good. A bounded Terminate may leave a thread
 * running: its TkztIndy_IO_Abandon mark then keeps it counted in TkztIndy_IO_Leftovers until the
 * thread object is destroyed.
 */
#include "io/kztIndy_IOHandler_IO_WorkOpThread.h"

#include <random>

#include "io/kztIndy_IOHandler_IO.h"
#include "io/kztIndy_IOHandler_IO_Engine.h"
#include "io/kztIndy_Scheduler_IO.h"
#include "platform/SysUtils.h"

namespace kzt {

// ---- TkztIndy_IO_Leftovers ----

void TkztIndy_IO_Leftovers::Add() {
  std::lock_guard<std::mutex> lock(FLock);
  ++FCount;
}

void TkztIndy_IO_Leftovers::Done() {
  std::lock_guard<std::mutex> lock(FLock);
  // Notified under the lock, so a waiter cannot see zero and move on before the notification is
  // made.
  if (--FCount == 0) FDone.notify_all();
}

int TkztIndy_IO_Leftovers::Count() {
  std::lock_guard<std::mutex> lock(FLock);
  return FCount;
}

void TkztIndy_IO_Leftovers::Wait() {
  std::unique_lock<std::mutex> lock(FLock);
  FDone.wait(lock, [this] { return FCount == 0; });
}

// ---- TkztIndy_IO_Abandon ----

TkztIndy_IO_Abandon::~TkztIndy_IO_Abandon() {
  if (FLeftovers) FLeftovers->Done();
}

void TkztIndy_IO_Abandon::Abandon(std::shared_ptr<TkztIndy_IO_Leftovers> ALeftovers) {
  // A second call is ignored, so one thread is never counted twice and the single Done in the
  // destructor balances the single Add.
  if (FLeftovers || !ALeftovers) return;
  ALeftovers->Add();
  FLeftovers = std::move(ALeftovers);
  FAbandoned.store(true, std::memory_order_release);
}

// ---- TkztIndy_IO_WorkOpThread ----

TkztIndy_IO_WorkOpThread::TkztIndy_IO_WorkOpThread(std::string AName)
    : TIdThread(true, std::move(AName)) {}

TkztIndy_IO_WorkOpThread::~TkztIndy_IO_WorkOpThread() {
  // Has to precede the join: an idle Run sleeps until FStopping is set or work arrives, so without
  // it the join could wait forever.
  Stop();
  TerminateAndWaitFor();
}

void TkztIndy_IO_WorkOpThread::AddWorkOp(TIdIOHandlerSocket* AIOHandler) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (FStopping) return;
    FWorkOpList.push_back(AIOHandler);
  }
  FWake.notify_one();
}

void TkztIndy_IO_WorkOpThread::Stop() {
  Terminate();
  {
    std::lock_guard<std::mutex> lock(FLock);
    // Set under the lock so that Run cannot miss it between testing its condition and going to
    // sleep.
    FStopping = true;
  }
  FWake.notify_one();
}

size_t TkztIndy_IO_WorkOpThread::Queued() {
  std::lock_guard<std::mutex> lock(FLock);
  return FWorkOpList.size();
}

void TkztIndy_IO_WorkOpThread::Run() {
  kztMarkEngineThread(FAbandon.Flag());
  TIdIOHandlerSocket* handler;
  {
    std::unique_lock<std::mutex> lock(FLock);
    FWake.wait(lock, [this] { return FStopping || !FWorkOpList.empty(); });
    if (FStopping) return;  // queued passes are dropped: the server is stopping
    handler = FWorkOpList.front();
    FWorkOpList.pop_front();
  }
  bool result = false;
  try {
    // Runs without FLock, so others can queue work meanwhile. A handler of another type, or a pass
    // that throws, is reported as false, just like a pass that returns false.
    if (auto* io = dynamic_cast<TkztIndy_IOHandler_IO*>(handler)) result = io->ExecutePass();
  } catch (...) {
    result = false;
  }
  // Given up on by a stop that ended without this pass: the engine that
  // would re-arm or release the connection is stopped.
  if (FAbandon.Abandoned()) return;
  try {
    if (OnExecuteTask) OnExecuteTask(this, handler, result);
  } catch (...) {
    // The engine releases what it cannot re-arm; nothing more to do here.
  }
}

TkztIndy_IO_WorkOpThreads::TkztIndy_IO_WorkOpThreads(int AThreads)
    : FThreads(AThreads), FSeed(std::random_device{}()) {
  std::lock_guard<std::mutex> lock(FLock);
  for (int i = 0; i < FThreads; ++i)
    FList.push_back(std::make_unique<TkztIndy_IO_WorkOpThread>("Thread WorkOp " + IntToStr(i)));
}

TkztIndy_IO_WorkOpThreads::~TkztIndy_IO_WorkOpThreads() {
  Terminate();
}

void TkztIndy_IO_WorkOpThreads::Initialize() {
  std::lock_guard<std::mutex> lock(FLock);
  FTerminated = false;
  for (auto& thread : FList) {
    thread->OnExecuteTask = OnExecuteTask;
    thread->Start();  // waits on its condition variable until work comes
  }
}

int TkztIndy_IO_WorkOpThreads::ThreadIndexOf(TIdYarn* AYarn) {
  auto* yarn = dynamic_cast<TIdYarnOfIO*>(AYarn);
  if (!yarn || FThreads <= 0) return -1;
  int index = yarn->ThreadId.load();
  if (index >= 0) return index;
  std::lock_guard<std::mutex> lock(FLock);
  // Read again under the lock: two callers may both have seen no index, and different picks would
  // put one connection on two threads and lose its order.
  index = yarn->ThreadId.load();
  if (index < 0) {
    std::minstd_rand random(FSeed);
    // The number drawn is also the next seed. From seed 1 the draw is 48271, and with 4 threads
    // 48271 % 4 pins the yarn to thread 3.
    FSeed = static_cast<unsigned>(random());
    index = static_cast<int>(FSeed % static_cast<unsigned>(FThreads));
    yarn->ThreadId.store(index);
  }
  return index;
}

void TkztIndy_IO_WorkOpThreads::AddWorkOp(TIdIOHandlerSocket* AIOHandler) {
  auto* io = dynamic_cast<TkztIndy_IOHandler_IO*>(AIOHandler);
  if (!io) return;
  // Called before FLock is taken, because ThreadIndexOf may lock it itself and the mutex is not
  // recursive.
  const int index = ThreadIndexOf(io->Yarn());
  TkztIndy_IO_WorkOpThread* thread = nullptr;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (FTerminated || index < 0 || index >= static_cast<int>(FList.size())) return;
    thread = FList[static_cast<size_t>(index)].get();
  }
  thread->AddWorkOp(AIOHandler);
}

void TkztIndy_IO_WorkOpThreads::Terminate() {
  Terminate(false, {}, nullptr);
}

void TkztIndy_IO_WorkOpThreads::Terminate(
    bool ABounded, std::chrono::steady_clock::time_point ADeadline,
    const std::shared_ptr<TkztIndy_IO_Leftovers>& ALeftovers) {
  std::vector<std::unique_ptr<TkztIndy_IO_WorkOpThread>> threads;
  {
    std::lock_guard<std::mutex> lock(FLock);
    FTerminated = true;
    // All are told to stop before any is waited for, so their current passes run out side by side
    // within the one deadline.
    for (auto& thread : FList) thread->Stop();
    // Emptying FList here lets the waits run unlocked; holding FLock would deadlock with a pass
    // that calls AddWorkOp. A second Terminate finds nothing to join.
    threads.swap(FList);
  }
  // Joined (or left to end) from the last to the first, outside the lock.
  while (!threads.empty()) {
    // Without ALeftovers there is nowhere to count a thread left running, so even a bounded call
    // then joins for as long as the pass takes.
    kztRetireThread(std::move(threads.back()), ABounded && ALeftovers, ADeadline, ALeftovers);
    threads.pop_back();
  }
}

}  // namespace kzt
