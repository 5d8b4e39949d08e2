// The server component below its HTTP side: the accept hook, activation,
// start-up and shut-down, a connection's connect and disconnect.
#include "server/kztWebSocket_Server_Indy_Base.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include <sys/socket.h>
#include <unistd.h>

#include "core/kztBase_Helpers.h"
#include "core/kztHTTP_Helpers.h"
#include "core/kztWebSocket_Classes_LogFile.h"
#include "core/kztWebSocket_Helpers.h"
#include "io/kztIndy_IOHandler_IO.h"
#include "io/kztIndy_IOHandler_IO_Server_IOCP.h"
#include "io/kztIndy_IOHandler_IO_Server_OpenSSL.h"
#include "io/kztIndy_IO_Throttle.h"
#include "io/kztIndy_Scheduler_IO.h"
#include "platform/SysUtils.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdHeaderList.h"
#include "platform/net/IdInterceptThrottler.h"
#include "platform/net/IdSocketOptions.h"
#include "platform/net/IdTCPConnection.h"

namespace kzt {

namespace {

// Gives every accepted connection a throttle of its own, passing its traffic
// on to the next server intercept's link (the traffic log). The engine's
// threads serve many connections and may not sleep: there the throttle keeps
// its time on the engine's timers.
class TServerThrottle : public TIdServerIntercept {
 public:
  int64_t BitsPerSec = 0;
  bool Engine = false;
  std::shared_ptr<TIdServerIntercept> Next;

  std::shared_ptr<TIdConnectionIntercept> Accept(TIdTCPConnection* AConnection) override {
    std::shared_ptr<TIdConnectionIntercept> throttle;
    if (Engine) {
      auto engine = std::make_shared<TkztIndy_IO_Throttle>();
      engine->SetBitsPerSec(BitsPerSec);
      throttle = std::move(engine);
    } else {
      auto threaded = std::make_shared<TIdInterceptThrottler>();
      threaded->SetBitsPerSec(BitsPerSec);
      throttle = std::move(threaded);
    }
    if (Next) throttle->Intercept = Next->Accept(AConnection);
    return throttle;
  }
};

}  // namespace

// ==== Server component ================================================================

// ---- TkztWSHTTPCustomServer ----

bool TkztWSHTTPCustomServer::DoExecute(TIdContext* AContext) {
  if (!OnExecute) return DoExecuteHTTP(AContext);
  return TIdTCPServer::DoExecute(AContext);
}

void TkztWSHTTPCustomServer::DoConnect(TIdContext* AContext) {
  TIdTCPConnection* tcp = AContext->Connection();
  if (auto* tls =
          dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(tcp ? tcp->IOHandler.get() : nullptr)) {
    bool useSSL = true;
    if (OnQueryHTTPSSLPort && AContext->Binding())
      OnQueryHTTPSSLPort(AContext->Binding()->Port, useSSL);
    tls->SetPassThrough(!useSSL);  // the handshake runs here, on the connection's thread
  }
  TIdCustomHTTPServer::DoConnect(AContext);
}

void TkztWSHTTPCustomServer::DoStartup() {
  TIdCustomHTTPServer::DoStartup();
  if (OnStartup) OnStartup();
}

void TkztWSHTTPCustomServer::DoShutdown() {
  TIdCustomHTTPServer::DoShutdown();
  if (OnShutdown) OnShutdown();
}

// ---- TServerThread ----

TServerThread::TServerThread(TkztWSServer_Indy_Base* AServer, std::string AMethod)
    : TIdThread(false, "kztServer " + AMethod), FServer(AServer), FMethod(std::move(AMethod)) {}

void TServerThread::Run() {
  if (!FServer) return;
  try {
    FServer->RunServerThread(FMethod);
  } catch (...) {
    // Activation failures (a port in use) end this thread unreported; the
    // caller reads Active to learn the outcome.
  }
}

// ---- TkztWSServer_Indy_Base ----

TkztWSServer_Indy_Base::TkztWSServer_Indy_Base()
    : FSSLOptions(std::make_unique<TkztWSSSL_Options>()) {
  GetExtensions().SetMode(appServer);
}

TkztWSServer_Indy_Base::~TkztWSServer_Indy_Base() {
  FreeClientLoadBalancer();
  JoinServerThreads();
}

std::string TkztWSServer_Indy_Base::GetMonitorSecret() {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  return FMonitorSecret;
}

void TkztWSServer_Indy_Base::SetThrottle(const TkztSocketThrottle& AValue) {
  GetThrottle().Assign(AValue);
}

TIdSocketHandles& TkztWSServer_Indy_Base::GetBindings() {
  return GetIndyServer()->Bindings;
}

int32_t TkztWSServer_Indy_Base::GetMaxConnections() {
  return GetIndyServer()->MaxConnections;
}

void TkztWSServer_Indy_Base::SetMaxConnections(int32_t AValue) {
  GetIndyServer()->MaxConnections = AValue;
}

void TkztWSServer_Indy_Base::HandleServerExecute(TIdContext* AContext) {
  (void)AContext;
}

int32_t TkztWSServer_Indy_Base::EngineHeadTimeOut() const {
  return -1;
}

bool TkztWSServer_Indy_Base::GetActive() {
  if (IsLoading() || IsDesigning()) return FActiveStored;
  return GetIndyServer()->GetActive();
}

int32_t TkztWSServer_Indy_Base::GetPort() {
  return static_cast<uint16_t>(GetIndyServer()->GetDefaultPort());
}

void TkztWSServer_Indy_Base::SetPort(int32_t AValue) {
  GetIndyServer()->SetDefaultPort(static_cast<TIdPort>(static_cast<uint16_t>(AValue)));
}

int32_t TkztWSServer_Indy_Base::Count() {
  return static_cast<int32_t>(GetIndyServer()->Contexts.Count());
}

void TkztWSServer_Indy_Base::Loaded() {
  TkztTCPComponent_Base::Loaded();
  if (FSSL != GetSSL()) SetSSL(FSSL);
  if (FThreadPool != GetThreadPool()) SetThreadPool(FThreadPool);
  if (FActiveStored != GetActive()) SetActive(FActiveStored);
}

void TkztWSServer_Indy_Base::SetActive(bool AValue) {
  ChangeActive(AValue, /*AKeepWatchDog=*/false);
}

void TkztWSServer_Indy_Base::ChangeActive(bool AValue, bool AKeepWatchDog) {
  if (IsLoading() || IsDesigning()) {
    FActiveStored = AValue;
    return;
  }
  // The application's deactivation tells the watchdog first, so that a
  // monitor probe failing meanwhile does not start the server again.
  if (!AValue && !AKeepWatchDog) {
    std::lock_guard<std::mutex> lock(FWatchDogSwitchLock);
    WatchDogEnabled.store(false);
  }
  TkztWSHTTPCustomServer* server = GetIndyServer();
  if (AValue && server->GetActive()) return;
  // Connection threads waiting for room for their events (or for their own
  // synchronous event) are let go, so the stop below can join them although
  // the main thread, which runs it, drains nothing meanwhile.
  if (!AValue) ReleaseEventWaiters();
  if (AValue) ResumeEventWaits();
  if (AValue) PrepareTransport(server);
  if (server->GetActive()) {
    DisconnectAll();
  } else {
    StopHeartBeatTimeoutTimer();
    StopHeartBeatTimer();
    StopConnectionsFreeTimer();
  }
  if (AValue) ApplyListenerSettings(server);
  // The link to a balancer goes before the listener stops.
  if (!AValue) UnlinkLoadBalancer();
  server->SetActive(AValue);
  if (!AValue) server->Intercept.reset();  // closes the traffic log
  // The link comes up once the listener's bindings are known.
  if (AValue && server->GetActive() && FLoadBalancer->Enabled)
    GetClientLoadBalancer().SetActive(true);
  if (server->GetActive())
    StartUpkeep(AKeepWatchDog);
  else
    StopUpkeep(AKeepWatchDog);
}

void TkztWSServer_Indy_Base::PrepareTransport(TkztWSHTTPCustomServer* AServer) {
  PrepareThreadPoolActivation();
  PrepareSSLActivation();
  PrepareIOHandler(AServer);
  PrepareIOScheduler(AServer);
  // Every accepted connection gets an intercept of the traffic log, and
  // before it a throttle of its own.
  AServer->Intercept.reset();
  std::shared_ptr<TIdServerIntercept> intercept =
      kztOpenWSLogFile<TkztWSIdLogFileServer>(GetLogFile());
  const TkztWSThrottle& throttle = GetThrottle();
  if (throttle.Enabled && throttle.BitsPerSec > 0) {
    auto limit = std::make_shared<TServerThrottle>();
    limit->BitsPerSec = throttle.BitsPerSec;
    limit->Engine = FIOHandlerOptions->IOHandlerType != iohDefault;
    limit->Next = std::move(intercept);
    intercept = std::move(limit);
  }
  AServer->Intercept = std::move(intercept);
}

void TkztWSServer_Indy_Base::ApplyListenerSettings(TkztWSHTTPCustomServer* AServer) {
  // Settings of the TCP server change only while it is inactive: its
  // listener threads read them.
  AServer->UseNagle = UseNagle;
  AServer->ThreadStackSize = static_cast<size_t>(std::max<int64_t>(ConnectionThreadStackSize, 0));
  // Plain HTTP requests are read by the HTTP server: the same head limits.
  AServer->Limits.MaxHeaderBlockSize =
      static_cast<size_t>(std::clamp<int64_t>(MaxRequestHeadSize, 1, INT32_MAX));
  AServer->Limits.MaxHeaderCount = static_cast<size_t>(std::max(MaxRequestHeadLines, 0));
  std::lock_guard<std::mutex> lock(FSettingsLock);
  FAssemblyBudget = std::make_shared<TkztMemoryBudget>(MaxAssemblyMemory);
}

void TkztWSServer_Indy_Base::UnlinkLoadBalancer() {
  std::unique_lock<std::mutex> lock(FLoadBalancerLock);
  if (FClientLoadBalancer) {
    TkztWSLoadBalancerClient* link = FClientLoadBalancer.get();
    lock.unlock();
    link->SetActive(false);
  }
}

void TkztWSServer_Indy_Base::StartUpkeep(bool AKeepWatchDog) {
  StartHeartBeatTimer();
  StartConnectionsFreeTimer();
  // A restart by the watchdog leaves its switch as it finds it: the
  // application may have turned it off since the restart began.
  std::lock_guard<std::mutex> lock(FWatchDogSwitchLock);
  if (!AKeepWatchDog) WatchDogEnabled.store(GetWatchDog().Enabled);
  if (WatchDogEnabled.load()) StartWatchDogTimer();
}

void TkztWSServer_Indy_Base::StopUpkeep(bool AKeepWatchDog) {
  // Only the application's own deactivation ends the watchdog: a restart
  // that fails leaves it to try again on its next ticks.
  if (!AKeepWatchDog) {
    {
      std::lock_guard<std::mutex> lock(FWatchDogSwitchLock);
      WatchDogEnabled.store(false);
    }
    StopWatchDogTimer();
  }
  StopConnectionsFreeTimer();
  StopHeartBeatTimeoutTimer();
  StopHeartBeatTimer();
}

std::vector<std::shared_ptr<TIdContext>>& TkztWSServer_Indy_Base::LockList() {
  return GetIndyServer()->Contexts.LockList();
}

void TkztWSServer_Indy_Base::UnLockList() {
  GetIndyServer()->Contexts.UnlockList();
}

TkztWSThrottle& TkztWSServer_Indy_Base::GetThrottle() {
  std::lock_guard<std::mutex> lock(FThrottleLock);
  if (!FThrottle) FThrottle = std::make_unique<TkztWSThrottle>();
  return *FThrottle;
}

void TkztWSServer_Indy_Base::DisconnectAll() {
  TkztWSHTTPCustomServer* server = GetIndyServer();
  std::vector<TkztWSConnectionServerRef> connections;
  {
    // The walk only collects: the references keep every connection alive
    // after the lock is released, and no socket call runs under it.
    auto& contexts = server->Contexts.LockList();
    for (auto it = contexts.rbegin(); it != contexts.rend(); ++it)
      if (auto connection = ConnectionOf(it->get())) connections.push_back(std::move(connection));
    server->Contexts.UnlockList();
  }
  for (const TkztWSConnectionServerRef& connection : connections) {
    try {
      if (connection->GetActive() && !connection->Disconnected.load()) {
        // An HTTP/2 peer learns that the server is going and which of its
        // requests were taken, so it may send the others elsewhere; never
        // at the price of waiting for a peer that does not read.
        if (connection->Transport.load() == trpHTTP2)
          connection->DoHTTP2WriteGoAwayFrame(h2erNO_ERROR, {}, true);
        connection->DisconnectPeer(false);
      }
    } catch (const std::exception& e) {
      ReportException(connection, e.what(), std::current_exception());
    }
  }
}

void TkztWSServer_Indy_Base::Start() {
  LaunchServerThread("start");
}

void TkztWSServer_Indy_Base::Stop() {
  LaunchServerThread("stop");
}

void TkztWSServer_Indy_Base::ReStart() {
  LaunchServerThread("restart");
}

void TkztWSServer_Indy_Base::LaunchServerThread(const char* AMethod) {
  std::lock_guard<std::mutex> lock(FThreadsLock);
  if (FThreadsClosed) return;
  // Threads that have ended are joined here, so the list stays short.
  std::erase_if(FThreads, [](const std::unique_ptr<TServerThread>& AThread) {
    if (!AThread->Finished()) return false;
    AThread->WaitFor();
    return true;
  });
  FThreads.push_back(std::make_unique<TServerThread>(this, AMethod));
  FThreads.back()->Start();
}

void TkztWSServer_Indy_Base::RunServerThread(const std::string& AMethod) {
  if (AMethod == "monitor") {
    // The probe runs here, on a thread of its own, and never under the
    // activation locks: its handshake needs the server's threads, and none
    // of them waits for this one.
    struct TDone {
      std::atomic<bool>& Flag;
      ~TDone() { Flag.store(false); }
    } done{FMonitorRunning};
    if (WatchDogMonitorProbe() || IsDestroying() || !WatchDogEnabled.load()) return;
  }
  // One change at a time: a restart's stop and start never interleave with
  // another thread's change.
  std::lock_guard<std::mutex> serialise(FActivateLock);
  EnterLock();
  struct TLeave {
    TkztWSServer_Indy_Base* Self;
    ~TLeave() { Self->LeaveLock(); }
  } leave{this};
  if (AMethod == "start") {
    SetActive(true);
  } else if (AMethod == "stop") {
    SetActive(false);
  } else if (AMethod == "restart" || AMethod == "monitor") {
    // Deactivation returns only when every connection thread has been
    // joined, so the start follows a complete stop without polling.
    if (AMethod == "monitor" && !WatchDogEnabled.load()) return;  // stopped meanwhile
    if (GetActive()) ChangeActive(false, /*AKeepWatchDog=*/true);
    ChangeActive(true, /*AKeepWatchDog=*/true);
  }
}

void TkztWSServer_Indy_Base::JoinServerThreads() {
  std::vector<std::unique_ptr<TServerThread>> threads;
  {
    std::lock_guard<std::mutex> lock(FThreadsLock);
    FThreadsClosed = true;
    threads.swap(FThreads);
  }
  for (auto& thread : threads) thread->WaitFor();
}

std::shared_ptr<TkztMemoryBudget> TkztWSServer_Indy_Base::GetAssemblyBudget() {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  return FAssemblyBudget;
}

void TkztWSServer_Indy_Base::HandleServerConnect(TIdContext* AContext) {
  if (IsDestroying()) return;
  if (TIdSocketHandle* binding = AContext->Binding()) ApplySocketOptions(*binding);
  auto connection = std::make_shared<TkztWSConnectionServer>();
  ApplyConnectionSettings(*connection);
  SetOwnerAndWriteBounds(AContext, *connection);
  connection->Context = AContext;
  connection->AssemblyBudget = GetAssemblyBudget();
  connection->AssignTCPConnection(AContext->ConnectionPtr());
  WireConnectionEvents(*connection);
  AContext->SetData(connection);
  connection->IPVersion = connection->GetIPVersion();

  try {
    if (OnTCPConnect) {
      bool accept = true;
      OnTCPConnect(connection.get(), accept);
      if (!accept) throw TkztWSException("Connection rejected by server.");
    }
  } catch (const std::exception& e) {
    ReportError(connection, e.what());
  }
}

void TkztWSServer_Indy_Base::ApplySocketOptions(TIdSocketHandle& ABinding) {
  if (FOptions->WriteTimeOut > 0) IdSetSendTimeout(ABinding.Handle(), FOptions->WriteTimeOut);
  const TkztTCPKeepAlive& keepAlive = GetTCPKeepAlive();
  if (keepAlive.Enabled)
    IdSetKeepAlive(ABinding.Handle(), true, keepAlive.Time, keepAlive.Interval);
}

void TkztWSServer_Indy_Base::ApplyConnectionSettings(TkztWSConnectionServer& AConnection) {
  AConnection.ServerSSL = GetSSL();
  AConnection.ServerOriginsAllowed = FSecurityOptions->OriginsAllowed;
  AConnection.ValidateUTF8 = FOptions->ValidateUTF8;
  AConnection.CleanDisconnect = FOptions->CleanDisconnect;
  AConnection.FragmentedMessages = FOptions->FragmentedMessages;
  AConnection.RaiseDisconnectExceptions =
      FIOHandlerOptions->IOHandlerType != iohDefault ? true : FOptions->RaiseDisconnectExceptions;
  AConnection.SetQueueOptions(*FQueueOptions);
  AConnection.SetExtensions(GetExtensions());
  AConnection.GetExtensions().SetMode(appServer);  // whatever the settings were copied from
  AConnection.Masked = false;
  AConnection.Protocol = SupportedProtocols();
  AConnection.ReadTimeOut = FOptions->GetReadTimeOut();
  AConnection.AcceptedAt = static_cast<int64_t>(kztGetTicks());
}

void TkztWSServer_Indy_Base::SetOwnerAndWriteBounds(TIdContext* AContext,
                                                    TkztWSConnectionServer& AConnection) {
  TIdTCPConnection* tcp = AContext->Connection();
  TIdSocketHandle* binding = AContext->Binding();
  // On the thread-per-connection road this thread reads the connection from
  // now on: its own writes are bounded by WriteTimeOut alone, other threads'
  // writes also by ForeignWriteTimeOut, so a peer that stops reading stalls
  // no broadcast and no main thread.
  if (binding && !binding->IO && tcp && tcp->IOHandler) {
    AConnection.OwnerThread = std::this_thread::get_id();
    tcp->IOHandler->SetOwnerThread(AConnection.OwnerThread);
    tcp->IOHandler->WriteTimeout.store(std::max(FOptions->WriteTimeOut, 0));
    tcp->IOHandler->ForeignWriteTimeout.store(std::max(FOptions->ForeignWriteTimeOut, 0));
    if (FQueueOptions->Queues()) AConnection.Wake = std::make_unique<TIdWakeEvent>();
  } else if (binding && tcp && tcp->IOHandler) {
    // On the engine no write waits: what a peer does not take waits in the
    // connection's outbox, for as long as these bounds allow (the pass's own
    // writes by WriteTimeOut, other threads' also by ForeignWriteTimeOut).
    tcp->IOHandler->WriteTimeout.store(std::max(FOptions->WriteTimeOut, 0));
    tcp->IOHandler->ForeignWriteTimeout.store(std::max(FOptions->ForeignWriteTimeOut, 0));
  }
}

void TkztWSServer_Indy_Base::WireConnectionEvents(TkztWSConnectionServer& AConnection) {
  AConnection.OnMessage = [this](TkztWSConnection* c, const std::string& t) {
    OnServerMessageEvent(c, t);
  };
  AConnection.OnBinary = [this](TkztWSConnection* c, TMemoryStream& s) {
    OnServerBinaryEvent(c, s);
  };
  AConnection.OnFragmented = [this](TkztWSConnection* c, TMemoryStream& s, TOpcode o, bool k) {
    OnServerFragmentedEvent(c, s, o, k);
  };
  AConnection.OnUpdate = [this](TkztWSConnection* c, int32_t k) { OnServerUpdateEvent(c, k); };
  // Called directly on the connection's thread: a busy main thread must not
  // stall sign-ins, and without a handler there is nothing to call.
  if (OnHandshake)
    AConnection.OnHandshake = [this](TkztWSConnection* c, TStringList& h) {
      InvokeOnHandshake(c, h);
    };
  if (GetOptimizations().GetChannels().Enabled) {
    AConnection.OnSubscription = [this](TkztWSConnection* c, const std::string& s) {
      OnServerSubscriptionEvent(c, s);
    };
    AConnection.OnUnSubscription = [this](TkztWSConnection* c, const std::string& s) {
      OnServerUnSubscriptionEvent(c, s);
    };
  }
  if (FAuthentication->Enabled)
    AConnection.OnAuthentication = [this](TkztWSConnection* c, const std::string& u,
                                          const std::string& p,
                                          bool& a) { OnServerAuthenticationEvent(c, u, p, a); };
}

void TkztWSServer_Indy_Base::HandleServerDisconnect(TIdContext* AContext) {
  TkztWSConnectionServerRef connection = ConnectionOf(AContext);
  if (!connection) return;
  AContext->SetData(nullptr);
  // Marked disconnected before it leaves the groups, so a connect handler
  // still queued can no longer put it back in one.
  connection->SetDisconnected(true);
  // The event streams on its HTTP/2 streams end with it.
  if (connection->Transport.load() == trpHTTP2) EndEventStreams(*connection);
  // Its reader has ended: what only a live connection needs goes now, not
  // when a parked connection is finally freed.
  connection->ReleaseBuffers();
  // Uploads that never ended: their temporary files go now, not when a
  // parked connection is finally freed.
  connection->HTTP2PostStreams.clear();
  connection->EngineUpload.reset();
  kztNoteMemoryReleased();
  // Never upgraded, or refused by the sign-in: the application never saw it.
  ReleaseEndedConnection(
      connection, connection->GetEnabled() && connection->AuthenticationCloseCode.load() == 1000);
}

void TkztWSServer_Indy_Base::ReleaseEndedConnection(const TkztWSConnectionServerRef& AConnection,
                                                    bool AOpened) {
  if (!AOpened) {
    AConnection->MarkFreed();
    return;
  }
  try {
    // The group events run here, on the thread that ends the connection.
    GetGroups().Remove(AConnection.get());
    if (IsDestroying()) {
      AConnection->MarkFreed();
      return;
    }
    // Delivered, then released by the component (parked when it keeps
    // connections for a while); walkers holding a reference keep it alive.
    DispatchDisconnect(AConnection);
  } catch (const std::exception& e) {
    ReportError(AConnection, e.what());
  }
}

void TkztWSServer_Indy_Base::HandleServerException(TIdContext* AContext,
                                                   const std::exception& AException) {
  TkztWSConnectionServerRef connection = ConnectionOf(AContext);
  ReportException(connection, AException.what(), std::current_exception());
}

void TkztWSServer_Indy_Base::HandleServerStartup() {
  {
    std::lock_guard<std::mutex> lock(FSettingsLock);
    FMonitorSecret = kztNewGuid();
  }
  if (OnStartup) OnStartup(this);
  // The 1.0 generation picks elliptic curves only when told to.
  if (GetSSL() && FSSLIOHandler && FSSLIOHandler->SSLContext() &&
      FSSLOptions->GetOpenSSL_Options().APIVersion == oslAPI_1_0 &&
      FSSLOptions->GetOpenSSL_Options().ECDHE && kztOpenSSL().p_SSL_CTX_ctrl)
    kztOpenSSL().p_SSL_CTX_ctrl(FSSLIOHandler->SSLContext()->Context(), 94, 1, nullptr);
}

void TkztWSServer_Indy_Base::HandleServerShutdown() {
  {
    std::lock_guard<std::mutex> lock(FSettingsLock);
    FMonitorSecret.clear();
  }
  if (OnShutdown) OnShutdown(this);
}

KZT_HOT_PATH void TkztWSServer_Indy_Base::OnServerMessageEvent(TkztWSConnection* AConnection,
                                                               const std::string& AText) {
  DeliverReceivedMessage(AConnection->shared_from_this(), AText);
}

void TkztWSServer_Indy_Base::OnServerBinaryEvent(TkztWSConnection* AConnection,
                                                 TMemoryStream& AStream) {
  DeliverReceivedBinary(AConnection->shared_from_this(), AStream);
}

void TkztWSServer_Indy_Base::OnServerFragmentedEvent(TkztWSConnection* AConnection,
                                                     TMemoryStream& AStream, TOpcode AOpCode,
                                                     bool AContinuation) {
  DeliverReceivedFragment(AConnection->shared_from_this(), AStream, AOpCode, AContinuation);
}

void TkztWSServer_Indy_Base::OnServerUpdateEvent(TkztWSConnection* AConnection, int32_t AKind) {
  if (AKind != 1 || IsDestroying()) return;
  TkztWSSpecifications& accepted = GetSpecifications();
  if ((AConnection->Specification == spRFC6455 && !accepted.RFC6455) ||
      (AConnection->Specification == spHixie76 && !accepted.GetDrafts().Hixie76))
    AConnection->Disconnect();
  if (AConnection->GetEnabled() && !AConnection->Disconnected.load())
    DispatchConnect(AConnection->shared_from_this());
}

void TkztWSServer_Indy_Base::FreeHTTPConnection(TIdContext* AContext) {
  TkztWSConnectionServerRef connection = ConnectionOf(AContext);
  if (!connection) return;
  connection->ClearInputBuffer();
  AContext->SetData(nullptr);
  DropConnection(connection.get());
  connection->MarkFreed();
}

void TkztWSServer_Indy_Base::DropConnection(TkztWSConnectionServer* AConnection) {
  if (!AConnection || !AConnection->HasTCPConnection()) return;
  TIdTCPConnection* tcp = AConnection->GetTCPConnection();
  tcp->OnDisconnected = nullptr;
  AConnection->SetDisconnected(true);
  tcp->Disconnect(false);
  if (AConnection->Transport.load() == trpHTTP2) EndEventStreams(*AConnection);
}

}  // namespace kzt
