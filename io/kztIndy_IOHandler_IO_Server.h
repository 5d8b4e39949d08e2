// The server IO handler of a TCP server served by the event engine: it owns
// the engine and the listening sockets, takes over the bindings when the
// server listens through it, forwards the engine's errors, and refuses any
// scheduler but the IO scheduler.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "io/kztIndy_IOHandler_IO.h"
#include "io/kztIndy_IOHandler_IO_Classes.h"
#include "io/kztIndy_IOHandler_IO_Engine.h"
#include "platform/net/IdTCPServer.h"

namespace kzt {

class TkztIndy_IOHandler_IO;

// Processors the calling process may run on (at least 1).
int kztProcessorsAvailable();

class TkztIdServerIOHandlerIO : public TIdServerIOHandler {
 public:
  ~TkztIdServerIOHandlerIO() override;

  // Refuses a server whose scheduler is not the IO scheduler (or derived from it).
  void SetServer(TIdTCPServer* AServer) override;
  void Listen(TIdSocketHandle& ASocket) override;
  // Stops and joins the engine's threads; nothing runs a pass afterwards.
  void StopListening() override;
  // Frees the listening sockets and the engine; an engine whose stop left a
  // pass running is kept until WaitForAbandonedPasses (or this handler's end).
  void Shutdown() override;
  void WaitForAbandonedPasses() override;
  std::shared_ptr<TIdIOHandler> MakeClientIOHandler() override;
  // Nil or an IO scheduler is accepted; anything else raises.
  void SetScheduler(TIdScheduler* AScheduler);

  // IO threads; 0 or less reads as twice the number of processors the
  // process may run on.
  int GetThreads() const;
  void SetThreads(int AValue) { FThreads = AValue; }
  int WorkOpThreads = 0;
  // Milliseconds from accept within which a connection's first request head
  // must have arrived (its server says so, see CancelDeadline); a connection
  // still without one then is dropped. Negative: no such deadline.
  std::atomic<int> HeadTimeOut{-1};
  // Most bytes a connection's outbox may hold (see TkztIndy_IOHandler_IO).
  std::atomic<size_t> MaxOutbox{kztDefaultMaxOutbox};
  TkztIndy_IO_ExceptionEvent OnException;  // the engine's errors, on its IO threads

  // The engine, made and started on first use.
  TkztIndy_IO_Engine* GetIOEngine();
  TkztIndy_IO_Engine* IOEngine() const { return FIOEngine.get(); }
  TkztIndy_IO_ListeningSockets& ListeningSockets();

  // The IO handler of a new connection on AYarn.
  virtual std::shared_ptr<TkztIndy_IOHandler_IO> CreateClientIOHandler(TIdYarn* AYarn) = 0;

 protected:
  virtual std::unique_ptr<TkztIndy_IO_Engine> CreateIOEngine() = 0;
  virtual void HandleEngineException(TIdThread* AThread, const std::exception& AException);
  virtual void DoException(TIdThread* AThread, const std::exception& AException);

 private:
  int FThreads = 0;
  // Both are made and freed on the thread that changes the server's Active.
  std::unique_ptr<TkztIndy_IO_ListeningSockets> FListeningSockets;
  std::unique_ptr<TkztIndy_IO_Engine> FIOEngine;
  // Stopped engines with threads still in a pass; freed once those end.
  std::vector<std::unique_ptr<TkztIndy_IO_Engine>> FRetiredEngines;
};

}  // namespace kzt
