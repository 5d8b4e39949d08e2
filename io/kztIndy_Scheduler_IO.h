// A scheduler without threads: the event engine runs one pass of a
// connection's task on its own threads whenever data is ready.
#pragma once

#include <atomic>
#include <memory>

#include "platform/net/IdTCPServer.h"

namespace kzt {

class TIdYarnOfIO : public TIdYarn {
 public:
  explicit TIdYarnOfIO(TIdScheduler* AScheduler) : FScheduler(AScheduler) {}

  // One pass: the task's before-run step on the first call, then one run;
  // false when there is no task or the task has ended. Errors pass through.
  bool ExecuteTask();
  TIdScheduler* Scheduler() const { return FScheduler; }

  // Index of the work-operation thread the connection is pinned to; -1 until
  // pinned, then never changed.
  std::atomic<int> ThreadId{-1};

 private:
  friend class TkztIdSchedulerOfIO;
  TIdScheduler* const FScheduler;
  bool FTaskBeforeRun = false;         // touched only by the pass that owns the connection
  std::atomic<bool> FReleased{false};  // the after-run step has been taken
};

class TkztIdSchedulerOfIO : public TIdScheduler {
 public:
  ~TkztIdSchedulerOfIO() override;
  const char* ClassName() const override { return "TkztIdSchedulerOfIO"; }
  bool ListensThroughIOHandler() const override { return true; }

  TIdYarn* AcquireYarn() override;
  void StartYarn(TIdYarn* AYarn, std::shared_ptr<TIdTask> ATask) override;
  // Runs the task's after-run step once (the connection's disconnect
  // handling), closes its descriptor, then removes and frees the yarn.
  void ReleaseYarn(TIdYarn* AYarn) override;
  void TerminateYarn(TIdYarn* AYarn) override;
  // Releases every remaining yarn on the calling thread. The engine's
  // threads must have stopped: no pass may be running.
  void TerminateAllYarns() override;
};

}  // namespace kzt
