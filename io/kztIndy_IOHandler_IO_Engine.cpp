#include "io/kztIndy_IOHandler_IO_Engine.h"

#include <algorithm>
#include <chrono>

#include "platform/SysUtils.h"

namespace kzt {

namespace {
thread_local bool tEngineThread = false;
thread_local const std::atomic<bool>* tAbandoned = nullptr;
}  // namespace

bool kztOnEngineThread() {
  return tEngineThread;
}

void kztMarkEngineThread(const std::atomic<bool>* AAbandoned) {
  tEngineThread = true;
  if (AAbandoned) tAbandoned = AAbandoned;
}

bool kztEngineThreadAbandoned() {
  return tAbandoned && tAbandoned->load(std::memory_order_acquire);
}

TkztIndy_IO_EngineThread::TkztIndy_IO_EngineThread(TkztIndy_IO_Engine* AOwner, std::string AName)
    : TIdThread(true, std::move(AName)), FChainEngine(AOwner) {}

TkztIndy_IO_EngineThread::~TkztIndy_IO_EngineThread() {
  TerminateAndWaitFor();
}

void TkztIndy_IO_EngineThread::Run() {
  kztMarkEngineThread(FAbandon.Flag());
  try {
    if (!FChainEngine->Execute() || FAbandon.Abandoned()) Terminate();
  } catch (const std::exception& e) {
    if (FAbandon.Abandoned()) {
      Terminate();  // the engine it would report to has stopped
      return;
    }
    // A failed step never ends the thread: it is reported and the next step follows.
    try {
      FChainEngine->HandleThreadException(this, e);
    } catch (...) {
    }
  }
}

int TkztIndy_IO_Engine::GetThreads() const {
  return std::clamp(FThreads, 1, 64);
}

void TkztIndy_IO_Engine::Initialize() {
  StopListening.store(false);
  DoInitialize();
  FInitialized = true;
  const int threads = GetThreads();
  if (WorkOpThreads > 0) {
    FWorkOp_ThreadList = std::make_unique<TkztIndy_IO_WorkOpThreads>(WorkOpThreads);
    FWorkOp_ThreadList->OnExecuteTask = [this](TIdThread* ASender, TIdIOHandlerSocket* AHandler,
                                               bool AResult) {
      DoExecuteTaskDone(ASender, AHandler, AResult);
    };
    FWorkOp_ThreadList->Initialize();
  }
  for (int i = 0; i < threads; ++i) {
    FThreadList.push_back(
        std::make_unique<TkztIndy_IO_EngineThread>(this, "Thread_IO " + IntToStr(i)));
    FThreadList.back()->Start();
  }
}

void TkztIndy_IO_Engine::StopThreads() {
  StopListening.store(true);
  if (FThreadList.empty() && !FWorkOp_ThreadList) return;
  const int timeOut = StopTimeOut();
  const bool bounded = timeOut >= 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeOut);
  for (auto& thread : FThreadList) thread->Terminate();
  WakeThreadsToStop();
  // The IO threads end first (none hands work on after that), then the
  // work-operation threads, each after its current pass. A pass still
  // running at the deadline keeps its thread, which ends on its own.
  for (auto& thread : FThreadList)
    kztRetireThread(std::move(thread), bounded, deadline, FLeftovers);
  FThreadList.clear();
  if (FWorkOp_ThreadList) FWorkOp_ThreadList->Terminate(bounded, deadline, FLeftovers);
  FWorkOp_ThreadList.reset();
}

void TkztIndy_IO_Engine::Finalize() {
  StopThreads();
  if (FInitialized) {
    FInitialized = false;
    DoFinalize();
  }
}

void TkztIndy_IO_Engine::HandleThreadException(TIdThread* AThread,
                                               const std::exception& AException) {
  DoException(AThread, AException);
}

void TkztIndy_IO_Engine::DoException(TIdThread* AThread, const std::exception& AException) {
  if (OnException) OnException(AThread, AException);
}

}  // namespace kzt
