#include "platform/net/IdTCPServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "platform/net/IdExceptions.h"
#include "platform/net/IdSocketOptions.h"

namespace kzt {

// ---- TIdContext ----

TIdContext::TIdContext(TIdTCPServer* AServer, std::shared_ptr<TIdTCPConnection> AConnection)
    : FServer(AServer), FConnection(std::move(AConnection)) {}

std::shared_ptr<void> TIdContext::GetData() const {
  std::lock_guard<std::mutex> lock(FDataLock);
  return FData;
}

void TIdContext::SetData(std::shared_ptr<void> AData) {
  std::shared_ptr<void> old;
  {
    std::lock_guard<std::mutex> lock(FDataLock);
    old.swap(FData);
    FData = std::move(AData);
  }
  // `old` is released outside the lock: its destructor may do anything.
}

void TIdContext::DoBeforeRun() {
  FStarted.store(true, std::memory_order_release);
  FServer->DoConnect(this);
}

bool TIdContext::DoRun() {
  return FServer->DoExecute(this);
}

void TIdContext::DoAfterRun() {
  FServer->ContextEnded(this);
}

void TIdContext::HandleException(const std::exception& AException) {
  FServer->DoException(this, AException);
}

// ---- TIdContextThreadList ----

std::vector<std::shared_ptr<TIdContext>>& TIdContextThreadList::LockList() {
  FLock.lock();
  return FItems;
}

void TIdContextThreadList::UnlockList() {
  FLock.unlock();
}

size_t TIdContextThreadList::Count() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FItems.size();
}

// ---- TIdScheduler ----

TIdYarn* TIdScheduler::AddYarn(std::unique_ptr<TIdYarn> AYarn) {
  TIdYarn* yarn = AYarn.get();
  std::lock_guard<std::mutex> lock(FYarnLock);
  FActiveYarns.emplace(yarn, std::move(AYarn));
  return yarn;
}

void TIdScheduler::ReleaseYarn(TIdYarn* AYarn) {
  std::unique_ptr<TIdYarn> gone;
  {
    std::lock_guard<std::mutex> lock(FYarnLock);
    auto it = FActiveYarns.find(AYarn);
    if (it == FActiveYarns.end()) return;
    gone = std::move(it->second);
    FActiveYarns.erase(it);
  }
  // The yarn (and with it its task) is freed outside the lock.
}

size_t TIdScheduler::ActiveYarnCount() const {
  std::lock_guard<std::mutex> lock(FYarnLock);
  return FActiveYarns.size();
}

// ---- TIdThreadWithTask ----

TIdThreadWithTask::TIdThreadWithTask(TIdSchedulerOfThread* AScheduler)
    : TIdThread(true, "IdConnection"), FScheduler(AScheduler) {}

TIdThreadWithTask::~TIdThreadWithTask() {
  Stop();
  WaitFor();
}

void TIdThreadWithTask::SetYarn(TIdYarn* AYarn) {
  std::lock_guard<std::mutex> lock(FLock);
  FYarn = AYarn;
  FWake.notify_one();
}

void TIdThreadWithTask::Stop() {
  Terminate();
  std::lock_guard<std::mutex> lock(FLock);
  FWake.notify_one();
}

void TIdThreadWithTask::Run() {
  TIdYarn* yarn;
  {
    std::unique_lock<std::mutex> lock(FLock);
    FWake.wait(lock, [this] { return FYarn != nullptr || Terminated(); });
    yarn = FYarn;
    FYarn = nullptr;
  }
  if (!yarn) return;  // stopped while parked
  if (yarn->Task) RunTask(*yarn->Task);
  FScheduler->TaskEnded(this, yarn);
}

void TIdThreadWithTask::RunTask(TIdTask& ATask) {
  // A server that stops before the task began only cleans up after it.
  if (!Terminated()) {
    try {
      ATask.DoBeforeRun();
      while (!Terminated() && ATask.DoRun()) {
      }
    } catch (const EIdSilentException&) {
      // The peer went away, or the code chose to end quietly.
    } catch (const std::exception& e) {
      ATask.HandleException(e);
    } catch (...) {
    }
  }
  try {
    ATask.DoAfterRun();
  } catch (const EIdSilentException&) {
  } catch (const std::exception& e) {
    ATask.HandleException(e);
  } catch (...) {
  }
}

// ---- TIdSchedulerOfThread ----

TIdSchedulerOfThread::~TIdSchedulerOfThread() {
  TerminateAllYarns();
}

TIdThreadWithTask* TIdSchedulerOfThread::NewThread() {
  auto thread = std::make_unique<TIdThreadWithTask>(this);
  thread->StackSize = ThreadStackSize;
  TIdThreadWithTask* raw = thread.get();
  FThreads.emplace(raw, std::move(thread));
  return raw;
}

TIdThreadWithTask* TIdSchedulerOfThread::TakeThread() {
  return NewThread();
}

bool TIdSchedulerOfThread::ParkThread(TIdThreadWithTask*) {
  return false;
}

void TIdSchedulerOfThread::ReapFinished() {
  std::vector<std::unique_ptr<TIdThreadWithTask>> done;
  {
    std::lock_guard<std::mutex> lock(FThreadLock);
    for (TIdThreadWithTask* t : FFinished) {
      auto it = FThreads.find(t);
      if (it == FThreads.end()) continue;
      done.push_back(std::move(it->second));
      FThreads.erase(it);
    }
    FFinished.clear();
  }
  // Joined outside the lock: each has left its task and is on its way out.
  done.clear();
}

TIdYarn* TIdSchedulerOfThread::AcquireYarn() {
  ReapFinished();
  TIdThreadWithTask* thread;
  {
    std::lock_guard<std::mutex> lock(FThreadLock);
    if (FStopping) throw EIdSchedulerMaxThreadsExceeded("Scheduler is stopping");
    if (MaxThreads > 0 && ActiveYarnCount() >= static_cast<size_t>(MaxThreads))
      throw EIdSchedulerMaxThreadsExceeded("Maximum number of threads exceeded");
    thread = TakeThread();
  }
  return AddYarn(std::make_unique<TIdYarnOfThread>(thread));
}

void TIdSchedulerOfThread::StartYarn(TIdYarn* AYarn, std::shared_ptr<TIdTask> ATask) {
  auto* yarn = static_cast<TIdYarnOfThread*>(AYarn);
  // A parked thread runs the task as soon as it has the yarn, and may end it
  // and free the yarn before SetYarn returns: the yarn is not touched after.
  TIdThreadWithTask* thread = yarn->Thread;
  yarn->Task = std::move(ATask);
  thread->SetYarn(yarn);
  thread->Start();  // does nothing for a parked thread that already runs
}

void TIdSchedulerOfThread::TerminateYarn(TIdYarn* AYarn) {
  static_cast<TIdYarnOfThread*>(AYarn)->Thread->Stop();
}

void TIdSchedulerOfThread::TaskEnded(TIdThreadWithTask* AThread, TIdYarn* AYarn) {
  ReleaseYarn(AYarn);
  std::lock_guard<std::mutex> lock(FThreadLock);
  if (!FStopping && ParkThread(AThread)) {
    FIdle.push_back(AThread);
    return;
  }
  AThread->Terminate();
  FFinished.push_back(AThread);
}

void TIdSchedulerOfThread::TerminateAllYarns() {
  std::unordered_map<TIdThreadWithTask*, std::unique_ptr<TIdThreadWithTask>> all;
  {
    std::lock_guard<std::mutex> lock(FThreadLock);
    FStopping = true;
    for (auto& item : FThreads) item.first->Stop();
  }
  // Each thread ends its task (the server has shut its socket down) and
  // leaves; joining happens outside the lock the threads need on their way.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(FThreadLock);
      if (FThreads.empty()) break;
      all.swap(FThreads);
      FIdle.clear();
      FFinished.clear();
    }
    all.clear();  // joins
  }
  std::lock_guard<std::mutex> lock(FThreadLock);
  // Threads joined above may have listed themselves while they ended: those
  // entries name freed threads, and a later start may reuse the addresses.
  FIdle.clear();
  FFinished.clear();
  FStopping = false;
}

size_t TIdSchedulerOfThread::ThreadCount() const {
  std::lock_guard<std::mutex> lock(FThreadLock);
  return FThreads.size();
}

// ---- TIdSchedulerOfThreadPool ----

void TIdSchedulerOfThreadPool::Init() {
  std::lock_guard<std::mutex> lock(FThreadLock);
  while (FIdle.size() < static_cast<size_t>(std::max(PoolSize, 0))) {
    TIdThreadWithTask* thread = NewThread();
    thread->Start();  // waits parked for its first task
    FIdle.push_back(thread);
  }
}

TIdThreadWithTask* TIdSchedulerOfThreadPool::TakeThread() {
  if (FIdle.empty()) return NewThread();
  TIdThreadWithTask* thread = FIdle.back();
  FIdle.pop_back();
  return thread;
}

bool TIdSchedulerOfThreadPool::ParkThread(TIdThreadWithTask*) {
  return FIdle.size() < static_cast<size_t>(std::max(PoolSize, 0));
}

// ---- TIdServerIOHandler ----

std::shared_ptr<TIdIOHandler> TIdServerIOHandler::MakeClientIOHandler() {
  return std::make_shared<TIdIOHandlerStack>();
}

// ---- TIdListenerThread ----

TIdListenerThread::TIdListenerThread(TIdTCPServer* AServer, TIdSocketHandle* ABinding)
    : TIdThread(true, "IdListener"), FServer(AServer), FBinding(ABinding) {}

TIdListenerThread::~TIdListenerThread() {
  TerminateAndWaitFor();
}

void TIdListenerThread::Run() {
  int handle;
  try {
    // The wait is bounded so a stop is noticed even if the wake-up is missed.
    handle = FBinding->Accept(500);
  } catch (const Exception&) {
    WaitForTerminate(10);  // a failing listening socket: do not spin
    return;
  }
  if (handle < 0) {
    if (!FBinding->HandleAllocated()) Terminate();
    return;
  }
  if (Terminated()) {
    IdCloseSocketHandle(handle);
    return;
  }
  FServer->HandleAccept(handle, *FBinding);
}

// ---- TIdTCPServer ----

TIdTCPServer::TIdTCPServer() = default;

TIdTCPServer::~TIdTCPServer() {
  try {
    SetActive(false);
  } catch (...) {
  }
  WaitForAbandonedPasses();
}

void TIdTCPServer::SetActive(bool AValue) {
  std::lock_guard<std::mutex> lock(FActiveLock);
  if (AValue == GetActive()) return;
  if (AValue) {
    if (Bindings.Count() == 0) {
      FImplicitBindings = true;
      Bindings.Add().IPVersion = Id_IPv4;
      int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (probe >= 0) {  // IPv6 only where the system has it
        ::close(probe);
        Bindings.Add().IPVersion = Id_IPv6;
      }
    }
    if (!IOHandler) {
      IOHandler = std::make_shared<TIdServerIOHandler>();
      FImplicitIOHandler = true;
    }
    IOHandler->Init();
    if (!Scheduler) {
      Scheduler = std::make_shared<TIdSchedulerOfThreadDefault>();
      FImplicitScheduler = true;
    }
    Scheduler->ThreadStackSize = ThreadStackSize;
    Scheduler->Init();
    try {
      DoStartup();
    } catch (...) {
      Scheduler->TerminateAllYarns();
      if (FImplicitScheduler) Scheduler.reset();
      if (FImplicitIOHandler) IOHandler.reset();
      if (FImplicitBindings) Bindings.Clear();
      FImplicitScheduler = FImplicitIOHandler = FImplicitBindings = false;
      throw;
    }
    FActive.store(true, std::memory_order_release);
  } else {
    FActive.store(false, std::memory_order_release);
    DoShutdown();
    if (FImplicitScheduler) Scheduler.reset();
    if (FImplicitIOHandler) IOHandler.reset();
    if (FImplicitBindings) Bindings.Clear();
    FImplicitScheduler = FImplicitIOHandler = FImplicitBindings = false;
  }
}

void TIdTCPServer::DoStartup() {
  if (Scheduler->ListensThroughIOHandler()) {
    StartListeningIO();
    return;
  }
  // The IO handler may refuse this server (an engine's handler refuses a
  // thread scheduler) before anything listens.
  IOHandler->SetServer(this);
  StartListening();
  for (size_t i = 0; i < Bindings.Count(); ++i) IOHandler->Listen(Bindings[i]);
}

void TIdTCPServer::DoShutdown() {
  if (Scheduler && Scheduler->ListensThroughIOHandler()) {
    // Every connection's socket is shut down first, which wakes a pass that
    // waits to write; then the IO handler's threads stop, so no pass is
    // running while the yarns are ended below.
    TerminateAllContexts();
    StopListeningIO();
  } else {
    StopListening();
    if (IOHandler) IOHandler->StopListening();
  }
  TerminateAllContexts();
  if (Scheduler) Scheduler->TerminateAllYarns();
  if (IOHandler) IOHandler->Shutdown();
}

void TIdTCPServer::BindAll(bool AIO) {
  for (size_t i = 0; i < Bindings.Count(); ++i) {
    TIdSocketHandle& binding = Bindings[i];
    if (AIO) binding.IO = true;
    binding.AllocateSocket();
    binding.ReuseSocket = ReuseSocket;
    if (OnBeforeBind) OnBeforeBind(&binding);
    binding.Bind();
    IdSetNagle(binding.Handle(), UseNagle);
  }
  if (OnAfterBind) OnAfterBind();
}

void TIdTCPServer::StartListeningIO() {
  try {
    BindAll(true);
    IOHandler->SetServer(this);
    for (size_t i = 0; i < Bindings.Count(); ++i) {
      Bindings[i].Listen(ListenQueue);
      IOHandler->Listen(Bindings[i]);
    }
  } catch (...) {
    // Nothing stays listening, and the engine started for the first
    // bindings stops with its threads.
    try {
      IOHandler->StopListening();
    } catch (...) {
    }
    for (size_t i = 0; i < Bindings.Count(); ++i) Bindings[i].CloseSocket();
    try {
      IOHandler->Shutdown();
    } catch (...) {
    }
    throw;
  }
}

void TIdTCPServer::StopListeningIO() {
  if (IOHandler) IOHandler->StopListening();
  for (size_t i = 0; i < Bindings.Count(); ++i) Bindings[i].CloseSocket();
}

std::shared_ptr<TIdContext> TIdTCPServer::AddContext(
    std::shared_ptr<TIdTCPConnection> AConnection) {
  auto context = std::make_shared<TIdContext>(this, std::move(AConnection));
  // Count and add under one lock so bindings racing on the limit cannot pass it.
  std::lock_guard<std::mutex> lock(Contexts.FLock);
  if (MaxConnections > 0 && Contexts.FItems.size() >= static_cast<size_t>(MaxConnections))
    return nullptr;
  Contexts.FItems.push_back(context);
  return context;
}

void TIdTCPServer::RemoveContext(const std::shared_ptr<TIdContext>& AContext) {
  std::lock_guard<std::mutex> lock(Contexts.FLock);
  auto& items = Contexts.FItems;
  items.erase(std::remove(items.begin(), items.end(), AContext), items.end());
}

void TIdTCPServer::StartListening() {
  try {
    BindAll(false);
    for (size_t i = 0; i < Bindings.Count(); ++i) Bindings[i].Listen(ListenQueue);
    for (size_t i = 0; i < Bindings.Count(); ++i) {
      FListeners.push_back(std::make_unique<TIdListenerThread>(this, &Bindings[i]));
      FListeners.back()->Start();
    }
  } catch (...) {
    StopListening();
    throw;
  }
}

void TIdTCPServer::StopListening() {
  // Closing a listening socket wakes its listener; the listener thread is
  // joined before the socket object can go.
  for (size_t i = 0; i < Bindings.Count(); ++i) Bindings[i].CloseSocket();
  for (auto& listener : FListeners) listener->TerminateAndWaitFor();
  FListeners.clear();
}

std::shared_ptr<TIdTCPConnection> TIdTCPServer::MakeConnection() {
  return std::make_shared<TIdTCPConnection>();
}

void TIdTCPServer::HandleAccept(int AHandle, TIdSocketHandle& ABinding) {
  std::shared_ptr<TIdContext> context;
  try {
    if (!UseNagle) IdSetNagle(AHandle, false);
    auto connection = MakeConnection();
    connection->IOHandler = IOHandler->MakeClientIOHandler();
    auto* socket = connection->Socket();
    if (!socket) throw EIdTCPServerError("The server IO handler made no socket handler");
    socket->Open(AHandle, ABinding.IPVersion);
    AHandle = -1;  // the handler owns it now
    if (Intercept) {
      connection->IOHandler->Intercept = Intercept->Accept(connection.get());
      if (connection->IOHandler->Intercept)
        connection->IOHandler->Intercept->Connect(connection.get());
    }
    context = std::make_shared<TIdContext>(this, connection);
    {
      // Count and add under one lock so bindings racing on the limit cannot pass it.
      std::lock_guard<std::mutex> lock(Contexts.FLock);
      if (MaxConnections > 0 && Contexts.FItems.size() >= static_cast<size_t>(MaxConnections)) {
        connection->IOHandler->Close();
        return;
      }
      Contexts.FItems.push_back(context);
    }
    TIdYarn* yarn = Scheduler->AcquireYarn();
    Scheduler->StartYarn(yarn, context);
  } catch (const std::exception&) {
    if (AHandle >= 0) IdCloseSocketHandle(AHandle);
    if (context) {
      context->Connection()->IOHandler->Close();
      std::lock_guard<std::mutex> lock(Contexts.FLock);
      auto& items = Contexts.FItems;
      items.erase(std::remove(items.begin(), items.end(), context), items.end());
    }
  }
}

void TIdTCPServer::DoConnect(TIdContext* AContext) {
  if (OnConnect) OnConnect(AContext);
}

bool TIdTCPServer::DoExecute(TIdContext* AContext) {
  if (OnExecute) OnExecute(AContext);
  TIdTCPConnection* connection = AContext->Connection();
  if (!connection) return false;
  if (connection->Connected()) return true;
  // A reset noticed by the check between passes is still a failure to report.
  if (connection->IOHandler) connection->IOHandler->RaiseSourceError();
  return false;
}

void TIdTCPServer::DoDisconnect(TIdContext* AContext) {
  if (OnDisconnect) OnDisconnect(AContext);
}

void TIdTCPServer::DoException(TIdContext* AContext, const std::exception& AException) {
  if (OnException) OnException(AContext, AException);
}

void TIdTCPServer::ContextEnded(TIdContext* AContext) {
  struct TCleanup {
    TIdTCPServer* Server;
    TIdContext* Context;
    ~TCleanup() {
      // This is the connection's own thread and its reader has ended: the
      // descriptor can close here.
      try {
        Context->Connection()->Disconnect(false);
      } catch (...) {
      }
      std::shared_ptr<TIdContext> keep;  // freed after the list's lock is released
      {
        std::lock_guard<std::mutex> lock(Server->Contexts.FLock);
        auto& items = Server->Contexts.FItems;
        auto it = std::find_if(items.begin(), items.end(),
                               [this](const auto& c) { return c.get() == Context; });
        if (it != items.end()) {
          keep = std::move(*it);
          items.erase(it);
        }
      }
    }
  } cleanup{this, AContext};
  if (AContext->Started()) DoDisconnect(AContext);
}

void TIdTCPServer::TerminateAllContexts() {
  std::lock_guard<std::mutex> lock(Contexts.FLock);
  // Wakes every reader; each connection's thread closes its own descriptor.
  for (auto& context : Contexts.FItems) context->Connection()->IOHandler->Close();
}

}  // namespace kzt
