/*
 * Obtains OAuth2 access tokens and keeps them renewed. Start opens a local listener and then
 * either sends the browser to the authorization page or asks for a token with the client
 * credentials. The browser's redirect reaches OnLocalServerCommandGetEvent, which checks the state
 * and exchanges the code for a token; a refresh token with a long enough lifetime then arms a
 * timer that repeats the renewal. Application threads, listener connections, timer ticks and a
 * helper thread meet here, so tokens, timer and flow number are guarded by FStateLock. FFlow tells
 * a late stop whether a newer flow has begun.
 */
#include "authorization/kztHTTP_OAuth2_Client.h"

#include <charconv>

#include "core/kztBase_Helpers.h"
#include "core/kztHTTP_Helpers.h"
#include "core/kztJSON.h"
#include "platform/SysUtils.h"
#include "platform/net/IdHTTP.h"

namespace kzt {

namespace {

constexpr const char* kSuccessText =
    "The operation was successful, you can close your browser now.";

// An absent member and an empty one both give an empty string, so callers test only for emptiness.
std::string JSONMember(TkztJSON& AJSON, const char* AName) {
  std::shared_ptr<IkztObjectJSON> node = AJSON.GetNode(AName);
  return node ? node->GetValue() : std::string();
}

// Seconds of an expires_in text; 0 when it is empty or not a whole number
// (no refresh timer is armed then).
int32_t ParseExpiry(const std::string& AText) {
  int64_t value = 0;
  const char* end = AText.data() + AText.size();
  // The whole text must be consumed: "3600" gives 3600, but "3600s" stops at the "s" and gives 0.
  // A value such as 5000000000 fits the 64-bit parse and is capped at 2147483647, while one too
  // large even for 64 bits sets ec and gives 0.
  auto [ptr, ec] = std::from_chars(AText.data(), end, value);
  if (ec != std::errc() || ptr != end || value < 0) return 0;
  return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

}  // namespace

std::string kztOAuth2EncodeValue(const std::string& AValue) {
  return kztPercentEncode(AValue, ":/");
}

TkztOAuth2TokenReply kztParseOAuth2TokenReply(const std::string& ABody) {
  TkztJSON json;
  json.Read(ABody);
  TkztOAuth2TokenReply reply;
  reply.Access_Token = JSONMember(json, "access_token");
  reply.Token_Type = JSONMember(json, "token_type");
  reply.Expires_In = JSONMember(json, "expires_in");
  reply.Refresh_Token = JSONMember(json, "refresh_token");
  reply.Scope = JSONMember(json, "scope");
  return reply;
}

// ---- Options ------------------------------------------------------------------

void TkztHTTPOAuth2_Options::Assign(const TkztHTTPOAuth2_Options& ASource) {
  // The state is left out on purpose of the copy: it belongs to the flow running on this object,
  // not to its settings.
  if (&ASource == this) return;
  ClientId = ASource.ClientId;
  ClientSecret = ASource.ClientSecret;
  Username = ASource.Username;
  Password = ASource.Password;
  GrantType = ASource.GrantType;
}

// Creates the state on first use and then returns the same one until SetState changes it, so the
// authorization URL and the later comparison agree.
std::string TkztHTTPOAuth2_Options::GetState() {
  std::lock_guard<std::mutex> lock(FStateLock);
  if (FState.empty()) FState = kztNewGuid();
  return FState;
}

// Also makes the state usable again after TakeState spent it. An empty value makes the next
// GetState or TakeState create a new one.
void TkztHTTPOAuth2_Options::SetState(const std::string& AValue) {
  std::lock_guard<std::mutex> lock(FStateLock);
  FState = AValue;
  FStateSpent = false;
}

// Compares and spends the state under one lock, so of two redirects arriving together with the
// right state only one succeeds. AExpected gets the awaited value, or an empty string once it has
// been spent.
bool TkztHTTPOAuth2_Options::TakeState(const std::string& AState, std::string& AExpected) {
  std::lock_guard<std::mutex> lock(FStateLock);
  // Without this, a redirect lacking a state would equal a state that was not set yet.
  if (FState.empty()) FState = kztNewGuid();
  AExpected = FStateSpent ? std::string() : FState;
  if (FStateSpent || AState != FState) return false;
  FStateSpent = true;
  return true;
}

TkztHTTPClient_Options::TkztHTTPClient_Options()
    : FTLSOptions(std::make_unique<TkztIdHTTPTLS_Options>()),
      FLogOptions(std::make_unique<TkztHttpLogFile>()) {}

void TkztHTTPClient_Options::Assign(const TkztHTTPClient_Options& ASource) {
  if (&ASource == this) return;
  FTLSOptions->Assign(*ASource.FTLSOptions);
  FLogOptions->Assign(*ASource.FLogOptions);
}

// ---- The client -----------------------------------------------------------------

TkztHTTPComponentClient_OAuth2::TkztHTTPComponentClient_OAuth2()
    : FOAuth2Options(std::make_unique<TkztHTTPOAuth2_Options>()),
      FHTTPClientOptions(std::make_unique<TkztHTTPClient_Options>()) {}

TkztHTTPComponentClient_OAuth2::~TkztHTTPComponentClient_OAuth2() {
  // A tick that already let go of its timer still runs on this object: wait
  // for it to end.
  {
    std::unique_lock<std::mutex> lock(FStateLock);
    // From here new ticks return at once, and the wait covers those already counted. The object
    // must not be destroyed from within a tick, for example in a token event raised by a renewal,
    // as the wait would then be for its own caller.
    FDestroying = true;
    FRefreshIdle.wait(lock, [this] { return FRefreshing == 0; });
  }
  // Comes after the wait because the last tick may have armed a new timer when its renewal
  // succeeded.
  StopRefreshTimer();
  JoinStopThread();
  // The listener's handler calls into this object: stop it while it is whole.
  StopLocalServer();
}

// Returned as a copy made under the lock, since listener and timer threads replace the token.
std::string TkztHTTPComponentClient_OAuth2::GetRefreshToken() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FRefreshToken;
}

int32_t TkztHTTPComponentClient_OAuth2::GetExpiry() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FExpiry;
}

// In milliseconds, and 0 while no timer is held, which includes the time a tick spends renewing.
int32_t TkztHTTPComponentClient_OAuth2::GetRefreshTimerInterval() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FRefreshTimer ? FRefreshTimer->GetInterval() : 0;
}

void TkztHTTPComponentClient_OAuth2::Start() {
  DoStart();
}

void TkztHTTPComponentClient_OAuth2::Stop() {
  // A stop still running on the helper thread is finished first, so the two do not stop the
  // listener at the same time. The timer goes last because a redirect served while the listener is
  // still up may arm one.
  JoinStopThread();
  StopLocalServer();
  StopRefreshTimer();
}

void TkztHTTPComponentClient_OAuth2::Refresh(const std::string& aRefreshToken) {
  DoRefresh(aRefreshToken);
}

void TkztHTTPComponentClient_OAuth2::DoStart() {
  {
    // The number goes up before the helper thread is joined, so a helper that has not yet compared
    // it leaves the new flow alone. Clearing the token keeps a tick left from the previous flow
    // from renewing with it.
    std::lock_guard<std::mutex> lock(FStateLock);
    FRefreshToken.clear();
    ++FFlow;
  }
  // A stop decided for the last flow ends before this one's listener
  // starts; one decided later sees this flow and leaves the listener be.
  JoinStopThread();
  try {
    StartLocalServer();
    if (FOAuth2Options->GrantType == auth2Code)
      DoAuthorizeCode();
    else
      RequestClientCredentials();
  } catch (...) {
    // The listener was started first so that it is ready for the redirect; if the rest fails, it
    // must not stay open. The caller still gets the exception.
    StopLocalServer();
    throw;
  }
}

void TkztHTTPComponentClient_OAuth2::DoAuthorizeCode() {
  TkztHTTPOAuth_AuthorizationServer& server = GetAuthorizationServerOptions();
  if (server.AuthURL.empty()) throw Exception("Authentication URL must not be empty.");
  if (server.TokenURL.empty()) throw Exception("Token URL must not be empty.");
  if (FOAuth2Options->ClientId.empty()) throw Exception("Client ID must not be empty.");
  // Forces a fresh state for this flow, created when GetAuthorizeURL asks for it, so a redirect
  // belonging to an earlier flow no longer matches.
  FOAuth2Options->SetState("");
  std::string url = GetAuthorizeURL();
  // The handler may change the URL, or mark it handled and open it in its own way; the listener
  // then goes on waiting for the redirect.
  if (!DoBeforeAuthorizeCode(url)) return;
  if (!LaunchBrowser(url)) throw Exception("WebBrowser cannot be opened.");
}

std::string TkztHTTPComponentClient_OAuth2::GetAuthorizeURL() {
  std::string params = "response_type=code";
  if (!FOAuth2Options->ClientId.empty())
    params += "&client_id=" + kztOAuth2EncodeValue(FOAuth2Options->ClientId);
  const std::string redirect = GetLocalServerOptions().GetURL();
  if (!redirect.empty()) params += "&redirect_uri=" + kztOAuth2EncodeValue(redirect);
  // The scope is encoded here, so the unencoded form is taken; the token requests append
  // GetScope() as it is.
  params += "&scope=" + kztOAuth2EncodeValue(GetAuthorizationServerOptions().GetScopeUnEncoded());
  params += "&state=" + kztOAuth2EncodeValue(FOAuth2Options->GetState());
  return GetAuthorizationServerOptions().AuthURL + "?" + params;
}

void TkztHTTPComponentClient_OAuth2::OnLocalServerCommandGetEvent(
    TIdContext*, TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo) {
  // Every answer is plain text: the token server's error text may carry
  // what the redirect brought, and it must never run as a page of this
  // listener's origin.
  AResponseInfo.ContentType = "text/plain; charset=utf-8";
  // Read before any event runs. A handler may start the next flow, and a stop requested for this
  // request must not hit that flow's listener.
  const uint64_t flow = CurrentFlow();
  // Browsers ask for this icon by themselves. It carries no state, so without this exit it would
  // be reported as a state mismatch and stop the listener.
  if (ARequestInfo.Document == "/favicon.ico") {
    AResponseInfo.ResponseNo = 404;
    return;
  }
  std::string code, state, scope, error, errorDescription, errorURI, rawParams;
  // Names are matched exactly, and of a repeated name the last value counts; rawParams keeps every
  // pair in order of arrival.
  for (int i = 0; i < ARequestInfo.Params.Count(); ++i) {
    const std::string& name = ARequestInfo.Params.Names(i);
    const std::string& value = ARequestInfo.Params.ValueFromIndex(i);
    rawParams += name + "=" + value + "\r\n";
    if (name == "code")
      code = value;
    else if (name == "state")
      state = value;
    else if (name == "scope")
      scope = value;
    else if (name == "error")
      error = value;
    else if (name == "error_description")
      errorDescription = value;
    else if (name == "error_uri")
      errorURI = value;
  }
  std::string expected;
  // Comes before the error and the code are looked at, so a redirect of some other origin can
  // neither start a token request nor pass for the server's error. A repeat of an accepted
  // redirect fails here too, since its state is spent.
  if (!FOAuth2Options->TakeState(state, expected)) {
    DoErrorAuthorizeCode(
        error,
        Format("State Value %s is different from request %s", state.c_str(), expected.c_str()),
        errorURI, state, rawParams);
    AResponseInfo.ResponseNo = 500;
    SendThenStopLocalServer(AResponseInfo, flow);
    return;
  }
  if (!error.empty()) {
    DoErrorAuthorizeCode(error, errorDescription, errorURI, state, rawParams);
    SendThenStopLocalServer(AResponseInfo, flow);
    return;
  }
  // A handler that sets handled takes over the code, and no token request is made here.
  if (!DoAfterAuthorizeCode(code, state, scope, rawParams)) return;
  int32_t status = 0;
  std::string text, body;
  RequestAccessToken(code, status, text, body);
  // The handler sees the outcome of the token request and may change the status and text before
  // they go to the browser.
  DoHTTPResponse(status, text);
  AResponseInfo.ResponseNo = status;
  AResponseInfo.ContentText = text;
}

void TkztHTTPComponentClient_OAuth2::SendThenStopLocalServer(TIdHTTPResponseInfo& AResponseInfo,
                                                             uint64_t AFlow) {
  // The browser gets its answer before the listener goes away.
  AResponseInfo.CloseConnection = true;
  AResponseInfo.WriteHeader();
  AResponseInfo.WriteContent();
  AResponseInfo.SendBody = false;  // written: the server's own write adds nothing
  StopLocalServerLater(AFlow);
}

void TkztHTTPComponentClient_OAuth2::StopLocalServerLater(uint64_t AFlow) {
  // The listener cannot be stopped from its own connection thread: a helper
  // thread stops it once this answer is written. The application may have
  // started the next flow meanwhile (from the error event): its listener
  // stays.
  std::lock_guard<std::mutex> lock(FStopThreadLock);
  // A std::thread stays joinable after its function ends, until JoinStopThread collects it.
  // Assigning over a joinable one would terminate the program.
  if (FStopThread.joinable()) return;  // a stop is under way already
  FStopThread = std::thread([this, AFlow] {
    if (CurrentFlow() == AFlow) StopLocalServer();
  });
}

uint64_t TkztHTTPComponentClient_OAuth2::CurrentFlow() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FFlow;
}

void TkztHTTPComponentClient_OAuth2::JoinStopThread() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(FStopThreadLock);
    // Moved out under the lock and joined outside it, so a connection thread in
    // StopLocalServerLater is not held up during the join, and a second caller finds nothing to
    // join.
    thread = std::move(FStopThread);
  }
  if (thread.joinable()) thread.join();
}

// Each request gets its own client, so a renewal on the timer thread shares no connection state
// with a request made elsewhere. Basic authentication is used only with a user name, and logging
// only with a log file name.
std::unique_ptr<TkztIdHTTP> TkztHTTPComponentClient_OAuth2::CreateHTTPClient() {
  auto http = std::make_unique<TkztIdHTTP>();
  if (!FOAuth2Options->Username.empty()) {
    http->Request.BasicAuthentication = true;
    http->Request.Username = FOAuth2Options->Username;
    http->Request.Password = FOAuth2Options->Password;
  }
  http->Request.Accept = "application/json";
  http->Request.ContentType = "application/x-www-form-urlencoded";
  http->SetTLSOptions(FHTTPClientOptions->GetTLSOptions());
  http->SetLog(!FHTTPClientOptions->GetLogOptions().FileName.empty());
  http->SetLogOptions(FHTTPClientOptions->GetLogOptions());
  return http;
}

// Every piece starts with "&", so the result has to follow a form that already has a field. The
// redirect address goes with a code because the server compares it with the one in the
// authorization request; a refresh leaves it out.
std::string TkztHTTPComponentClient_OAuth2::CommonFormTail(bool AWithRedirect) {
  std::string form;
  if (AWithRedirect) {
    const std::string redirect = GetLocalServerOptions().GetURL();
    if (!redirect.empty()) form += "&redirect_uri=" + kztOAuth2EncodeValue(redirect);
  }
  if (!FOAuth2Options->ClientId.empty())
    form += "&client_id=" + kztOAuth2EncodeValue(FOAuth2Options->ClientId);
  if (!FOAuth2Options->ClientSecret.empty())
    form += "&client_secret=" + kztOAuth2EncodeValue(FOAuth2Options->ClientSecret);
  return form;
}

// Client secrets, codes and refresh tokens travel only over TLS.
bool TkztHTTPComponentClient_OAuth2::IsHTTPS(const std::string& AURL) {
  return AURL.size() > 8 && LowerCase(AURL.substr(0, 8)) == "https://";
}

// A 200 reply without an access token does not count as success, because ReadAccessTokenResponse
// has changed its status to 500 by then.
bool TkztHTTPComponentClient_OAuth2::DoAccessTokenRequest(const std::string& aCode,
                                                          std::string& aText, std::string& aBody) {
  int32_t status = 0;
  RequestAccessToken(aCode, status, aText, aBody);
  return status >= 200 && status <= 299;
}

// Status and texts are dropped here; the application learns the outcome through the token and
// error events.
void TkztHTTPComponentClient_OAuth2::RequestClientCredentials() {
  int32_t status = 0;
  std::string text, body;
  RequestAccessToken("", status, text, body);
}

// Once the before-event has let the request through, failures are not thrown but reported as a
// status, a text and an error event. With the code grant aCode is sent; otherwise it is ignored
// and the scope is sent instead.
void TkztHTTPComponentClient_OAuth2::RequestAccessToken(const std::string& aCode, int32_t& aStatus,
                                                        std::string& aText, std::string& aBody) {
  aStatus = 0;
  aText.clear();
  aBody.clear();
  std::unique_ptr<TkztIdHTTP> http = CreateHTTPClient();
  std::string form;
  if (FOAuth2Options->GrantType == auth2Code)
    form = "grant_type=authorization_code&code=" + kztOAuth2EncodeValue(aCode);
  else
    form = "grant_type=client_credentials&scope=" + GetAuthorizationServerOptions().GetScope();
  form += CommonFormTail(true);
  std::string url = GetAuthorizationServerOptions().TokenURL;
  if (!DoBeforeAccessToken(url, form)) return;
  try {
    // Checked after the event, because the handler may have replaced the URL.
    if (!IsHTTPS(url)) {
      aStatus = 500;
      aText = "The token URL must be an https address.";
      DoErrorAccessToken("invalid_request", aText, "", "");
      return;
    }
    TStringStream source(form);
    try {
      aBody = http->Post(url, source);
      aStatus = http->Response.ResponseCode;
    } catch (const EIdHTTPProtocolException& E) {
      aStatus = E.ErrorCode;
      aText = E.ErrorMessage;
      // OAuth2 servers describe a refused request as JSON under status 400, so only that text is
      // parsed; other statuses are passed on as plain text.
      if (E.ErrorCode == 400)
        ReadAccessTokenError(aText);
      else
        DoErrorAccessToken("invalid_request", aText, "", "");
      return;
    }
    if (aStatus == 200)
      aText = kSuccessText;
    else
      DoErrorAccessToken("invalid_request", aBody, "", "");
    ReadAccessTokenResponse(aBody, aStatus, aText);
  } catch (const std::exception& E) {
    // Also reached when the reply cannot be parsed or when an application handler called during
    // the request throws.
    aStatus = 500;
    aText = E.what();
    DoErrorAccessToken("invalid_request", aText, "", "");
  }
}

void TkztHTTPComponentClient_OAuth2::ReadAccessTokenResponse(const std::string& ABody,
                                                             int32_t& aStatus, std::string& aText) {
  const TkztOAuth2TokenReply reply = kztParseOAuth2TokenReply(ABody);
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    // A new grant replaces the old one entirely: if the reply brings no refresh token, the
    // previous one must not be used again.
    FRefreshToken.clear();
  }
  if (reply.Access_Token.empty()) {
    // A reply without a token is no success, whatever its status said.
    if (aStatus == 200) {
      aStatus = 500;
      aText = "The token reply holds no access_token.";
      DoErrorAccessToken("invalid_request", aText, "", ABody);
    }
    return;
  }
  // When the handler takes the token over, neither refresh token nor expiry is stored and no timer
  // starts.
  if (!DoAfterAccessToken(reply, ABody)) return;
  // An expires_in of 3600 with a refresh token arms the timer for 1800 seconds; 60 or less, or a
  // missing value, arms none.
  int32_t expiry = ParseExpiry(reply.Expires_In);
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    FRefreshToken = reply.Refresh_Token;
    FExpiry = expiry;
  }
  if (!reply.Refresh_Token.empty() && expiry > 60) StartRefreshTimer(expiry / 2);
}

namespace {

// Members that are missing from the reply come back as empty strings.
void ReadErrorReply(const std::string& AText, std::string& AError, std::string& ADescription,
                    std::string& AURI) {
  TkztJSON json;
  json.Read(AText);
  AError = JSONMember(json, "error");
  ADescription = JSONMember(json, "error_description");
  AURI = JSONMember(json, "error_uri");
}

}  // namespace

void TkztHTTPComponentClient_OAuth2::ReadAccessTokenError(const std::string& AText) {
  std::string error, description, uri;
  ReadErrorReply(AText, error, description, uri);
  DoErrorAccessToken(error, description, uri, AText);
}

void TkztHTTPComponentClient_OAuth2::ReadRefreshTokenError(const std::string& AText) {
  std::string error, description, uri;
  ReadErrorReply(AText, error, description, uri);
  DoErrorRefreshToken(error, description, uri, AText);
}

// Runs on the caller's thread or on a timer tick. Only protocol errors become error events here;
// other exceptions, such as a failed connection, reach the caller of Refresh or the timer's
// exception handler.
void TkztHTTPComponentClient_OAuth2::DoRefresh(const std::string& aRefreshToken) {
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    // Stored before the request because the reply may bring no new refresh token, and this one
    // then stays in use.
    FRefreshToken = aRefreshToken;
  }
  std::unique_ptr<TkztIdHTTP> http = CreateHTTPClient();
  std::string form =
      "grant_type=refresh_token&refresh_token=" + kztOAuth2EncodeValue(aRefreshToken) +
      "&scope=" + GetAuthorizationServerOptions().GetScope() + CommonFormTail(false);
  std::string url = GetAuthorizationServerOptions().TokenURL;
  if (!DoBeforeRefreshToken(url, form)) return;
  // Tested after the event for the same reason as in RequestAccessToken: the URL may have been
  // changed.
  if (!IsHTTPS(url)) {
    DoErrorRefreshToken("invalid_request", "The token URL must be an https address.", "", "");
    return;
  }
  TStringStream source(form);
  std::string body;
  try {
    body = http->Post(url, source);
  } catch (const EIdHTTPProtocolException& E) {
    if (E.ErrorCode == 400)
      ReadRefreshTokenError(E.ErrorMessage);
    else
      DoErrorRefreshToken("invalid_request", E.ErrorMessage, "", "");
    return;
  }
  if (http->Response.ResponseCode == 200) ReadRefreshTokenResponse(body);
}

void TkztHTTPComponentClient_OAuth2::ReadRefreshTokenResponse(const std::string& ABody) {
  const TkztOAuth2TokenReply reply = kztParseOAuth2TokenReply(ABody);
  if (reply.Access_Token.empty()) {
    DoErrorRefreshToken("invalid_request", "The token reply holds no access_token.", "", ABody);
    return;
  }
  if (!DoAfterRefreshToken(reply, ABody)) return;
  // A lifetime of 3600 renews after 1800 seconds. A lifetime of 1 is raised to a 1-second wait,
  // since 1 / 2 is 0 and would arm nothing, and 0 leaves the timer off.
  int32_t expiry = ParseExpiry(reply.Expires_In);
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    // A server may omit the refresh token when the old one stays valid, so an empty value must not
    // erase it.
    if (!reply.Refresh_Token.empty()) FRefreshToken = reply.Refresh_Token;
    FExpiry = expiry;
  }
  // Renew at half the lifetime, so the token in use never runs out first.
  if (expiry > 0) StartRefreshTimer(expiry > 1 ? expiry / 2 : 1);
}

// The timer is taken out under the lock and freed after it, because a tick needs the same lock.
void TkztHTTPComponentClient_OAuth2::StopRefreshTimer() {
  std::unique_ptr<TkztTimer> timer;
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    timer = std::move(FRefreshTimer);
  }
  kztFreeThread(timer);
}

void TkztHTTPComponentClient_OAuth2::StartRefreshTimer(int64_t ASeconds) {
  StopRefreshTimer();
  // The interval is a 32-bit count of milliseconds, so the limit is 2147483 seconds, which gives
  // 2147483000. Anything above would overflow and arms no timer.
  if (ASeconds <= 0 || ASeconds > INT32_MAX / 1000) return;
  auto timer = std::make_unique<TkztTimer>();
  timer->DebugName = "OAuth2 Timer";
  timer->SetInterval(static_cast<int32_t>(ASeconds * 1000));
  timer->OnTimer = [this](TkztTimer* Sender) { OnRefreshTimerEvent(Sender); };
  timer->OnException = [this](TkztTimer* Sender, const std::exception& E) {
    OnRefreshTimerExceptionEvent(Sender, E);
  };
  // Another thread may have stored a timer since StopRefreshTimer ran; it is swapped out here and
  // freed once the lock is released.
  std::unique_ptr<TkztTimer> previous;
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    previous = std::move(FRefreshTimer);
    FRefreshTimer = std::move(timer);
    // Enabled while the lock is held: afterwards another thread may already have moved the timer
    // out of FRefreshTimer, leaving a null pointer.
    FRefreshTimer->SetEnabled(true);
  }
  kztFreeThread(previous);
}

void TkztHTTPComponentClient_OAuth2::OnRefreshTimerEvent(TkztTimer*) {
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    // Checked and counted under one lock, so the destructor either sees this tick in FRefreshing
    // or the tick sees FDestroying.
    if (FDestroying) return;
    ++FRefreshing;
  }
  // Counts the tick down on every way out, also when DoRefresh throws. The notification is sent
  // under the lock, so the waiting destructor cannot go on to destroy the condition variable while
  // it is being used.
  struct TDone {
    TkztHTTPComponentClient_OAuth2* Self;
    ~TDone() {
      std::lock_guard<std::mutex> lock(Self->FStateLock);
      if (--Self->FRefreshing == 0) Self->FRefreshIdle.notify_all();
    }
  } done{this};
  // Makes the timer fire once per arming; a successful renewal with a positive lifetime arms the
  // next one.
  StopRefreshTimer();
  const std::string token = GetRefreshToken();
  if (!token.empty()) DoRefresh(token);
}

void TkztHTTPComponentClient_OAuth2::OnRefreshTimerExceptionEvent(TkztTimer*,
                                                                  const std::exception& E) {
  // Covers exceptions that escaped a tick, which has no caller to receive them.
  if (GetOnAuthTokenError()) DoAuthTokenError("TimerException", E.what(), "");
}

// ---- Events -----------------------------------------------------------------------

bool TkztHTTPComponentClient_OAuth2::DoBeforeAuthorizeCode(std::string& URL) {
  // The Before and After methods share this pattern: true means go on, and without a handler the
  // default is to go on. URL is passed by reference, so the caller continues with the handler's
  // version.
  bool handled = false;
  if (OnBeforeAuthorizeCode) OnBeforeAuthorizeCode(this, URL, handled);
  return !handled;
}

bool TkztHTTPComponentClient_OAuth2::DoAfterAuthorizeCode(const std::string& Code,
                                                          const std::string& State,
                                                          const std::string& Scope,
                                                          const std::string& RawParams) {
  bool handled = false;
  if (OnAfterAuthorizeCode) OnAfterAuthorizeCode(this, Code, State, Scope, RawParams, handled);
  return !handled;
}

// The specific event comes first, then the general token error, which is raised whether or not the
// first has a handler.
void TkztHTTPComponentClient_OAuth2::DoErrorAuthorizeCode(const std::string& Error,
                                                          const std::string& Error_Description,
                                                          const std::string& Error_URI,
                                                          const std::string& State,
                                                          const std::string& RawParams) {
  if (OnErrorAuthorizeCode)
    OnErrorAuthorizeCode(this, Error, Error_Description, Error_URI, State, RawParams);
  DoAuthTokenError(Error, Error_Description, RawParams);
}

bool TkztHTTPComponentClient_OAuth2::DoBeforeAccessToken(std::string& URL,
                                                         std::string& Parameters) {
  // Both the address and the form body can be rewritten here, just before they are sent.
  bool handled = false;
  if (OnBeforeAccessToken) OnBeforeAccessToken(this, URL, Parameters, handled);
  return !handled;
}

bool TkztHTTPComponentClient_OAuth2::DoAfterAccessToken(const TkztOAuth2TokenReply& R,
                                                        const std::string& RawParams) {
  bool handled = false;
  if (OnAfterAccessToken)
    OnAfterAccessToken(this, R.Access_Token, R.Token_Type, R.Expires_In, R.Refresh_Token, R.Scope,
                       RawParams, handled);
  // A handled token is not announced through DoAuthToken as well, so the application receives it
  // one way only.
  if (!handled) DoAuthToken(R.Token_Type, R.Access_Token, RawParams);
  return !handled;
}

void TkztHTTPComponentClient_OAuth2::DoErrorAccessToken(const std::string& Error,
                                                        const std::string& Error_Description,
                                                        const std::string& Error_URI,
                                                        const std::string& RawParams) {
  if (OnErrorAccessToken) OnErrorAccessToken(this, Error, Error_Description, Error_URI, RawParams);
  DoAuthTokenError(Error, Error_Description, RawParams);
}

bool TkztHTTPComponentClient_OAuth2::DoBeforeRefreshToken(std::string& URL,
                                                          std::string& Parameters) {
  bool handled = false;
  if (OnBeforeRefreshToken) OnBeforeRefreshToken(this, URL, Parameters, handled);
  return !handled;
}

bool TkztHTTPComponentClient_OAuth2::DoAfterRefreshToken(const TkztOAuth2TokenReply& R,
                                                         const std::string& RawParams) {
  bool handled = false;
  if (OnAfterRefreshToken)
    OnAfterRefreshToken(this, R.Access_Token, R.Token_Type, R.Expires_In, R.Refresh_Token, R.Scope,
                        RawParams, handled);
  // As after the first token, handled stops both the general announcement and the storing and
  // re-arming in the caller.
  if (!handled) DoAuthToken(R.Token_Type, R.Access_Token, RawParams);
  return !handled;
}

void TkztHTTPComponentClient_OAuth2::DoErrorRefreshToken(const std::string& Error,
                                                         const std::string& Error_Description,
                                                         const std::string& Error_URI,
                                                         const std::string& RawParams) {
  if (OnErrorRefreshToken)
    OnErrorRefreshToken(this, Error, Error_Description, Error_URI, RawParams);
  DoAuthTokenError(Error, Error_Description, RawParams);
}

void TkztHTTPComponentClient_OAuth2::DoHTTPResponse(int32_t& Code, std::string& Text) {
  if (OnHTTPResponse) OnHTTPResponse(this, Code, Text);
}

}  // namespace kzt
