#include "io/kztIndy_IOHandler_IO_Server.h"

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

int TkztIdServerIOHandlerIO::GetThreads() const {
  if (FThreads > 0) return FThreads;
  const unsigned processors = std::thread::hardware_concurrency();
  return 2 * static_cast<int>(processors == 0 ? 1 : processors);
}

TkztIndy_IO_Engine* TkztIdServerIOHandlerIO::GetIOEngine() {
  if (!FIOEngine) {
    auto engine = CreateIOEngine();
    engine->SetThreads(GetThreads());
    engine->WorkOpThreads = WorkOpThreads;
    engine->OnException = [this](TIdThread* AThread, const std::exception& AException) {
      HandleEngineException(AThread, AException);
    };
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
  if (FIOEngine) FIOEngine->Finalize();
  FIOEngine.reset();
  FListeningSockets.reset();
  TIdServerIOHandler::Shutdown();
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
