// Work-operation threads ("Thread WorkOp n"): connection passes run here
// instead of on the IO threads, each connection always on the thread it
// drew first, in the order its input was seen.
#pragma once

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

 protected:
  void Run() override;

 private:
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
