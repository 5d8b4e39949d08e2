// The event engine's base: a fixed set of IO threads ("Thread_IO n") that
// each run one wait-and-dispatch step after another, and the optional pool
// of work-operation threads that runs connection passes off the IO threads.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io/kztIndy_IOHandler_IO_WorkOpThread.h"
#include "platform/IdThread.h"

namespace kzt {

class TIdIOHandlerSocket;
class TkztIndy_IO_Engine;
class TkztIndy_IO_ListeningSocket;

using TkztIndy_IO_ExceptionEvent = std::function<void(TIdThread*, const std::exception&)>;

// True on the engine's IO threads and work-operation threads, which serve
// many connections: nothing that runs there may wait for time to pass.
bool kztOnEngineThread();
// AAbandoned: the calling thread's mark of being given up on by a stop.
void kztMarkEngineThread(const std::atomic<bool>* AAbandoned = nullptr);
// True on an engine thread that a stop has given up on: after the pass it
// returns from, it touches no engine state and ends.
bool kztEngineThreadAbandoned();

class TkztIndy_IO_EngineThread : public TIdThread {
 public:
  TkztIndy_IO_EngineThread(TkztIndy_IO_Engine* AOwner, std::string AName);
  ~TkztIndy_IO_EngineThread() override;
  TkztIndy_IO_Abandon& AbandonMark() { return FAbandon; }

 protected:
  void Run() override;

 private:
  TkztIndy_IO_Engine* const FChainEngine;
  TkztIndy_IO_Abandon FAbandon;
};

class TkztIndy_IO_Engine {
 public:
  TkztIndy_IO_Engine() = default;
  TkztIndy_IO_Engine(const TkztIndy_IO_Engine&) = delete;
  TkztIndy_IO_Engine& operator=(const TkztIndy_IO_Engine&) = delete;
  // Derived engines call WaitForLeftovers and Finalize in their own destructors.
  virtual ~TkztIndy_IO_Engine() = default;

  // 1 to 64.
  int GetThreads() const;
  void SetThreads(int AValue) { FThreads = AValue; }
  int WorkOpThreads = 0;  // 0 or less: passes run on the IO threads
  // Set while the engine stops: every event taken from then on is dropped.
  std::atomic<bool> StopListening{false};
  TkztIndy_IO_ExceptionEvent OnException;  // errors that reach an IO thread's top level

  // Makes the kernel object and starts the threads; settings are read here.
  void Initialize();
  // Stops and joins every thread, then releases the kernel object. Safe twice.
  void Finalize();
  // Stops and joins the threads, keeping the kernel object (so descriptors
  // it watches can still be released afterwards). Bounded by StopTimeOut: a
  // thread whose pass (an application handler) runs on past it is left to
  // end by itself; it touches nothing of the engine afterwards.
  void StopThreads();
  // Threads a stop has left running (see StopThreads).
  int LeftoverThreads() const { return FLeftovers->Count(); }
  // Waits, without bound, until every thread a stop left running has ended:
  // the engine (and what those passes return into) may be freed then.
  void WaitForLeftovers() const { FLeftovers->Wait(); }
  // One step of an IO thread; false ends that thread.
  bool Execute() { return CompletionLoopStep(); }
  size_t ThreadCount() const { return FThreadList.size(); }
  TkztIndy_IO_WorkOpThreads* WorkOpPool() const { return FWorkOp_ThreadList.get(); }

  virtual void ListenSocket(TkztIndy_IO_ListeningSocket* ASocket) = 0;
  virtual void SocketBeforeClose(TIdIOHandlerSocket* AIOHandler) = 0;
  // The work-operation pool's report that a pass has ended.
  virtual void DoExecuteTaskDone(TIdThread* ASender, TIdIOHandlerSocket* AIOHandler,
                                 bool AResult) = 0;

 protected:
  friend class TkztIndy_IO_EngineThread;
  virtual void DoInitialize() = 0;
  virtual void DoFinalize() = 0;
  // Wakes every IO thread so that each ends its loop.
  virtual void WakeThreadsToStop() = 0;
  virtual bool CompletionLoopStep() = 0;
  // Milliseconds StopThreads waits for the threads; negative: no bound.
  virtual int StopTimeOut() const { return -1; }
  virtual void HandleThreadException(TIdThread* AThread, const std::exception& AException);
  virtual void DoException(TIdThread* AThread, const std::exception& AException);

 private:
  int FThreads = 0;
  // Made by Initialize and emptied by StopThreads, both on the thread that
  // starts and stops the engine.
  std::unique_ptr<TkztIndy_IO_WorkOpThreads> FWorkOp_ThreadList;
  std::vector<std::unique_ptr<TkztIndy_IO_EngineThread>> FThreadList;
  bool FInitialized = false;
  const std::shared_ptr<TkztIndy_IO_Leftovers> FLeftovers =
      std::make_shared<TkztIndy_IO_Leftovers>();
};

}  // namespace kzt
