// The OAuth 2.0 server side: an authorization server (RFC 6749, the
// authorization-code and refresh grants) for the apps registered with it, and
// the sign-in of browser users through external OAuth 2.0 providers. The
// WebSocket server hands them its HTTP/1.1 requests over TLS and asks them
// about bearer tokens and cookies; every operation runs on the connections'
// threads, several at once, and the events are called there directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "authorization/kztHTTP_OAuth2_Client.h"
#include "authorization/kztHTTP_OAuth_Server.h"
#include "platform/Classes.h"
#include "platform/SysUtils.h"
#include "platform/net/IdHTTPRequestInfo.h"
#include "server/kztWebSocket_Server_Base.h"

namespace kzt {

// ---- Query and form parameters ----------------------------------------------------

using TkztOAuth2Params = std::vector<std::pair<std::string, std::string>>;

// The pairs of an "&"-separated query or form text, names and values
// percent-decoded ("+" is a blank). At most AMaxPairs pairs are read (the
// rest is ignored); a pair without "=" has an empty value.
TkztOAuth2Params kztParseOAuth2Params(std::string_view AText, size_t AMaxPairs = 64);
// The value of the first pair whose name equals AName without regard to
// case; empty when none.
std::string kztOAuth2Param(const TkztOAuth2Params& AParams, std::string_view AName);
// Compares two secrets in a time that depends on their lengths only.
bool kztOAuth2SameSecret(std::string_view A, std::string_view B);
// Escapes "&<>\"'" for HTML text and attribute values.
std::string kztOAuth2HTMLEscape(std::string_view AText);

// ---- Common base --------------------------------------------------------------------

class TkztHTTPComponentServer_OAuth2_Base;

// Cancel True: the request counts as handled (endpoints) or the token as
// valid (token checks), unchecked.
using TkztHTTPOAuth2BeforeRequestEvent =
    std::function<void(TkztHTTPComponentServer_OAuth2_Base* Sender, TkztWSConnection* aConnection,
                       TkztHeaderLines aHeaders, bool& Cancel)>;

class TkztHTTPComponentServer_OAuth2_Base : public TkztHTTPComponentServer_OAuth,
                                            public IkztWSServerOAuth2Handler {
 public:
  // True ("handled", nothing written) for the path "favicon.ico".
  bool DoProcessHTTP(TkztWSConnection* aConnection, TkztHeaderLines aHeaders) override;
  bool IsOAuth2TokenValid(TkztWSConnection* aConnection, TkztHeaderLines aHeaders) override = 0;
  bool IsOAuth2TokenValid(TkztWSConnection* aConnection, const std::string& aToken) override = 0;

  TkztHTTPOAuth2BeforeRequestEvent OnOAuth2BeforeRequest;

 protected:
  // The clock of every expiry; tests move it.
  virtual TDateTime GetNow() const { return Now(); }
  bool DoBeforeRequest(TkztWSConnection* aConnection, TkztHeaderLines aHeaders);
  // The request's header lines of a server connection; none otherwise.
  static std::vector<std::string> RequestLinesOf(TkztWSConnection* aConnection);
};

// ---- Authorization server -------------------------------------------------------------

enum TkztOAuth2CurrentState { oat2RequestAuthorization, oat2AuthorizationCode, oat2AccessToken };

class TkztHTTPOAuth2Authentication {
 public:
  std::string User;
  std::string Password;
};

class TkztHTTPOAuth2AccessToken {
 public:
  virtual ~TkztHTTPOAuth2AccessToken() = default;

  // Each made on first read when empty: 64 lower-case hexadecimal digits.
  const std::string& GetAccessToken();
  void SetAccessToken(const std::string& AValue) { FAccessToken = AValue; }
  const std::string& GetRefreshToken();
  void SetRefreshToken(const std::string& AValue) { FRefreshToken = AValue; }
  // Whole seconds from ANow until Expires; -1 when Expires is not later.
  int32_t GetExpiresIn(TDateTime ANow) const;
  int32_t GetExpiresIn() const { return GetExpiresIn(Now()); }

  // A new pair: both tokens cleared (made again on the next read).
  virtual void Renew(TDateTime AExpires);
  // A new access token; the refresh token stays.
  virtual void RenewAccessToken(TDateTime AExpires);

  TDateTime Expires = 0;

 private:
  std::string FAccessToken;
  std::string FRefreshToken;
};

class TkztHTTPComponentServer_OAuth2;

// One authorization flow, from the first page to the issued token. Its
// fields change under the request list's lock once it is listed.
class TkztHTTPOAuth2Request : public TkztQueueItemBase {
 public:
  TkztHTTPOAuth2Request();

  TkztHTTPOAuth2Authentication& GetAuthentication() { return FAuthentication; }
  // 32 lower-case hexadecimal digits, made on first read and then kept.
  const std::string& GetAuthorizationCode();
  TkztHTTPOAuth2AccessToken& GetToken() { return FToken; }
  // Token pair that lives the app's ExpiresIn seconds from ANow; raise
  // "Application is not Assigned." without an app.
  void NewToken(TDateTime ANow);
  void RefreshToken(TDateTime ANow);

  TkztHTTPOAuthAppRef App;
  std::string Client_Id, Redirect_URI, Response_Type, Scope, State;
  TkztOAuth2CurrentState CurrentState = oat2RequestAuthorization;
  int64_t Created = 0;  // tick count at creation; pending requests expire
  // A redirect with the code went out: a user is mid-flow, and nothing but
  // its own time-out or its own sign-in ends the request.
  bool CodeIssued = false;

 private:
  TkztHTTPOAuth2Authentication FAuthentication;
  std::string FAuthorizationCode;
  TkztHTTPOAuth2AccessToken FToken;
};
using TkztHTTPOAuth2RequestRef = std::shared_ptr<TkztHTTPOAuth2Request>;

// The listed requests with hash indexes by id, code, access and refresh
// token. Every operation holds the queue's lock, which guards the indexes.
class TkztHTTPOAuth2Requests : public TkztQueue {
 public:
  TkztHTTPOAuth2Requests() { SetOwnObjects(true); }

  void AddItem(TkztQueueItemRef AItem) override;
  void RemoveRequest(const TkztHTTPOAuth2RequestRef& ARequest);
  void Clear() override;
  TkztHTTPOAuth2RequestRef GetRequestByID(const std::string& aID);
  TkztHTTPOAuth2RequestRef GetRequestByAuthorizationCode(const std::string& aCode);
  TkztHTTPOAuth2RequestRef GetRequestByRefreshToken(const std::string& aToken);
  TkztHTTPOAuth2RequestRef GetRequestByAccessToken(const std::string& aToken);
  // Puts the request's current code and tokens into the indexes (after they
  // changed); the caller holds the lock.
  void Reindex(const TkztHTTPOAuth2RequestRef& ARequest);
  // Requests not yet past their code exchange.
  int PendingCount();
  // Removes pending requests created at or before ABefore (a tick count),
  // then, while more than AMax are pending, the oldest pending ones that
  // have not handed out a code (those that have wait for their time-out).
  // True when at most AMax remain pending.
  bool PurgePending(int64_t ABefore, int AMax);
  // Removes the requests whose tokens are spent at ANow: the access token
  // has expired, and so has the refresh token's grace (ARefreshGrace days
  // after the access token) where the app hands out refresh tokens.
  void PurgeExpiredTokens(TDateTime ANow, double ARefreshGrace);

 private:
  void Unindex(const TkztHTTPOAuth2Request* ARequest);
  using TIndex = std::unordered_map<std::string, TkztHTTPOAuth2RequestRef>;
  TIndex FByID, FByCode, FByAccessToken, FByRefreshToken;  // guarded by FLock
  // What each request is indexed under, so a change of token drops the old key.
  struct TKeys {
    std::string Code, AccessToken, RefreshToken;
  };
  std::unordered_map<const TkztHTTPOAuth2Request*, TKeys> FKeys;  // guarded by FLock
};

class TkztHTTPOAuth2Server_Authorization {
 public:
  virtual ~TkztHTTPOAuth2Server_Authorization() = default;
  virtual void Assign(const TkztHTTPOAuth2Server_Authorization& ASource);

  bool Enabled = true;
  std::string URL = "/kzt/oauth2/auth";
};

class TkztHTTPOAuth2Server_Token {
 public:
  virtual ~TkztHTTPOAuth2Server_Token() = default;
  virtual void Assign(const TkztHTTPOAuth2Server_Token& ASource);

  bool Enabled = true;
  std::string URL = "/kzt/oauth2/token";
};

class TkztHTTPOAuth2Server_Options {
 public:
  TkztHTTPOAuth2Server_Options();
  TkztHTTPOAuth2Server_Options(const TkztHTTPOAuth2Server_Options&) = delete;
  TkztHTTPOAuth2Server_Options& operator=(const TkztHTTPOAuth2Server_Options&) = delete;
  virtual ~TkztHTTPOAuth2Server_Options() = default;
  virtual void Assign(const TkztHTTPOAuth2Server_Options& ASource);

  TkztHTTPOAuth2Server_Authorization& GetAuthorization() { return *FAuthorization; }
  void SetAuthorization(const TkztHTTPOAuth2Server_Authorization& AValue) {
    FAuthorization->Assign(AValue);
  }
  TkztHTTPOAuth2Server_Token& GetToken() { return *FToken; }
  void SetToken(const TkztHTTPOAuth2Server_Token& AValue) { FToken->Assign(AValue); }

  // A flow that has not reached its token within this many seconds is
  // dropped (its page, sign-in and code no longer work).
  int32_t PendingTimeOut = 600;
  // At most this many flows wait for their token at once; the oldest that
  // has not handed out a code gives way, so unauthenticated page requests
  // cannot grow memory without bound nor end a signed-in user's flow (when
  // every flow has handed out its code, a new page request is refused).
  int32_t MaxPendingRequests = 10000;
  // Seconds a refresh token keeps working after its access token expired;
  // then the flow is dropped, even if its tokens are never presented again.
  int32_t RefreshTokenTimeOut = 2592000;
  // Pairs read from one query or form.
  int32_t MaxParams = 64;

 private:
  std::unique_ptr<TkztHTTPOAuth2Server_Authorization> FAuthorization;
  std::unique_ptr<TkztHTTPOAuth2Server_Token> FToken;
};

using TkztHTTPOAuth2BeforeDispatchPageEvent = std::function<void(
    TkztHTTPComponentServer_OAuth2* Sender, TkztHTTPOAuth2Request* OAuth2, std::string& HTML)>;
using TkztHTTPOAuth2AuthenticationEvent = std::function<void(
    TkztWSConnection* Connection, TkztHTTPOAuth2Request* OAuth2, const std::string& aUser,
    const std::string& aPassword, bool& Authenticated)>;
using TkztHTTPOAuth2AfterTokenEvent =
    std::function<void(TkztHTTPComponentServer_OAuth2* Sender, TkztWSConnection* Connection,
                       TkztHTTPOAuth2Request* OAuth2, const std::string& aResponse)>;
using TkztHTTPOAuth2AfterValidateAccessTokenEvent =
    std::function<void(TkztHTTPComponentServer_OAuth2* Sender, TkztWSConnection* Connection,
                       TkztHTTPOAuth2Request* OAuth2, bool& IsValid)>;

class TkztHTTPComponentServer_OAuth2 : public TkztHTTPComponentServer_OAuth2_Base {
 public:
  TkztHTTPComponentServer_OAuth2();
  ~TkztHTTPComponentServer_OAuth2() override;

  TkztHTTPOAuth2Server_Options& GetOAuth2Options() { return *FOAuth2Options; }
  void SetOAuth2Options(const TkztHTTPOAuth2Server_Options& AValue) {
    FOAuth2Options->Assign(AValue);
  }
  TkztHTTPOAuth2Requests& GetRequests();

  bool DoProcessHTTP(TkztWSConnection* aConnection, TkztHeaderLines aHeaders) override;
  bool IsOAuth2TokenValid(TkztWSConnection* aConnection, TkztHeaderLines aHeaders) override;
  bool IsOAuth2TokenValid(TkztWSConnection* aConnection, const std::string& aToken) override;

  // Registers a token issued elsewhere; False for an unknown app or an
  // expiry that is not later than now.
  bool AddToken(const std::string& aAppName, const std::string& aToken, TDateTime aExpires,
                const std::string& aRefreshToken);
  bool RemoveToken(const std::string& aToken);

  TkztHTTPOAuth2AfterTokenEvent OnOAuth2AfterAccessToken;
  TkztHTTPOAuth2AfterTokenEvent OnOAuth2AfterRefreshToken;
  TkztHTTPOAuth2AuthenticationEvent OnOAuth2Authentication;
  TkztHTTPOAuth2BeforeDispatchPageEvent OnOAuth2BeforeDispatchPage;
  TkztHTTPOAuth2AfterValidateAccessTokenEvent OnOAuth2AfterValidateAccessToken;

 protected:
  bool ServeAuthorizationPage(TkztWSConnection* aConnection, TkztHeaderLines aHeaders);
  bool DoSignIn(TkztWSConnection* aConnection, const TkztOAuth2Params& aQuery);
  // False for a grant type that is neither of the two.
  bool DoTokenRequest(TkztWSConnection* aConnection, TkztHeaderLines aHeaders);
  // The JSON answer of a code exchange or a refresh; AError tells which.
  std::string GetAccessTokenResponse(const std::string& aCode, const std::string& aClientSecret,
                                     const std::string& aClientId, const std::string& aRedirectURI,
                                     TkztHTTPOAuth2RequestRef& ARequest, bool& AError);
  std::string GetRefreshTokenResponse(const std::string& aRefreshToken,
                                      const std::string& aClientSecret,
                                      const std::string& aClientId, const std::string& aScope,
                                      TkztHTTPOAuth2RequestRef& ARequest, bool& AError);
  // Drops the flows past PendingTimeOut and the oldest beyond
  // MaxPendingRequests (one fewer when AMakeRoom, for a flow about to start),
  // and now and then the flows whose tokens are spent. False when no room
  // could be made.
  bool PurgePending(bool AMakeRoom = false);
  // The walk over spent tokens, at most once a second of the component's
  // clock (it is linear in the listed requests).
  void PurgeExpiredTokens();

 private:
  std::unique_ptr<TkztHTTPOAuth2Server_Options> FOAuth2Options;
  std::mutex FRequestsLock;  // guards the creation of FRequests
  std::unique_ptr<TkztHTTPOAuth2Requests> FRequests;
  std::atomic<double> FNextTokenPurge{0};  // component clock of the next walk
};

// ---- Sign-in through external providers ----------------------------------------------

class TkztHTTPOAuth2ServerCookies_Options {
 public:
  virtual ~TkztHTTPOAuth2ServerCookies_Options() = default;
  virtual void Assign(const TkztHTTPOAuth2ServerCookies_Options& ASource);

  bool Enabled = true;
  std::string CookieName = "kztOAuth2Token";
  int32_t MaxAge = 0;
  bool HttpOnly = true;
  bool Secure = true;
  std::string Domain;
  std::string SameSite;
};

class TkztHTTPOAuth2ServerProvider_Options {
 public:
  TkztHTTPOAuth2ServerProvider_Options();
  TkztHTTPOAuth2ServerProvider_Options(const TkztHTTPOAuth2ServerProvider_Options&) = delete;
  TkztHTTPOAuth2ServerProvider_Options& operator=(const TkztHTTPOAuth2ServerProvider_Options&) =
      delete;
  virtual ~TkztHTTPOAuth2ServerProvider_Options() = default;
  virtual void Assign(const TkztHTTPOAuth2ServerProvider_Options& ASource);

  TkztHTTPOAuth2ServerCookies_Options& GetCookies() { return *FCookies; }
  void SetCookies(const TkztHTTPOAuth2ServerCookies_Options& AValue) { FCookies->Assign(AValue); }
  TkztHTTPClient_Options& GetHTTPClientOptions() { return *FHTTPClientOptions; }
  void SetHTTPClientOptions(const TkztHTTPClient_Options& AValue) {
    FHTTPClientOptions->Assign(AValue);
  }

  // Lifetime in seconds of a provider token whose reply names none.
  int32_t DefaultExpiresIn = 3600;
  // A sign-in whose callback has not come within this many seconds is
  // dropped; at most MaxPendingSignIns wait per provider (oldest gives way).
  int32_t PendingTimeOut = 600;
  int32_t MaxPendingSignIns = 10000;
  // Name of the short-lived cookie that binds a sign-in to its browser.
  std::string StateCookieName = "kztOAuth2State";

 private:
  std::unique_ptr<TkztHTTPOAuth2ServerCookies_Options> FCookies;
  std::unique_ptr<TkztHTTPClient_Options> FHTTPClientOptions;
};

class TkztHTTPOAuth2ProviderToken : public TkztQueueItemBase {
 public:
  TkztHTTPOAuthProviderRef Provider;
  std::string AccessToken;
  std::string Scope;
  TDateTime Expires = 0;
  std::string RefreshToken;
};
using TkztHTTPOAuth2ProviderTokenRef = std::shared_ptr<TkztHTTPOAuth2ProviderToken>;

class TkztHTTPOAuth2ProviderTokens : public TkztQueue {
 public:
  TkztHTTPOAuth2ProviderTokens() { SetOwnObjects(true); }
  void AddItem(TkztQueueItemRef AItem) override;
  void RemoveToken(const std::string& aID);
  void Clear() override;
  TkztHTTPOAuth2ProviderTokenRef GetTokenByID(const std::string& aID);
  // Removes the records that have expired at ANow.
  void PurgeExpired(TDateTime ANow);

 private:
  // guarded by FLock
  std::unordered_map<std::string, TkztHTTPOAuth2ProviderTokenRef> FByID;
};

class TkztHTTPComponentServer_OAuth2_Provider;

// The answer an application handler shapes.
class TkztHTTPOAuth2ProviderResponse {
 public:
  // RedirectURL: 302 with CustomHeaders; else ErrorCode above 0: that status;
  // else Content: 200 with it; else nothing.
  void Send();
  TStringList& GetCustomHeaders() { return FCustomHeaders; }

  int32_t ErrorCode = 0;
  std::string ContentType = "text/html";
  std::string Content;
  std::string RedirectURL;
  TkztWSConnection* Connection = nullptr;

 private:
  TStringList FCustomHeaders;
};

using TkztHTTPOAuth2IsPrivateEndpointEvent =
    std::function<void(TkztHTTPComponentServer_OAuth2_Provider* Sender,
                       const std::string& aEndpoint, bool& IsPrivate)>;
using TkztHTTPOAuth2ProviderTokenValidEvent = std::function<void(
    TkztHTTPComponentServer_OAuth2_Provider* Sender, TkztWSConnection* Connection,
    TkztHTTPOAuth2ProviderToken* Token, TkztHTTPOAuth2ProviderResponse& Response)>;
using TkztHTTPOAuth2ProviderTokenUnknownEvent = std::function<void(
    TkztHTTPComponentServer_OAuth2_Provider* Sender, TkztWSConnection* Connection,
    const std::string& Endpoint, TkztHTTPOAuth2ProviderResponse& Response)>;

class TkztHTTPComponentServer_OAuth2_Provider : public TkztHTTPComponentServer_OAuth2_Base {
 public:
  TkztHTTPComponentServer_OAuth2_Provider();
  ~TkztHTTPComponentServer_OAuth2_Provider() override;

  TkztHTTPOAuth2ServerProvider_Options& GetOAuth2Options() { return *FOAuth2Options; }
  void SetOAuth2Options(const TkztHTTPOAuth2ServerProvider_Options& AValue) {
    FOAuth2Options->Assign(AValue);
  }
  TkztHTTPOAuth2ProviderTokens& GetTokens();

  bool DoProcessHTTP(TkztWSConnection* aConnection, TkztHeaderLines aHeaders) override;
  // Cookie first, then bearer; one refusal answer whatever was tried.
  bool IsOAuth2TokenValid(TkztWSConnection* aConnection, TkztHeaderLines aHeaders) override;
  bool IsOAuth2TokenValid(TkztWSConnection* aConnection, const std::string& aToken) override;
  bool IsPrivateEndpoint(const std::string& aEndpoint) override;
  virtual bool IsPrivateRequest(TkztHeaderLines aHeaders);
  virtual std::string GetTokenFromCookies(const TIdHTTPRequestInfo& aRequestInfo);
  std::string GetTokenFromCookieHeader(TkztHeaderLines aHeaders);
  // The cookie line that hands a token id to the browser.
  std::string GetCookieLine(const std::string& aID);

  // A record of a provider token; listed and returned only while aExpires is
  // later than now.
  TkztHTTPOAuth2ProviderTokenRef AddToken(const TkztHTTPOAuthProviderRef& aProvider,
                                          const std::string& aToken, const std::string& aScope,
                                          TDateTime aExpires, const std::string& aRefreshToken);
  bool RemoveToken(const std::string& aID);
  // The provider's access token of a token id; empty when unknown or expired
  // (an expired record is dropped).
  std::string GetProviderAccessToken(const std::string& aID);

  // The provider's REST endpoints called with the provider token of a token
  // id (or of the request's cookie).
  std::string Get(const std::string& aToken, const std::string& aURL, const TStrings* aHeaders);
  std::string Post(const std::string& aToken, const std::string& aURL, const std::string& aBody,
                   const TStrings* aHeaders);
  std::string Patch(const std::string& aToken, const std::string& aURL, const std::string& aBody,
                    const TStrings* aHeaders);
  std::string Put(const std::string& aToken, const std::string& aURL, const std::string& aBody,
                  const TStrings* aHeaders);
  std::string Delete(const std::string& aToken, const std::string& aURL, const TStrings* aHeaders,
                     const std::string& aBody);
  std::string Get(const TIdHTTPRequestInfo& aRequest, const std::string& aURL,
                  const TStrings* aHeaders);
  std::string Post(const TIdHTTPRequestInfo& aRequest, const std::string& aURL,
                   const std::string& aBody, const TStrings* aHeaders);
  std::string Patch(const TIdHTTPRequestInfo& aRequest, const std::string& aURL,
                    const std::string& aBody, const TStrings* aHeaders);
  std::string Put(const TIdHTTPRequestInfo& aRequest, const std::string& aURL,
                  const std::string& aBody, const TStrings* aHeaders);
  std::string Delete(const TIdHTTPRequestInfo& aRequest, const std::string& aURL,
                     const TStrings* aHeaders, const std::string& aBody);

  virtual void DoOAuth2ProviderTokenUnknown(TkztWSConnection* aConnection);
  virtual void DoOAuth2ProviderTokenValid(TkztWSConnection* aConnection,
                                          TkztHTTPOAuth2ProviderToken* aToken,
                                          const std::string& aContent, const TStrings& aHeaders);

  TkztHTTPOAuth2ProviderTokenValidEvent OnOAuth2ProviderTokenValid;
  TkztHTTPOAuth2IsPrivateEndpointEvent OnOAuth2IsPrivateEndpoint;
  TkztHTTPOAuth2ProviderTokenUnknownEvent OnOAuth2ProviderTokenUnknown;

 protected:
  bool DoLoginRedirect(TkztWSConnection* aConnection, const TkztHTTPOAuthProviderRef& aProvider);
  bool DoProviderCallback(TkztWSConnection* aConnection, TkztHeaderLines aHeaders,
                          const TkztHTTPOAuthProviderRef& aProvider);
  // The token check without the refusal answer.
  bool CheckToken(TkztWSConnection* aConnection, const std::string& aToken);
  enum TRestMethod { rmGet, rmPost, rmPatch, rmPut, rmDelete };
  virtual std::string DoProxyRequest(TRestMethod AMethod, const std::string& aToken,
                                     const std::string& aURL, const std::string& aBody,
                                     const TStrings* aHeaders);

 private:
  std::unique_ptr<TkztHTTPOAuth2ServerProvider_Options> FOAuth2Options;
  std::mutex FTokensLock;  // guards the creation of FTokens
  std::unique_ptr<TkztHTTPOAuth2ProviderTokens> FTokens;
  std::atomic<double> FNextTokenPurge{0};  // component clock of the next walk
};

}  // namespace kzt
