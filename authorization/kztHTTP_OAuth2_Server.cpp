/*
 * Runs the server side of the OAuth 2.0 authorization-code and refresh grants and checks the
 * access tokens that result. DoProcessHTTP routes a request to the authorization page, the sign-in
 * or the token endpoint. The page adds a request object to a shared list, DoSignIn moves it to the
 * code state and redirects with the code, and DoTokenRequest exchanges that code for tokens.
 * Refreshing, checking and removing a token later find the same object by its token. The list is
 * created on first use; fields of a listed request change between LockList and UnlockList, and a
 * change of state or tokens is followed by Reindex.
 */
#include "authorization/kztHTTP_OAuth2_Server.h"
#include "authorization/kztHTTP_OAuth2_Server_Answers.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "client/kztHTTP_API.h"
#include "core/kztBase_Helpers.h"
#include "core/kztJSON.h"
#include "core/kztWebSocket_Classes_Indy.h"
#include "platform/net/IdCookie.h"
#include "server/kztWebSocket_HTTPResponse.h"
#include "server/kztWebSocket_Server.h"

namespace kzt {

using namespace oauth2;

// ---- Parameters ---------------------------------------------------------------------

TkztOAuth2Params kztParseOAuth2Params(std::string_view AText, size_t AMaxPairs) {
  // The text is split before it is decoded, so an encoded "&" or "=" inside a value does not break
  // the pair. "a=1&&b" gives (a, 1) and (b, empty): the empty piece between the two "&" is skipped
  // and does not count towards AMaxPairs. Pairs beyond the limit are dropped silently, and a limit
  // of 0 gives an empty result.
  TkztOAuth2Params result;
  while (!AText.empty() && result.size() < AMaxPairs) {
    const size_t amp = AText.find('&');
    std::string_view pair = AText.substr(0, amp);
    // Without a further "&" the rest becomes empty, which ends the loop; amp + 1 on npos would
    // wrap to 0 and read the same text again.
    AText = amp == std::string_view::npos ? std::string_view() : AText.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    result.emplace_back(TIdHTTPRequestInfo::URLDecode(name, true),
                        TIdHTTPRequestInfo::URLDecode(value, true));
  }
  return result;
}

// The first match wins when a name is repeated, and names are compared without regard to case. A
// missing parameter and one with an empty value both come back as an empty text, so callers cannot
// tell them apart.
std::string kztOAuth2Param(const TkztOAuth2Params& AParams, std::string_view AName) {
  for (const auto& [name, value] : AParams)
    if (SameText(name, std::string(AName))) return value;
  return {};
}

// Compares without stopping at the first differing byte, so the time taken does not tell how much
// of a guess was right. The sizes must be equal first, because CRYPTO_memcmp reads A.size() bytes
// from both sides.
bool kztOAuth2SameSecret(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  return A.empty() || CRYPTO_memcmp(A.data(), B.data(), A.size()) == 0;
}

// Works in one pass over the input, so the "&" of an entity just written is not escaped again: a<b
// becomes a&lt;b. Both kinds of quote are covered, which lets the result stand inside an attribute
// value as well as in text.
std::string kztOAuth2HTMLEscape(std::string_view AText) {
  std::string out;
  out.reserve(AText.size());
  for (char c : AText) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// ---- Common base ----------------------------------------------------------------------

bool TkztHTTPComponentServer_OAuth2_Base::DoProcessHTTP(TkztWSConnection*,
                                                        TkztHeaderLines aHeaders) {
  // True tells the derived DoProcessHTTP to stop at once, so a browser's icon request reaches
  // neither OnOAuth2BeforeRequest nor the endpoints.
  return kztGetRequestPath(aHeaders) == "favicon.ico";
}

bool TkztHTTPComponentServer_OAuth2_Base::DoBeforeRequest(TkztWSConnection* aConnection,
                                                          TkztHeaderLines aHeaders) {
  // Starts as false so that a request goes on when no handler is assigned or the handler leaves it
  // alone.
  bool cancel = false;
  if (OnOAuth2BeforeRequest) OnOAuth2BeforeRequest(this, aConnection, aHeaders, cancel);
  return cancel;
}

std::vector<std::string> TkztHTTPComponentServer_OAuth2_Base::RequestLinesOf(
    TkztWSConnection* aConnection) {
  // The cast yields null for a null pointer as well as for a connection of another type; both give
  // empty lines.
  if (auto* server = dynamic_cast<TkztWSConnectionServer*>(aConnection))
    return server->RequestLines;
  return {};
}

// ---- Options --------------------------------------------------------------------------

void TkztHTTPOAuth2Server_Authorization::Assign(const TkztHTTPOAuth2Server_Authorization& ASource) {
  Enabled = ASource.Enabled;
  URL = ASource.URL;
}

void TkztHTTPOAuth2Server_Token::Assign(const TkztHTTPOAuth2Server_Token& ASource) {
  Enabled = ASource.Enabled;
  URL = ASource.URL;
}

// Both parts exist from construction on, which is why Assign can dereference them without a test.
TkztHTTPOAuth2Server_Options::TkztHTTPOAuth2Server_Options()
    : FAuthorization(std::make_unique<TkztHTTPOAuth2Server_Authorization>()),
      FToken(std::make_unique<TkztHTTPOAuth2Server_Token>()) {}

void TkztHTTPOAuth2Server_Options::Assign(const TkztHTTPOAuth2Server_Options& ASource) {
  if (&ASource == this) return;
  // Only the fields of the nested objects are overwritten. The objects themselves stay, so
  // references to them remain valid.
  FAuthorization->Assign(*ASource.FAuthorization);
  FToken->Assign(*ASource.FToken);
  PendingTimeOut = ASource.PendingTimeOut;
  MaxPendingRequests = ASource.MaxPendingRequests;
  RefreshTokenTimeOut = ASource.RefreshTokenTimeOut;
  MaxParams = ASource.MaxParams;
}

// ---- The authorization server ------------------------------------------------------------

TkztHTTPComponentServer_OAuth2::TkztHTTPComponentServer_OAuth2()
    : FOAuth2Options(std::make_unique<TkztHTTPOAuth2Server_Options>()) {}

TkztHTTPComponentServer_OAuth2::~TkztHTTPComponentServer_OAuth2() = default;

TkztHTTPOAuth2Requests& TkztHTTPComponentServer_OAuth2::GetRequests() {
  // This lock covers only the creation of the list, so that two first requests cannot each make
  // one. Work on the entries is guarded by the list's own LockList.
  std::lock_guard<std::mutex> lock(FRequestsLock);
  if (!FRequests) FRequests = std::make_unique<TkztHTTPOAuth2Requests>();
  return *FRequests;
}

// Drops expired tokens, then has the list drop flows that began too long ago or exceed the limit.
// AMakeRoom is for a caller about to add a request: with MaxPendingRequests at 100 the list is
// asked to keep 99, so the new one fits. A False result makes ServeAuthorizationPage answer 503.
bool TkztHTTPComponentServer_OAuth2::PurgePending(bool AMakeRoom) {
  PurgeExpiredTokens();
  // Seconds become milliseconds, the unit of the ticks: 300 gives 300000. A negative setting
  // counts as 0.
  const int64_t timeout = std::max<int64_t>(FOAuth2Options->PendingTimeOut, 0) * 1000;
  // Ticks of the component's clock: GetNow may be moved by tests.
  const int64_t skew = static_cast<int64_t>(std::llround((GetNow() - Now()) * 86400000.0));
  // GetNow() - Now() is a difference in days, turned into milliseconds and added to the ticks: a
  // component clock half a day ahead adds 43200000. Timeouts thus follow GetNow although the ticks
  // do not.
  const int64_t now = static_cast<int64_t>(kztGetTicks()) + skew;
  const int max = std::max(FOAuth2Options->MaxPendingRequests, 1);
  return GetRequests().PurgePending(now - timeout, AMakeRoom ? max - 1 : max);
}

void TkztHTTPComponentServer_OAuth2::PurgeExpiredTokens() {
  const TDateTime now = GetNow();
  // Times are in days, so 1.0 / 86400 is one second. If the next walk is due at 12:00:01, a call
  // at 12:00:00.4 returns; after the clock is set back an hour the gap exceeds a second and the
  // walk runs.
  double next = FNextTokenPurge.load();
  // One walk a second at most; a clock moved back starts the period again.
  if (now < next && next - now <= 1.0 / 86400) return;
  // Of several threads that get here with the same value only one succeeds in the exchange and
  // walks the list; the others return.
  if (!FNextTokenPurge.compare_exchange_strong(next, now + 1.0 / 86400)) return;
  // Seconds to days, to match TDateTime: 3600 gives about 0.0417.
  const double grace = std::max<int32_t>(FOAuth2Options->RefreshTokenTimeOut, 0) / 86400.0;
  GetRequests().PurgeExpiredTokens(now, grace);
}

// True means the request has been dealt with, False that it belongs to none of the enabled
// endpoints. Once an endpoint's address and method match, the result is True even when the request
// is refused, because the refusal is answered here. An endpoint with an empty URL is treated like
// a disabled one.
bool TkztHTTPComponentServer_OAuth2::DoProcessHTTP(TkztWSConnection* aConnection,
                                                   TkztHeaderLines aHeaders) {
  if (TkztHTTPComponentServer_OAuth2_Base::DoProcessHTTP(aConnection, aHeaders)) return true;
  if (DoBeforeRequest(aConnection, aHeaders)) return true;
  TkztHTTPOAuth2Server_Options& options = *FOAuth2Options;
  if (options.GetAuthorization().Enabled && !options.GetAuthorization().URL.empty() &&
      kztMatchesRequest(aHeaders, options.GetAuthorization().URL, "GET")) {
    // A negative MaxParams is raised to 0 before the cast; as a size_t it would become a huge
    // number and lift the limit.
    const TkztOAuth2Params query = kztParseOAuth2Params(
        QueryOf(aHeaders), static_cast<size_t>(std::max(options.MaxParams, 0)));
    if (kztOAuth2Param(query, "request_type") == "sign-in") {
      if (!DoSignIn(aConnection, query)) WriteNotFound(aConnection);
    } else if (!ServeAuthorizationPage(aConnection, aHeaders)) {
      WriteNotFound(aConnection);
    }
    return true;
  }
  // The sign-in page posts its form, so the password stays out of the
  // address (and with it out of histories and logs); GET is still taken.
  if (options.GetAuthorization().Enabled && !options.GetAuthorization().URL.empty() &&
      kztMatchesRequest(aHeaders, options.GetAuthorization().URL, "POST")) {
    const TkztOAuth2Params form =
        kztParseOAuth2Params(BodyOf(aHeaders), static_cast<size_t>(std::max(options.MaxParams, 0)));
    if (kztOAuth2Param(form, "request_type") != "sign-in" || !DoSignIn(aConnection, form))
      WriteNotFound(aConnection);
    return true;
  }
  if (options.GetToken().Enabled && !options.GetToken().URL.empty() &&
      kztMatchesRequest(aHeaders, options.GetToken().URL, "POST")) {
    // DoTokenRequest returns False only for a grant type it does not serve and has written nothing
    // then. Errors within a served grant are answered by DoTokenRequest itself.
    if (!DoTokenRequest(aConnection, aHeaders))
      WriteAnswer(aConnection, 400, "Bad Request", "application/json",
                  ErrorJSON("unsupported_grant_type", "The grant type is not supported."));
    return true;
  }
  return false;
}

// Checks the query against the registered app, lists a new request and shows the sign-in page for
// it. Returns False, with nothing written or listed, when the query is empty, the client id is
// unknown, the response type is not "code" or the address differs from the registered one. The
// caller turns that into a not-found answer.
bool TkztHTTPComponentServer_OAuth2::ServeAuthorizationPage(TkztWSConnection* aConnection,
                                                            TkztHeaderLines aHeaders) {
  const TkztOAuth2Params query = kztParseOAuth2Params(
      QueryOf(aHeaders), static_cast<size_t>(std::max(FOAuth2Options->MaxParams, 0)));
  if (query.empty()) return false;
  auto request = std::make_shared<TkztHTTPOAuth2Request>();
  request->Response_Type = kztOAuth2Param(query, "response_type");
  request->Client_Id = kztOAuth2Param(query, "client_id");
  request->Redirect_URI = kztOAuth2Param(query, "redirect_uri");
  request->Scope = kztOAuth2Param(query, "scope");
  request->State = kztOAuth2Param(query, "state");
  TkztHTTPOAuthAppRef app = GetAppByClientId(request->Client_Id);
  if (!app) return false;
  // Codes go to the registered address only, and only the code flow is
  // served: anything else is refused here, without a redirect.
  if (request->Response_Type != "code") return false;
  // Leaving the address out means the registered one. It is stored in the request, so DoSignIn and
  // the token exchange can rely on Redirect_URI being filled in.
  if (request->Redirect_URI.empty()) request->Redirect_URI = app->RedirectURI;
  if (request->Redirect_URI != app->RedirectURI) return false;
  request->App = app;
  if (!PurgePending(true)) {
    // Every waiting flow has a signed-in user: the newcomer waits, not they.
    WriteStatus(aConnection, 503, "Service Unavailable");
    return true;
  }
  // Listed only after the checks and the purge, so a refused query takes no place and pushes
  // nobody out.
  GetRequests().AddItem(request);
  // The request's own texts go into HTML: escaped, so that no scope or app
  // name can carry a script into the page.
  std::string page = kztGetResourceText("KZT_HTML_OAUTH2_AUTHORIZATION");
  page = ReplaceAll(page, "{%app.name%}", kztOAuth2HTMLEscape(app->GetAppName()));
  page = ReplaceAll(page, "{%app.scope%}", kztOAuth2HTMLEscape(request->Scope));
  page = ReplaceAll(page, "{%request.id%}", kztOAuth2HTMLEscape(request->ID));
  // The handler gets the finished page and may change it; a page left empty is answered as not
  // found.
  if (OnOAuth2BeforeDispatchPage) OnOAuth2BeforeDispatchPage(this, request.get(), page);
  if (page.empty())
    WriteNotFound(aConnection);
  else
    WriteAnswer(aConnection, 200, "OK", "text/html; charset=utf-8", page);
  return true;
}

// Answers the posted sign-in form; "id" is the request id that was put into the page. Returns
// False, with nothing written, for an unknown id or a refused user. An authenticated user is
// redirected, either with a code or, when the request has already been used for a sign-in, with
// error=invalid_request.
bool TkztHTTPComponentServer_OAuth2::DoSignIn(TkztWSConnection* aConnection,
                                              const TkztOAuth2Params& aQuery) {
  const std::string user = kztOAuth2Param(aQuery, "username");
  const std::string password = kztOAuth2Param(aQuery, "password");
  const std::string id = kztOAuth2Param(aQuery, "id");
  PurgePending();
  TkztHTTPOAuth2Requests& requests = GetRequests();
  TkztHTTPOAuth2RequestRef request = requests.GetRequestByID(id);
  if (!request) return false;
  // A registered address may carry a query of its own: the answer's
  // parameters are added to it.
  const std::string join = request->Redirect_URI.find('?') == std::string::npos ? "?" : "&";
  // For a Redirect_URI of "cb?x=1" the result is "cb?x=1&code=...&state=..."; for "cb" it starts
  // with "cb?code=...".
  std::string location;
  bool spent = false, handedOut = false;
  // The state moves before the handler decides: after one refused sign-in
  // the request only yields the error address.
  requests.LockList();
  if (request->CurrentState == oat2RequestAuthorization) {
    request->CurrentState = oat2AuthorizationCode;
    // The list looks requests up by code and token, so it has to learn of the new state before the
    // lock is released.
    requests.Reindex(request);
    location = request->Redirect_URI + join +
               "code=" + kztOAuth2EncodeValue(request->GetAuthorizationCode()) +
               "&state=" + kztOAuth2EncodeValue(request->State);
  } else {
    location = request->Redirect_URI + join + "error=invalid_request";
    spent = true;
    // Tells whether the flow has got past a successful sign-in: CodeIssued is set below, and the
    // token state can only follow a code or AddToken.
    handedOut = request->CodeIssued || request->CurrentState == oat2AccessToken;
  }
  requests.UnlockList();
  // Stays False without a handler, so no sign-in succeeds then. The handler runs with the list
  // unlocked, so a slow password check does not hold up other requests.
  bool authenticated = false;
  if (OnOAuth2Authentication)
    OnOAuth2Authentication(aConnection, request.get(), user, password, authenticated);
  // The sign-in address (and its id) is seen by whoever sees the browser's
  // history: a sign-in that proves nobody never ends a flow that handed out
  // its code or tokens, or anyone could sign its user out.
  if (spent && (authenticated || !handedOut)) requests.RemoveRequest(request);
  // Example: a first sign-in is refused, which leaves the request in the code state with
  // CodeIssued False. A second try finds it spent but not handed out and removes it; with a right
  // password the user is then redirected with the error, otherwise the page is not found.
  if (!authenticated) return false;
  // The request may have left the list just above; the shared reference keeps it alive for these
  // writes.
  requests.LockList();
  request->GetAuthentication().User = user;
  request->GetAuthentication().Password = password;
  if (!spent) request->CodeIssued = true;
  requests.UnlockList();
  WriteRedirect(aConnection, location);
  return true;
}

// Serves the authorization_code and refresh_token grants from the posted form. The two response
// methods do the checks and set error, which picks status 400 or 200 for the JSON they return.
bool TkztHTTPComponentServer_OAuth2::DoTokenRequest(TkztWSConnection* aConnection,
                                                    TkztHeaderLines aHeaders) {
  const TkztOAuth2Params form = kztParseOAuth2Params(
      BodyOf(aHeaders), static_cast<size_t>(std::max(FOAuth2Options->MaxParams, 0)));
  const std::string grant = kztOAuth2Param(form, "grant_type");
  const std::string clientId = kztOAuth2Param(form, "client_id");
  const std::string clientSecret = kztOAuth2Param(form, "client_secret");
  TkztHTTPOAuth2RequestRef request;
  bool error = false;
  std::string json;
  const bool code = SameText(grant, "authorization_code");
  if (code) {
    json = GetAccessTokenResponse(kztOAuth2Param(form, "code"), clientSecret, clientId,
                                  kztOAuth2Param(form, "redirect_uri"), request, error);
  } else if (SameText(grant, "refresh_token")) {
    json = GetRefreshTokenResponse(kztOAuth2Param(form, "refresh_token"), clientSecret, clientId,
                                   kztOAuth2Param(form, "scope"), request, error);
  } else {
    return false;
  }
  if (error)
    WriteAnswer(aConnection, 400, "Bad Request", "application/json", json);
  else
    WriteAnswer(aConnection, 200, "OK", "application/json", json);
  // The events come after the answer is written, for failures too; json then holds the error. The
  // request passed is null when no request matched the code or refresh token, so handlers must
  // test it.
  if (code) {
    if (OnOAuth2AfterAccessToken) OnOAuth2AfterAccessToken(this, aConnection, request.get(), json);
  } else if (OnOAuth2AfterRefreshToken) {
    OnOAuth2AfterRefreshToken(this, aConnection, request.get(), json);
  }
  return true;
}

namespace {

// Reads the request's tokens, so the callers hold the list lock. ANow is the component's clock,
// from which the remaining lifetime is worked out.
std::string SuccessJSON(TkztHTTPOAuth2Request& ARequest, TDateTime ANow, bool AWithRefresh) {
  TkztJSON json;
  json.AddPair("token_type", std::string("Bearer"));
  json.AddPair("access_token", ARequest.GetToken().GetAccessToken());
  json.AddPair("expires_in", ARequest.GetToken().GetExpiresIn(ANow));
  if (AWithRefresh) json.AddPair("refresh_token", ARequest.GetToken().GetRefreshToken());
  json.AddPair("scope", ARequest.Scope);
  return json.GetText();
}

}  // namespace

// Exchanges a code for tokens. The checks run in order and the first that fails supplies the
// description; the request then keeps its state. The redirect address must equal the one stored at
// authorization, or may be left out if that was the registered one. ARequest stays set when a
// later check fails, and is null only for an unknown code.
std::string TkztHTTPComponentServer_OAuth2::GetAccessTokenResponse(
    const std::string& aCode, const std::string& aClientSecret, const std::string& aClientId,
    const std::string& aRedirectURI, TkztHTTPOAuth2RequestRef& ARequest, bool& AError) {
  // Removes overdue flows first, so that an old code is not found below. The result does not
  // matter here, as nothing is added.
  PurgePending();
  TkztHTTPOAuth2Requests& requests = GetRequests();
  AError = true;
  // The look-up, the checks and the move to the token state happen under one
  // lock: a code is exchanged once, whatever runs in parallel.
  requests.LockList();
  std::string description;
  ARequest = requests.GetRequestByAuthorizationCode(aCode);
  if (!ARequest) {
    description = Format("Authorization Code not found %s", aCode.c_str());
  } else if (ARequest->CurrentState != oat2AuthorizationCode) {
    description = "Invalid request";
  } else if (ARequest->Redirect_URI != aRedirectURI &&
             !(aRedirectURI.empty() && ARequest->Redirect_URI == ARequest->App->RedirectURI)) {
    description = Format("Redirect_URI %s is different from previous value %s",
                         ARequest->Redirect_URI.c_str(), aRedirectURI.c_str());
  } else if (ARequest->Client_Id != aClientId) {
    description = Format("Client_Id %s is different from previous value %s",
                         ARequest->Client_Id.c_str(), aClientId.c_str());
  } else if (!kztOAuth2SameSecret(ARequest->App->ClientSecret, aClientSecret)) {
    // Neither secret is ever written into an answer.
    description = "ClientSecret is different from previous value";
  } else {
    AError = false;
  }
  std::string json;
  if (!AError) {
    // Leaving the code state is what spends the code: a second exchange fails the state check
    // above.
    ARequest->CurrentState = oat2AccessToken;
    ARequest->NewToken(GetNow());
    requests.Reindex(ARequest);
    json = SuccessJSON(*ARequest, GetNow(), ARequest->App->RefreshToken);
  }
  // The lock is released by hand, so a return added between LockList and here would leave the list
  // locked.
  requests.UnlockList();
  return AError ? ErrorJSON("invalid_request", description) : json;
}

// Renews the access token of a request found by its refresh token. Success needs the token state,
// an app that allows refresh tokens, the same client id and secret, and a scope that is empty or
// equal to the original one. The answer carries no refresh_token member.
std::string TkztHTTPComponentServer_OAuth2::GetRefreshTokenResponse(
    const std::string& aRefreshToken, const std::string& aClientSecret,
    const std::string& aClientId, const std::string& aScope, TkztHTTPOAuth2RequestRef& ARequest,
    bool& AError) {
  TkztHTTPOAuth2Requests& requests = GetRequests();
  AError = true;
  requests.LockList();
  std::string description;
  ARequest = requests.GetRequestByRefreshToken(aRefreshToken);
  // Apps without refresh tokens never handed one out: theirs do not work.
  if (ARequest && !ARequest->App->RefreshToken) ARequest = nullptr;
  // Nor does one past its time, whether or not a purge has come by yet.
  const double grace = std::max<int32_t>(FOAuth2Options->RefreshTokenTimeOut, 0) / 86400.0;
  // The refresh period is counted from the expiry of the access token. With RefreshTokenTimeOut at
  // 3600 and an access token that expires at 12:00, a refresh at 12:59 works; at 13:00 the request
  // is removed and reported as not found.
  if (ARequest && ARequest->CurrentState == oat2AccessToken &&
      ARequest->GetToken().Expires + grace <= GetNow()) {
    requests.RemoveRequest(ARequest);
    ARequest = nullptr;
  }
  if (!ARequest) {
    description = Format("Refresh Token not found %s", aRefreshToken.c_str());
  } else if (ARequest->CurrentState != oat2AccessToken) {
    description = "Invalid request";
  } else if (!aScope.empty() && ARequest->Scope != aScope) {
    // No scope asked: the original scope stays.
    description = Format("Scope %s is different from previous value %s", ARequest->Scope.c_str(),
                         aScope.c_str());
  } else if (ARequest->Client_Id != aClientId) {
    description = Format("Client_Id %s is different from previous value %s",
                         ARequest->Client_Id.c_str(), aClientId.c_str());
  } else if (!kztOAuth2SameSecret(ARequest->App->ClientSecret, aClientSecret)) {
    description = "ClientSecret is different from previous value";
  } else {
    AError = false;
  }
  std::string json;
  if (!AError) {
    ARequest->RefreshToken(GetNow());
    // The access token has been renewed, so the list must index the request anew before another
    // thread looks it up.
    requests.Reindex(ARequest);
    json = SuccessJSON(*ARequest, GetNow(), false);
  }
  requests.UnlockList();
  return AError ? ErrorJSON("invalid_request", description) : json;
}

// Takes the token from the Authorization header. Without that header or a bearer token in it the
// result is False, and OnOAuth2BeforeRequest is not called.
bool TkztHTTPComponentServer_OAuth2::IsOAuth2TokenValid(TkztWSConnection* aConnection,
                                                        TkztHeaderLines aHeaders) {
  if (!kztHasAuthorization(aHeaders)) return false;
  const std::string token = kztGetBearerToken(aHeaders);
  if (token.empty()) return false;
  return IsOAuth2TokenValid(aConnection, token);
}

bool TkztHTTPComponentServer_OAuth2::IsOAuth2TokenValid(TkztWSConnection* aConnection,
                                                        const std::string& aToken) {
  if (DoBeforeRequest(aConnection, RequestLinesOf(aConnection))) return true;
  TkztHTTPOAuth2Requests& requests = GetRequests();
  // The look-up, the expiry test and the removal share one lock, so a refresh or RemoveToken in
  // another thread cannot come in between.
  requests.LockList();
  TkztHTTPOAuth2RequestRef request = requests.GetRequestByAccessToken(aToken);
  bool valid = false;
  if (request && request->CurrentState == oat2AccessToken) {
    if (request->GetToken().GetExpiresIn(GetNow()) <= 0) {
      // An expired access token: a request that can be refreshed stays for
      // its refresh token; the others are done.
      if (!request->App || !request->App->RefreshToken) requests.RemoveRequest(request);
      request = nullptr;
    } else {
      valid = true;
    }
  }
  requests.UnlockList();
  // Called with the list unlocked and only for a token that was found and has not expired, so the
  // request is not null here.
  if (valid && OnOAuth2AfterValidateAccessToken)
    OnOAuth2AfterValidateAccessToken(this, aConnection, request.get(), valid);
  return valid;
}

// Registers a token obtained elsewhere, for instance one kept from an earlier run, without a
// sign-in or code. Returns False for an unknown app, an empty token or an expiry that is not in
// the future.
bool TkztHTTPComponentServer_OAuth2::AddToken(const std::string& aAppName,
                                              const std::string& aToken, TDateTime aExpires,
                                              const std::string& aRefreshToken) {
  TkztHTTPOAuthAppRef app = GetApp(aAppName);
  if (!app || aExpires <= GetNow() || aToken.empty()) return false;
  PurgeExpiredTokens();
  auto request = std::make_shared<TkztHTTPOAuth2Request>();
  request->App = app;
  request->Client_Id = app->ClientId;
  request->Redirect_URI = app->RedirectURI;
  // Starts in the token state, which the validity check and the refresh grant both demand. All
  // fields are set before AddItem, so other threads never see a half-filled request.
  request->CurrentState = oat2AccessToken;
  request->GetToken().SetAccessToken(aToken);
  request->GetToken().SetRefreshToken(aRefreshToken);
  request->GetToken().Expires = aExpires;
  GetRequests().AddItem(request);
  return true;
}

// Removes the whole request, so the refresh token stored with the access token stops working too.
// Returns False when the token is not in the list.
bool TkztHTTPComponentServer_OAuth2::RemoveToken(const std::string& aToken) {
  TkztHTTPOAuth2Requests& requests = GetRequests();
  requests.LockList();
  TkztHTTPOAuth2RequestRef request = requests.GetRequestByAccessToken(aToken);
  if (request) requests.RemoveRequest(request);
  requests.UnlockList();
  return request != nullptr;
}

}  // namespace kzt
