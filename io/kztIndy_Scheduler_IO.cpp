#include "io/kztIndy_Scheduler_IO.h"

#include <vector>

#include "io/kztIndy_IOHandler_IO.h"
#include "platform/net/IdExceptions.h"

namespace kzt {

bool TIdYarnOfIO::ExecuteTask() {
  // The caller holds the task for the pass; nothing of this yarn is touched
  // once the pass has begun (a stop may free it meanwhile).
  if (!Task) return false;
  if (!FTaskBeforeRun) {
    FTaskBeforeRun = true;
    Task->DoBeforeRun();
  }
  return Task->DoRun();
}

TkztIdSchedulerOfIO::~TkztIdSchedulerOfIO() {
  TerminateAllYarns();
}

TIdYarn* TkztIdSchedulerOfIO::AcquireYarn() {
  return AddYarn(std::make_unique<TIdYarnOfIO>(this));
}

void TkztIdSchedulerOfIO::StartYarn(TIdYarn* AYarn, std::shared_ptr<TIdTask> ATask) {
  AYarn->Task = std::move(ATask);
}

void TkztIdSchedulerOfIO::ReleaseYarn(TIdYarn* AYarn) {
  auto* yarn = dynamic_cast<TIdYarnOfIO*>(AYarn);
  // Held to the end: a disconnect handler still running here when a stop
  // releases the same yarn keeps its task.
  const std::shared_ptr<TIdTask> task = yarn ? yarn->Task : nullptr;
  if (yarn && !yarn->FReleased.exchange(true) && task) {
    std::shared_ptr<TIdIOHandler> handler;
    if (auto* context = dynamic_cast<TIdContext*>(task.get()))
      if (context->Connection()) handler = context->Connection()->IOHandler;
    auto* engineHandler = dynamic_cast<TkztIndy_IOHandler_IO*>(handler.get());
    if (engineHandler) {
      engineHandler->MarkReleased();
      engineHandler->CancelDeadlines();
    }
    try {
      task->DoAfterRun();
    } catch (const EIdSilentException&) {
    } catch (const std::exception& e) {
      try {
        task->HandleException(e);
      } catch (...) {
      }
    } catch (...) {
    }
    // The descriptor closes now, whoever still holds the connection object.
    if (engineHandler) {
      try {
        engineHandler->Close();
      } catch (...) {
      }
    }
  }
  TIdScheduler::ReleaseYarn(AYarn);
}

void TkztIdSchedulerOfIO::TerminateYarn(TIdYarn* AYarn) {
  ReleaseYarn(AYarn);
}

void TkztIdSchedulerOfIO::TerminateAllYarns() {
  std::vector<TIdYarn*> yarns;
  {
    std::lock_guard<std::mutex> lock(FYarnLock);
    for (auto& item : FActiveYarns) yarns.push_back(item.first);
  }
  for (TIdYarn* yarn : yarns) ReleaseYarn(yarn);
}

}  // namespace kzt
