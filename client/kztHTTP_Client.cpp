/*
 * Prepares each HTTP request before the base class sends it: first the authorization token, then
 * the log, then the handler for TLS and the proxy. Tokens may arrive on a provider's thread, so
 * the token fields are shared under FTokenLock and changes are signalled through FTokenChanged.
 * For the SChannel choice, TLS is carried by the library's own socket, and libcurl talks plain
 * text to a loopback port. Two threads per such link move the bytes, and ended links are collected
 * when the next one opens, when they are counted or at destruction.
 */
#include "client/kztHTTP_Client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "core/kztBase_Helpers.h"
#include "core/kztWebSocket_Classes_LogFile.h"
#include "io/kztSSL_SChannel_Indy.h"
#include "io/kztTCP_Classes_Indy.h"
#include "platform/net/IdTCPClient.h"

namespace kzt {

namespace {

constexpr const char* kUserAgent = "Mozilla/5.0 (kztWebSockets 2023.2.0)";

// Folds ASCII letters only, independent of the locale. A string shorter than ACount is returned
// whole.
std::string LowerHead(const std::string& S, size_t ACount) {
  std::string r = S.substr(0, ACount);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// tlsUndefined would also land on the default here, so CreateTLSHandler handles it before calling.
TIdSSLVersion SSLVersion(TwsTLSVersions AVersion) {
  switch (AVersion) {
    case tls1_0:
      return sslvTLSv1;
    case tls1_1:
      return sslvTLSv1_1;
    case tls1_3:
      return sslvTLSv1_3;
    default:
      return sslvTLSv1_2;
  }
}

}  // namespace

// ---- Options ---------------------------------------------------------------------

void TkztIdHTTPTLS_Options::Assign(const TkztSocketTLS_Options_Base& ASource) {
  // The base Assign may overwrite VerifyDepth, so the present value is saved and put back: copying
  // options never changes this object's depth.
  int32_t depth = VerifyDepth;
  TkztTCPTLS_Options::Assign(ASource);
  VerifyDepth = depth;
}

// OAuth and JWT are pointers, so after the copy both objects refer to the same providers.
void TkztHTTPAuthentication_Token::Assign(const TkztHTTPAuthentication_Token& ASource) {
  OAuth = ASource.OAuth;
  JWT = ASource.JWT;
  ReadTimeout = ASource.ReadTimeout;
}

TkztIdHTTPAuthentication_Options::TkztIdHTTPAuthentication_Options()
    : FToken(std::make_unique<TkztHTTPAuthentication_Token>()) {}

void TkztIdHTTPAuthentication_Options::Assign(const TkztIdHTTPAuthentication_Options& ASource) {
  FToken->Assign(*ASource.FToken);
}

// ---- The SChannel road ---------------------------------------------------------------

namespace {

// Milliseconds a TLS handshake may take when no time-out is set.
constexpr int kDefaultHandshakeTimeout = 10000;
// Milliseconds the bridge waits for libcurl's connection to its port.
constexpr int kAcceptTimeout = 30000;

// One send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a closed peer into a false result instead of a SIGPIPE that would end the process.
bool SendAll(int AFd, const uint8_t* AData, size_t ALength) {
  while (ALength > 0) {
    const ssize_t n = ::send(AFd, AData, ALength, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    AData += n;
    ALength -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// One bridge between a loopback connection from libcurl and a TLS connection to the server. Main
// accepts and then carries replies; Up carries requests. The threads use this object directly, so
// it may only be freed after both are joined.
struct TkztIdHTTPIOHandlerSChannel::TLink {
  std::unique_ptr<TIdTCPClient> TCP;
  // Written by the link's thread, shut down by its destructor; each is
  // closed once the threads are joined.
  std::atomic<int> Listener{-1};  // where libcurl's connection comes, once
  std::atomic<int> Plain{-1};     // that connection
  std::thread Main, Up;
  // Number of directions not yet finished: 2 from before the start, 0 once the link may be
  // collected.
  std::atomic<int> Running{0};

  // Takes libcurl's connection, then carries what the server sends to it
  // while another thread carries the requests the other way.
  void Run() {
    pollfd p{Listener.load(), POLLIN, 0};
    if (::poll(&p, 1, kAcceptTimeout) > 0)
      Plain.store(::accept4(Listener.load(), nullptr, nullptr, SOCK_CLOEXEC));
    // On a time-out or a failed accept the second thread was never started, so the count goes
    // straight to 0 instead of being lowered twice.
    if (Plain.load() < 0) {
      TCP->IOHandler->AbortTransport();
      Running.store(0);
      return;
    }
    // Up is assigned on Main's thread, which is why the destructor joins Main before it looks at
    // Up.
    Up = std::thread([this] { RunUp(); });
    RunDown();
  }

  // TLS to libcurl: what the server sends, until either side ends.
  void RunDown() {
    try {
      TIdIOHandler& io = *TCP->IOHandler;
      TIdBytes bytes;
      for (;;) {
        // Bytes already in the buffer are sent on before waiting for more; they would otherwise
        // sit there until the server sent again. The wait lasts at most a second, and an empty
        // result ends the link only if the source has ended, so an idle connection stays open.
        if (io.InputBuffer.Empty()) {
          io.CheckForDataOnSource(1000);
          if (io.InputBuffer.Empty()) {
            if (io.SourceEnded()) break;
            continue;
          }
        }
        io.InputBuffer.ExtractToBytes(bytes, io.InputBuffer.Size(), false);
        if (!SendAll(Plain.load(), bytes.data(), bytes.size())) break;
      }
    } catch (...) {
      // A failed read ends the link like the server's close.
    }
    ::shutdown(Plain.load(), SHUT_RDWR);  // libcurl sees the end; the other thread stops
    // At 0 another thread may start destroying this link. The destructor's join still waits for
    // this thread to leave.
    Running.fetch_sub(1);
  }

  // libcurl to TLS: the requests, until libcurl closes its end.
  void RunUp() {
    uint8_t buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(Plain.load(), buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      try {
        // A failed write means the TLS side is gone. The exception has to be caught here, since
        // one leaving a thread function terminates the process.
        TCP->IOHandler->Write(buffer, static_cast<size_t>(n));
      } catch (...) {
        break;
      }
    }
    TCP->IOHandler->AbortTransport();  // wakes the other thread's wait
    Running.fetch_sub(1);
  }

  ~TLink() {
    // A link waiting for libcurl's connection ends its wait at the
    // listener's shutdown; a running one at the shutdowns of both sides.
    if (TCP && TCP->IOHandler) TCP->IOHandler->AbortTransport();
    if (Listener.load() >= 0) ::shutdown(Listener.load(), SHUT_RDWR);
    if (Plain.load() >= 0) ::shutdown(Plain.load(), SHUT_RDWR);
    if (Main.joinable()) Main.join();
    // Main may have accepted a connection just after the check above saw -1. With Main joined,
    // Plain no longer changes, so this shutdown is sure to wake Up from its recv before the join.
    if (Plain.load() >= 0) ::shutdown(Plain.load(), SHUT_RDWR);
    if (Up.joinable()) Up.join();
    // Closing waits for both joins: a number closed earlier could be given to an unrelated
    // descriptor while a thread still used it.
    if (Plain.load() >= 0) ::close(Plain.load());
    if (Listener.load() >= 0) ::close(Listener.load());
    try {
      if (TCP) TCP->Disconnect(false);
    } catch (...) {
    }
  }
};

// The template holds the TLS settings and is never connected itself; OpenStream clones it for each
// connection.
TkztIdHTTPIOHandlerSChannel::TkztIdHTTPIOHandlerSChannel()
    : FTemplate(std::make_unique<TkztIdSSLIOHandlerSocketSChannel>()) {}

TkztIdHTTPIOHandlerSChannel::~TkztIdHTTPIOHandlerSChannel() {
  // The links are moved out under the lock and destroyed after it is released, because joining
  // their threads can take a while.
  std::vector<std::unique_ptr<TLink>> links;
  {
    std::lock_guard<std::mutex> lock(FLinksLock);
    links.swap(FLinks);
  }
  links.clear();  // each link stops and joins its threads
}

void TkztIdHTTPIOHandlerSChannel::ReapEndedLinks() {
  // Declared outside the locked block so that the ended links are destroyed after the lock is
  // released; their destructors join threads and disconnect.
  std::vector<std::unique_ptr<TLink>> ended;
  {
    std::lock_guard<std::mutex> lock(FLinksLock);
    for (auto it = FLinks.begin(); it != FLinks.end();) {
      if ((*it)->Running.load() == 0) {
        ended.push_back(std::move(*it));
        it = FLinks.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// Ended links are removed first, so the count covers links with at least one direction still
// running.
size_t TkztIdHTTPIOHandlerSChannel::LiveLinks() {
  ReapEndedLinks();
  std::lock_guard<std::mutex> lock(FLinksLock);
  return FLinks.size();
}

// Connects to the server on the caller's thread and returns the loopback port that libcurl should
// use in its place. A failed connection is thrown from here, before any thread exists, and the
// half-built link cleans up after itself.
TIdPort TkztIdHTTPIOHandlerSChannel::OpenStream(const std::string& AHost, TIdPort APort,
                                                int AConnectTimeoutMS, int AReadTimeoutMS) {
  ReapEndedLinks();
  auto link = std::make_unique<TLink>();
  link->TCP = std::make_unique<TIdTCPClient>();
  TIdTCPClient& tcp = *link->TCP;
  std::shared_ptr<TkztIdSSLIOHandlerSocketSChannel> handler = FTemplate->Clone();
  // The first positive value wins: connect 0 and read 5000 give 5000 ms, and both 0 give the
  // default of 10000 ms.
  handler->HandshakeTimeout = AConnectTimeoutMS > 0 ? AConnectTimeoutMS
                              : AReadTimeoutMS > 0  ? AReadTimeoutMS
                                                    : kDefaultHandshakeTimeout;
  handler->Host = AHost;
  // TLS starts once the link (and a proxy's tunnel) reaches the server.
  handler->SetPassThroughMode(false);
  tcp.IOHandler = handler;
  tcp.Host = AHost;
  tcp.Port = APort;
  tcp.ConnectTimeout = AConnectTimeoutMS > 0 ? AConnectTimeoutMS : 0;
  tcp.ReadTimeout = AReadTimeoutMS;
  tcp.TransparentProxy = TransparentProxy;
  tcp.Connect();

  // A loopback port for libcurl's one connection.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Stored before the checks below, so that the link's destructor closes the socket if one of them
  // throws.
  link->Listener.store(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in address is still 0, so bind picks a free one and getsockname writes it back for
  // the return value.
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw EIdSocketError(errno, "The link to the TLS handler could not be made.");
  // Must be set before the thread starts and the link enters the list: at 0, ReapEndedLinks would
  // take the new link for an ended one.
  link->Running.store(2);
  // Moving the unique_ptr into the list leaves the link itself where it is, so this pointer stays
  // valid for the thread.
  TLink* raw = link.get();
  link->Main = std::thread([raw] { raw->Run(); });
  std::lock_guard<std::mutex> lock(FLinksLock);
  FLinks.push_back(std::move(link));
  return ntohs(address.sin_port);
}

// ---- TkztIdHTTP ---------------------------------------------------------------------

TkztIdHTTP::TkztIdHTTP()
    : FLogOptions(std::make_unique<TkztHttpLogFile>()),
      FTLSOptions(std::make_unique<TkztIdHTTPTLS_Options>()),
      FTokenLink(std::make_shared<TTokenLink>()),
      FAuthentication(std::make_unique<TkztIdHTTPAuthentication_Options>()),
      FProxy(std::make_unique<TkztHTTPProxy_Options>()) {
  Request.UserAgent = kUserAgent;
  FProxy->ProxyType = pxyHTTP;
  FProxy->Enabled = false;
  // Token callbacks reach this client only through the shared link, whose Owner is cleared at
  // destruction.
  FTokenLink->Owner = this;
}

TkztIdHTTP::~TkztIdHTTP() {
  // A provider may report later, on another thread: from now on its reports
  // reach nobody. Waits for a report in progress.
  {
    // CallLock is held during a report, so the client must not be destroyed from inside its own
    // token callback: that thread would wait for itself.
    std::lock_guard<std::mutex> lock(FTokenLink->CallLock);
    FTokenLink->Owner = nullptr;
  }
  // The handlers are members of this class and are destroyed before the base, so the base must let
  // go of them first.
  SetIOHandler(nullptr);
  Intercept.reset();
  FLogIntercept.reset();
}

void TkztIdHTTP::SetLog(bool AValue) {
  // Only the log's own intercept is taken off here; a different one set by the caller stays in
  // place.
  if (FLog && !AValue && FLogIntercept) {
    if (Intercept == FLogIntercept) Intercept.reset();
    FLogIntercept.reset();
  }
  FLog = AValue;
}

void TkztIdHTTP::OnGetPasswordEvent(std::string& Password) {
  Password = FTLSOptions->Password;
}

void TkztIdHTTP::OnAuthTokenEvent(TkztHTTPComponentClientAuthToken_Base*,
                                  const std::string& TokenType, const std::string& Token,
                                  const std::string&) {
  TkztHTTPComponentClientAuthToken_Base* jwt = FAuthentication->GetToken().JWT;
  {
    std::lock_guard<std::mutex> lock(FTokenLock);
    FTokenType = TokenType;
    FToken = Token;
    // The expiry is a date counted in days, hence the division of seconds by 86400: 3600 becomes
    // about 0.0417 of a day. Without a JWT provider the expiry is left alone.
    if (!Token.empty() && jwt)
      FTokenExpiry = Now() + static_cast<double>(jwt->GetRefreshTokenAfter()) / 86400.0;
  }
  FTokenChanged.notify_all();
}

void TkztIdHTTP::OnAuthTokenErrorEvent(TkztHTTPComponentClientAuthToken_Base*,
                                       const std::string& Error,
                                       const std::string& ErrorDescription, const std::string&) {
  std::string text = Format("Error %s. %s", Error.c_str(), ErrorDescription.c_str());
  {
    // The error is stored and signalled before the throw, so a request waiting on another thread
    // fails with the same text while the exception goes back to the provider.
    std::lock_guard<std::mutex> lock(FTokenLock);
    FTokenError = text;
  }
  FTokenChanged.notify_all();
  throw Exception(text);
}

// With a JWT provider set, aExpiry must lie in the future, or the next request drops this token
// and asks the provider for a new one.
void TkztIdHTTP::SetAuthToken(const std::string& aToken, const std::string& aTokenType,
                              TDateTime aExpiry) {
  {
    std::lock_guard<std::mutex> lock(FTokenLock);
    FToken = aToken;
    FTokenType = aTokenType;
    FTokenExpiry = aExpiry;
  }
  FTokenChanged.notify_all();
}

void TkztIdHTTP::InstallTokenHandlers(TkztHTTPComponentClientAuthToken_Base& AProvider) {
  // The callbacks hold a weak reference, so a provider that outlives the client does not keep the
  // link alive. The lock taken in each callback keeps Owner valid for the length of the report.
  std::weak_ptr<TTokenLink> link = FTokenLink;
  AProvider.SetOnAuthToken([link](TkztHTTPComponentClientAuthToken_Base* Sender,
                                  const std::string& TokenType, const std::string& Token,
                                  const std::string& Data) {
    std::shared_ptr<TTokenLink> l = link.lock();
    if (!l) return;
    std::lock_guard<std::mutex> lock(l->CallLock);
    if (l->Owner) l->Owner->OnAuthTokenEvent(Sender, TokenType, Token, Data);
  });
  AProvider.SetOnAuthTokenError(
      [link](TkztHTTPComponentClientAuthToken_Base* Sender, const std::string& Error,
             const std::string& ErrorDescription, const std::string& Data) {
        std::shared_ptr<TTokenLink> l = link.lock();
        if (!l) return;
        std::lock_guard<std::mutex> lock(l->CallLock);
        if (l->Owner) l->Owner->OnAuthTokenErrorEvent(Sender, Error, ErrorDescription, Data);
      });
}

void TkztIdHTTP::PrepareAuthToken() {
  TkztHTTPAuthentication_Token& options = FAuthentication->GetToken();
  if (!options.OAuth && !options.JWT) return;

  bool needToken;
  {
    std::lock_guard<std::mutex> lock(FTokenLock);
    // A JWT is renewed once its time is up; a refresh time of 0 renews it
    // for every request.
    if (options.JWT && Now() >= FTokenExpiry) FToken.clear();
    needToken = FToken.empty();
    // An error left from an earlier attempt would end the wait below at once.
    if (needToken) FTokenError.clear();
  }

  if (needToken) {
    // OAuth takes precedence when both providers are set.
    TkztHTTPComponentClientAuthToken_Base* provider = options.OAuth ? options.OAuth : options.JWT;
    InstallTokenHandlers(*provider);
    // Called without FTokenLock, because a provider that answers inside Start runs
    // OnAuthTokenEvent on this thread, which takes that lock.
    provider->Start();

    // The token may already be here (a provider that answers inside Start);
    // otherwise wait for it, or for the provider's failure, up to the limit.
    std::unique_lock<std::mutex> lock(FTokenLock);
    // The limit starts after Start has returned. A negative ReadTimeout counts as 0, which checks
    // once without waiting.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(std::max(0, options.ReadTimeout));
    FTokenChanged.wait_until(lock, deadline,
                             [&] { return !FToken.empty() || !FTokenError.empty(); });
    if (!FTokenError.empty()) throw Exception(FTokenError);
    // A request that waited for a token is never sent without one.
    if (FToken.empty())
      throw EIdReadTimeout(Format("No authorization token within %d ms.", options.ReadTimeout));
  }

  std::string line;
  {
    std::lock_guard<std::mutex> lock(FTokenLock);
    // The lock was released in between, so SetAuthToken may have emptied the token by now.
    if (FToken.empty()) return;
    line = "Authorization: " + FTokenType + " " + FToken;
  }
  TStringList& headers = Request.CustomHeaders;
  // Removes the line of an earlier request so that only one is sent. Going from the end keeps the
  // remaining indexes right after a deletion; 13 is the length of "authorization".
  for (int i = headers.Count() - 1; i >= 0; --i)
    if (LowerHead(headers[i], 13) == "authorization") headers.Delete(i);
  headers.Add(line);
}

void TkztIdHTTP::CreateTLSHandler() {
  // A handler is built once and reused, so changed TLS options take effect only after
  // ReleaseIOHandler has dropped it, as a plain HTTP request does.
  if (FTLSHandler) return;
  const TkztIdHTTPTLS_Options& o = *FTLSOptions;
  if (o.IOHandler == iohSChannel) {
    auto schannel = std::make_unique<TkztIdHTTPIOHandlerSChannel>();
    schannel->Template().AssignTLSOptions(o);
    FTLSHandler = std::move(schannel);
    SetIOHandler(FTLSHandler.get());
    return;
  }
  // The process-wide settings of the library's own OpenSSL loader follow the
  // options. libcurl, though, brings its OpenSSL (generation 3.0, from the
  // system's folders): another generation or folder for it is refused
  // rather than silently not used.
  const TkztOpenSSLClient_Options& openssl = o.GetOpenSSL_Options();
  if (openssl.APIVersion != oslAPI_3_0)
    throw EIdException(std::string("OpenSSL API generation ") +
                       (openssl.APIVersion == oslAPI_1_0 ? "1.0" : "1.1") +
                       " for the HTTP client is not available in this build.");
  if (openssl.LibPath != oslpNone)
    throw EIdException(
        "An OpenSSL library folder for the HTTP client is not available in this build.");
  kztApplyOpenSSLLibraryOptions(openssl);
  auto handler = std::make_unique<TIdHTTPIOHandlerTLS>();
  // Undefined opens the range from TLS 1.0 to 1.3. Any other choice sets both ends alike: tls1_2
  // allows 1.2 and nothing else.
  if (o.Version == tlsUndefined) {
    handler->MinVersion = sslvTLSv1;
    handler->MaxVersion = sslvTLSv1_3;
  } else {
    handler->MinVersion = handler->MaxVersion = SSLVersion(o.Version);
  }
  handler->RootCertFile = o.RootCertFile;
  handler->CertFile = o.CertFile;
  handler->KeyFile = o.KeyFile;
  handler->VerifyPeer = o.VerifyCertificate;
  // The password is read when it is asked for, so one set after the handler was built still
  // counts.
  handler->OnGetPassword = [this](std::string& APassword) { OnGetPasswordEvent(APassword); };
  FTLSHandler = std::move(handler);
  SetIOHandler(FTLSHandler.get());
}

void TkztIdHTTP::ReleaseIOHandler() {
  TIdHTTPIOHandler* current = GetIOHandler();
  if (!current) return;
  // Detached before it is destroyed, so the base never points at a freed handler. One supplied by
  // the caller matches neither member and is only detached.
  SetIOHandler(nullptr);
  if (current == FTLSHandler.get()) FTLSHandler.reset();
  if (current == FPlainHandler.get()) FPlainHandler.reset();
}

void TkztIdHTTP::SetupProxy(bool ATLS) {
  if (!FProxy->Enabled) return;
  TIdHTTPIOHandler* handler;
  if (ATLS) {
    // CreateTLSHandler must have run before, since this handler is used without a check.
    handler = FTLSHandler.get();
  } else {
    if (!FPlainHandler) FPlainHandler = std::make_unique<TIdHTTPIOHandler>();
    handler = FPlainHandler.get();
  }
  SetIOHandler(handler);
  const TkztHTTPProxy_Options& p = *FProxy;
  if (p.ProxyType == pxyHTTP) {
    if (!FHTTPProxy) FHTTPProxy = std::make_unique<TIdConnectThroughHttpProxy>();
    FHTTPProxy->Host = p.Host;
    FHTTPProxy->Port = static_cast<TIdPort>(p.Port);
    FHTTPProxy->Username = p.Username;
    FHTTPProxy->Password = p.Password;
    FHTTPProxy->Enabled = p.Enabled;
    // The handler is pointed at the new proxy before the other kind is freed, as it may still
    // refer to that one from an earlier request. The SOCKS branch keeps the same order.
    handler->TransparentProxy = FHTTPProxy.get();
    FSocksInfo.reset();
  } else {
    if (!FSocksInfo) FSocksInfo = std::make_unique<TIdSocksInfo>();
    FSocksInfo->Host = p.Host;
    FSocksInfo->Port = static_cast<TIdPort>(p.Port);
    FSocksInfo->Authentication = p.Username.empty() ? saNoAuthentication : saUsernamePassword;
    FSocksInfo->Username = p.Username;
    FSocksInfo->Password = p.Password;
    // Any type other than the two SOCKS4 kinds is treated as SOCKS5.
    FSocksInfo->Version = p.ProxyType == pxySocks4    ? svSocks4
                          : p.ProxyType == pxySocks4A ? svSocks4A
                                                      : svSocks5;
    handler->TransparentProxy = FSocksInfo.get();
    FHTTPProxy.reset();
  }
}

void TkztIdHTTP::StartLog() {
  // A running log is kept across requests, so a new FileName is used only after logging has been
  // off and on again.
  if (FLogIntercept) return;
  auto log = std::make_shared<TkztIdLogFileClient>();
  log->Filename = FLogOptions->FileName;
  log->ReplaceCRLF = false;
  log->SetActive(true);
  FLogIntercept = log;
  Intercept = log;
}

void TkztIdHTTP::StopLog() {
  if (Intercept) Intercept.reset();
  FLogIntercept.reset();
}

void TkztIdHTTP::DoRequest(const std::string& AMethod, const std::string& AURL, TStream* ASource,
                           TStream* AResponse, const std::vector<int16_t>& AIgnoreReplies) {
  // Comes first because it may wait or throw; a request that gets no token then leaves log and
  // handlers untouched.
  PrepareAuthToken();
  if (FLog)
    StartLog();
  else
    StopLog();
  // The scheme is compared without regard to case, and a URL shorter than five characters simply
  // counts as plain HTTP.
  if (UpperCase(AURL.substr(0, 5)) == "HTTPS") {
    CreateTLSHandler();
    if (FProxy->Enabled)
      SetupProxy(true);
    else
      // A proxy switched off since an earlier request is not used any more.
      FTLSHandler->TransparentProxy = nullptr;
  } else {
    // Drops the handler of an earlier request, so a plain request does not run with its TLS or
    // proxy settings. SetupProxy then builds a new plain handler if one is needed.
    ReleaseIOHandler();
    if (FProxy->Enabled)
      SetupProxy(false);
    else
      ReleaseIOHandler();
  }
  TIdHTTP::DoRequest(AMethod, AURL, ASource, AResponse, AIgnoreReplies);
}

void TkztIdHTTP::OnSSEWriteEvent(const TIdBytes& ABuffer) {
  if (!OnSSEMessage) return;
  bool cancel = false;
  OnSSEMessage(this, kztBytesToString(ABuffer), cancel);
  if (cancel) Disconnect();
}

void TkztIdHTTP::GetSSE(const std::string& aURL, const std::string& aCharset) {
  Request.Accept = "text/event-stream";
  if (!aCharset.empty()) Request.Accept += ";charset=UTF-8";
  Request.CacheControl = "no-store";
  // The stream and its callback are made once and serve later calls too.
  if (!FSSEStream) {
    FSSEStream = std::make_unique<TIdEventStream>();
    FSSEStream->OnWrite = [this](const TIdBytes& ABuffer) { OnSSEWriteEvent(ABuffer); };
  }
  try {
    // Blocks until the stream ends, with the events delivered from inside this call. Other
    // exceptions pass on to the caller.
    Get(aURL, *FSSEStream);
  } catch (const EIdSilentException&) {
    // The handler's Cancel ended the stream.
  }
}

}  // namespace kzt
