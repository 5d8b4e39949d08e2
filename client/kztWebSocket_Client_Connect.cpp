// The client's connect road: TLS and proxy set-up, the load-balancer
// look-up, token providers, the TCP connect and the connection made on it.
#include <algorithm>
#include <chrono>
#include <random>

#include "client/kztHTTP_Client.h"
#include "client/kztWebSocket_Client.h"
#include "client/kztWebSocket_Client_Road.h"
#include "client/kztWebSocket_LoadBalancer_Message.h"
#include "core/kztBase_Helpers.h"
#include "core/kztHTTP_Helpers.h"
#include "core/kztWebSocket_Classes_LogFile.h"
#include "core/kztWebSocket_Helpers.h"
#include "io/kztSSL_SChannel_Indy.h"
#include "platform/SysUtils.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdIOHandler.h"
#include "platform/net/IdInterceptThrottler.h"
#include "platform/net/IdSocketHandle.h"
#include "platform/net/IdSocketOptions.h"

namespace kzt {

namespace {

// Milliseconds a TLS handshake may take when neither a connect nor a read
// time-out is set.
constexpr int kDefaultTLSHandshakeTimeout = 10000;

}  // namespace

// --- Connect road

void TkztWSClient::SetupTLS() {
  // Every activation gets a handler of its own: the previous link may still
  // hold its handler while its read thread ends.
  FHandlerSSL.reset();
  if (!TLS) return;
  if (GetSpecifications().RFC8441) {
    TStringList& protocols = GetTLSOptions().GetALPNProtocols();
    if (protocols.IndexOf("h2") < 0) protocols.Add("h2");
  }
  std::shared_ptr<TIdIOHandlerSocket> handler;
  CreateTLSHandler(sslClient, handler);
  FHandlerSSL = std::move(handler);
}

void TkztWSClient::CreateTLSHandler(TwsSSLHandler AType,
                                    std::shared_ptr<TIdIOHandlerSocket>& AHandler) {
  if (OnSSLGetHandler) OnSSLGetHandler(this, AType, AHandler);
  if (AHandler) return;  // the application's own, taken as it is
  const TkztWSTLS_Options& o = GetTLSOptions();
  if (o.IOHandler == iohSChannel) {
    auto handler = std::make_shared<TkztIdSSLIOHandlerSocketSChannel>();
    handler->AssignTLSOptions(o);
    handler->GetALPNProtocols().Assign(o.GetALPNProtocols());
    // TLS starts as soon as the link reaches the server.
    handler->SetPassThroughMode(false);
    AHandler = handler;
    if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, AType, AHandler.get());
    return;
  }
  kztApplyOpenSSLLibraryOptions(o.GetOpenSSL_Options());
  auto handler = std::make_shared<TkztIdSSLIOHandlerSocketOpenSSL>();
  if (o.Version == tlsUndefined)
    handler->SSLOptions.SetSSLVersions(SSLVersionBit(sslvTLSv1) | SSLVersionBit(sslvTLSv1_1) |
                                       SSLVersionBit(sslvTLSv1_2) | SSLVersionBit(sslvTLSv1_3));
  else
    handler->SSLOptions.SetMethod(kztSSLMethodOf(o.Version));
  handler->GetALPNProtocols().Assign(o.GetALPNProtocols());
  handler->SSLOptions.Mode = sslmClient;
  handler->SSLOptions.RootCertFile = o.RootCertFile;
  handler->SSLOptions.CertFile = o.CertFile;
  handler->SSLOptions.KeyFile = o.KeyFile;
  // Verification checks the chain and the server's name; without it the
  // handler checks nothing.
  handler->VerifyServer = o.VerifyCertificate;
  if (o.VerifyCertificate) {
    handler->SSLOptions.VerifyMode = sslvrfPeer;
    if (o.VerifyDepth >= 0) handler->SSLOptions.VerifyDepth = o.VerifyDepth;
    // Called only inside the TLS handshake, which runs on this component's
    // connect road (or its token handler, which the destructor waits for).
    handler->OnVerifyPeer = [this](X509* ACertificate, bool AOk, int ADepth, int AError) {
      return HandleSSLVerifyPeer(ACertificate, AOk, ADepth, AError);
    };
  } else {
    handler->SSLOptions.VerifyMode = 0;
  }
  handler->OnGetPassword = [this](std::string& APassword) { HandleSSLGetPassword(APassword); };
  // TLS starts as soon as the link reaches the server.
  handler->SetPassThrough(false);
  AHandler = handler;
  if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, AType, AHandler.get());
}

void TkztWSClient::HandleSSLGetPassword(std::string& APassword) {
  APassword = GetTLSOptions().Password;
}

bool TkztWSClient::HandleSSLVerifyPeer(X509* ACertificate, bool AOk, int32_t ADepth,
                                       int32_t AError) {
  bool accept = AOk;
  if (OnSSLVerifyPeer && !IsDestroying())
    OnSSLVerifyPeer(this, ACertificate, AOk, ADepth, AError, accept);
  return accept;
}

bool TkztWSClient::DoLoadBalancerLookup() {
  // The balancer's answer.
  try {
    TkztIdHTTP http;
    http.SetProxy(*FProxy);
    http.SetTLSOptions(GetTLSOptions());
    http.ReadTimeout = 10000;
    const std::string url = std::string(TLS ? "https" : "http") + "://" + FLoadBalancer->Host +
                            ":" + std::to_string(FLoadBalancer->Port) + "/" + kztLBClientGetBinding;
    const std::string answer = http.Get(url);
    if (!answer.empty()) {
      TkztWSLoadBalancerServerBinding binding;
      binding.Read(answer);
      // An answer that names no usable server (an empty object, a page of
      // some other service) is no address: the server list is tried.
      if (binding.Host.empty() || binding.Port < 1 || binding.Port > 65535)
        throw TkztWSException("The load balancer's answer names no server (host \"" + binding.Host +
                              "\", port " + std::to_string(binding.Port) + ").");
      Host = binding.Host;
      Port = binding.Port;
      TLS = binding.SSL;
      return true;
    }
  } catch (const std::exception& E) {
    if (OnLoadBalancerError) OnLoadBalancerError(this, E.what());
  }
  // The balancer gave nothing: a random entry of the server list; entries
  // that are no "protocol:host:port" are skipped.
  const TStringList& servers = FLoadBalancer->GetServers();
  if (servers.Count() == 0) return false;
  // A small generator: every thread of the process carries its own copy, and
  // a large one would cost each connection thread kilobytes it never uses.
  static thread_local std::minstd_rand random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, servers.Count() - 1);
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::string host;
    int32_t port = 0;
    bool tls = false;
    if (kztParseWSAddress(servers[pick(random)], host, port, tls)) {
      Host = host;
      Port = port;
      TLS = tls;
      return true;
    }
  }
  return false;
}

void TkztWSClient::SetupProxy(TkztWSCustomClient& AClient) {
  const TkztWSProxy_Options& options = *FProxy;
  std::unique_ptr<TIdCustomTransparentProxy> proxy;
  if (options.ProxyType == pxyHTTP) {
    auto http = std::make_unique<TIdConnectThroughHttpProxy>();
    http->Enabled = true;
    proxy = std::move(http);
  } else {
    auto socks = std::make_unique<TIdSocksInfo>();
    socks->Version = options.ProxyType == pxySocks4    ? svSocks4
                     : options.ProxyType == pxySocks4A ? svSocks4A
                                                       : svSocks5;
    // SOCKS 4 and 4A send the user name as their user id; SOCKS 5 signs in
    // with user name and password when a user name is set.
    socks->Authentication = socks->Version == svSocks5 && !options.Username.empty()
                                ? saUsernamePassword
                                : saNoAuthentication;
    proxy = std::move(socks);
  }
  proxy->Host = options.Host;
  proxy->Port = static_cast<TIdPort>(options.Port);
  proxy->Username = options.Username;
  proxy->Password = options.Password;
  AClient.Proxy = std::move(proxy);
  AClient.TransparentProxy = AClient.Proxy.get();
}

void TkztWSClient::SetupIntercepts(TkztWSCustomClient& AClient) {
  // The throttle comes first, so the log writes bytes as they reach the wire.
  std::shared_ptr<TIdConnectionIntercept> chain =
      kztOpenWSLogFile<TkztWSIdLogFileClient>(GetLogFile());
  const TkztWSThrottle& throttleOptions = GetThrottle();
  if (throttleOptions.Enabled && throttleOptions.BitsPerSec > 0) {
    auto throttle = std::make_shared<TIdInterceptThrottler>();
    throttle->SetBitsPerSec(throttleOptions.BitsPerSec);
    throttle->Intercept = chain;
    chain = throttle;
  }
  if (!chain) return;
  if (!AClient.IOHandler) AClient.IOHandler = std::make_shared<TIdIOHandlerStack>();
  AClient.IOHandler->Intercept = chain;
}

void TkztWSClient::OnAuthTokenEvent(const std::string& ATokenType, const std::string& AToken,
                                    const std::string& AData) {
  if (AToken.empty()) {
    OnAuthTokenErrorEvent("OAuth Error", "Token is empty", AData);
    return;
  }
  TRoadGuard road(FRoadLock);
  if (IsDestroying()) return;
  TkztWSAuthenticationClient_Token& token = FAuthentication->GetToken();
  token.AuthName = ATokenType;
  token.AuthToken = AToken;
  // Only the road that started the provider connects, once; a disconnect
  // since then, or a link already up, keeps the token for the next connect.
  std::shared_ptr<TkztWSCustomClient> tcp = std::move(FTokenTarget);
  if (!tcp || tcp != GetTCPClient() || tcp->Connected()) return;
  // A failed connect goes back to the provider that reported the token.
  FConnecting.store(true);
  try {
    tcp->Connect();
  } catch (...) {
    FConnecting.store(false);
    NotifyStateChanged();
    throw;
  }
  FConnecting.store(false);
  NotifyStateChanged();
}

void TkztWSClient::OnAuthTokenErrorEvent(const std::string& AError, const std::string& ADescription,
                                         const std::string&) {
  {
    TRoadGuard road(FRoadLock);
    FTokenTarget.reset();
  }
  const std::string text = Trim(AError + " " + ADescription);
  ReportException(GetConnection(), text, std::make_exception_ptr(TkztWSException(text)));
}

void TkztWSClient::ConnectRoad() {
  TkztWSComponent_WSClient::SetActive(true);
  TkztHTTPComponentClientAuthToken_Base* provider = nullptr;
  try {
    provider = PrepareConnect();
    // Started without the road's lock: a provider may report at once, on
    // this thread, and its token connects under that lock.
    if (provider) provider->Start();
  } catch (const std::exception& E) {
    FConnecting.store(false);
    NotifyStateChanged();
    if (IsDestroying()) return;
    ReportException(GetConnection(), E.what(), std::current_exception());
    if (WatchDogEnabled.load()) StartWatchDogTimer();
  }
}

TkztHTTPComponentClientAuthToken_Base* TkztWSClient::PrepareConnect() {
  TRoadGuard road(FRoadLock);
  if (IsDestroying()) return nullptr;
  if (auto current = GetTCPClient(); current && current->Connected()) return nullptr;
  FTokenTarget.reset();
  StopHeartBeatTimeoutTimer();
  StopHeartBeatTimer();
  // The previous TCP client goes; its read thread has ended or ends now
  // (when this road runs on it, it ends once the running handler returns).
  std::shared_ptr<TkztWSCustomClient> previous;
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    previous = std::move(FTCPClient);
  }
  if (previous) {
    try {
      previous->Disconnect(false);
    } catch (...) {
    }
  }
  if (OnBeforeConnect) OnBeforeConnect(this);
  SetupTLS();
  // A server found there may ask for TLS: its set-up runs again, so the
  // link never goes out plain to a TLS server.
  if (FLoadBalancer->Enabled && DoLoadBalancerLookup()) SetupTLS();

  auto tcp = std::make_shared<TkztWSCustomClient>();
  tcp->Host = Host;
  tcp->Port = TIdPort(Port);
  tcp->UseNagle = UseNagle;
  tcp->SetIPVersion(IPVersion);
  tcp->ConnectTimeout = ConnectTimeout;
  tcp->ReadTimeout =
      (!GetSpecifications().RFC6455 && ReadTimeout == -1 && GetTLSOptions().Version == tls1_3)
          ? 100
          : ReadTimeout;
  tcp->BoundPortMin = BoundPortMin;
  tcp->BoundPortMax = BoundPortMax;
  tcp->LingerState = LingerState;
  if (FHandlerSSL) {
    tcp->IOHandler = FHandlerSSL;
    // A server that accepts and never answers ends the TLS handshake within
    // the connect time-out, or else the read time-out.
    const int handshake = ConnectTimeout > 0 ? ConnectTimeout
                          : ReadTimeout > 0  ? ReadTimeout
                                             : kDefaultTLSHandshakeTimeout;
    // The name checked is always the server's, never a proxy's.
    if (auto* openssl = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(FHandlerSSL.get())) {
      openssl->Host = Host;
      openssl->HandshakeTimeout = handshake;
    }
    if (auto* schannel = dynamic_cast<TkztIdSSLIOHandlerSocketSChannel*>(FHandlerSSL.get())) {
      schannel->Host = Host;
      schannel->HandshakeTimeout = handshake;
      // Through a proxy the name checked is the server's, as an address.
      schannel->URIToCheck =
          FProxy->Enabled && GetTLSOptions().VerifyCertificate ? "http://" + Host : std::string();
    }
  }
  if (FProxy->Enabled) SetupProxy(*tcp);
  SetupIntercepts(*tcp);
  WatchDogEnabled.store(GetWatchDog().Enabled);
  if (FAuthentication->Enabled && !DoAuthentication()) return nullptr;

  // The handlers hold the TCP client weakly (it owns them), and the
  // component through its alive token: a TCP client kept alive by a
  // connection the application holds never calls into a freed component.
  std::weak_ptr<TkztWSCustomClient> weak = tcp;
  const std::weak_ptr<int> alive = AliveToken();
  tcp->OnConnected = [this, weak, alive] {
    if (alive.expired()) return;
    if (auto self = weak.lock()) OnTCPClientConnectedEvent(self);
  };
  tcp->OnStatus = [this, alive](TIdStatus AStatus, const std::string&) {
    if (!alive.expired() && AStatus == hsDisconnected) OnTCPClientDisconnectedEvent();
  };
  tcp->OnRead = [this, alive] {
    if (!alive.expired()) OnReadEvent();
  };
  tcp->OnThread = [this, alive] {
    if (!alive.expired()) OnThreadEvent();
  };
  tcp->OnReadException = [this, alive](const Exception& E) {
    if (!alive.expired()) OnReadExceptionEvent(E);
  };
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    FTCPClient = tcp;
  }
  // With a token provider the road ends here: its token event connects.
  const TkztWSAuthenticationClient_Token& token = FAuthentication->GetToken();
  TkztHTTPComponentClientAuthToken_Base* provider =
      FAuthentication->Enabled && token.Enabled ? (token.OAuth ? token.OAuth : token.JWT) : nullptr;
  if (provider) {
    FTokenTarget = tcp;
    std::shared_ptr<TTokenLink> link = FTokenLink;
    provider->SetOnAuthToken([link](TkztHTTPComponentClientAuthToken_Base*,
                                    const std::string& AType, const std::string& AToken,
                                    const std::string& AData) {
      std::lock_guard<std::mutex> lock(link->CallLock);
      if (link->Owner) link->Owner->OnAuthTokenEvent(AType, AToken, AData);
    });
    provider->SetOnAuthTokenError([link](TkztHTTPComponentClientAuthToken_Base*,
                                         const std::string& AError, const std::string& ADescription,
                                         const std::string& AData) {
      std::lock_guard<std::mutex> lock(link->CallLock);
      if (link->Owner) link->Owner->OnAuthTokenErrorEvent(AError, ADescription, AData);
    });
    return provider;
  }
  FConnecting.store(true);
  tcp->Connect();
  FConnecting.store(false);
  NotifyStateChanged();
  return nullptr;
}

void TkztWSClient::OnTCPClientConnectedEvent(
    const std::shared_ptr<TkztWSCustomClient>& ATCPClient) {
  FConnecting.store(false);
  NotifyStateChanged();
  if (IsDestroying()) return;
  if (TIdSocketHandle* binding = ATCPClient->Binding()) {
    if (WriteTimeout > 0) IdSetSendTimeout(binding->Handle(), WriteTimeout);
    if (GetTCPKeepAlive().Enabled)
      IdSetKeepAlive(binding->Handle(), true, GetTCPKeepAlive().Time, GetTCPKeepAlive().Interval);
  }
  auto connection = std::make_shared<TkztWSConnectionClient>();
  connection->Specification = spRFC6455;
  TkztWSSpecifications& specifications = GetSpecifications();
  connection->Transport.store(specifications.RFC8441   ? trpRFC8441
                              : specifications.RFC6455 ? trpRFC6455
                                                       : trpTCP);
  connection->HTTP2PriorKnowledge = HTTP2PriorKnowledge;
  connection->OverTLS = FHandlerSSL != nullptr;
  connection->SetExtensions(GetExtensions());
  connection->Masked = true;
  connection->Protocol = SupportedProtocols();
  connection->Host = ATCPClient->Host;
  connection->Port = ATCPClient->Port;
  connection->SetOptions(*FOptions);
  connection->ValidateUTF8 = FOptions->ValidateUTF8;
  connection->CleanDisconnect = FOptions->CleanDisconnect;
  connection->RaiseDisconnectExceptions = FOptions->RaiseDisconnectExceptions;
  connection->FragmentedMessages = ConnectionFragmentedMessages();
  connection->SetQueueOptions(*FQueueOptions);
  connection->SetAuthentication(*FAuthentication);
  if (ConnectTimeout > 0) connection->HandshakeTimeout = ConnectTimeout;

  // The connection's handlers hold it weakly (it owns them) and the
  // component through its alive token, as the TCP client's do.
  const std::weak_ptr<int> alive = AliveToken();
  std::weak_ptr<TkztWSConnectionClient> weak = connection;
  connection->OnHandshake = [this, weak, alive](TkztWSConnection*, TStringList&) {
    if (alive.expired()) return;
    if (auto self = weak.lock(); self && !IsDestroying()) NotifyHandshake(self);
  };
  connection->OnMessage = [this, weak, alive](TkztWSConnection*, const std::string& AText) {
    if (alive.expired()) return;
    if (auto self = weak.lock()) DeliverReceivedMessage(self, AText);
  };
  connection->OnBinary = [this, weak, alive](TkztWSConnection*, TMemoryStream& AStream) {
    if (alive.expired()) return;
    if (auto self = weak.lock()) DeliverReceivedBinary(self, AStream);
  };
  connection->OnFragmented = [this, weak, alive](TkztWSConnection*, TMemoryStream& AStream,
                                                 TOpcode AOpCode, bool AContinuation) {
    if (alive.expired()) return;
    if (auto self = weak.lock()) DeliverReceivedFragment(self, AStream, AOpCode, AContinuation);
  };
  connection->OnEnabled = [this, weak, alive](TkztWSConnectionClient*) {
    if (alive.expired()) return;
    NotifyStateChanged();
    auto self = weak.lock();
    if (!self || IsDestroying()) return;
    FRedirects.store(0);
    DispatchConnect(self);
  };
  connection->OnBeforeDisconnect = [this, alive](TkztWSConnectionClient*) {
    if (alive.expired() || IsDestroying()) return;
    StopHeartBeatTimeoutTimer();
    StopHeartBeatTimer();
    StopReadThread();
  };
  connection->OnRedirect = [this, alive](TkztWSConnectionClient*, const std::string& ALocation) {
    if (!alive.expired()) OnClientRedirectEvent(ALocation);
  };
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    FWSConnection = connection;
  }
  FStateChanged.notify_all();
  try {
    connection->DoInitialize(ATCPClient);
    StartHeartBeatTimer();
  } catch (const std::exception& E) {
    ReportError(connection, E.what());
  }
}

}  // namespace kzt
