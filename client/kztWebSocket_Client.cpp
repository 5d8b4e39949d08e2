#include "client/kztWebSocket_Client.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

#include "client/kztHTTP_Client.h"
#include "client/kztWebSocket_LoadBalancer_Message.h"
#include "core/kztBase_Helpers.h"
#include "core/kztHTTP_Helpers.h"
#include "core/kztWebSocket_Classes_LogFile.h"
#include "core/kztWebSocket_Codec.h"
#include "core/kztWebSocket_Helpers.h"
#include "io/kztSSL_SChannel_Indy.h"
#include "platform/MainThread.h"
#include "platform/SysUtils.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdHeaderList.h"
#include "platform/net/IdIOHandler.h"
#include "platform/net/IdInterceptThrottler.h"
#include "platform/net/IdSocketHandle.h"
#include "platform/net/IdSocketOptions.h"

namespace kzt {

namespace {

// Milliseconds a TLS handshake may take when neither a connect nor a read
// time-out is set.
constexpr int kDefaultTLSHandshakeTimeout = 10000;

std::string WithLeadingSlash(const std::string& APath) {
  if (!APath.empty() && APath[0] == '/') return APath;
  return "/" + APath;
}

}  // namespace

// --- TkztWSOptionsClient ---

std::string TkztWSOptionsClient::GetParameters() const {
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

std::string LowerCase(std::string AText) {
  for (char& c : AText)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return AText;
}

// Holds a lock; on the main thread it keeps the main-thread calls running
// meanwhile, so a road waiting on the main thread (a synchronised handshake
// event) is never deadlocked by a road waiting here.
class TRoadGuard {
 public:
  explicit TRoadGuard(std::mutex& ALock) : FLock(ALock) {
    if (MainThread::Installed() && MainThread::IsMainThread()) {
      while (!FLock.try_lock()) MainThread::Pump(1);
    } else {
      FLock.lock();
    }
  }
  ~TRoadGuard() { FLock.unlock(); }
  TRoadGuard(const TRoadGuard&) = delete;
  TRoadGuard& operator=(const TRoadGuard&) = delete;

 private:
  std::mutex& FLock;
};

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
  NotifyStateChanged();
  ShutdownDelivery();
  JoinTasks(true);
  std::shared_ptr<TkztWSCustomClient> tcp;
  std::shared_ptr<TkztWSConnectionClient> connection;
  {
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

TkztWSSpecifications& TkztWSClient::GetSpecifications() {
  TkztWSSpecifications& specifications = TkztWSComponent::GetSpecifications();
  specifications.GetDrafts().Hixie76 = false;
  return specifications;
}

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
    FRedirects.store(0);
    ConnectRoad();
  } else {
    DisconnectRoad();
  }
}

void TkztWSClient::Loaded() {
  TkztWSComponent_Client_Indy::Loaded();
  const bool stored = FActive.load();
  if (stored != GetActive()) SetActive(stored);
}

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

namespace {

// One credential as a path segment of a sign-in address. The server splits
// those paths at "/" before decoding, and a line break or "?" or "#" would
// end the path: such credentials are refused before anything is sent.
std::string CredentialSegment(const std::string& AValue, const char* AWhat) {
  if (AValue.find_first_of("\r\n?#/") != std::string::npos)
    throw TkztWSException(std::string(AWhat) +
                          " holds a character a sign-in path cannot carry (CR, LF, ?, # or /)");
  return kztEncodeScopeURL(AValue);
}

// The lines of a text as a string list reads them: a final line break adds
// no empty line.
std::vector<std::string> TextLines(const std::string& AText) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < AText.size()) {
    size_t end = AText.find_first_of("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back(AText.substr(at));
      break;
    }
    lines.push_back(AText.substr(at, end - at));
    at = end + (AText[end] == '\r' && end + 1 < AText.size() && AText[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

}  // namespace

bool TkztWSClient::DoAuthentication() {
  const TkztWSAuthenticationClient_Token& token = FAuthentication->GetToken();
  // A token (from a provider, or set by the application) is the sign-in;
  // the handshake sends it.
  if (token.Enabled) return true;
  if (FAuthentication->GetSession().Enabled) {
    DoSessionAuthentication();
    return true;
  }
  // Path sign-in is the mode used when no other one is chosen: with Basic,
  // the credentials travel in the header only, never also in the path.
  if (FAuthentication->GetURL().Enabled && !FAuthentication->GetBasic().Enabled)
    FOptions->SetParameters("/kzt/auth/url/" +
                            CredentialSegment(FAuthentication->User, "The user name") + "/" +
                            CredentialSegment(FAuthentication->Password, "The password"));
  return true;
}

std::string TkztWSClient::GetSessionURL() {
  return std::string(TLS ? "https://" : "http://") + Host + ":" + std::to_string(Port) +
         "/kzt/req/auth/session/" + CredentialSegment(FAuthentication->User, "The user name") +
         "/" + CredentialSegment(FAuthentication->Password, "The password");
}

bool TkztWSClient::DoSessionAuthentication() {
  const std::string url = GetSessionURL();
  TkztIdHTTP http;
  if (FProxy->Enabled) {
    // Every proxy kind, SOCKS as SOCKS.
    http.SetProxy(*FProxy);
  }
  http.SetTLSOptions(GetTLSOptions());
  http.ReadTimeout = 10000;
  http.MaxResponseSize = MaxSessionAnswerSize;
  http.Request.UserAgent = "Mozilla/5.0 (kztWebSockets 2023.2.0)";
  (void)GetSessionRequestBody();  // the request has no body
  const std::string answer = http.Get(url);
  if (!ReadSessionResponse(answer)) return false;
  FOptions->SetParameters("/kzt/auth/session/" + FAuthentication->GetSession().ID);
  return true;
}

bool TkztWSClient::ReadSessionResponse(const std::string& AText) {
  const std::vector<std::string> lines = TextLines(AText);
  if (lines.size() < 3) return false;
  TkztWSAuthenticationClient_Session& session = FAuthentication->GetSession();
  session.ID = lines[0];
  session.Extensions = lines[1];
  session.Protocols = lines[2];
  return !session.ID.empty();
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

// --- Read thread handlers

void TkztWSClient::OnThreadEvent() {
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
  FReadingThread.store(true);
  try {
    connection->ReadData(false);
  } catch (const EIdSilentException&) {
    // A quiet close: the read thread ends and reports it by its own rule.
    if (!alive.expired()) FReadingThread.store(false);
    throw;
  } catch (const std::exception& E) {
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
  if (std::string_view(AException.ClassName()) != "EIdClosedSocket") DispatchDisconnect(connection);
}

void TkztWSClient::StopReadThread() {
  if (IsDestroying()) return;
  if (auto connection = GetConnection()) connection->MustDisconnect.store(true);
  auto tcp = GetTCPClient();
  if (!tcp) return;
  TkztTCPReadThread* thread = tcp->GetTCPRead();
  if (!thread->Terminated()) thread->Terminate();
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
  if (IsDestroying()) return;
  FTokenTarget.reset();  // a token arriving from now on connects nothing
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

void TkztWSClient::DispatchDisconnect(const TkztWSConnectionRef& AConnection) {
  if (!AConnection) return;
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    if (FWSConnection.get() != AConnection.get()) return;  // dispatched already
    FWSConnection.reset();
  }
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
  if (WatchDogEnabled.load()) StartWatchDogTimer();
}

// --- Redirects

void TkztWSClient::OnClientRedirectEvent(const std::string& ALocation) {
  if (IsDestroying()) return;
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
  for (TTask& task : finished) {
    if (task.Thread.get_id() == std::this_thread::get_id())
      task.Thread.detach();  // the component is freed by its own task
    else if (task.Thread.joinable())
      task.Thread.join();
  }
}

void TkztWSClient::RunTask(std::function<void()> AMethod) {
  JoinTasks(false);
  std::lock_guard<std::mutex> lock(FTasksLock);
  if (FTasksClosed) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([AMethod = std::move(AMethod), done] {
    try {
      AMethod();
    } catch (...) {
    }
    done->store(true);
  });
  FTasks.push_back({std::move(thread), done});
}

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

bool TkztWSClient::Disconnect(int32_t ATimeout) {
  SetActive(false);
  if (ATimeout <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeout);
  std::unique_lock<std::mutex> lock(FStateLock);
  FStateChanged.wait_until(lock, deadline, [&] { return !FWSConnection || IsDestroying(); });
  return !FWSConnection;
}

bool TkztWSClient::Connected() {
  auto tcp = GetTCPClient();
  try {
    return tcp && tcp->Connected();
  } catch (...) {
    return false;
  }
}

void TkztWSClient::DoPing(TkztWSConnectionClient& AConnection, const std::string& AText) {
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

// --- Heartbeat and watchdog

void TkztWSClient::HeartBeatTick() {
  if (IsDestroying()) return;
  auto connection = GetConnection();
  if (!connection || connection->Disconnected.load()) return;
  try {
    bool handled = false;
    if (OnBeforeHeartBeat) OnBeforeHeartBeat(this, connection.get(), handled);
    if (handled) return;
    // No subprotocol or API object of this library sends its own heartbeat.
    DoPing(*connection, {});
  } catch (const std::exception& e) {
    // Charged to the link this tick pinged. Should the client have made a new
    // link meanwhile, the pinged one is gone already: the exception is still
    // reported, and the new link is not dropped for it.
    const bool current = GetConnection().get() == connection.get();
    ReportException(current ? connection : TkztWSConnectionRef(), e.what(), nullptr);
    return;
  }
  StartHeartBeatTimeoutTimer();
}

void TkztWSClient::CheckHeartBeatTimeouts() {
  if (IsDestroying()) return;
  auto connection = GetConnection();
  if (!connection) return;
  const int32_t interval = GetHeartBeat().Interval, timeout = GetHeartBeat().Timeout;
  const TDateTime lastPing = connection->LastPing.load(), lastPong = connection->LastPong.load();
  if (lastPong != 0 && SecondsBetween(lastPong, lastPing) < timeout) {
    connection->FirstPing.store(0);
    return;
  }
  const TDateTime now = Now();
  const bool exceeded =
      (interval >= timeout && SecondsBetween(lastPing, now) >= timeout) ||
      (timeout >= interval && SecondsBetween(connection->FirstPing.load(), now) >= timeout);
  if (!exceeded) return;
  StopHeartBeatTimeoutTimer();
  ReportException(connection, "HeartBeat Timeout exceeded.", nullptr);
}

void TkztWSClient::HeartBeatException(const std::exception& E) {
  ReportException(GetConnection(), E.what(), nullptr);
}

void TkztWSClient::HeartBeatTimeoutException(const std::exception& E) {
  ReportException(GetConnection(), E.what(), nullptr);
}

void TkztWSClient::WatchDogException(const std::exception& E) {
  ReportException(GetConnection(), E.what(), nullptr);
}

void TkztWSClient::WatchDogTick() {
  if (IsDestroying() || FConnecting.load()) return;
  const int32_t attempts = GetWatchDog().Attempts;
  if (attempts >= 1 && GetWatchDogAttempts() >= attempts) return;
  bool handled = false;
  if (OnBeforeWatchDog) OnBeforeWatchDog(this, handled);
  if (!handled) {
    if (GetNotifyEvents() != neNoSync && !FThreadStart.load()) {
      if (!GetActive())
        kztQueueToMainThread(
            [this] {
              try {
                SetActive(true);
              } catch (const std::exception& E) {
                ReportException(nullptr, E.what(), std::current_exception());
              }
            },
            AliveToken());
    } else if (!GetConnection()) {
      Start();
    }
  }
  TkztWSComponent_Client_Indy::WatchDogTick();
}

}  // namespace kzt
