// The server component: the component chain over the HTTP server (accept
// hook, request dispatcher, activation, start-up and shut-down). The
// server-side connection with its handshake answer and the request-head
// reader have their own headers, included here.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/kztWebSocket_LoadBalancer_Client.h"
#include "core/kztHTTP_Helpers.h"
#include "core/kztTCP_Classes.h"
#include "core/kztWebSocket_Component.h"
#include "io/kztIndy_IOHandler_IO_Server_IOCP.h"
#include "io/kztTCP_Classes_Indy.h"
#include "platform/IdThread.h"
#include "platform/net/IdCustomHTTPServer.h"
#include "platform/net/IdWakeEvent.h"
#include "server/kztWebSocket_Server_Authentication.h"
#include "server/kztWebSocket_Server_Base.h"
#include "server/kztWebSocket_Server_Connection.h"
#include "server/kztWebSocket_Server_Groups.h"
#include "server/kztWebSocket_Server_HTTP2EventStream.h"
#include "server/kztWebSocket_Server_RequestHead.h"
#include "server/kztWebSocket_Server_SignIn.h"

namespace kzt {

// ---- Server component ------------------------------------------------------------

class TkztWSServer_Indy_Base;
class TkztWSHTTPServer;
class TkztIndy_IOHandler_IO;
class TkztServedFiles;

enum TwsServerType { wsTCP, wsHTTP };

using TkztWSServerNotifyEvent = std::function<void(TkztWSServer_Indy_Base* Sender)>;
using TkztWSLoadBalancerServerErrorEvent =
    std::function<void(TkztWSServer_Indy_Base* Sender, const std::string& Error)>;
using TkztWSOnTCPConnect = std::function<void(TkztWSConnection* Connection, bool& Accept)>;

// Lets the application supply the server's TLS handler.
using TkztWSOnSSLGetHandler =
    std::function<void(TkztWSServer_Indy_Base* Sender, TwsSSLHandler AHandlerType,
                       std::shared_ptr<TIdServerIOHandlerSSLOpenSSL>& AHandler)>;
// After the server has set its TLS handler up.
using TkztWSOnSSLAfterCreateHandler =
    std::function<void(TkztWSServer_Indy_Base* Sender, TwsSSLHandler AHandlerType,
                       TIdServerIOHandlerSSLOpenSSL* AHandler)>;
// Chooses one of the protocols a TLS client offered (empty: none).
using TkztWSOnSSLALPNSelect =
    std::function<void(TkztWSServer_Indy_Base* Sender, const std::vector<std::string>& Protocols,
                       std::string& Protocol)>;
// Before a connection is pinged; Handled: the application pinged it its own way.
using TkztWSOnBeforeHeartBeatEvent = std::function<void(
    TkztWSServer_Indy_Base* Sender, TkztWSConnection* Connection, bool& Handled)>;

// What a broadcast sends: a text, a stream, or a ping.
constexpr int32_t kztBroadcastText = 1;
constexpr int32_t kztBroadcastStream = 2;
constexpr int32_t kztBroadcastPing = 4;

// One broadcast, as each recipient of the server's broadcast sees it.
struct TkztWSServerBroadcast {
  const std::string* Text = nullptr;
  TStream* Stream = nullptr;
  int32_t Size = 0;
  TwsStreaming Streaming = stmNone;
  std::string Protocol;  // upper case
  const std::string* Channel = nullptr;
  bool ChannelChecked = false;  // recipients came from the channel index
  int32_t Kind = kztBroadcastText;
};

// The HTTP server the component runs on: its execute step runs the
// component's dispatcher when one is set, and its start-up and shut-down
// steps report to the component.
class TkztWSHTTPCustomServer : public TIdCustomHTTPServer {
 public:
  std::function<void()> OnStartup;
  std::function<void()> OnShutdown;
  // True: the port serves TLS. Unassigned: every port does.
  std::function<void(uint16_t Port, bool& UseSSL)> OnQueryHTTPSSLPort;

  bool DoExecute(TIdContext* AContext) override;
  // Starts TLS on a TLS port (the query above) before the connect event.
  void DoConnect(TIdContext* AContext) override;
  // Indy's own HTTP handling of one request on the context.
  bool DoExecuteHTTP(TIdContext* AContext) { return TIdCustomHTTPServer::DoExecute(AContext); }

 protected:
  void DoStartup() override;
  void DoShutdown() override;
};

// Runs one change of a server's Active state on a thread of its own. The
// server owns it and joins it; it never outlives its server.
class TServerThread : public TIdThread {
 public:
  TServerThread(TkztWSServer_Indy_Base* AServer, std::string AMethod);

 protected:
  void Run() override;

 private:
  TkztWSServer_Indy_Base* const FServer;
  const std::string FMethod;  // "start", "stop" or "restart"
};

// Every setting of the server, the accept hook and the connection events,
// activation and the start-up and shut-down steps. Connection events reach
// the application through the component's delivery (NotifyEvents).
class TkztWSServer_Indy_Base : public TkztWSServer_SignIn, protected TkztWSServerEventStreams {
 public:
  TkztWSServer_Indy_Base();
  ~TkztWSServer_Indy_Base() override;

  std::string ClassName() const override { return "TkztWSServer_Indy_Base"; }

  // --- Load-balancer link.
  // The link client, made on first read: its host, port and watchdog
  // (AutoRestart seconds) are taken from LoadBalancer at that moment only.
  // Activation links and unlinks it while LoadBalancer.Enabled.
  TkztWSLoadBalancerClient& GetClientLoadBalancer();
  // The client-connection record of AConnection.
  std::string GetLoadBalancerConnectionMessage(TkztWSConnection& AConnection, bool AActive);
  // The announcements of a new link, in their order: server data, bindings,
  // connections, the ready text.
  virtual void SendLoadBalancerServerData();
  virtual void SendLoadBalancerBindings();
  virtual void SendLoadBalancerConnections();
  virtual void SendLoadBalancerReady();
  TkztWSConnectEvent OnLoadBalancerConnect;
  TkztWSDisconnectEvent OnLoadBalancerDisconnect;
  TkztWSLoadBalancerServerErrorEvent OnLoadBalancerError;

  // The budget of the current activation (none before the first).
  std::shared_ptr<TkztMemoryBudget> GetAssemblyBudget();
  // Made on first read; the setter copies.
  virtual TkztWSThrottle& GetThrottle();
  virtual void SetThrottle(const TkztSocketThrottle& AValue);
  TwsServerType ServerType = wsTCP;

  // --- TLS. The stored flag while loading, else whether the TCP server's
  // IO handler is the TLS one.
  bool GetSSL();
  virtual void SetSSL(bool AValue);
  TkztWSSSL_Options& GetSSLOptions();
  virtual void SetSSLOptions(const TkztWSSSL_Options& AValue);
  // The TLS handler while SSL is on, else nullptr.
  std::shared_ptr<TIdServerIOHandlerSSLOpenSSL> GetSSLIOHandler();
  virtual void CreateSSLServerHandler(TwsSSLHandler AHandlerType,
                                      std::shared_ptr<TIdServerIOHandlerSSLOpenSSL>& AHandler);
  virtual void HandleSSLGetPassword(std::string& APassword);
  // True when SSLOptions.Port is 0 or equals APort.
  virtual void HandleQuerySSLPort(uint16_t APort, bool& AUseSSL);
  // "h2" when HTTP/2 is on and offered; else OnSSLALPNSelect decides.
  virtual void HandleSSLALPNSelect(void* Sender, const std::vector<std::string>& AProtocols,
                                   std::string& AProtocol);
  TkztWSOnSSLGetHandler OnSSLGetHandler;
  TkztWSOnSSLAfterCreateHandler OnSSLAfterCreateHandler;
  TkztWSOnSSLALPNSelect OnSSLALPNSelect;

  // --- Thread pool. The stored flag while loading, else whether the TCP
  // server's scheduler is the pool.
  bool GetThreadPool();
  virtual void SetThreadPool(bool AValue);

  // --- Events.
  TkztWSServerNotifyEvent OnStartup;
  TkztWSServerNotifyEvent OnShutdown;
  TkztWSOnTCPConnect OnTCPConnect;
  TkztWSOnBeforeHeartBeatEvent OnBeforeHeartBeat;

  // --- Activation and bindings.
  virtual TkztWSHTTPCustomServer* GetIndyServer() = 0;
  bool GetActive();
  virtual void SetActive(bool AValue);
  // The port of bindings that name none (80 after construction).
  int32_t GetPort();
  void SetPort(int32_t AValue);
  TIdSocketHandles& GetBindings();
  int32_t GetMaxConnections();
  void SetMaxConnections(int32_t AValue);
  // Connections accepted and not yet ended.
  int32_t Count();
  void Loaded() override;

  // Change Active on a thread of the server's and return at once. A
  // restart waits for the stop before it starts again.
  void Start();
  void Stop();
  void ReStart();
  // Ends every connection's socket; errors are reported per connection.
  void DisconnectAll();

  // The monitor secret of the current run; empty while inactive.
  std::string GetMonitorSecret();

  // --- Hooks wired into the HTTP server.
  virtual void HandleServerConnect(TIdContext* AContext);
  virtual void HandleServerExecute(TIdContext* AContext);
  virtual void HandleServerDisconnect(TIdContext* AContext);
  virtual void HandleServerException(TIdContext* AContext, const std::exception& AException);
  virtual void HandleServerStartup();
  virtual void HandleServerShutdown();

  // --- Connection events routed into the component.
  virtual void OnServerMessageEvent(TkztWSConnection* AConnection, const std::string& AText);
  virtual void OnServerBinaryEvent(TkztWSConnection* AConnection, TMemoryStream& AStream);
  virtual void OnServerFragmentedEvent(TkztWSConnection* AConnection, TMemoryStream& AStream,
                                       TOpcode AOpCode, bool AContinuation);
  virtual void OnServerUpdateEvent(TkztWSConnection* AConnection, int32_t AKind);

  // --- Registry.
  // The connection with that identifier (exact case), or none.
  TkztWSConnectionServerRef GetConnectionByGuid(const std::string& aGuid);
  // The connection of the context at that position, or none.
  TkztWSConnectionServerRef GetConnectionByIndex(int Index);
  // Named groups of connections; a connection leaves them all when it
  // disconnects, before the disconnect is reported.
  TkztWSServerGroups& GetGroups();

  // Writes to every connection that negotiated AProtocol (any case; empty:
  // those without a subprotocol) and is subscribed to AChannel (empty: any),
  // skipping the identifiers of AExclude and, when AInclude is not empty,
  // those not in it (comma lists). Recipients are collected first and written
  // to afterwards; a failed write is reported for that recipient alone.
  void Broadcast(const std::string& AText, const std::string& AChannel,
                 const std::string& AProtocol, const std::string& AExclude,
                 const std::string& AInclude) override;
  void Broadcast(TStream& AStream, const std::string& AChannel, const std::string& AProtocol,
                 const std::string& AExclude, const std::string& AInclude, int32_t ASize,
                 TwsStreaming AStreaming) override;
  bool WriteData(const std::string& AGuid, const std::string& AText) override;
  bool WriteData(const std::string& AGuid, TStream& AStream, int32_t ASize,
                 TwsStreaming AStreaming) override;
  void Ping(const std::string& AText);
  // Pings every connection; an empty text becomes the local time as
  // "yyyymmddhhnnsszzz".
  virtual void PingAll(const std::string& AText);
  // The local broadcast: kind kztBroadcastText, kztBroadcastStream or kztBroadcastPing.
  virtual void DoBroadcast(const std::string& AText, TStream* AStream, int32_t ASize,
                           TwsStreaming AStreaming, const std::string& AInclude,
                           const std::string& AExclude, const std::string& AProtocol,
                           const std::string& AChannel, int32_t AKind);
  // Keep the channel index (with Optimizations.Channels enabled).
  virtual void OnServerSubscriptionEvent(TkztWSConnection* AConnection,
                                         const std::string& AChannel);
  virtual void OnServerUnSubscriptionEvent(TkztWSConnection* AConnection,
                                           const std::string& AChannel);
  // --- Heartbeat and watchdog (timer ticks).
  // Pings every connection, then starts the time-out checks.
  void HeartBeatTick() override;
  // Drops the WebSocket connections whose pongs stopped coming ("HeartBeat
  // Timeout exceeded."). Works on a snapshot of the registry, so the reports
  // and drops run without the registry lock.
  void CheckHeartBeatTimeouts() override;
  std::vector<std::shared_ptr<TIdContext>>& LockList() override;
  void UnLockList() override;
  // Starts an inactive server, or probes an active one with the monitor;
  // then counts the attempt.
  void WatchDogTick() override;
  void HeartBeatException(const std::exception& E) override;
  void HeartBeatTimeoutException(const std::exception& E) override;
  void WatchDogException(const std::exception& E) override;
  // Connects a client to the server's own listener with the monitor secret
  // and restarts the server when the handshake does not complete within
  // WatchDog.Monitor.Timeout seconds. Nothing while the server is inactive.
  // The probe runs on a server thread of its own, never on the caller's.
  virtual void WatchDogMonitorCheck();
  // The probe itself: True when the listener completed the handshake.
  virtual bool WatchDogMonitorProbe();
  // Where the monitor connects: the first binding's address (a loopback
  // address for a wildcard or empty one) and the port it really listens on.
  // False when the server has no listening binding.
  bool GetMonitorAddress(std::string& AHost, int32_t& APort);

  // The end of every HTTP answer: the context's connection is dropped and let go.
  virtual void FreeHTTPConnection(TIdContext* AContext);
  virtual void DropConnection(TkztWSConnectionServer* AConnection);

  static TkztWSConnectionServerRef ConnectionOf(TIdContext* AContext);

 protected:
  // Stops and joins the Start/Stop/ReStart threads; the most-derived
  // destructor calls it before the server goes.
  void JoinServerThreads();
  // The transport before an activation: with iohEPOLL (or its alias
  // iohIOCP) the event engine's server IO handler and the IO scheduler with
  // the option group copied in and a binding for each IP version; with
  // iohDefault neither stays.
  void PrepareIOHandler(TkztWSHTTPCustomServer* AServer);
  void PrepareIOScheduler(TkztWSHTTPCustomServer* AServer);
  void PrepareEngineBindings(TkztWSHTTPCustomServer* AServer);
  // The engine settings of IOHandlerOptions, into an engine's server IO handler.
  void ApplyEngineOptions(TkztIdServerIOHandlerIOCP& AHandler);
  // Milliseconds the engine gives a new connection for its first request
  // head before it drops it; negative: the server checks no head time.
  virtual int32_t EngineHeadTimeOut() const;
  // The load-balancer client takes writes and broadcasts while
  // LoadBalancer is enabled; without one linked they are sent locally
  // (False: not taken).
  // While LoadBalancer is enabled, broadcasts go to the link only (they come
  // back from the balancer) and writes to connections held elsewhere go to
  // the link; a failed link write is reported through OnLoadBalancerError.
  virtual bool LoadBalancerWriteData(const std::string& AGuid, const std::string& AText);
  virtual bool LoadBalancerWriteData(const std::string& AGuid, TStream& AStream, int32_t ASize,
                                     TwsStreaming AStreaming);
  virtual bool LoadBalancerBroadcast(const std::string& AText, const std::string& AChannel,
                                     const std::string& AProtocol, const std::string& AExclude,
                                     const std::string& AInclude);
  virtual bool LoadBalancerBroadcast(TStream& AStream, const std::string& AChannel,
                                     const std::string& AProtocol, const std::string& AExclude,
                                     const std::string& AInclude, int32_t ASize,
                                     TwsStreaming AStreaming);
  // Connection notices for the balancer around the base delivery.
  void DispatchConnect(const TkztWSConnectionRef& AConnection) override;
  void DispatchDisconnect(const TkztWSConnectionRef& AConnection) override;
  // The handlers of the link client's events (on its read thread).
  virtual void OnLoadBalancerConnectEvent(TkztWSConnection* AConnection);
  virtual void OnLoadBalancerDisconnectEvent(TkztWSConnection* AConnection, int32_t ACode);
  virtual void OnLoadBalancerErrorEvent(TkztWSConnection* AConnection, const std::string& AError);
  virtual void OnLoadBalancerExceptionEvent(TkztWSConnection* AConnection, Exception& AException);
  virtual void OnLoadBalancerWriteDataText(const std::string& aGuid, const std::string& aText);
  virtual void OnLoadBalancerWriteDataBinary(const std::string& aGuid, TStream& aStream);
  virtual void OnLoadBalancerBroadCastText(const std::string& aText, const std::string& aChannel,
                                           const std::string& aProtocol,
                                           const std::string& aExclude,
                                           const std::string& aInclude);
  virtual void OnLoadBalancerBroadCastBinary(TStream& aStream, const std::string& aChannel,
                                             const std::string& aProtocol,
                                             const std::string& aExclude,
                                             const std::string& aInclude, int32_t aSize,
                                             TwsStreaming aStreaming);
  // Ends the link and frees its client; the most-derived destructor calls
  // it before the server goes, since the link's events call into it.
  void FreeClientLoadBalancer();

  // One broadcast, as each recipient sees it.
  using TBroadcast = TkztWSServerBroadcast;
  // Sends the broadcast to one connection when its filters let it through.
  virtual void kztBroadcastToConnection(TkztWSConnectionServer& AConnection,
                                        const TBroadcast& ABroadcast);
  // References to the registered connections, in registry order (the
  // event streams on HTTP/2 connections after the connections).
  std::vector<TkztWSConnectionServerRef> SnapshotConnections();
  // The end of an event stream: it leaves the groups and the application
  // hears of it, as of any connection's end.
  void ReleaseEventStream(TkztWSConnectionServerHTTP2Stream& AConnection);
  // The tail of every connection's end, an event stream's included: one the
  // application saw open (AOpened) leaves its groups and is delivered as
  // disconnected (not while the server is being destroyed); any other is
  // freed at once.
  void ReleaseEndedConnection(const TkztWSConnectionServerRef& AConnection, bool AOpened);

 private:
  friend class TServerThread;
  void RunServerThread(const std::string& AMethod);
  void LaunchServerThread(const char* AMethod);
  // SetActive; AKeepWatchDog leaves the watchdog running through a
  // deactivation (the watchdog's own restarts).
  void ChangeActive(bool AValue, bool AKeepWatchDog);
  // --- Steps of an activation change (ChangeActive).
  // The thread pool, TLS handler, IO handler and scheduler of the coming
  // run, and the intercepts every accepted connection gets.
  void PrepareTransport(TkztWSHTTPCustomServer* AServer);
  // The settings the listener's threads read, and the run's memory budget.
  void ApplyListenerSettings(TkztWSHTTPCustomServer* AServer);
  void UnlinkLoadBalancer();
  // The timers of a running server, and their end when it stops.
  void StartUpkeep(bool AKeepWatchDog);
  void StopUpkeep(bool AKeepWatchDog);
  // --- Steps of an accepted connection (HandleServerConnect).
  // The send time-out and keep-alive of its socket.
  void ApplySocketOptions(TIdSocketHandle& ABinding);
  // The server's settings each new connection copies.
  void ApplyConnectionSettings(TkztWSConnectionServer& AConnection);
  // The thread that reads it, and the bounds of its writes.
  void SetOwnerAndWriteBounds(TIdContext* AContext, TkztWSConnectionServer& AConnection);
  // Its events, routed into the component.
  void WireConnectionEvents(TkztWSConnectionServer& AConnection);
  std::mutex FLoadBalancerLock;  // guards FClientLoadBalancer (its making and freeing)
  // Guards WatchDogEnabled's changes by an activation together with the start
  // of the watchdog's timer: a restart by the watchdog that is still running
  // when the application deactivates cannot start the timer again.
  std::mutex FWatchDogSwitchLock;
  std::unique_ptr<TkztWSLoadBalancerClient> FClientLoadBalancer;
  std::unique_ptr<TkztWSSSL_Options> FSSLOptions;
  // Changed on the thread that sets SSL, ThreadPool or Active, while the
  // TCP server is inactive.
  bool FSSL = false;
  bool FThreadPool = false;
  std::shared_ptr<TIdServerIOHandlerSSLOpenSSL> FSSLIOHandler;
  std::shared_ptr<TIdSchedulerOfThreadPool> FPoolScheduler;
  void ApplySSLOptions(TIdServerIOHandlerSSLOpenSSL& AHandler);
  void PrepareSSLActivation();
  void PrepareThreadPoolActivation();
  std::atomic<bool> FMonitorRunning{false};  // a monitor probe thread is running
  std::mutex FThrottleLock;
  std::unique_ptr<TkztWSThrottle> FThrottle;  // made under FThrottleLock
  std::mutex FSettingsLock;                   // guards FMonitorSecret, FAssemblyBudget
  std::string FMonitorSecret;
  // Made at each activation from MaxAssemblyMemory; connections keep theirs.
  std::shared_ptr<TkztMemoryBudget> FAssemblyBudget;
  bool FActiveStored = false;  // the Active value set while loading

  std::once_flag FGroupsOnce;
  std::unique_ptr<TkztWSServerGroups> FGroups;  // made once under FGroupsOnce

  std::mutex FThreadsLock;  // guards FThreads, FThreadsClosed
  std::vector<std::unique_ptr<TServerThread>> FThreads;
  bool FThreadsClosed = false;
  std::mutex FActivateLock;  // serialises activation changes of the threads
};

class TkztWSHTTPServer;
// Before a plain HTTP request is served: setting Forward.Enabled (and URL,
// optionally Document and TLSOptions) sends it on to that server.
using TkztWSBeforeForwardHTTPEvent =
    std::function<void(TkztWSConnection* Connection, TIdHTTPRequestInfo& ARequestInfo,
                       TkztWSServerForwardHTTP& AForward)>;
// After a forwarded request: the answer as it will be written, and the
// failure when the exchange failed (nullptr otherwise).
using TkztWSAfterForwardHTTPEvent =
    std::function<void(TkztWSConnection* Connection, TIdHTTPRequestInfo& ARequestInfo,
                       TIdHTTPResponseInfo& AResponseInfo, const std::exception* AException)>;
// The multipart decoder's events, with the server as Sender.
using TkztHTTPUploadBeforeSaveFileEvent =
    std::function<void(TkztWSHTTPServer* Sender, std::string& aFileName, std::string& aFilePath)>;
using TkztHTTPUploadAfterSaveFileEvent = std::function<void(
    TkztWSHTTPServer* Sender, const std::string& aFileName, const std::string& aFilePath)>;
using TkztHTTPUploadReadInputEvent = std::function<void(
    TkztWSHTTPServer* Sender, const std::string& aName, const std::string& aValue)>;

// The component on the HTTP server: owns that server and the request
// dispatcher.
class TkztWSHTTPServer : public TkztWSServer_Indy_Base {
 public:
  TkztWSHTTPServer();
  ~TkztWSHTTPServer() override;
  std::string ClassName() const override { return "TkztWSHTTPServer"; }

  TkztWSHTTPCustomServer* GetIndyServer() override;
  int32_t EngineHeadTimeOut() const override;

  // Passes before the upgrade that found nothing to read before the peer is
  // dropped; 0 or less: wait until the peer closes.
  int32_t ReadEmptySource = 0;
  // Passes with a single buffered byte on a TLS server before it is dropped.
  int32_t ReadStartSSL = 10;
  // Milliseconds a peer has to deliver its whole first request head, from
  // its accept; a slower or silent peer is dropped without an answer.
  int32_t RequestHeadTimeOut = 10000;
  // The charset of files served from the document root; empty: none named.
  std::string Charset;
  // The folder files are served from; empty: none. Read it with
  // GetDocumentRoot, which drops one trailing "/" or "\".
  std::string DocumentRoot;
  std::string GetDocumentRoot();
  // Milliseconds a Flash policy connection may stay idle after its answer
  // before it is dropped (whatever ReadEmptySource says).
  int32_t FlashPolicyTimeOut = 10000;
  // The body of a message posted over HTTP or of a subprotocol request: its
  // largest size (413 above it) and the milliseconds it may take to arrive.
  int64_t MaxHTTPMessageSize = 1024 * 1024;
  int32_t HTTPMessageTimeOut = 10000;
  // Milliseconds a forwarded request may take to connect and between the
  // bytes of its answer; past it the request is answered 504.
  int32_t ForwardHTTPTimeOut = 30000;

  TIdHTTPCommandEvent OnCommandGet;
  TIdHTTPCommandEvent OnCommandOther;
  TIdHTTPSessionEvent OnSessionStart;
  TIdHTTPSessionEvent OnSessionEnd;
  TIdHTTPInvalidSessionEvent OnInvalidSession;
  // Lets the application make the session objects (see TIdCustomHTTPServer).
  TIdHTTPCreateSessionEvent OnCreateSession;

  // Settings of the HTTP server object.
  bool GetAutoStartSession();
  void SetAutoStartSession(bool AValue);
  bool GetKeepAlive();
  void SetKeepAlive(bool AValue);
  bool GetParseParams();
  void SetParseParams(bool AValue);
  bool GetSessionState();
  void SetSessionState(bool AValue);
  int64_t GetSessionTimeOut();
  void SetSessionTimeOut(int64_t AValue);
  TIdHTTPDefaultSessionList& GetSessionList();

  TkztWSBeforeForwardHTTPEvent OnBeforeForwardHTTP;
  TkztWSAfterForwardHTTPEvent OnAfterForwardHTTP;
  TkztHTTPUploadBeforeSaveFileEvent OnHTTPUploadBeforeSaveFile;
  TkztHTTPUploadAfterSaveFileEvent OnHTTPUploadAfterSaveFile;
  TkztHTTPUploadReadInputEvent OnHTTPUploadReadInput;

  void HandleServerExecute(TIdContext* AContext) override;

  // --- HTTP serving.
  // Sends the request on to another server when OnBeforeForwardHTTP says so
  // and puts that server's answer into the response: True when forwarded
  // (also when it failed: 500, the other server's error status, 504 after
  // ForwardHTTPTimeOut, 501 for a method that is not forwarded).
  virtual bool ForwardHTTP(TkztWSConnectionServer* AConnection, TIdHTTPRequestInfo& ARequestInfo,
                           TIdHTTPResponseInfo& AResponseInfo);
  // A file of the document root for the request: True when answered (the
  // file, or 404 for a document that is refused: one that climbs out of the
  // root, holds a NUL or a backslash, or is not a regular file inside it).
  // False when there is no document root or no such file.
  virtual bool ServeDocumentRoot(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                                 TIdHTTPResponseInfo& AResponseInfo);
  // Adds the connection's Alt-Svc line, when it has one, to the response.
  void AddAltSvcHeader(TkztWSConnectionServer* AConnection, TIdHTTPResponseInfo& AResponseInfo);
  // A 200 answer with that text, for subprotocol objects.
  void SendHTTPResponse(TkztWSConnectionServer* AConnection, const std::string& AText,
                        const std::string& AContentType);
  // The links pushed with the answer to a GET whose document matches the
  // mask (HTTP/2).
  void PushPromiseAddPreLoadLinks(const std::string& APathMask, const std::string& ALinks);
  void PushPromiseRemovePreLoadLinks(const std::string& APathMask);
  // The links of the first mask that the document matches; empty when none.
  std::string PushPromisePreLoadLinks(const std::string& ADocument);

  // Upload streams: a temporary file for a multipart body when
  // HTTPUploadFiles asks for files, decoded into SaveDirectory after the
  // request (see TkztHTTPUploadFilesServer).
  virtual void HandleCreatePostStream(TIdContext* AContext, TIdHeaderList& AHeaders,
                                      std::unique_ptr<TStream>& VPostStream);
  virtual void HandleDoneWithPostStream(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                                        TIdHTTPResponseInfo& AResponseInfo);
  // The same over HTTP/2, from the header list ("content-length",
  // "content-type"); the connection owns the stream. A body past
  // HTTPUploadFiles.MaxSize is dropped and answered 413.
  virtual void OnHTTP2CreatePostStreamEvent(TkztWSConnectionServer& AConnection,
                                            const TStrings& AHeaders, TStream*& VStream);
  virtual void OnHTTP2DonePostStreamEvent(TkztWSConnectionServer& AConnection,
                                          const TStrings& AHeaders, TStream* AStream);
  // A multipart body kept in an upload file, decoded into SaveDirectory with
  // the upload events; 0 when done, else the status to answer.
  int DecodeUploadFile(TStream& AFile, const std::string& AContentType,
                       const TkztWSConnectionRef& AConnection);
  // An HTTP/2 request's upload file before the request is served: decoded,
  // or kept without RemoveBoundaries; 0, or the status to answer.
  int ReceiveHTTP2Upload(TkztWSConnectionServer& AConnection, TStream& AStream,
                         const TIdHTTPRequestInfo& ARequestInfo);
  // The event engine's road for a large upload (see
  // TkztWSConnectionServer::EngineUpload). CollectsUploadOnEngine: the
  // request of this head is served before its body is buffered, the body
  // going to an upload file as it comes. BeginEngineUpload: the request's
  // upload file is made and takes what is buffered; true when the rest is
  // awaited. FeedEngineUpload: bytes that came go to the file; true once the
  // body is whole (the request is then served).
  bool CollectsUploadOnEngine(const std::vector<std::string>& ALines);
  bool BeginEngineUpload(TIdContext* AContext, TkztWSConnectionServer& AConnection,
                         const TkztRequestHead& AHead);
  bool FeedEngineUpload(TIdIOHandler& AIO, TkztWSConnectionServer& AConnection);
  // The engine upload whose body is whole, for the request that takes it.
  std::unique_ptr<TStream> TakeEngineUpload(TIdContext* AContext);

  // Indy's HTTP handling of the request still in the context's input buffer;
  // true when the connection stays open for the peer's next request.
  virtual bool ExecuteHTTP(TIdContext* AContext);
  virtual void HandleCommandGet(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                                TIdHTTPResponseInfo& AResponseInfo);
  virtual void HandleCommandOther(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                                  TIdHTTPResponseInfo& AResponseInfo);
  // The HTTP server's look at an "Authorization" line before the request is
  // served: bearer tokens for the token components, other schemes for
  // OnUnknownAuthentication (Basic is decoded by the HTTP server otherwise).
  virtual void HandleParseAuthentication(TIdContext* AContext, const std::string& AAuthType,
                                         const std::string& AAuthData, std::string& VUsername,
                                         std::string& VPassword, bool& VHandled);
  // The gate of a plain HTTP request; False: the request was answered (a
  // 401 that also ends the connection, or the API object's answer).
  virtual bool CheckHTTPAuthentication(TkztWSConnectionServer* AConnection,
                                       TIdHTTPRequestInfo& ARequestInfo,
                                       TIdHTTPResponseInfo& AResponseInfo);
  // The request's Basic credentials hold (user list, then OnAuthentication);
  // when not, the response carries the realm.
  virtual bool CheckHTTPBasicAuthentication(TkztWSConnectionServer* AConnection,
                                            TIdHTTPRequestInfo& ARequestInfo,
                                            TIdHTTPResponseInfo& AResponseInfo);
  // The gate of an HTTP/2 request: True to go on, False when answered;
  // EIdHTTPUnsupportedAuthorisationScheme when authentication is required
  // and the request carries no usable credentials.
  virtual bool CheckHTTP2Authentication(TkztWSConnectionServer& AConnection,
                                        TIdHTTPRequestInfo& ARequestInfo, TkztHeaderLines AHeaders);

 protected:
  // Servers of the request kinds that later parts of the server answer, in
  // the dispatcher's order. Each returns True when it answered the request
  // (or, for the HTTP/2 preface and the event stream, took the connection
  // over); False lets the request go on down and be served as plain HTTP.
  virtual bool HandleAuthSessionRequest(TkztWSConnectionServer& AConnection);
  // A message posted over HTTP to the connection named in the path (its
  // head consumed); ABody holds the body on HTTP/2.
  virtual bool HandleXHRRequest(TkztWSConnectionServer& AConnection, TStream* ABody = nullptr,
                                int32_t AStreamID = 0);
  // A request for the subprotocol objects named in the path.
  virtual bool HandleProtocolRequest(TkztWSConnectionServer& AConnection, TStream* ABody = nullptr,
                                     int32_t AStreamID = 0);
  // Rows e and f: the OAuth 2.0 components' endpoints. A POST's form body
  // (at most MaxHTTPMessageSize bytes, awaited for HTTPMessageTimeOut) is
  // given to them after the head's lines and an empty line; what they answer
  // is taken out of the input buffer.
  virtual bool HandleOAuth2Endpoints(TkztWSConnectionServer& AConnection, size_t AHeadSize);
  virtual bool HandleHTTP2Preface(TkztWSConnectionServer& AConnection);

  // --- The HTTP/2 road (on the connection's thread).
  // One complete request of the HTTP/2 layer.
  virtual void OnHTTP2RequestEvent(TkztWSConnectionServer& AConnection, const TStrings& AHeaders,
                                   const TBytes* ABytes, int32_t AStreamIdentifierRequest,
                                   int32_t AStreamIdentifierPush, TStream* APostStream);
  // Fills an HTTP request object from the HTTP/2 header list; False when the
  // request cannot be served (the answer is set in AResponseInfo). AUpload:
  // the body is in an upload file, bounded by HTTPUploadFiles.MaxSize alone
  // and not read here; the in-memory body limit is for ABytes or APostStream.
  virtual bool BuildHTTP2RequestInfo(TkztWSConnectionServer& AConnection,
                                     TIdHTTPRequestInfo& ARequestInfo, const TBytes* ABytes,
                                     TStream* APostStream, const TStrings& AHeaders,
                                     TIdHTTPResponseInfo& AResponseInfo, bool AUpload = false);
  virtual void WriteHTTP2Response(TkztWSConnectionServer& AConnection,
                                  TIdHTTPRequestInfo& ARequestInfo, int32_t AStreamIdentifierPush,
                                  int32_t AStreamIdentifierRequest,
                                  TIdHTTPResponseInfo& AResponseInfo);
  // True when the request is not one of the server's own endpoints.
  virtual bool HandleHTTP2Endpoints(TkztWSConnectionServer& AConnection,
                                    TIdHTTPRequestInfo& ARequestInfo,
                                    int32_t AStreamIdentifierRequest);
  virtual bool ServeHTTP2DocumentRoot(TkztWSConnectionServer& AConnection,
                                      TIdHTTPRequestInfo& ARequestInfo,
                                      TIdHTTPResponseInfo& AResponseInfo);
  virtual void DoHTTP2CommandGet(TkztWSConnectionServer& AConnection,
                                 TIdHTTPRequestInfo& ARequestInfo,
                                 TIdHTTPResponseInfo& AResponseInfo,
                                 int32_t AStreamIdentifierRequest, int32_t AStreamIdentifierPush);
  virtual void DoHTTP2CommandOther(TkztWSConnectionServer& AConnection,
                                   TIdHTTPRequestInfo& ARequestInfo,
                                   TIdHTTPResponseInfo& AResponseInfo,
                                   int32_t AStreamIdentifierRequest, int32_t AStreamIdentifierPush);
  // A built-in browser file for the request line: True when it was answered
  // (or must count as answered); AAnswer404 answers 404 for a known kind
  // whose file is missing instead of returning False.
  virtual bool HandleBuiltInFiles(TkztWSConnectionServer& AConnection, const std::string& AGETLine,
                                  int32_t AStreamID = 0, bool AAnswer404 = false);
  // The files of the comma list, one after the other, with their
  // placeholders replaced, as one 200 answer.
  virtual bool ServeBuiltInFile(TkztWSConnectionServer& AConnection, const std::string& AFileNames,
                                const std::string& AContentType, int32_t AStreamID,
                                bool AAnswer404);
  // Writes the Flash policy answer; False closes the connection unanswered.
  virtual bool WriteFlashPolicy(TkztWSConnectionServer& AConnection);
  virtual bool OpenEventStream(TkztWSConnectionServer& AConnection);
  // The event-stream fallback on an HTTP/2 stream, a connection of its own.
  virtual void OpenHTTP2EventStream(TkztWSConnectionServer& AConnection, const TStrings& AHeaders,
                                    int32_t AStreamIdentifier);
  // The body of a request whose head was consumed: ContentLength bytes from
  // the input (or ABody's content when given). False when it was too large
  // (answered 413) or did not arrive in time (nothing answered).
  virtual bool ReadRequestBody(TkztWSConnectionServer& AConnection, TStream* ABody,
                               std::string& AText);

  // Classifies the whole first request and hands it on; runs inside the
  // dispatcher's exception guard.
  virtual void DispatchRequest(TIdContext* AContext, TkztWSConnectionServer& AConnection,
                               const TkztRequestHead& AHead);
  // Whether a busy upgraded connection on its own thread reads its next
  // bytes straight away, without a way back out through the server's loop:
  // only while that receive would wait without a bound anyway (or only until
  // the connection goes quiet, while its thread keeps a text area) and
  // nothing else needs the loop (a stop or disconnect, queued writes, a wake
  // handle, buffered bytes, read or write areas to hand back).
  bool ReadsOnStraight(TIdIOHandler& AIO, TkztWSConnectionServer& AConnection);
  // The bound of a receive on a connection's own thread: IdleBufferReleaseDelay
  // while the connection (AMemoryToGiveBack) or its thread (a kept text or
  // receive area) still has memory to give back when it goes quiet, none
  // otherwise.
  int32_t IdleWait(bool AMemoryToGiveBack) const;
  // The wait of a pass before the upgrade on a connection's own thread: a
  // peer whose head (or next head, or a Flash policy connection's quiet
  // spell) has a deadline is waited for until that deadline, woken by its
  // bytes or a close; AReadTimeOut otherwise, and whenever ReadEmptySource
  // counts passes. ABuffered: part of a head is in the input buffer already.
  int32_t HeadWait(TkztWSConnectionServer& AConnection, bool ABuffered, int32_t AReadTimeOut) const;
  // An upgraded connection found nothing within its wait: it gives back its
  // idle areas (and its thread's text area), or, quiet one delay after it
  // did, the freed memory goes back to the system.
  void ConnectionWentQuiet(TkztWSConnectionServer& AConnection);
  // A whole head above MaxRequestHeadSize or MaxRequestHeadLines.
  bool HeadOverLimits(const TkztRequestHead& AHead) const;
  // Answers such a head 431 (a Flash policy request gets no answer) and
  // drops the connection.
  void RefuseHead(TIdContext* AContext, TkztWSConnectionServer& AConnection,
                  const TkztRequestHead& AHead);
  // Stops the server and joins every thread it runs; the most-derived
  // destructor calls it. Safe to call more than once.
  void ShutdownServer();

 private:
  // --- Steps of one pass of the execute loop (HandleServerExecute).
  // What an upgraded connection's pass received straight from its socket:
  // the thread's receive area, the receive's result, and whether the
  // connection's own thread received it.
  struct TStraightReceive {
    uint8_t* Area = nullptr;
    ptrdiff_t Received = 0;
    bool OwnThread = false;
  };
  // The pass's wait for input: an idle upgraded connection on its own thread
  // sleeps (AwaitOnOwnThread), an engine pass receives without waiting, a
  // connection before its upgrade waits for its head's bytes.
  void AwaitInput(TIdContext* AContext, TIdIOHandler& AIO, TkztWSConnectionServer* AConnection,
                  TStraightReceive& AStraight);
  void AwaitOnOwnThread(TIdIOHandler& AIO, TkztWSConnectionServer& AConnection,
                        TStraightReceive& AStraight);
  // The context lets go of the connection and it is dropped and freed.
  void DropContextConnection(TIdContext* AContext, TkztWSConnectionServer& AConnection);
  // Feeds an engine upload's file; True once its body is whole (the request
  // is served), False when the pass ends here (the connection dropped when
  // the file failed or the peer left).
  bool CollectEngineUpload(TIdContext* AContext, TIdIOHandler& AIO,
                           const TkztWSConnectionServerRef& AConnection);
  // A pass before the upgrade that found nothing: drops a peer that went away
  // or stayed silent past its head time-out, Flash policy time-out or
  // ReadEmptySource.
  void DropSilentPeer(TIdContext* AContext, TIdIOHandler& AIO, TkztWSConnectionServer& AConnection);
  // Hands what an upgraded connection received to its frame reader, then
  // keeps reading straight on a busy connection's own thread.
  void ReadUpgraded(TIdContext* AContext, TIdIOHandler& AIO, TkztWSConnectionServer& AConnection,
                    const TStraightReceive& AStraight);
  void KeepReadingStraight(TIdSocketHandle& ABinding, TIdIOHandler& AIO,
                           TkztWSConnectionServer& AConnection, uint8_t* AArea);
  // Finds each whole request head in the input buffer and dispatches it.
  void ServeRequestHeads(TIdContext* AContext, TIdIOHandler& AIO,
                         TkztWSConnectionServer& AConnection);
  // An engine pass whose head must wait for the bytes that follow it.
  bool AwaitsWhatFollowsHead(TIdContext* AContext, TIdIOHandler& AIO,
                             TkztWSConnectionServer& AConnection, const TkztRequestHead& AHead);

  // --- Steps of the request dispatch (DispatchRequest), in its order.
  // The head's lines become the connection's request; the engine's head and
  // idle deadlines end. The engine's IO handler, or nullptr.
  TkztIndy_IOHandler_IO* TakeRequestHead(TIdIOHandler& AIO, TkztWSConnectionServer& AConnection,
                                         const TkztRequestHead& AHead);
  void UpgradeToWebSocket(TIdIOHandler& AIO, TkztWSConnectionServer& AConnection,
                          const TkztRequestHead& AHead);
  // Session requests, posted messages, subprotocol and OAuth 2.0 endpoints,
  // the HTTP/2 preface and the built-in files; True when one answered.
  bool ServeOwnEndpoints(TIdContext* AContext, TIdIOHandler& AIO,
                         TkztWSConnectionServer& AConnection, const TkztRequestHead& AHead);
  void AnswerFlashPolicy(TIdContext* AContext, TIdIOHandler& AIO,
                         TkztWSConnectionServer& AConnection, TkztIndy_IOHandler_IO* AEngine);
  // True when the request was taken (opened, or closed with the fallback off).
  bool OpenEventStreamRequest(TIdContext* AContext, TIdIOHandler& AIO,
                              TkztWSConnectionServer& AConnection, const TkztRequestHead& AHead);
  void ServePlainHTTP(TIdContext* AContext, TkztWSConnectionServer& AConnection,
                      const TkztRequestHead& AHead, TkztIndy_IOHandler_IO* AEngine);

  std::unique_ptr<TkztWSHTTPCustomServer> FIndyServer;
  std::once_flag FIndyServerOnce;
  std::mutex FPushPromiseLock;                                     // guards FPushPromises
  std::vector<std::pair<std::string, std::string>> FPushPromises;  // path mask, links
  // Document-root files kept open between answers (locks itself).
  const std::unique_ptr<TkztServedFiles> FServedFiles;
};

// The component programs create.
class TkztWebSocketHTTPServer : public TkztWSHTTPServer {
 public:
  TkztWebSocketHTTPServer();
  ~TkztWebSocketHTTPServer() override;
  std::string ClassName() const override { return "TkztWebSocketHTTPServer"; }
};

}  // namespace kzt
