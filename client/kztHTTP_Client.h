// TkztIdHTTP: the library's HTTP/1.1 client. On top of TIdHTTP it decides
// per request, in DoRequest: a bearer token from a token provider, the
// traffic log, TLS or plain transport by the address, and an HTTP or SOCKS
// proxy. It also reads Server-Sent Events streams block by block.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/kztHTTP_Classes.h"
#include "core/kztSocket_Classes.h"
#include "core/kztTCP_Classes.h"
#include "platform/SysUtils.h"
#include "platform/net/IdEventStream.h"
#include "platform/net/IdHTTP.h"

namespace kzt {

class TkztIdLogFileClient;
class TkztIdHTTP;

// The log file of the HTTP client.
class TkztHttpLogFile {
 public:
  virtual ~TkztHttpLogFile() = default;
  virtual void Assign(const TkztHttpLogFile& ASource) { FileName = ASource.FileName; }

  std::string FileName;
};

// TLS options of the HTTP client. Certificates are verified (chain and host
// name) unless VerifyCertificate is switched off.
class TkztIdHTTPTLS_Options : public TkztTCPTLS_Options {
 public:
  TkztIdHTTPTLS_Options() { VerifyCertificate = true; }
  // Copies everything but VerifyDepth, which the HTTP client does not use.
  void Assign(const TkztSocketTLS_Options_Base& ASource) override;
};

// Token providers of the HTTP client. Neither is owned: the application
// keeps a provider alive while a client may use it.
class TkztHTTPAuthentication_Token {
 public:
  virtual ~TkztHTTPAuthentication_Token() = default;
  virtual void Assign(const TkztHTTPAuthentication_Token& ASource);

  // An OAuth 2.0 client; used when set.
  TkztHTTPComponentClientAuthToken_Base* OAuth = nullptr;
  // A JWT client; used when OAuth is not set. Its tokens are renewed after
  // its GetRefreshTokenAfter() seconds.
  TkztHTTPComponentClientAuthToken_Base* JWT = nullptr;
  // Milliseconds a request waits for the provider's token.
  int32_t ReadTimeout = 60000;
};

class TkztIdHTTPAuthentication_Options {
 public:
  TkztIdHTTPAuthentication_Options();
  TkztIdHTTPAuthentication_Options(const TkztIdHTTPAuthentication_Options&) = delete;
  TkztIdHTTPAuthentication_Options& operator=(const TkztIdHTTPAuthentication_Options&) = delete;
  virtual ~TkztIdHTTPAuthentication_Options() = default;
  virtual void Assign(const TkztIdHTTPAuthentication_Options& ASource);

  TkztHTTPAuthentication_Token& GetToken() { return *FToken; }
  void SetToken(const TkztHTTPAuthentication_Token& AValue) { FToken->Assign(AValue); }

 private:
  std::unique_ptr<TkztHTTPAuthentication_Token> FToken;
};

class TkztHTTPProxy_Options : public TkztTCPProxy_Options {};

class TkztIdSSLIOHandlerSocketSChannel;

// The HTTP client's SChannel road: each connection libcurl asks for is a
// TCP client with an SChannel handler (a copy of Template, its settings
// made from the TLS options), through the transparent proxy when one is
// set, bridged to libcurl's loopback connection by two threads of its own.
class TkztIdHTTPIOHandlerSChannel : public TIdHTTPIOHandlerStream {
 public:
  TkztIdHTTPIOHandlerSChannel();
  ~TkztIdHTTPIOHandlerSChannel() override;
  TIdPort OpenStream(const std::string& AHost, TIdPort APort, int AConnectTimeoutMS,
                     int AReadTimeoutMS) override;
  TkztIdSSLIOHandlerSocketSChannel& Template() { return *FTemplate; }
  // Links whose bridge still runs.
  size_t LiveLinks();

  struct TLink;

 private:
  void ReapEndedLinks();

  std::unique_ptr<TkztIdSSLIOHandlerSocketSChannel> FTemplate;
  std::mutex FLinksLock;  // guards FLinks
  std::vector<std::unique_ptr<TLink>> FLinks;
};

using TkztHTTPSSEMessageEvent =
    std::function<void(TkztIdHTTP* Sender, const std::string& aMessage, bool& Cancel)>;

class TkztIdHTTP : public TIdHTTP {
 public:
  TkztIdHTTP();
  ~TkztIdHTTP() override;

  static constexpr const char* Version = "2023.2.0";
  std::string GetVersion() const { return Version; }

  bool GetLog() const { return FLog; }
  // Switching the log off removes the log intercept at once.
  void SetLog(bool AValue);
  TkztHttpLogFile& GetLogOptions() { return *FLogOptions; }
  void SetLogOptions(const TkztHttpLogFile& AValue) { FLogOptions->Assign(AValue); }
  TkztIdHTTPTLS_Options& GetTLSOptions() { return *FTLSOptions; }
  void SetTLSOptions(const TkztSocketTLS_Options_Base& AValue) { FTLSOptions->Assign(AValue); }
  TkztIdHTTPAuthentication_Options& GetAuthentication() { return *FAuthentication; }
  void SetAuthentication(const TkztIdHTTPAuthentication_Options& AValue) {
    FAuthentication->Assign(AValue);
  }
  TkztHTTPProxy_Options& GetProxy() { return *FProxy; }
  void SetProxy(const TkztSocketProxy_Options& AValue) { FProxy->Assign(AValue); }

  // Reads a Server-Sent Events stream: every block of the body goes to
  // OnSSEMessage as it arrives. Returns when the server ends the stream or a
  // handler sets Cancel; other failures raise.
  void GetSSE(const std::string& aURL, const std::string& aCharset);
  TkztHTTPSSEMessageEvent OnSSEMessage;

  // The TLS key's password: TLSOptions.Password.
  virtual void OnGetPasswordEvent(std::string& Password);
  // The two handlers given to the token provider. They may run on any thread.
  virtual void OnAuthTokenEvent(TkztHTTPComponentClientAuthToken_Base* Sender,
                                const std::string& TokenType, const std::string& Token,
                                const std::string& Data);
  // Raises "Error %s. %s" on the reporting thread; a request waiting for a
  // token fails with the same text.
  virtual void OnAuthTokenErrorEvent(TkztHTTPComponentClientAuthToken_Base* Sender,
                                     const std::string& Error, const std::string& ErrorDescription,
                                     const std::string& Data);
  virtual void SetAuthToken(const std::string& aToken, const std::string& aTokenType,
                            TDateTime aExpiry);
  // Obtains a token when a provider is set and none is held, then puts it
  // into the request's custom headers.
  virtual void PrepareAuthToken();
  virtual void OnSSEWriteEvent(const TIdBytes& ABuffer);

 protected:
  void DoRequest(const std::string& AMethod, const std::string& AURL, TStream* ASource,
                 TStream* AResponse, const std::vector<int16_t>& AIgnoreReplies) override;

 private:
  // What the provider's handlers reach. Shared with the handlers, which may
  // be called after this client is gone; Owner is cleared first.
  struct TTokenLink {
    std::mutex CallLock;          // held while a handler calls into Owner
    TkztIdHTTP* Owner = nullptr;  // guarded by CallLock
  };

  void CreateTLSHandler();
  void ReleaseIOHandler();
  void SetupProxy(bool ATLS);
  void StartLog();
  void StopLog();
  void InstallTokenHandlers(TkztHTTPComponentClientAuthToken_Base& AProvider);

  std::unique_ptr<TIdHTTPIOHandler> FTLSHandler;  // OpenSSL (libcurl's) or SChannel
  std::shared_ptr<TkztIdLogFileClient> FLogIntercept;
  bool FLog = false;
  std::unique_ptr<TkztHttpLogFile> FLogOptions;
  std::unique_ptr<TkztIdHTTPTLS_Options> FTLSOptions;

  std::mutex FTokenLock;                  // guards FToken, FTokenType, FTokenExpiry, FTokenError
  std::condition_variable FTokenChanged;  // a token or an error arrived
  std::string FToken;
  std::string FTokenType;
  TDateTime FTokenExpiry = 0;
  std::string FTokenError;  // the provider's failure while a request waits
  std::shared_ptr<TTokenLink> FTokenLink;

  std::unique_ptr<TkztIdHTTPAuthentication_Options> FAuthentication;
  std::unique_ptr<TkztHTTPProxy_Options> FProxy;
  std::unique_ptr<TIdHTTPIOHandler> FPlainHandler;
  std::unique_ptr<TIdConnectThroughHttpProxy> FHTTPProxy;
  std::unique_ptr<TIdSocksInfo> FSocksInfo;
  std::unique_ptr<TIdEventStream> FSSEStream;
};

}  // namespace kzt
