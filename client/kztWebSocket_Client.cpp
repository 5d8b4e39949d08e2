/*
 * Runs a WebSocket client over a TCP client whose read thread feeds incoming data to the current
 * connection. Callers open and close the link through SetActive, while the read thread's events
 * flush queues, read messages and report failures. The TCP client and the connection are shared
 * pointers guarded by FStateLock, and FStateChanged wakes those waiting for a change. The
 * different ways a link can end meet in DispatchDisconnect, which handles a given connection once.
 * Start, Stop and redirects work on task threads that the shutdown joins before it lets the links
 * go.
 */
#include "client/kztWebSocket_Client.h"

#include <algorithm>
#include <chrono>

#include "client/kztWebSocket_Client_Road.h"
#include "core/kztBase_Helpers.h"
#include "core/kztHTTP_Helpers.h"
#include "core/kztWebSocket_Classes_LogFile.h"
#include "core/kztWebSocket_Helpers.h"
#include "platform/MainThread.h"
#include "platform/SysUtils.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdHeaderList.h"
#include "platform/net/IdIOHandler.h"
#include "platform/net/IdSocketHandle.h"

namespace kzt {

namespace {

// An empty path becomes "/", "chat" becomes "/chat", and "/chat" stays as it is.
std::string WithLeadingSlash(const std::string& APath) {
  if (!APath.empty() && APath[0] == '/') return APath;
  return "/" + APath;
}

}  // namespace

// --- TkztWSOptionsClient ---

std::string TkztWSOptionsClient::GetParameters() const {
  // Applied on reading too, so a value that never went through the setter still comes back with
  // its slash.
  return WithLeadingSlash(FParameters);
}

void TkztWSOptionsClient::SetParameters(const std::string& AValue) {
  FParameters = WithLeadingSlash(AValue);
}

void TkztWSOptionsClient::Assign(const TkztWSOptionsClient& ASource) {
  *this = ASource;  // plain values: the compiler's copy
}

// --- TkztWSAuthenticationClient_Options ---

TkztWSAuthenticationClient_Options::TkztWSAuthenticationClient_Options()
    : FURL(std::make_unique<TkztWSAuthenticationClient_URL>()),
      FSession(std::make_unique<TkztWSAuthenticationClient_Session>()),
      FBasic(std::make_unique<TkztWSAuthenticationClient_Basic>()),
      FToken(std::make_unique<TkztWSAuthenticationClient_Token>()) {}

// Any source supplies the base part; the client's own part is copied only from another client
// options object and otherwise keeps its values. The four sub-objects are filled in place, not
// replaced, so references to them stay valid.
void TkztWSAuthenticationClient_Options::Assign(const TkztWSAuthentication_Options& ASource) {
  if (&ASource == this) return;
  TkztWSAuthentication_Options::Assign(ASource);
  auto* source = dynamic_cast<const TkztWSAuthenticationClient_Options*>(&ASource);
  if (!source) return;
  User = source->User;
  Password = source->Password;
  FSession->Assign(*source->FSession);
  FURL->Assign(*source->FURL);
  FBasic->Assign(*source->FBasic);
  FToken->Assign(*source->FToken);
}

// --- TkztWSLoadBalancerClient_Options ---

TkztWSLoadBalancerClient_Options::TkztWSLoadBalancerClient_Options()
    : FServers(std::make_unique<TStringList>()) {}

void TkztWSLoadBalancerClient_Options::Assign(const TkztWSLoadBalancerClient_Options& ASource) {
  if (&ASource == this) return;
  Enabled = ASource.Enabled;
  Host = ASource.Host;
  Port = ASource.Port;
  FServers->Assign(*ASource.FServers);
}

// ---------------------------------------------------------------------------
// The WebSocket client component

namespace {

// Changes ASCII letters only, whatever the locale; other bytes pass through untouched.
std::string LowerCase(std::string AText) {
  for (char& c : AText)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return AText;
}

}  // namespace

TkztWSClient::TkztWSClient()
    : FOptions(std::make_unique<TkztWSOptionsClient>()),
      FAuthentication(std::make_unique<TkztWSAuthenticationClient_Options>()),
      FLoadBalancer(std::make_unique<TkztWSLoadBalancerClient_Options>()),
      FProxy(std::make_unique<TkztWSProxy_Options>()),
      FQueueOptions(std::make_unique<TkztWSQueueOptions>()),
      FTokenLink(std::make_shared<TTokenLink>()) {
  FTokenLink->Owner = this;
  Port = 80;
  // A TLS link checks the server's certificate and name unless told not to.
  GetTLSOptions().VerifyCertificate = true;
  TLS = false;
  GetExtensions().SetMode(appClient);
  GetWatchDog().Interval = 10;
  FAuthentication->GetURL().Enabled = true;
}

TkztWSClient::~TkztWSClient() {
  ShutdownClient();
}

void TkztWSClient::ShutdownClient() {
  // No event, report or timer reaches this object from here on.
  Destroying();
  if (FTokenLink) {
    // Waits for a token handler that is running; later ones find no owner.
    std::lock_guard<std::mutex> lock(FTokenLink->CallLock);
    FTokenLink->Owner = nullptr;
  }
  // Wakes callers blocked in Connect or Disconnect with a timeout; their wait conditions also test
  // IsDestroying.
  NotifyStateChanged();
  ShutdownDelivery();
  // Joined before the links are taken below, since a task may still be connecting or disconnecting
  // through them. It also closes the list, so a later RunTask drops its method.
  JoinTasks(true);
  std::shared_ptr<TkztWSCustomClient> tcp;
  std::shared_ptr<TkztWSConnectionClient> connection;
  {
    // The links are moved out under the lock but disconnected after it is released. Disconnect can
    // wait for the read thread, whose handlers take this same lock in GetConnection; holding it
    // would deadlock.
    std::lock_guard<std::mutex> lock(FStateLock);
    tcp = std::move(FTCPClient);
    connection = std::move(FWSConnection);
  }
  if (tcp) {
    try {
      tcp->Disconnect(false);  // ends the read thread (not waited for on itself)
    } catch (...) {
    }
  }
  // The handlers of both check the alive token, expired by now: a
  // connection the application still holds never calls back in here.
}

// Hixie76 is switched off again at each access, so setting it through the returned reference lasts
// only until the next call.
TkztWSSpecifications& TkztWSClient::GetSpecifications() {
  TkztWSSpecifications& specifications = TkztWSComponent::GetSpecifications();
  specifications.GetDrafts().Hixie76 = false;
  return specifications;
}

// Returns a counted reference, so the connection survives the caller's use of it even if
// DispatchDisconnect clears the member meanwhile.
std::shared_ptr<TkztWSConnectionClient> TkztWSClient::GetConnection() {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FWSConnection;
}

std::shared_ptr<TkztWSCustomClient> TkztWSClient::GetTCPClient() {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FTCPClient;
}

void TkztWSClient::NotifyStateChanged() {
  // The waiters test their condition under the lock: taking it here orders
  // the change before their next test.
  { std::lock_guard<std::mutex> lock(FStateLock); }
  FStateChanged.notify_all();
}

// While designing or loading this is the stored wish; at run time it tells whether a connection
// object exists. That can be true before the connection is enabled, which is what Connect waits
// for.
bool TkztWSClient::GetActive() {
  if (IsDesigning() || IsLoading()) return FActive.load();
  return GetConnection() != nullptr;
}

void TkztWSClient::SetActive(bool AValue) {
  if (IsDestroying()) return;
  if (IsDesigning() || IsLoading()) {
    FActive.store(AValue);
    return;
  }
  if (AValue) {
    // A fresh activation gets the full number of redirects. A followed redirect calls ConnectRoad
    // directly, so its count carries on.
    FRedirects.store(0);
    ConnectRoad();
  } else {
    DisconnectRoad();
  }
}

void TkztWSClient::Loaded() {
  TkztWSComponent_Client_Indy::Loaded();
  const bool stored = FActive.load();
  // Carries out a wish stored while loading. At design time GetActive returns the same stored
  // value, so nothing is connected.
  if (stored != GetActive()) SetActive(stored);
}

// --- Read thread handlers

void TkztWSClient::OnThreadEvent() {
  // Runs on each pass of the read thread, so queued messages go out from there. Failures are
  // reported here because one that escaped would reach the thread's HandleFailure and end or pause
  // reading.
  auto connection = GetConnection();
  if (!connection) return;
  if (!FQueueOptions->Queues()) return;
  try {
    FlushConnectionQueues(connection.get());
  } catch (const std::exception& E) {
    ReportError(connection, E.what());
  }
}

void TkztWSClient::OnReadEvent() {
  if (IsDestroying()) return;
  auto connection = GetConnection();
  if (!connection || (connection->Disconnected.load() && !connection->TunnelClosing())) return;
  // A handler may free this component; the token tells.
  const std::weak_ptr<int> alive = AliveToken();
  // Tells StopReadThread and DisconnectRoad that a read step, handlers included, is under way.
  FReadingThread.store(true);
  try {
    connection->ReadData(false);
  } catch (const EIdSilentException&) {
    // A quiet close: the read thread ends and reports it by its own rule.
    if (!alive.expired()) FReadingThread.store(false);
    throw;
  } catch (const std::exception& E) {
    // Once the token has expired the object is gone, so not even the flag may be touched.
    if (alive.expired()) return;
    FReadingThread.store(false);
    ReportException(connection, E.what(), std::current_exception());
    return;
  }
  if (alive.expired()) return;
  FReadingThread.store(false);
}

void TkztWSClient::OnReadExceptionEvent(const Exception& AException) {
  if (IsDestroying()) return;
  auto connection = GetConnection();
  const bool silent = dynamic_cast<const EIdSilentException*>(&AException) != nullptr;
  if (!silent || FOptions->RaiseDisconnectExceptions)
    ReportException(connection, AException.Message,
                    std::make_exception_ptr(Exception(AException.Message)));
  if (!connection) return;
  connection->ClearInputBuffer();
  // EIdClosedSocket alone is left out: the connection then stays in place for another path, such
  // as DisconnectRoad, to dispatch.
  if (std::string_view(AException.ClassName()) != "EIdClosedSocket") DispatchDisconnect(connection);
}

void TkztWSClient::StopReadThread() {
  if (IsDestroying()) return;
  if (auto connection = GetConnection()) connection->MustDisconnect.store(true);
  auto tcp = GetTCPClient();
  if (!tcp) return;
  TkztTCPReadThread* thread = tcp->GetTCPRead();
  if (!thread->Terminated()) thread->Terminate();
  // On the read thread itself a wait would never end; the thread stops once the running handler
  // returns.
  if (thread->IsCurrentThread()) return;
  if (FReadingThread.load()) {
    // The read step may be waiting for this very thread (a handler on the
    // main thread): a short wait, then the disconnect wakes it.
    for (int i = 0; i < 10 && FReadingThread.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return;
  }
  thread->WaitFor();
}

// --- Disconnect road

void TkztWSClient::DisconnectRoad() {
  // A connect in progress holds the road: it is ended first, so that the
  // disconnect does not wait for a server that does not answer.
  if (FConnecting.load()) {
    if (auto tcp = GetTCPClient()) tcp->AbortConnect();
  }
  TRoadGuard road(FRoadLock);
  // Tested again because the component may have begun to shut down while this call waited for the
  // road.
  if (IsDestroying()) return;
  FTokenTarget.reset();  // a token arriving from now on connects nothing
  // Cleared before the dispatch, because InvokeOnDisconnect starts the watchdog timer when this
  // flag is set, and a disconnect that was asked for must not start it.
  WatchDogEnabled.store(false);
  auto connection = GetConnection();
  auto tcp = GetTCPClient();
  if (!connection || FDisconnecting.load()) {
    StopWatchDogTimer();
    // A TCP link without a connection (none yet, or a connect that failed
    // half-way) is dropped as well.
    if (tcp && !connection) {
      try {
        tcp->Disconnect(false);
      } catch (...) {
      }
    }
    return;
  }
  try {
    if (FOptions->CleanDisconnect) connection->Close();
  } catch (...) {
    // The peer may be gone; the socket is dropped below either way.
  }
  StopHeartBeatTimeoutTimer();
  StopHeartBeatTimer();
  StopReadThread();
  if (!tcp) return;
  // The read step may be waiting for the main thread to run an event while the main thread, in
  // tcp->Disconnect, waits for the read thread. Releasing the event waiters first breaks that
  // circle; waiting resumes once the socket is dropped.
  const bool released = FReadingThread.load() && MainThread::IsMainThread();
  if (released) ReleaseEventWaiters();
  try {
    if (tcp->IOHandler) {
      tcp->IOHandler->WriteBufferClear();
      tcp->IOHandler->InputBuffer.Clear();
    }
    tcp->Disconnect(false);
  } catch (const std::exception& E) {
    ReportException(connection, E.what(), std::current_exception());
  }
  if (released) ResumeEventWaits();
  // A link the peer had closed already reports no status: dispatched here.
  DispatchDisconnect(connection);
}

void TkztWSClient::OnTCPClientDisconnectedEvent() {
  if (IsDestroying()) return;
  if (auto connection = GetConnection()) DispatchDisconnect(connection);
}

// The comparison and the reset share one lock, so when the read thread, the TCP event and
// DisconnectRoad all report the same end, the first wins. A late report about an old link leaves a
// newer connection alone.
void TkztWSClient::DispatchDisconnect(const TkztWSConnectionRef& AConnection) {
  if (!AConnection) return;
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    if (FWSConnection.get() != AConnection.get()) return;  // dispatched already
    FWSConnection.reset();
  }
  // Waiters wake before the disconnect handlers run, so a timed Disconnect may return before those
  // have finished.
  FStateChanged.notify_all();
  FDisconnecting.store(true);
  try {
    TkztWSComponent_Client_Indy::DispatchDisconnect(AConnection);
  } catch (...) {
  }
  FDisconnecting.store(false);
}

void TkztWSClient::InvokeOnDisconnect(TkztWSConnection* AConnection, int32_t ACode) {
  if (IsDestroying()) return;
  StopHeartBeatTimeoutTimer();
  StopHeartBeatTimer();
  TkztWSComponent_Client_Indy::InvokeOnDisconnect(AConnection, ACode);
  // Tested last: a disconnect requested during the event clears the flag and so keeps the timer
  // off.
  if (WatchDogEnabled.load()) StartWatchDogTimer();
}

// --- Redirects

void TkztWSClient::OnClientRedirectEvent(const std::string& ALocation) {
  if (IsDestroying()) return;
  // fetch_add returns the count before this redirect: with a limit of 5, the old values 0 to 4
  // pass and the sixth redirect raises.
  if (FRedirects.fetch_add(1) >= MaxRedirects)
    throw TkztWSException("Too many redirects: " + ALocation);
  // Followed on a thread of its own: the old link's read thread (running
  // this handler) is stopped and joined there, never freed under its feet.
  RunTask([this, ALocation] {
    Disconnect(10000);
    if (IsDestroying()) return;
    try {
      SetURL(ALocation);
    } catch (const std::exception& E) {
      ReportException(nullptr, E.what(), std::current_exception());
      return;
    }
    ConnectRoad();
  });
}

// --- Operations

void TkztWSClient::SetURL(const std::string& AURL) {
  // For protocol "wss", no port, path "/chat" and params "id=1", this gives TLS on, port 443 and
  // parameters "/chat?id=1". A protocol other than "wss" or "tcps" means no TLS and default port
  // 80; "tcp" and "tcps" also switch RFC6455 off.
  std::string protocol, host, port, path, params;
  kztParseURL(AURL, &protocol, &host, &port, &path, &params);
  protocol = LowerCase(protocol);
  Host = host;
  TLS = protocol == "wss" || protocol == "tcps";
  Port = port.empty() ? (TLS ? 443 : 80) : StrToInt(port);
  GetSpecifications().RFC6455 = !(protocol == "tcp" || protocol == "tcps");
  FOptions->SetParameters(params.empty() ? path : path + "?" + params);
}

void TkztWSClient::JoinTasks(bool AAll) {
  std::vector<TTask> finished;
  {
    std::lock_guard<std::mutex> lock(FTasksLock);
    if (AAll) FTasksClosed = true;
    for (auto it = FTasks.begin(); it != FTasks.end();) {
      if (AAll || it->Done->load()) {
        finished.push_back(std::move(*it));
        it = FTasks.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock, since a task still running may itself call RunTask, which needs it.
  for (TTask& task : finished) {
    // A thread cannot join itself, and destroying a joinable std::thread ends the program, hence
    // the detach.
    if (task.Thread.get_id() == std::this_thread::get_id())
      task.Thread.detach();  // the component is freed by its own task
    else if (task.Thread.joinable())
      task.Thread.join();
  }
}

void TkztWSClient::RunTask(std::function<void()> AMethod) {
  // Sweeps up finished threads before the lock is taken here, as JoinTasks takes the same
  // non-recursive mutex.
  JoinTasks(false);
  std::lock_guard<std::mutex> lock(FTasksLock);
  if (FTasksClosed) return;
  // Shared with the thread, because a detached task outlives its entry in the list.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([AMethod = std::move(AMethod), done] {
    // An exception leaving a thread function would end the program.
    try {
      AMethod();
    } catch (...) {
    }
    done->store(true);
  });
  FTasks.push_back({std::move(thread), done});
}

// Returns at once, and a failed activation is not raised to the caller. The lock makes the Start
// and Stop tasks run one at a time.
void TkztWSClient::Start() {
  if (IsDestroying()) return;
  FThreadStart.store(true);
  RunTask([this] {
    if (IsDestroying()) return;
    EnterLock();
    try {
      SetActive(true);
    } catch (...) {
    }
    LeaveLock();
  });
}

void TkztWSClient::Stop() {
  if (IsDestroying()) return;
  RunTask([this] {
    if (IsDestroying()) return;
    EnterLock();
    try {
      SetActive(false);
    } catch (...) {
    }
    LeaveLock();
  });
}

// With a timeout of 0 or less it only starts the connect and returns false, which then says
// nothing about the outcome. Otherwise it waits until the connection is enabled, the attempt has
// failed, the component is going or the time is up.
bool TkztWSClient::Connect(int32_t ATimeout) {
  SetActive(true);
  if (ATimeout <= 0) return false;
  if (!FConnecting.load() && !GetConnection()) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeout);
  bool enabled = false;
  std::unique_lock<std::mutex> lock(FStateLock);
  FStateChanged.wait_until(lock, deadline, [&] {
    enabled = FWSConnection && FWSConnection->GetEnabled();
    return enabled || (!FWSConnection && !FConnecting.load()) || IsDestroying();
  });
  return enabled && !IsDestroying();
}

// A timeout of 0 or less returns false even if the link is already gone; otherwise the result
// tells whether the connection was released in time.
bool TkztWSClient::Disconnect(int32_t ATimeout) {
  SetActive(false);
  if (ATimeout <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeout);
  std::unique_lock<std::mutex> lock(FStateLock);
  FStateChanged.wait_until(lock, deadline, [&] { return !FWSConnection || IsDestroying(); });
  return !FWSConnection;
}

// Asks the TCP link, not the WebSocket connection, so it can be true before the connection is
// enabled. An error counts as not connected.
bool TkztWSClient::Connected() {
  auto tcp = GetTCPClient();
  try {
    return tcp && tcp->Connected();
  } catch (...) {
    return false;
  }
}

void TkztWSClient::DoPing(TkztWSConnectionClient& AConnection, const std::string& AText) {
  // An empty text is replaced by the current time down to milliseconds, 17 digits.
  AConnection.Ping(AText.empty() ? FormatDateTime("yyyymmddhhnnsszzz", Now()) : AText);
}

void TkztWSClient::Ping(const std::string& AText) {
  auto connection = GetConnection();
  if (!connection) return;
  try {
    DoPing(*connection, AText);
  } catch (const std::exception& E) {
    ReportError(connection, E.what());
  }
}

// False also covers a missing connection and a failure, which goes to ReportError.
bool TkztWSClient::Ping(int32_t ATimeout, const std::string& AText) {
  auto connection = GetConnection();
  if (!connection) return false;
  try {
    return connection->Ping(AText.empty() ? FormatDateTime("yyyymmddhhnnsszzz", Now()) : AText,
                            ATimeout);
  } catch (const std::exception& E) {
    ReportError(connection, E.what());
    return false;
  }
}

// Without a connection the text is dropped silently; a standard exception while writing goes to
// ReportError instead of the caller.
void TkztWSClient::WriteData(const std::string& AText, int32_t ASize, TwsStreaming AStreaming) {
  auto connection = GetConnection();
  if (!connection) return;
  try {
    connection->WriteData(AText, ASize, AStreaming);
  } catch (const std::exception& E) {
    ReportError(connection, E.what());
  }
}

void TkztWSClient::WriteData(TStream& AStream, int32_t ASize, TwsStreaming AStreaming) {
  auto connection = GetConnection();
  if (!connection) return;
  try {
    connection->WriteData(AStream, ASize, AStreaming);
  } catch (const std::exception& E) {
    ReportError(connection, E.what());
  }
}

// An empty result can mean no connection or a reported failure as well as an empty answer.
std::string TkztWSClient::WriteAndWaitData(const std::string& AText, int32_t ATimeOut) {
  auto connection = GetConnection();
  if (!connection) return {};
  try {
    return connection->WriteAndWaitData(AText, ATimeOut);
  } catch (const std::exception& E) {
    ReportError(connection, E.what());
    return {};
  }
}

}  // namespace kzt
