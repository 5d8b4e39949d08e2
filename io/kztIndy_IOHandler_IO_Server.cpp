/*
 * Runs a TCP server on an event engine made only when needed. SetServer checks the scheduler and
 * prepares the listening sockets; the first Listen makes and starts the engine, which is then
 * handed each bound socket. Engine errors come back through HandleEngineException and DoException
 * to OnException. StopListening ends the threads but keeps the engine; Shutdown frees it or sets
 * it aside in FRetiredEngines, which WaitForAbandonedPasses empties. A Listen after Shutdown
 * builds both afresh.
 */
#include "io/kztIndy_IOHandler_IO_Server.h"

#include <sched.h>

#include <thread>

#include "io/kztIndy_IOHandler_IO.h"
#include "io/kztIndy_Scheduler_IO.h"
#include "platform/net/IdExceptions.h"

namespace kzt {

TkztIdServerIOHandlerIO::~TkztIdServerIOHandlerIO() {
  try {
    Shutdown();
  } catch (...) {
  }
}

void TkztIdServerIOHandlerIO::SetScheduler(TIdScheduler* AScheduler) {
  if (AScheduler && !dynamic_cast<TkztIdSchedulerOfIO*>(AScheduler))
    throw EIdException("Scheduler not a IO scheduler");
}

void TkztIdServerIOHandlerIO::SetServer(TIdTCPServer* AServer) {
  // SetScheduler throws before anything is stored here, so a refused server leaves the former one
  // in place.
  if (AServer) SetScheduler(AServer->Scheduler.get());
  TIdServerIOHandler::SetServer(AServer);
  ListeningSockets().Server = AServer;
}

TkztIndy_IO_ListeningSockets& TkztIdServerIOHandlerIO::ListeningSockets() {
  if (!FListeningSockets) {
    FListeningSockets = std::make_unique<TkztIndy_IO_ListeningSockets>();
    FListeningSockets->IOHandler = this;
    FListeningSockets->Server = FServer;
  }
  return *FListeningSockets;
}

int kztProcessorsAvailable() {
  // The processors this process may run on (its affinity, as taskset or a
  // container's CPU set leaves it), not the machine's.
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails with EINVAL when the kernel's CPU mask is larger than cpu_set_t; hardware_concurrency
  // then supplies the count, and its 0 for "unknown" is read as 1.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const unsigned processors = std::thread::hardware_concurrency();
  return processors == 0 ? 1 : static_cast<int>(processors);
}

int TkztIdServerIOHandlerIO::GetThreads() const {
  if (FThreads > 0) return FThreads;
  return 2 * kztProcessorsAvailable();
}

TkztIndy_IO_Engine* TkztIdServerIOHandlerIO::GetIOEngine() {
  if (!FIOEngine) {
    auto engine = CreateIOEngine();
    // Settings are read once, here: a later SetThreads reaches only the next engine, made after a
    // Shutdown. With FThreads at 0 and 4 processors this passes 8.
    engine->SetThreads(GetThreads());
    engine->WorkOpThreads = WorkOpThreads;
    engine->OnException = [this](TIdThread* AThread, const std::exception& AException) {
      HandleEngineException(AThread, AException);
    };
    // FIOEngine is set only after this returns: if it throws, the new engine is freed and the next
    // call tries again.
    engine->Initialize();
    FIOEngine = std::move(engine);
  }
  return FIOEngine.get();
}

void TkztIdServerIOHandlerIO::Listen(TIdSocketHandle& ASocket) {
  TkztIndy_IO_ListeningSocket* item = ListeningSockets().AddSocket(&ASocket);
  GetIOEngine()->ListenSocket(item);
}

void TkztIdServerIOHandlerIO::StopListening() {
  TIdServerIOHandler::StopListening();
  if (FIOEngine) FIOEngine->StopThreads();
}

void TkztIdServerIOHandlerIO::Shutdown() {
  // The engine's threads are joined before the listening sockets they point at go.
  if (FIOEngine) {
    FIOEngine->Finalize();
    // Threads the bounded stop left in a pass return into the engine (and
    // into the listening sockets' bindings): it outlives them.
    if (FIOEngine->LeftoverThreads() > 0) FRetiredEngines.push_back(std::move(FIOEngine));
  }
  FIOEngine.reset();
  FListeningSockets.reset();
  TIdServerIOHandler::Shutdown();
}

void TkztIdServerIOHandlerIO::WaitForAbandonedPasses() {
  // Clearing before these waits would free engines that running passes still return into.
  for (auto& engine : FRetiredEngines) engine->WaitForLeftovers();
  FRetiredEngines.clear();
}

std::shared_ptr<TIdIOHandler> TkztIdServerIOHandlerIO::MakeClientIOHandler() {
  return CreateClientIOHandler(nullptr);
}

void TkztIdServerIOHandlerIO::HandleEngineException(TIdThread* AThread,
                                                    const std::exception& AException) {
  DoException(AThread, AException);
}

void TkztIdServerIOHandlerIO::DoException(TIdThread* AThread, const std::exception& AException) {
  if (OnException) OnException(AThread, AException);
}

}  // namespace kzt
