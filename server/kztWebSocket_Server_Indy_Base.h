// The server component below its HTTP side: every setting, activation with
// its start-up and shut-down, the accept hook and a connection's connect and
// disconnect, the registry with its writes by identifier and broadcasts, the
// load-balancer link, TLS, the heartbeat and the watchdog. The HTTP server
// over it (kztWebSocket_Server.h) adds the answers and the execute loop.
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

}  // namespace kzt
