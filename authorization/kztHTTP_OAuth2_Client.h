// The OAuth 2.0 client: obtains an access token with the authorization-code
// grant (the user signs in with a browser that is redirected back to the
// local listener) or the client-credentials grant, and renews it with the
// refresh grant on a timer. A token provider for the HTTP and WebSocket
// clients.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "authorization/kztHTTP_OAuth_Client.h"
#include "client/kztHTTP_Client.h"
#include "core/kztBase_Classes.h"

namespace kzt {

enum TkztOAuth2GrantTypes { auth2Code, auth2ClientCredentials };

class TkztHTTPOAuth2_Options {
 public:
  virtual ~TkztHTTPOAuth2_Options() = default;
  // Copies everything but State.
  virtual void Assign(const TkztHTTPOAuth2_Options& ASource);

  // The state of the authorization request; reading it while empty makes a
  // new random one.
  std::string GetState();
  // Setting the state (a new flow) makes it usable once more.
  void SetState(const std::string& AValue);
  // True, once, for the state of the flow under way: the state is spent by
  // the redirect that brought it, so a replay of that redirect (with another
  // code) is refused. AExpected is the state awaited, empty once spent.
  bool TakeState(const std::string& AState, std::string& AExpected);

  std::string ClientId;
  std::string ClientSecret;
  TkztOAuth2GrantTypes GrantType = auth2Code;
  std::string Username;  // not empty: token requests carry Basic credentials
  std::string Password;

 private:
  std::mutex FStateLock;  // guards FState, FStateSpent
  std::string FState;
  bool FStateSpent = false;
};

// Settings of the HTTP client that makes the token requests. Certificates
// are verified by default.
class TkztHTTPClient_Options {
 public:
  TkztHTTPClient_Options();
  TkztHTTPClient_Options(const TkztHTTPClient_Options&) = delete;
  TkztHTTPClient_Options& operator=(const TkztHTTPClient_Options&) = delete;
  virtual ~TkztHTTPClient_Options() = default;
  virtual void Assign(const TkztHTTPClient_Options& ASource);

  TkztIdHTTPTLS_Options& GetTLSOptions() { return *FTLSOptions; }
  void SetTLSOptions(const TkztIdHTTPTLS_Options& AValue) { FTLSOptions->Assign(AValue); }
  TkztHttpLogFile& GetLogOptions() { return *FLogOptions; }
  void SetLogOptions(const TkztHttpLogFile& AValue) { FLogOptions->Assign(AValue); }

 private:
  std::unique_ptr<TkztIdHTTPTLS_Options> FTLSOptions;
  std::unique_ptr<TkztHttpLogFile> FLogOptions;
};

class TkztHTTPComponentClient_OAuth2;

using TkztOnAuth2BeforeAuthorizeCode =
    std::function<void(TkztHTTPComponentClient_OAuth2* Sender, std::string& URL, bool& Handled)>;
using TkztOnAuth2AfterAuthorizeCode = std::function<void(
    TkztHTTPComponentClient_OAuth2* Sender, const std::string& Code, const std::string& State,
    const std::string& Scope, const std::string& RawParams, bool& Handled)>;
using TkztOnAuth2ErrorAuthorizeCode =
    std::function<void(TkztHTTPComponentClient_OAuth2* Sender, const std::string& Error,
                       const std::string& Error_Description, const std::string& Error_URI,
                       const std::string& State, const std::string& RawParams)>;
using TkztOnAuth2BeforeAccessToken =
    std::function<void(TkztHTTPComponentClient_OAuth2* Sender, std::string& URL,
                       std::string& Parameters, bool& Handled)>;
using TkztOnAuth2AfterAccessToken = std::function<void(
    TkztHTTPComponentClient_OAuth2* Sender, const std::string& Access_Token,
    const std::string& Token_Type, const std::string& Expires_In, const std::string& Refresh_Token,
    const std::string& Scope, const std::string& RawParams, bool& Handled)>;
using TkztOnAuth2ErrorAccessToken =
    std::function<void(TkztHTTPComponentClient_OAuth2* Sender, const std::string& Error,
                       const std::string& Error_Description, const std::string& Error_URI,
                       const std::string& RawParams)>;
using TkztOnAuth2BeforeRefreshToken = TkztOnAuth2BeforeAccessToken;
using TkztOnAuth2AfterRefreshToken = TkztOnAuth2AfterAccessToken;
using TkztOnAuth2ErrorRefreshToken = TkztOnAuth2ErrorAccessToken;
using TkztOnAuth2HTTPResponse =
    std::function<void(TkztHTTPComponentClient_OAuth2* Sender, int32_t& Code, std::string& Text)>;

// The members of a token reply, as texts (a missing member is empty).
struct TkztOAuth2TokenReply {
  std::string Access_Token, Token_Type, Expires_In, Refresh_Token, Scope;
};
TkztOAuth2TokenReply kztParseOAuth2TokenReply(const std::string& ABody);

// Percent-encodes a form or query value on its own: everything but letters,
// digits, "-._~" and ":" "/".
std::string kztOAuth2EncodeValue(const std::string& AValue);

class TkztHTTPComponentClient_OAuth2 : public TkztHTTPComponentClient_OAuth {
 public:
  TkztHTTPComponentClient_OAuth2();
  ~TkztHTTPComponentClient_OAuth2() override;

  TkztHTTPOAuth2_Options& GetOAuth2Options() { return *FOAuth2Options; }
  void SetOAuth2Options(const TkztHTTPOAuth2_Options& AValue) { FOAuth2Options->Assign(AValue); }
  TkztHTTPClient_Options& GetHTTPClientOptions() { return *FHTTPClientOptions; }
  void SetHTTPClientOptions(const TkztHTTPClient_Options& AValue) {
    FHTTPClientOptions->Assign(AValue);
  }

  void Start() override;
  // Stops the local listener and the refresh timer.
  void Stop() override;
  // Runs the refresh grant now with that token (which is stored).
  void Refresh(const std::string& aRefreshToken);

  void OnLocalServerCommandGetEvent(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                                    TIdHTTPResponseInfo& AResponseInfo) override;

  virtual void OnRefreshTimerEvent(TkztTimer* Sender);
  virtual void OnRefreshTimerExceptionEvent(TkztTimer* Sender, const std::exception& E);
  // The token request for a code; True for a status 200 to 299.
  virtual bool DoAccessTokenRequest(const std::string& aCode, std::string& aText,
                                    std::string& aBody);
  virtual std::string GetAuthorizeURL();
  virtual void DoAuthorizeCode();
  virtual void DoStart();
  virtual bool DoBeforeAuthorizeCode(std::string& URL);
  virtual bool DoAfterAuthorizeCode(const std::string& Code, const std::string& State,
                                    const std::string& Scope, const std::string& RawParams);
  virtual bool DoBeforeAccessToken(std::string& URL, std::string& Parameters);
  virtual bool DoAfterAccessToken(const TkztOAuth2TokenReply& AReply, const std::string& RawParams);
  virtual void DoErrorAccessToken(const std::string& Error, const std::string& Error_Description,
                                  const std::string& Error_URI, const std::string& RawParams);
  virtual bool DoBeforeRefreshToken(std::string& URL, std::string& Parameters);
  virtual bool DoAfterRefreshToken(const TkztOAuth2TokenReply& AReply,
                                   const std::string& RawParams);
  virtual void DoErrorRefreshToken(const std::string& Error, const std::string& Error_Description,
                                   const std::string& Error_URI, const std::string& RawParams);
  virtual void DoHTTPResponse(int32_t& Code, std::string& Text);
  virtual void DoErrorAuthorizeCode(const std::string& Error, const std::string& Error_Description,
                                    const std::string& Error_URI, const std::string& State,
                                    const std::string& RawParams);

  // The stored refresh token and expiry (seconds, from the last reply).
  std::string GetRefreshToken() const;
  int32_t GetExpiry() const;
  // Milliseconds of the armed refresh timer; 0 when none is armed.
  int32_t GetRefreshTimerInterval() const;

  TkztOnAuth2BeforeAuthorizeCode OnBeforeAuthorizeCode;
  TkztOnAuth2AfterAuthorizeCode OnAfterAuthorizeCode;
  TkztOnAuth2ErrorAuthorizeCode OnErrorAuthorizeCode;
  TkztOnAuth2BeforeAccessToken OnBeforeAccessToken;
  TkztOnAuth2AfterAccessToken OnAfterAccessToken;
  TkztOnAuth2ErrorAccessToken OnErrorAccessToken;
  TkztOnAuth2BeforeRefreshToken OnBeforeRefreshToken;
  TkztOnAuth2AfterRefreshToken OnAfterRefreshToken;
  TkztOnAuth2ErrorRefreshToken OnErrorRefreshToken;
  TkztOnAuth2HTTPResponse OnHTTPResponse;

 protected:
  void RequestAccessToken(const std::string& aCode, int32_t& aStatus, std::string& aText,
                          std::string& aBody);
  void RequestClientCredentials();
  void ReadAccessTokenResponse(const std::string& ABody, int32_t& aStatus, std::string& aText);
  void ReadAccessTokenError(const std::string& AText);
  void ReadRefreshTokenError(const std::string& AText);
  void ReadRefreshTokenResponse(const std::string& ABody);
  void DoRefresh(const std::string& aRefreshToken);
  void StartRefreshTimer(int64_t ASeconds);
  void StopRefreshTimer();

 private:
  std::unique_ptr<TkztIdHTTP> CreateHTTPClient();
  std::string CommonFormTail(bool AWithRedirect);
  static bool IsHTTPS(const std::string& AURL);
  // AFlow: the flow whose redirect the handler answered; a flow started
  // since keeps its listener.
  void StopLocalServerLater(uint64_t AFlow);
  void SendThenStopLocalServer(TIdHTTPResponseInfo& AResponseInfo, uint64_t AFlow);
  uint64_t CurrentFlow() const;
  void JoinStopThread();

  std::unique_ptr<TkztHTTPOAuth2_Options> FOAuth2Options;
  std::unique_ptr<TkztHTTPClient_Options> FHTTPClientOptions;
  // guards FRefreshTimer, FRefreshToken, FExpiry, FRefreshing, FDestroying, FFlow
  mutable std::mutex FStateLock;
  uint64_t FFlow = 0;                    // counts the flows started
  std::condition_variable FRefreshIdle;  // FRefreshing fell to 0
  int32_t FRefreshing = 0;               // timer ticks running a refresh
  bool FDestroying = false;
  std::unique_ptr<TkztTimer> FRefreshTimer;
  std::string FRefreshToken;
  int32_t FExpiry = 0;
  std::mutex FStopThreadLock;  // guards FStopThread
  std::thread FStopThread;     // stops the listener after an error in its handler
};

}  // namespace kzt
