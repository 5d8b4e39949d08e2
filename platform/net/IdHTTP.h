// The HTTP/1.1 client of the socket layer, on libcurl: one easy handle per
// object, one request at a time. A request goes through the object's IO
// handler (plain or TLS, optionally with a transparent HTTP CONNECT or SOCKS
// proxy), its traffic through the optional intercept (the traffic log), and
// an error status comes back as EIdHTTPProtocolException.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Classes.h"
#include "platform/SysUtils.h"
#include "platform/net/IdCustomTransparentProxy.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdHeaderList.h"
#include "platform/net/IdIOHandler.h"
#include "platform/net/kztIdSSLOpenSSL.h"  // TIdSSLVersion, EIdOSSLConnectError

namespace kzt {

// An error status of the server. Message is the status line ("HTTP/1.1 404
// Not Found"), ErrorMessage the reply's body.
class EIdHTTPProtocolException : public EIdException {
 public:
  EIdHTTPProtocolException(int32_t AErrorCode, std::string AMessage, std::string AErrorMessage)
      : EIdException(std::move(AMessage)),
        ErrorCode(AErrorCode),
        ErrorMessage(std::move(AErrorMessage)) {}
  const char* ClassName() const noexcept override { return "EIdHTTPProtocolException"; }

  int32_t ErrorCode;
  std::string ErrorMessage;
};

// A request the client refuses to send (a line break in a header, an https
// address without a TLS handler).
KZT_DECLARE_EXCEPTION(EIdHTTPRequestError, EIdException);

// ---- IO handlers ---------------------------------------------------------------

// What a request goes through: the plain transport, optionally behind a
// transparent proxy (not owned).
class TIdHTTPIOHandler {
 public:
  virtual ~TIdHTTPIOHandler() = default;
  TIdCustomTransparentProxy* TransparentProxy = nullptr;
};

// The TLS transport. Verification is on unless switched off; it checks the
// peer's chain against RootCertFile (a file of PEM certificates, or a folder
// of hashed ones; the system's roots when empty) and the host name of the
// address against the certificate.
class TIdHTTPIOHandlerTLS : public TIdHTTPIOHandler {
 public:
  TIdSSLVersion MinVersion = sslvTLSv1;
  TIdSSLVersion MaxVersion = sslvTLSv1_3;
  std::string RootCertFile;
  std::string CertFile;
  std::string KeyFile;
  bool VerifyPeer = true;
  // Asked for the password of KeyFile before each request that uses it.
  std::function<void(std::string& APassword)> OnGetPassword;
};

// A transport of its own for https addresses: libcurl speaks plain HTTP/1.1
// over a descriptor this handler gives it for each connection, and the
// handler carries those bytes through TLS (and through its transparent
// proxy) itself. A redirect that leaves the address's server is refused.
class TIdHTTPIOHandlerStream : public TIdHTTPIOHandler {
 public:
  // Reaches AHost:APort through TLS and returns a port on 127.0.0.1 where
  // the handler's bridge accepts one connection and carries its bytes over
  // that link (closing the connection ends the link). The connect and the
  // TLS handshake end within AConnectTimeoutMS, or else AReadTimeoutMS (0 or
  // less: not set). Raises on failure.
  virtual TIdPort OpenStream(const std::string& AHost, TIdPort APort, int AConnectTimeoutMS,
                             int AReadTimeoutMS) = 0;
};

// ---- Request and response ------------------------------------------------------

class TIdHTTPRequest {
 public:
  std::string Accept = "text/html, */*";
  std::string CacheControl;
  std::string ContentType;
  std::string UserAgent = "Mozilla/3.0 (compatible)";
  // Extra header lines, "Name: value" each, sent as they stand.
  TStringList CustomHeaders;
  bool BasicAuthentication = false;
  std::string Username;
  std::string Password;
};

class TIdHTTPResponse {
 public:
  int32_t ResponseCode = 0;
  std::string ResponseText;  // the status line
  TIdHeaderList RawHeaders;
  std::string ContentType;  // without its parameters
  std::string CharSet;
  int64_t ContentLength = -1;

  void Clear();
};

// Feeds one header line of a response (with or without its CR LF) into
// AResponse: a status line ("HTTP/1.1 200 OK") starts a new header block,
// which happens after an interim or a followed redirect's reply; a blank
// line does nothing. Returns False when the block already holds AMaxLines
// header lines (the line is then dropped).
bool IdHTTPReadHeaderLine(TIdHTTPResponse& AResponse, std::string_view ALine, int AMaxLines);

// ---- The client ------------------------------------------------------------------

constexpr const char* Id_HTTPMethodGet = "GET";
constexpr const char* Id_HTTPMethodPost = "POST";
constexpr const char* Id_HTTPMethodPut = "PUT";
constexpr const char* Id_HTTPMethodPatch = "PATCH";
constexpr const char* Id_HTTPMethodDelete = "DELETE";
constexpr const char* Id_HTTPMethodHead = "HEAD";
constexpr const char* Id_HTTPMethodOptions = "OPTIONS";
constexpr const char* Id_HTTPMethodTrace = "TRACE";

class TIdHTTP {
 public:
  TIdHTTP();
  TIdHTTP(const TIdHTTP&) = delete;
  TIdHTTP& operator=(const TIdHTTP&) = delete;
  virtual ~TIdHTTP();

  // Requests. The text forms return the reply body as it came (UTF-8 is
  // kept as it is); the stream forms write it into AResponse. A status
  // outside 200..299 that is not in AIgnoreReplies raises
  // EIdHTTPProtocolException; its body goes into the exception, not the
  // stream. A source is sent from its position to its end.
  std::string Get(const std::string& AURL, const std::vector<int16_t>& AIgnoreReplies = {});
  void Get(const std::string& AURL, TStream& AResponse,
           const std::vector<int16_t>& AIgnoreReplies = {});
  std::string Post(const std::string& AURL, TStream& ASource);
  void Post(const std::string& AURL, TStream& ASource, TStream& AResponse);
  std::string Put(const std::string& AURL, TStream& ASource);
  void Put(const std::string& AURL, TStream& ASource, TStream& AResponse);
  std::string Patch(const std::string& AURL, TStream& ASource);
  void Patch(const std::string& AURL, TStream& ASource, TStream& AResponse);
  std::string Delete(const std::string& AURL);
  // DELETE with a body.
  std::string Delete(const std::string& AURL, TStream& ASource);
  void Head(const std::string& AURL);
  std::string Options(const std::string& AURL);
  std::string Trace(const std::string& AURL);

  // Ends the request in progress, from any thread or from inside the
  // response stream's Write: the request then raises EIdConnClosedGracefully.
  // A request that starts later is not affected.
  void Disconnect();

  TIdHTTPIOHandler* GetIOHandler() const { return FIOHandler; }
  // Not owned: the owner keeps the handler alive while it is set.
  void SetIOHandler(TIdHTTPIOHandler* AValue) { FIOHandler = AValue; }

  TIdHTTPRequest Request;
  TIdHTTPResponse Response;
  // Sees every byte sent and received (headers and bodies, before TLS).
  std::shared_ptr<TIdConnectionIntercept> Intercept;

  // Milliseconds without a byte from the server, once connected, before
  // the request fails with EIdReadTimeout; 0 or less waits for ever.
  int32_t ReadTimeout = 0;
  // Milliseconds to set up the connection; 0 or less: libcurl's default.
  int32_t ConnectTimeout = 0;
  bool HandleRedirects = false;
  // Cookies a reply sets go back with the later requests of this client.
  bool AllowCookies = true;
  int32_t RedirectMaximum = 15;
  // The largest body kept in memory (text results and error bodies); a
  // larger reply fails with EIdHTTPRequestError. Stream results are written
  // as they come and are not limited.
  int64_t MaxResponseSize = 64 * 1024 * 1024;
  // Header lines per reply.
  int32_t MaxHeaderLines = 256;

 protected:
  // Every request passes here. AResponse may be null (HEAD, or a body that
  // is not wanted), ASource null for a request without content.
  virtual void DoRequest(const std::string& AMethod, const std::string& AURL, TStream* ASource,
                         TStream* AResponse, const std::vector<int16_t>& AIgnoreReplies);

 public:
  // The state of one request, shared with libcurl's callbacks.
  struct TTransfer;
  // The sockets of libcurl's connections (kept between requests), which its
  // socket callbacks record; used on the requesting thread only.
  std::vector<int> LiveSockets;

 private:
  std::string DoRequestText(const std::string& AMethod, const std::string& AURL, TStream* ASource,
                            const std::vector<int16_t>& AIgnoreReplies);
  void Perform(TTransfer& ATransfer);

  void* FCurl = nullptr;   // the easy handle
  void* FMulti = nullptr;  // drives FCurl, so a transfer can be woken and timed
  // The handle's cookie engine was switched on: it and its cookies stay
  // across the handle's resets.
  bool FCookieEngine = false;
  TIdHTTPIOHandler* FIOHandler = nullptr;
  // Limit of the request in progress: MaxResponseSize for a text result,
  // -1 for a stream.
  int64_t FBodyLimit = -1;
  std::atomic<bool> FDisconnect{false};
};

}  // namespace kzt
