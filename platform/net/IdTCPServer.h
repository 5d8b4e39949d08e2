// The TCP server: bindings with one listener thread each, a context per
// accepted connection, and the schedulers that give connections threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/IdThread.h"
#include "platform/net/IdGlobal.h"
#include "platform/net/IdIOHandler.h"
#include "platform/net/IdSocketHandle.h"
#include "platform/net/IdTCPConnection.h"

namespace kzt {

class TIdTCPServer;
class TIdSchedulerOfThread;

// A unit of work a scheduler runs: a before-run step, passes until one
// answers false, an after-run step.
class TIdTask {
 public:
  virtual ~TIdTask() = default;
  virtual void DoBeforeRun() {}
  virtual bool DoRun() = 0;
  virtual void DoAfterRun() {}
  // An exception that ended the task (silent ones never come here).
  virtual void HandleException(const std::exception&) {}
};

// One accepted connection of a server.
class TIdContext : public TIdTask {
 public:
  TIdContext(TIdTCPServer* AServer, std::shared_ptr<TIdTCPConnection> AConnection);

  TIdTCPConnection* Connection() const { return FConnection.get(); }
  std::shared_ptr<TIdTCPConnection> ConnectionPtr() const { return FConnection; }
  TIdSocketHandle* Binding() const { return FConnection->Binding(); }
  TIdTCPServer* Server() const { return FServer; }

  // Application data; read and written from any thread.
  std::shared_ptr<void> GetData() const;
  void SetData(std::shared_ptr<void> AData);

  void DoBeforeRun() override;
  bool DoRun() override;
  void DoAfterRun() override;
  void HandleException(const std::exception& AException) override;
  // The connect step has run (so the disconnect step is due).
  bool Started() const { return FStarted.load(std::memory_order_acquire); }

 private:
  TIdTCPServer* const FServer;
  const std::shared_ptr<TIdTCPConnection> FConnection;
  std::atomic<bool> FStarted{false};  // the connect step ran
  mutable std::mutex FDataLock;       // guards FData
  std::shared_ptr<void> FData;
};

// The server's contexts behind one lock. Walkers hold the lock (LockList /
// UnlockList) and must not call out to code that waits for a connection.
class TIdContextThreadList {
 public:
  std::vector<std::shared_ptr<TIdContext>>& LockList();
  void UnlockList();
  size_t Count() const;

 private:
  friend class TIdTCPServer;
  mutable std::mutex FLock;  // guards FItems
  std::vector<std::shared_ptr<TIdContext>> FItems;
};

// The place a task runs.
class TIdYarn {
 public:
  virtual ~TIdYarn() = default;
  std::shared_ptr<TIdTask> Task;
};

// Hands tasks to yarns. Engines derive their own.
class TIdScheduler {
 public:
  virtual ~TIdScheduler() = default;
  virtual const char* ClassName() const { return "TIdScheduler"; }
  // True for schedulers without threads of their own, whose server listens
  // through its IO handler (an event engine) instead of listener threads.
  virtual bool ListensThroughIOHandler() const { return false; }
  virtual void Init() {}
  // Stack bytes of the threads it starts from now on (0: the system's
  // default); schedulers without threads of their own ignore it.
  size_t ThreadStackSize = 0;
  // A yarn for the next task; raises when none can be had.
  virtual TIdYarn* AcquireYarn() = 0;
  virtual void StartYarn(TIdYarn* AYarn, std::shared_ptr<TIdTask> ATask) = 0;
  // Removes the yarn from ActiveYarns and frees it.
  virtual void ReleaseYarn(TIdYarn* AYarn);
  virtual void TerminateYarn(TIdYarn* AYarn) = 0;
  // Ends every yarn and waits for them.
  virtual void TerminateAllYarns() = 0;
  size_t ActiveYarnCount() const;

 protected:
  TIdYarn* AddYarn(std::unique_ptr<TIdYarn> AYarn);

  mutable std::mutex FYarnLock;  // guards FActiveYarns
  std::unordered_map<TIdYarn*, std::unique_ptr<TIdYarn>> FActiveYarns;
};

// The thread that runs a yarn's task; a pool parks it between tasks.
class TIdThreadWithTask : public TIdThread {
 public:
  explicit TIdThreadWithTask(TIdSchedulerOfThread* AScheduler);
  ~TIdThreadWithTask() override;
  void SetYarn(TIdYarn* AYarn);
  void Stop();

 protected:
  void Run() override;

 private:
  void RunTask(TIdTask& ATask);

  TIdSchedulerOfThread* const FScheduler;
  std::mutex FLock;  // guards FYarn
  std::condition_variable FWake;
  TIdYarn* FYarn = nullptr;
};

class TIdYarnOfThread : public TIdYarn {
 public:
  explicit TIdYarnOfThread(TIdThreadWithTask* AThread) : Thread(AThread) {}
  TIdThreadWithTask* const Thread;
};

// A thread per task. MaxThreads > 0 refuses tasks beyond that many.
class TIdSchedulerOfThread : public TIdScheduler {
 public:
  ~TIdSchedulerOfThread() override;
  const char* ClassName() const override { return "TIdSchedulerOfThread"; }
  TIdYarn* AcquireYarn() override;
  void StartYarn(TIdYarn* AYarn, std::shared_ptr<TIdTask> ATask) override;
  void TerminateYarn(TIdYarn* AYarn) override;
  void TerminateAllYarns() override;
  size_t ThreadCount() const;

  int MaxThreads = 0;

 protected:
  friend class TIdThreadWithTask;
  // A thread for a new task: a parked one or a new one. Caller holds FThreadLock.
  virtual TIdThreadWithTask* TakeThread();
  // After a task: true parks the thread for another task. Caller holds FThreadLock.
  virtual bool ParkThread(TIdThreadWithTask* AThread);
  void TaskEnded(TIdThreadWithTask* AThread, TIdYarn* AYarn);
  TIdThreadWithTask* NewThread();  // caller holds FThreadLock
  void ReapFinished();

  mutable std::mutex FThreadLock;  // guards the fields below
  std::unordered_map<TIdThreadWithTask*, std::unique_ptr<TIdThreadWithTask>> FThreads;
  std::vector<TIdThreadWithTask*> FIdle;
  std::vector<TIdThreadWithTask*> FFinished;  // ended, waiting to be joined
  bool FStopping = false;
};

class TIdSchedulerOfThreadDefault : public TIdSchedulerOfThread {
 public:
  const char* ClassName() const override { return "TIdSchedulerOfThreadDefault"; }
};

// Keeps up to PoolSize threads parked for later connections.
class TIdSchedulerOfThreadPool : public TIdSchedulerOfThread {
 public:
  const char* ClassName() const override { return "TIdSchedulerOfThreadPool"; }
  void Init() override;
  int PoolSize = 0;

 protected:
  TIdThreadWithTask* TakeThread() override;
  bool ParkThread(TIdThreadWithTask* AThread) override;
};

// Makes the IO handler of each accepted connection; engines derive their own.
class TIdServerIOHandler {
 public:
  virtual ~TIdServerIOHandler() = default;
  virtual void Init() {}
  virtual void SetServer(TIdTCPServer* AServer) { FServer = AServer; }
  virtual void Listen(TIdSocketHandle&) {}
  virtual void StopListening() {}
  virtual void Shutdown() {}
  // Waits until the passes a bounded stop left running have ended; the
  // server's objects they return into may be freed then.
  virtual void WaitForAbandonedPasses() {}
  virtual std::shared_ptr<TIdIOHandler> MakeClientIOHandler();

 protected:
  TIdTCPServer* FServer = nullptr;
};

class TIdListenerThread : public TIdThread {
 public:
  TIdListenerThread(TIdTCPServer* AServer, TIdSocketHandle* ABinding);
  ~TIdListenerThread() override;

 protected:
  void Run() override;

 private:
  TIdTCPServer* const FServer;
  TIdSocketHandle* const FBinding;
};

class TIdTCPServer {
 public:
  TIdTCPServer();
  TIdTCPServer(const TIdTCPServer&) = delete;
  TIdTCPServer& operator=(const TIdTCPServer&) = delete;
  virtual ~TIdTCPServer();

  bool GetActive() const { return FActive.load(std::memory_order_acquire); }
  // Starting binds and listens on every binding; stopping drops every
  // connection and joins every thread the server started.
  void SetActive(bool AValue);
  // After SetActive(false): waits for connection passes a bounded stop left
  // running (an IO handler's engine may end its stop before a blocked
  // handler returns). Destructors call it before freeing what they run in.
  void WaitForAbandonedPasses() {
    if (IOHandler) IOHandler->WaitForAbandonedPasses();
  }

  // Settings, changed while inactive.
  TIdSocketHandles Bindings;  // empty: IPv4 and IPv6 "any" on DefaultPort
  TIdPort GetDefaultPort() const { return Bindings.DefaultPort; }
  void SetDefaultPort(TIdPort APort) { Bindings.DefaultPort = APort; }
  int MaxConnections = 0;  // 0: no limit; more are closed as soon as accepted
  int ListenQueue = 1024;
  bool ReuseSocket = true;
  bool UseNagle = true;
  // Stack bytes of each connection's thread, handed to the scheduler at
  // activation; 0 keeps the system's default.
  size_t ThreadStackSize = 0;
  std::shared_ptr<TIdScheduler> Scheduler;  // none: a thread per connection
  std::shared_ptr<TIdServerIOHandler> IOHandler;
  std::shared_ptr<TIdServerIntercept> Intercept;

  TIdContextThreadList Contexts;

  // Hooks; each runs on the connection's thread. OnExecute runs again and
  // again while the connection stays connected.
  std::function<void(TIdContext*)> OnConnect;
  std::function<void(TIdContext*)> OnExecute;
  std::function<void(TIdContext*)> OnDisconnect;
  std::function<void(TIdContext*, const std::exception&)> OnException;
  std::function<void(TIdSocketHandle*)> OnBeforeBind;
  std::function<void()> OnAfterBind;

  // The steps behind the hooks, for servers that change them.
  virtual void DoConnect(TIdContext* AContext);
  // One pass; true while the connection goes on.
  virtual bool DoExecute(TIdContext* AContext);
  virtual void DoDisconnect(TIdContext* AContext);
  virtual void DoException(TIdContext* AContext, const std::exception& AException);

  // For engines that accept connections themselves: a connection object of
  // this server's kind, and its context added to Contexts (nullptr when
  // MaxConnections is reached; the caller then closes the connection).
  std::shared_ptr<TIdTCPConnection> NewConnection() { return MakeConnection(); }
  std::shared_ptr<TIdContext> AddContext(std::shared_ptr<TIdTCPConnection> AConnection);
  void RemoveContext(const std::shared_ptr<TIdContext>& AContext);

 protected:
  friend class TIdContext;
  friend class TIdListenerThread;

  virtual void DoStartup();
  virtual void DoShutdown();
  virtual void StartListening();
  virtual void StopListening();
  // Listening through the IO handler, for a scheduler that asks for it.
  virtual void StartListeningIO();
  virtual void StopListeningIO();
  virtual std::shared_ptr<TIdTCPConnection> MakeConnection();
  // Takes an accepted descriptor: a context on a yarn, or a refusal.
  virtual void HandleAccept(int AHandle, TIdSocketHandle& ABinding);
  void ContextEnded(TIdContext* AContext);
  void TerminateAllContexts();

  std::vector<std::unique_ptr<TIdListenerThread>> FListeners;  // owner thread of SetActive only

 private:
  // Allocates and binds every binding (for the IO handler when AIO), then
  // raises OnAfterBind: the common start of both ways of listening.
  void BindAll(bool AIO);

  std::mutex FActiveLock;  // serialises SetActive
  std::atomic<bool> FActive{false};
  bool FImplicitScheduler = false;  // guarded by FActiveLock
  bool FImplicitIOHandler = false;  // guarded by FActiveLock
  bool FImplicitBindings = false;   // guarded by FActiveLock
};

}  // namespace kzt
