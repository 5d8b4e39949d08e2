// What the server component only reads: the parse and check of a WebSocket
// opening request, and the option groups that configure the server.
//
// The request checks do no I/O: they take the header lines of a request head
// (request line first, as kztSplitHeaderLines gives them) and keep copies of
// a few values, each a piece of one line, so what they hold is bounded by
// the head the HTTP layer accepted.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/kztHTTP2_Types.h"
#include "core/kztHTTP_Helpers.h"
#include "core/kztWebSocket_Classes.h"
#include "core/kztWebSocket_Classes_Indy.h"
#include "core/kztWebSocket_Component_Options.h"
#include "platform/Classes.h"
#include "platform/SysUtils.h"

namespace kzt {

enum TwsPostStreamType { pstMemoryStream, pstFileStream };
// The server's transport. iohIOCP is an alias of the epoll engine here.
enum TwsIOHandler { iohDefault, iohIOCP, iohEPOLL };

// ---- Opening request ------------------------------------------------------------

// The values of a WebSocket opening request and the checks it passed. A
// refused request raises TkztWSException with one of these texts:
//   "Error Decoding Header: GET"            request line without a version
//                                           token "HTTP/x.y" at its end, or
//                                           a version below 1.1
//   "Error Decoding Header: WebSocket"      an "Upgrade" line not listing websocket
//   "Error Decoding Header: Upgrade"        a "Connection" line not listing Upgrade
//   "Error Decoding Header: WebSocket-Key"  no key line at all (or, for
//                                           Hixie-76, missing key bytes)
// Header names match in any case and must be followed directly by ":"; values
// are trimmed of blanks and tabs. Lines of other headers are ignored. A later
// line of a header overwrites the earlier value, except for the subprotocol
// and extension lists, whose lines are joined with ", " as HTTP combines
// repeated list headers.
class TkztWSHandShakeServer_Base : public TkztWSHandshake_Base {
 public:
  TkztWSHandShakeServer_Base() = default;
  // The plain form over a string list: the same checks, without the Hixie-76
  // key lines; a request without a "Sec-WebSocket-Key" line is refused.
  explicit TkztWSHandShakeServer_Base(const TStrings& AHeaders);

  // spHixie76 when the request carried a non-empty "Sec-WebSocket-Key1".
  TwsSpecification GetSpecification() const { return Key1.empty() ? spRFC6455 : spHixie76; }
  // The requested subprotocols in the client's order, each trimmed; empty
  // items are dropped. So "a, b" offers "a" and "b".
  std::vector<std::string> GetProtocolList() const;

  // The request path as written in the request line.
  std::string Get;
  std::string Host;
  std::string Origin;
  std::string Key;
  std::string Version;

  // Which lines the request carried.
  bool ConnectionSeen = false;
  bool RequestLineSeen = false;
  bool HostSeen = false;
  bool KeySeen = false;
  bool OriginSeen = false;
  bool ProtocolsSeen = false;
  bool UpgradeSeen = false;
  bool VersionSeen = false;
  bool ExtensionsSeen = false;
  bool Key1Seen = false;
  bool Key2Seen = false;

  // Hixie-76: "Sec-WebSocket-Key1", "Sec-WebSocket-Key2" and the eight bytes
  // that follow the head, as 16 upper-case hexadecimal digits.
  std::string Key1;
  std::string Key2;
  std::string Key3;

 protected:
  // Walks and checks the lines; AHixie76 also takes the two Hixie-76 key lines.
  void ParseHeaderLines(TkztHeaderLines AHeaders, bool AHixie76);
  // Raises TkztWSException "Error Decoding Header: " followed by AWhat.
  [[noreturn]] static void Refuse(const char* AWhat);
};

// ---- Option groups --------------------------------------------------------------
// Each group sets its defaults in its constructor and copies every field with
// Assign; groups owned by another are reached through Get/Set pairs, the
// setter copying with Assign.

class TkztWSOptionsServer {
 public:
  virtual ~TkztWSOptionsServer() = default;
  virtual void Assign(const TkztWSOptionsServer& ASource);

  // Milliseconds; a value of 0 or less is kept as 1.
  int32_t GetReadTimeOut() const { return FReadTimeOut; }
  void SetReadTimeOut(int32_t AValue) { FReadTimeOut = AValue <= 0 ? 1 : AValue; }

  bool CleanDisconnect = false;
  TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
  bool HTMLFiles = false;
  bool JavascriptFiles = true;
  bool RaiseDisconnectExceptions = true;
  bool ValidateUTF8 = false;
  int32_t WriteTimeOut = 0;  // milliseconds; above 0 the socket's send time-out
  // Milliseconds a write made off the connection's own thread (a broadcast,
  // an answer from the main thread, a heartbeat) may wait for the peer to
  // take data when WriteTimeOut is 0; past it the peer is dropped. 0: no bound.
  int32_t ForeignWriteTimeOut = 5000;

 private:
  int32_t FReadTimeOut = 10;
};

class TkztWSSecurity_Options {
 public:
  virtual ~TkztWSSecurity_Options() = default;
  virtual void Assign(const TkztWSSecurity_Options& ASource);

  std::string OriginsAllowed;  // comma list of origin masks
};

class TkztWSAuthenticationServer_Basic : public TkztWSAuthentication_Basic {};
// Session identifiers wait for their one sign-in at most TimeToLive
// milliseconds (0 or less: until used), and at most MaxCount of them wait at
// once (the oldest gives way).
class TkztWSAuthenticationServer_Session : public TkztWSAuthentication_Session {
 public:
  void Assign(const TkztWSAuthentication_Session& ASource) override;

  int32_t TimeToLive = 60000;
  int32_t MaxCount = 10000;
};
class TkztWSAuthenticationServer_URL : public TkztWSAuthentication_URL {};

// What the server asks of the OAuth 2.0 components (the authorization
// server and the sign-in through external providers). They live in the
// authorization layer, above the server, and implement this; the server knows
// them only through it. Called on the connections' threads, several at once.
class IkztWSServerOAuth2Handler {
 public:
  virtual ~IkztWSServerOAuth2Handler() = default;
  // Answers the request when it belongs to one of the component's endpoints;
  // True when it did (the connection is then done).
  virtual bool DoProcessHTTP(TkztWSConnection* aConnection, TkztHeaderLines aHeaders) = 0;
  // The token of the request's header lines (cookie or bearer).
  virtual bool IsOAuth2TokenValid(TkztWSConnection* aConnection, TkztHeaderLines aHeaders) = 0;
  // A bearer token given on its own (the HTTP server's authentication parse).
  virtual bool IsOAuth2TokenValid(TkztWSConnection* aConnection, const std::string& aToken) = 0;
  // Whether a path needs a provider sign-in (asked of the provider
  // component only).
  virtual bool IsPrivateEndpoint(const std::string&) { return false; }
};

// What the server asks of a component that checks JWT bearer tokens. The
// token components live in the authorization layer, above the server, and
// implement this; the server knows them only through it. Called on the
// connection's thread, possibly on several at once.
class IkztWSServerJWTValidator {
 public:
  virtual ~IkztWSServerJWTValidator() = default;
  // The token of the request's "Authorization: Bearer" header.
  virtual bool IsJWTTokenValid(TkztWSConnection* AConnection, TkztHeaderLines AHeaders) = 0;
  // A token given on its own (the HTTP server's authentication parse).
  virtual bool IsJWTTokenValid(TkztWSConnection* AConnection, const std::string& AToken) = 0;
};

// A reference to the component that checks bearer tokens; not owned, so the
// application clears it before it frees that component.
class TkztWSAuthenticationServer_JWT {
 public:
  virtual ~TkztWSAuthenticationServer_JWT() = default;
  virtual void Assign(const TkztWSAuthenticationServer_JWT& ASource);

  IkztWSServerJWTValidator* JWT = nullptr;
};

// References to the OAuth 2.0 components; not owned.
class TkztWSAuthenticationServer_OAuth {
 public:
  virtual ~TkztWSAuthenticationServer_OAuth() = default;
  virtual void Assign(const TkztWSAuthenticationServer_OAuth& ASource);

  IkztWSServerOAuth2Handler* OAuth2 = nullptr;          // the authorization server
  IkztWSServerOAuth2Handler* OAuth2Provider = nullptr;  // sign-in through providers
};

class TkztWSAuthenticationServer_Options : public TkztWSAuthentication_Options {
 public:
  // Credentials in the path and session identifiers on, Basic off.
  TkztWSAuthenticationServer_Options();
  TkztWSAuthenticationServer_Options(const TkztWSAuthenticationServer_Options&) = delete;
  TkztWSAuthenticationServer_Options& operator=(const TkztWSAuthenticationServer_Options&) = delete;

  // Enabled from any authentication group; the rest from a server group.
  void Assign(const TkztWSAuthentication_Options& ASource) override;

  // Lines "user=password" checked before the authentication event.
  TStringList& GetAuthUsers() { return *FAuthUsers; }
  const TStringList& GetAuthUsers() const { return *FAuthUsers; }
  void SetAuthUsers(const TStrings& AValue) { FAuthUsers->Assign(AValue); }
  TkztWSAuthenticationServer_URL& GetURL() { return *FURL; }
  const TkztWSAuthenticationServer_URL& GetURL() const { return *FURL; }
  void SetURL(const TkztWSAuthentication_URL& AValue) { FURL->Assign(AValue); }
  TkztWSAuthenticationServer_Session& GetSession() { return *FSession; }
  const TkztWSAuthenticationServer_Session& GetSession() const { return *FSession; }
  void SetSession(const TkztWSAuthentication_Session& AValue) { FSession->Assign(AValue); }
  TkztWSAuthenticationServer_Basic& GetBasic() { return *FBasic; }
  const TkztWSAuthenticationServer_Basic& GetBasic() const { return *FBasic; }
  void SetBasic(const TkztWSAuthentication_Basic& AValue) { FBasic->Assign(AValue); }
  TkztWSAuthenticationServer_JWT& GetJWT() { return *FJWT; }
  const TkztWSAuthenticationServer_JWT& GetJWT() const { return *FJWT; }
  void SetJWT(const TkztWSAuthenticationServer_JWT& AValue) { FJWT->Assign(AValue); }
  TkztWSAuthenticationServer_OAuth& GetOAuth() { return *FOAuth; }
  const TkztWSAuthenticationServer_OAuth& GetOAuth() const { return *FOAuth; }
  void SetOAuth(const TkztWSAuthenticationServer_OAuth& AValue) { FOAuth->Assign(AValue); }

  bool AllowNonAuth = false;  // let unauthenticated upgrades through

 private:
  std::unique_ptr<TStringList> FAuthUsers;
  std::unique_ptr<TkztWSAuthenticationServer_URL> FURL;
  std::unique_ptr<TkztWSAuthenticationServer_Session> FSession;
  std::unique_ptr<TkztWSAuthenticationServer_Basic> FBasic;
  std::unique_ptr<TkztWSAuthenticationServer_JWT> FJWT;
  std::unique_ptr<TkztWSAuthenticationServer_OAuth> FOAuth;
};

class TkztWSFallBack_Flash {
 public:
  virtual ~TkztWSFallBack_Flash() = default;
  virtual void Assign(const TkztWSFallBack_Flash& ASource);

  std::string Domain = "*";
  bool Enabled = false;
  std::string Ports = "*";
};

class TkztWSFallBack_SSE {
 public:
  virtual ~TkztWSFallBack_SSE() = default;
  virtual void Assign(const TkztWSFallBack_SSE& ASource);

  bool Enabled = false;
  int32_t Retry = 3000;  // milliseconds, sent to the browser
};

class TkztWSFallBack_Options {
 public:
  TkztWSFallBack_Options();
  TkztWSFallBack_Options(const TkztWSFallBack_Options&) = delete;
  TkztWSFallBack_Options& operator=(const TkztWSFallBack_Options&) = delete;
  virtual ~TkztWSFallBack_Options() = default;
  virtual void Assign(const TkztWSFallBack_Options& ASource);

  TkztWSFallBack_Flash& GetFlash() { return *FFlash; }
  const TkztWSFallBack_Flash& GetFlash() const { return *FFlash; }
  void SetFlash(const TkztWSFallBack_Flash& AValue) { FFlash->Assign(AValue); }
  TkztWSFallBack_SSE& GetServerSentEvents() { return *FServerSentEvents; }
  const TkztWSFallBack_SSE& GetServerSentEvents() const { return *FServerSentEvents; }
  void SetServerSentEvents(const TkztWSFallBack_SSE& AValue) { FServerSentEvents->Assign(AValue); }

 private:
  std::unique_ptr<TkztWSFallBack_Flash> FFlash;
  std::unique_ptr<TkztWSFallBack_SSE> FServerSentEvents;
};

class TkztWSHTTP2AlternateService {
 public:
  virtual ~TkztWSHTTP2AlternateService() = default;
  virtual void Assign(const TkztWSHTTP2AlternateService& ASource);

  bool Enabled = true;
};

// Whether HTTP/2 connections raise the connect and disconnect events.
class TkztHTTP2ServerEvents {
 public:
  virtual ~TkztHTTP2ServerEvents() = default;
  virtual void Assign(const TkztHTTP2ServerEvents& ASource);

  bool OnConnect = false;
  bool OnDisconnect = false;
};

// The server's HTTP/2 SETTINGS (RFC 7540 section 6.5.2).
class TkztHTTP2ServerSettings {
 public:
  virtual ~TkztHTTP2ServerSettings() = default;
  virtual void Assign(const TkztHTTP2ServerSettings& ASource);

  bool EnableConnectProtocol = false;
  bool EnablePush = true;
  int32_t HeaderTableSize = 4096;
  int32_t InitialWindowSize = 65535;
  // Streams a peer may have open at once; those beyond are refused
  // (REFUSED_STREAM). It bounds what one connection holds.
  int32_t MaxConcurrentStreams = 100;
  int32_t MaxFrameSize = 16384;
  // The largest decoded header list (names, values and 32 per field) taken.
  int32_t MaxHeaderListSize = 65536;
};

class TkztWSHTTP2Server_Options {
 public:
  TkztWSHTTP2Server_Options();
  TkztWSHTTP2Server_Options(const TkztWSHTTP2Server_Options&) = delete;
  TkztWSHTTP2Server_Options& operator=(const TkztWSHTTP2Server_Options&) = delete;
  virtual ~TkztWSHTTP2Server_Options() = default;
  virtual void Assign(const TkztWSHTTP2Server_Options& ASource);

  TkztWSHTTP2AlternateService& GetAltSvc() { return *FAltSvc; }
  const TkztWSHTTP2AlternateService& GetAltSvc() const { return *FAltSvc; }
  void SetAltSvc(const TkztWSHTTP2AlternateService& AValue) { FAltSvc->Assign(AValue); }
  TkztHTTP2ServerEvents& GetEvents() { return *FEvents; }
  const TkztHTTP2ServerEvents& GetEvents() const { return *FEvents; }
  void SetEvents(const TkztHTTP2ServerEvents& AValue) { FEvents->Assign(AValue); }
  TkztHTTP2ServerSettings& GetSettings() { return *FSettings; }
  const TkztHTTP2ServerSettings& GetSettings() const { return *FSettings; }
  void SetSettings(const TkztHTTP2ServerSettings& AValue) { FSettings->Assign(AValue); }

  bool Enabled = false;  // HTTP/2 is offered
  Th2FragmentedData FragmentedData = h2fdOnlyBuffer;
  // Bytes of events the event streams of one HTTP/2 connection may hold
  // back while the peer's windows are shut. An event that would pass it
  // (with others already waiting) resets its stream (CANCEL) and ends that
  // event stream's connection, as a peer that does not read is dropped.
  int64_t MaxEventStreamBacklog = 4 * 1024 * 1024;

 private:
  std::unique_ptr<TkztWSHTTP2AlternateService> FAltSvc;
  std::unique_ptr<TkztHTTP2ServerEvents> FEvents;
  std::unique_ptr<TkztHTTP2ServerSettings> FSettings;
};

class TkztHTTPUploadFilesServer {
 public:
  virtual ~TkztHTTPUploadFilesServer() = default;
  virtual void Assign(const TkztHTTPUploadFilesServer& ASource);

  int64_t MinSize = 0;
  // The largest body stored in a temporary file; a larger one is answered
  // 413 before it is read. 0: only the HTTP server's body limit applies.
  int64_t MaxSize = 0;
  bool RemoveBoundaries = true;
  // Joined to the temporary file names as it stands, so it ends with "/".
  std::string SaveDirectory;
  TwsPostStreamType StreamType = pstMemoryStream;
};

class TkztWSThreadPool_Options {
 public:
  virtual ~TkztWSThreadPool_Options() = default;
  virtual void Assign(const TkztWSThreadPool_Options& ASource);

  int32_t MaxThreads = 0;
  int32_t PoolSize = 32;
};

class TkztWSIOHandler_IO_Options {
 public:
  virtual ~TkztWSIOHandler_IO_Options() = default;
  // WorkOpThreads from any group; the derived groups add their own fields.
  virtual void Assign(const TkztWSIOHandler_IO_Options& ASource);

  int32_t WorkOpThreads = 0;
  // Bytes a connection may have waiting to leave when its peer reads slower
  // than the server writes; a write past it drops the connection. 0 or less:
  // the default (64 MiB, the largest message read by default).
  int64_t MaxOutbox = int64_t(64) << 20;
};

class TkztWSIOHandler_IOCP_Options : public TkztWSIOHandler_IO_Options {
 public:
  void Assign(const TkztWSIOHandler_IO_Options& ASource) override;

  int32_t AcceptExMultiplier = 1;
  int32_t IOCPThreads = 0;
  int32_t TimeOut = 30000;  // milliseconds
};

class TkztWSIOHandler_EPOLL_Options : public TkztWSIOHandler_IO_Options {
 public:
  void Assign(const TkztWSIOHandler_IO_Options& ASource) override;

  int32_t EPOLLThreads = 0;
};

class TkztWSIOHandler_Options {
 public:
  TkztWSIOHandler_Options();
  TkztWSIOHandler_Options(const TkztWSIOHandler_Options&) = delete;
  TkztWSIOHandler_Options& operator=(const TkztWSIOHandler_Options&) = delete;
  virtual ~TkztWSIOHandler_Options() = default;
  virtual void Assign(const TkztWSIOHandler_Options& ASource);

  TkztWSIOHandler_IOCP_Options& GetIOCP() { return *FIOCP; }
  const TkztWSIOHandler_IOCP_Options& GetIOCP() const { return *FIOCP; }
  void SetIOCP(const TkztWSIOHandler_IO_Options& AValue) { FIOCP->Assign(AValue); }
  TkztWSIOHandler_EPOLL_Options& GetEPOLL() { return *FEPOLL; }
  const TkztWSIOHandler_EPOLL_Options& GetEPOLL() const { return *FEPOLL; }
  void SetEPOLL(const TkztWSIOHandler_IO_Options& AValue) { FEPOLL->Assign(AValue); }

  TwsIOHandler IOHandlerType = iohDefault;

 private:
  std::unique_ptr<TkztWSIOHandler_IOCP_Options> FIOCP;
  std::unique_ptr<TkztWSIOHandler_EPOLL_Options> FEPOLL;
};

class TkztWSLoadBalancerServer_Options {
 public:
  TkztWSLoadBalancerServer_Options();
  TkztWSLoadBalancerServer_Options(const TkztWSLoadBalancerServer_Options&) = delete;
  TkztWSLoadBalancerServer_Options& operator=(const TkztWSLoadBalancerServer_Options&) = delete;
  virtual ~TkztWSLoadBalancerServer_Options() = default;
  virtual void Assign(const TkztWSLoadBalancerServer_Options& ASource);

  // Lines "scheme:host:port".
  TStringList& GetBindings() { return *FBindings; }
  const TStringList& GetBindings() const { return *FBindings; }
  void SetBindings(const TStrings& AValue) { FBindings->Assign(AValue); }

  bool AutoRegisterBindings = false;
  int32_t AutoRestart = 0;  // seconds
  bool Enabled = false;
  std::string Host;
  int32_t Port = 0;
  std::string Guid;

 private:
  std::unique_ptr<TStringList> FBindings;
};

}  // namespace kzt
