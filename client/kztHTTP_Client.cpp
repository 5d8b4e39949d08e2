#include "client/kztHTTP_Client.h"

#include <chrono>

#include "core/kztBase_Helpers.h"
#include "core/kztWebSocket_Classes_LogFile.h"

namespace kzt {

namespace {

constexpr const char* kUserAgent = "Mozilla/5.0 (kztWebSockets 2023.2.0)";

std::string LowerHead(const std::string& S, size_t ACount) {
  std::string r = S.substr(0, ACount);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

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
  int32_t depth = VerifyDepth;
  TkztTCPTLS_Options::Assign(ASource);
  VerifyDepth = depth;
}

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
  FTokenLink->Owner = this;
}

TkztIdHTTP::~TkztIdHTTP() {
  // A provider may report later, on another thread: from now on its reports
  // reach nobody. Waits for a report in progress.
  {
    std::lock_guard<std::mutex> lock(FTokenLink->CallLock);
    FTokenLink->Owner = nullptr;
  }
  SetIOHandler(nullptr);
  Intercept.reset();
  FLogIntercept.reset();
}

void TkztIdHTTP::SetLog(bool AValue) {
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
    std::lock_guard<std::mutex> lock(FTokenLock);
    FTokenError = text;
  }
  FTokenChanged.notify_all();
  throw Exception(text);
}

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
    if (needToken) FTokenError.clear();
  }

  if (needToken) {
    TkztHTTPComponentClientAuthToken_Base* provider = options.OAuth ? options.OAuth : options.JWT;
    InstallTokenHandlers(*provider);
    provider->Start();

    // The token may already be here (a provider that answers inside Start);
    // otherwise wait for it, or for the provider's failure, up to the limit.
    std::unique_lock<std::mutex> lock(FTokenLock);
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
    if (FToken.empty()) return;
    line = "Authorization: " + FTokenType + " " + FToken;
  }
  TStringList& headers = Request.CustomHeaders;
  for (int i = headers.Count() - 1; i >= 0; --i)
    if (LowerHead(headers[i], 13) == "authorization") headers.Delete(i);
  headers.Add(line);
}

void TkztIdHTTP::CreateTLSHandler() {
  if (FTLSHandler) return;
  const TkztIdHTTPTLS_Options& o = *FTLSOptions;
  if (o.IOHandler == iohSChannel)
    throw EIdException("SChannel TLS is not available in this build.");
  // libcurl brings its own OpenSSL: the API generation and the library
  // folder of OpenSSL_Options have nothing to choose here.
  auto handler = std::make_unique<TIdHTTPIOHandlerTLS>();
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
  handler->OnGetPassword = [this](std::string& APassword) { OnGetPasswordEvent(APassword); };
  FTLSHandler = std::move(handler);
  SetIOHandler(FTLSHandler.get());
}

void TkztIdHTTP::ReleaseIOHandler() {
  TIdHTTPIOHandler* current = GetIOHandler();
  if (!current) return;
  SetIOHandler(nullptr);
  if (current == FTLSHandler.get()) FTLSHandler.reset();
  if (current == FPlainHandler.get()) FPlainHandler.reset();
}

void TkztIdHTTP::SetupProxy(bool ATLS) {
  if (!FProxy->Enabled) return;
  TIdHTTPIOHandler* handler;
  if (ATLS) {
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
    handler->TransparentProxy = FHTTPProxy.get();
    FSocksInfo.reset();
  } else {
    if (!FSocksInfo) FSocksInfo = std::make_unique<TIdSocksInfo>();
    FSocksInfo->Host = p.Host;
    FSocksInfo->Port = static_cast<TIdPort>(p.Port);
    FSocksInfo->Authentication = p.Username.empty() ? saNoAuthentication : saUsernamePassword;
    FSocksInfo->Username = p.Username;
    FSocksInfo->Password = p.Password;
    FSocksInfo->Version = p.ProxyType == pxySocks4    ? svSocks4
                          : p.ProxyType == pxySocks4A ? svSocks4A
                                                      : svSocks5;
    handler->TransparentProxy = FSocksInfo.get();
    FHTTPProxy.reset();
  }
}

void TkztIdHTTP::StartLog() {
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
  PrepareAuthToken();
  if (FLog)
    StartLog();
  else
    StopLog();
  if (UpperCase(AURL.substr(0, 5)) == "HTTPS") {
    CreateTLSHandler();
    if (FProxy->Enabled)
      SetupProxy(true);
    else
      // A proxy switched off since an earlier request is not used any more.
      FTLSHandler->TransparentProxy = nullptr;
  } else {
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
  if (!FSSEStream) {
    FSSEStream = std::make_unique<TIdEventStream>();
    FSSEStream->OnWrite = [this](const TIdBytes& ABuffer) { OnSSEWriteEvent(ABuffer); };
  }
  try {
    Get(aURL, *FSSEStream);
  } catch (const EIdSilentException&) {
    // The handler's Cancel ended the stream.
  }
}

}  // namespace kzt
