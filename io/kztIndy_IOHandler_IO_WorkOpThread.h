// Work-operation threads ("Thread WorkOp n"): connection passes run here
// instead of on the IO threads, each connection always on the thread it
// drew first, in the order its input was seen.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/IdThread.h"

namespace kzt {

class TIdIOHandlerSocket;
class TIdYarn;

// The engine threads a stop gave up on: their pass outlived the engine's
// stop time. Each is counted until it has ended, so that what it returns
// into is freed only after that.
class TkztIndy_IO_Leftovers {
 public:
  void Add();
  void Done();
  int Count();
  // Until every thread counted here has ended (no bound: memory safety).
  void Wait();

 private:
  std::mutex FLock;  // guards FCount
  std::condition_variable FDone;
  int FCount = 0;
};

// An engine thread's mark of being given up on. Once set, the thread goes
// back to no engine state after its pass: it only ends.
class TkztIndy_IO_Abandon {
 public:
  ~TkztIndy_IO_Abandon();
  // Counts the thread in ALeftovers (until this object goes) and marks it.
  void Abandon(std::shared_ptr<TkztIndy_IO_Leftovers> ALeftovers);
  bool Abandoned() const { return FAbandoned.load(std::memory_order_acquire); }
  const std::atomic<bool>* Flag() const { return &FAbandoned; }

 private:
  std::atomic<bool> FAbandoned{false};
  std::shared_ptr<TkztIndy_IO_Leftovers> FLeftovers;  // set once, before FAbandoned
};

// Waits up to ADeadline for AThread to end; when it has not, it is marked
// given up on, counted in ALeftovers and frees itself once it ends.
// Otherwise it is joined and freed here.
template <class TThread>
void kztRetireThread(std::unique_ptr<TThread> AThread, bool ABounded,
                     std::chrono::steady_clock::time_point ADeadline,
                     const std::shared_ptr<TkztIndy_IO_Leftovers>& ALeftovers) {
  if (!AThread) return;
  if (!ABounded || AThread->WaitForFinishedUntil(ADeadline)) return;  // joined by its destructor
  AThread->AbandonMark().Abandon(ALeftovers);
  std::unique_ptr<TIdThread> thread(AThread.release());
  if (!TIdThread::TryFreeOnTerminate(thread)) thread.reset();  // it ended meanwhile
}

using TkztIndy_IO_ExecuteTaskEvent =
    std::function<void(TIdThread* ASender, TIdIOHandlerSocket* AIOHandler, bool AResult)>;

class TkztIndy_IO_WorkOpThread : public TIdThread {
 public:
  explicit TkztIndy_IO_WorkOpThread(std::string AName);
  ~TkztIndy_IO_WorkOpThread() override;

  // Queues a pass for AIOHandler; nothing once the thread is told to end.
  void AddWorkOp(TIdIOHandlerSocket* AIOHandler);
  void Stop();
  size_t Queued();

  TkztIndy_IO_ExecuteTaskEvent OnExecuteTask;  // set before the first AddWorkOp
  TkztIndy_IO_Abandon& AbandonMark() { return FAbandon; }

 protected:
  void Run() override;

 private:
  TkztIndy_IO_Abandon FAbandon;
  std::mutex FLock;  // guards FWorkOpList, FStopping
  std::condition_variable FWake;
  std::deque<TIdIOHandlerSocket*> FWorkOpList;
  bool FStopping = false;
};

class TkztIndy_IO_WorkOpThreads {
 public:
  explicit TkztIndy_IO_WorkOpThreads(int AThreads);
  ~TkztIndy_IO_WorkOpThreads();
  TkztIndy_IO_WorkOpThreads(const TkztIndy_IO_WorkOpThreads&) = delete;
  TkztIndy_IO_WorkOpThreads& operator=(const TkztIndy_IO_WorkOpThreads&) = delete;

  void Initialize();
  // Queues a pass on the connection's own thread (drawn at random on its
  // first pass). A handler that is not an engine handler is not queued.
  void AddWorkOp(TIdIOHandlerSocket* AIOHandler);
  // No new work is taken; each thread ends after its current pass; joins.
  void Terminate();
  // The same, waiting for the threads up to ADeadline when ABounded; a
  // thread whose pass runs on past it is left to end by itself, counted in
  // ALeftovers.
  void Terminate(bool ABounded, std::chrono::steady_clock::time_point ADeadline,
                 const std::shared_ptr<TkztIndy_IO_Leftovers>& ALeftovers);
  int Threads() const { return FThreads; }
  // The index a yarn is pinned to, choosing one when it has none.
  int ThreadIndexOf(TIdYarn* AYarn);

  TkztIndy_IO_ExecuteTaskEvent OnExecuteTask;  // set before Initialize

 private:
  const int FThreads;
  std::mutex FLock;  // guards FTerminated, FList and the random source
  bool FTerminated = true;
  std::vector<std::unique_ptr<TkztIndy_IO_WorkOpThread>> FList;
  unsigned FSeed;
};

}  // namespace kzt
