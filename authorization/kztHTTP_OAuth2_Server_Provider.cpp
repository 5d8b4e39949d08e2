// Sign-in of browser users through external OAuth 2.0 providers: the login
// redirect, the provider's callback, the token cookie and the REST calls
// made with the provider's token.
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

// ---- Sign-in through providers: options, records, answers ------------------------------

void TkztHTTPOAuth2ServerCookies_Options::Assign(const TkztHTTPOAuth2ServerCookies_Options& A) {
  Enabled = A.Enabled;
  CookieName = A.CookieName;
  MaxAge = A.MaxAge;
  HttpOnly = A.HttpOnly;
  Secure = A.Secure;
  Domain = A.Domain;
  SameSite = A.SameSite;
}

TkztHTTPOAuth2ServerProvider_Options::TkztHTTPOAuth2ServerProvider_Options()
    : FCookies(std::make_unique<TkztHTTPOAuth2ServerCookies_Options>()),
      FHTTPClientOptions(std::make_unique<TkztHTTPClient_Options>()) {}

// The two option objects are copied by value into the ones this instance already owns, so
// references handed out earlier by its getters stay valid. Assigning an object to itself returns
// at once.
void TkztHTTPOAuth2ServerProvider_Options::Assign(const TkztHTTPOAuth2ServerProvider_Options& A) {
  if (&A == this) return;
  FCookies->Assign(*A.FCookies);
  FHTTPClientOptions->Assign(*A.FHTTPClientOptions);
  DefaultExpiresIn = A.DefaultExpiresIn;
  PendingTimeOut = A.PendingTimeOut;
  MaxPendingSignIns = A.MaxPendingSignIns;
  StateCookieName = A.StateCookieName;
}

// Writes one answer, chosen by the first field that is set: RedirectURL wins over ErrorCode, and
// ErrorCode over plain Content. A handler that fills in RedirectURL therefore need not clear the
// content it was given. With none of the three set, or on a connection that cannot write answers,
// nothing goes out.
void TkztHTTPOAuth2ProviderResponse::Send() {
  TkztWSConnection_Base_Indy* writer = Writer(Connection);
  if (!writer) return;
  if (!RedirectURL.empty()) {
    WriteRedirect(Connection, RedirectURL, &FCustomHeaders);
  } else if (ErrorCode > 0) {
    // In an error answer Content serves as the reason phrase of the status line, not as a body.
    WriteStatus(Connection, ErrorCode, Content);
  } else if (!Content.empty()) {
    writer->WriteHTTPResponseText(Content, ContentType, 0, &FCustomHeaders);
  }
}

// ---- Sign-in through providers: the component -------------------------------------------

TkztHTTPComponentServer_OAuth2_Provider::TkztHTTPComponentServer_OAuth2_Provider()
    : FOAuth2Options(std::make_unique<TkztHTTPOAuth2ServerProvider_Options>()) {}

TkztHTTPComponentServer_OAuth2_Provider::~TkztHTTPComponentServer_OAuth2_Provider() = default;

// The token list is made on first use. FTokensLock covers only that creation, so that two threads
// cannot each make a list; the list's contents are guarded by its own LockList. The returned
// reference outlives the lock because the list is not replaced here.
TkztHTTPOAuth2ProviderTokens& TkztHTTPComponentServer_OAuth2_Provider::GetTokens() {
  std::lock_guard<std::mutex> lock(FTokensLock);
  if (!FTokens) FTokens = std::make_unique<TkztHTTPOAuth2ProviderTokens>();
  return *FTokens;
}

// The base class gets the request first, and only what it leaves unhandled is tried as a
// provider's login page and then as a provider's callback. False tells the caller that the request
// belongs to none of them.
bool TkztHTTPComponentServer_OAuth2_Provider::DoProcessHTTP(TkztWSConnection* aConnection,
                                                            TkztHeaderLines aHeaders) {
  if (TkztHTTPComponentServer_OAuth2_Base::DoProcessHTTP(aConnection, aHeaders)) return true;
  if (TkztHTTPOAuthProviderRef provider = GetProviderByLoginRequest(aHeaders))
    return DoLoginRedirect(aConnection, provider);
  if (TkztHTTPOAuthProviderRef provider = GetProviderByCallbackRequest(aHeaders))
    return DoProviderCallback(aConnection, aHeaders, provider);
  return false;
}

namespace {

// Builds the header line that ties a sign-in to one browser. The value is the state itself, which
// DoProviderCallback later compares with the state in the query. The name and the attributes other
// than Max-Age must match those of the clearing line written there, or the browser would keep the
// old cookie.
std::string StateCookieLine(const std::string& AName, const std::string& AValue, int32_t AMaxAge) {
  // Lax: the provider's redirect back is a top-level navigation that must
  // carry it.
  return "Set-Cookie: " + AName + "=" + AValue + "; Secure; HttpOnly; Path=/; SameSite=Lax" +
         "; Max-Age=" + std::to_string(AMaxAge);
}

}  // namespace

// Starts a sign-in: makes room among the pending ones, creates a client under a fresh state and
// sends the browser to the provider with that state both in the URL and in a cookie.
// DoProviderCallback finishes the sign-in by looking the client up by the same state.
bool TkztHTTPComponentServer_OAuth2_Provider::DoLoginRedirect(
    TkztWSConnection* aConnection, const TkztHTTPOAuthProviderRef& aProvider) {
  TkztHTTPOAuth2ServerProvider_Options& options = *FOAuth2Options;
  // Sign-ins whose callback never came give way after PendingTimeOut, and
  // the oldest give way to new ones beyond MaxPendingSignIns.
  {
    TkztHTTPOAuthProviderClients& clients = aProvider->GetClients();
    TkztQueueItems& items = clients.LockList();
    const int64_t now = static_cast<int64_t>(kztGetTicks());
    // PendingTimeOut is in seconds and the ticks are in milliseconds, so 600 becomes 600000. A
    // negative setting counts as 0, which makes each pending sign-in overdue at once.
    const int64_t timeout = std::max<int64_t>(options.PendingTimeOut, 0) * 1000;
    // The front item is the oldest, so the walk can stop at the first one that is neither overdue
    // nor over the cap. The cap is tested with >= to leave a place for the sign-in about to be
    // added: with a cap of 3 and 3 items waiting, one is dropped and the new one makes 3 again.
    while (!items.empty()) {
      auto oldest = std::static_pointer_cast<TkztHTTPOAuthProviderClient>(items.front());
      // A negative MaxPendingSignIns means no cap, and 0 is treated as 1, since otherwise the new
      // sign-in itself would have no place.
      const bool tooMany =
          options.MaxPendingSignIns >= 0 &&
          items.size() >= static_cast<size_t>(std::max(options.MaxPendingSignIns, 1));
      if (!tooMany && now - oldest->Created < timeout) break;
      items.erase(items.begin());
    }
    clients.UnlockList();
  }
  // A fresh random state, not the connection's id (which other endpoints
  // know), bound to this browser by a short-lived cookie.
  const std::string state = NewLongId();
  // With true the client is created under this state. The callback passes false, so a state that
  // was never issued finds nothing there.
  TkztHTTPOAuthProviderClientRef pending = aProvider->GetClient(state, true);
  // The state has to be set before GetAuthorizeURL is called below, because the provider returns
  // the state it finds in that URL.
  pending->Client->GetOAuth2Options().SetState(state);
  TStringList cookie;
  // The cookie lives as long as the pending sign-in, but at least one second, because a Max-Age of
  // 0 would make the browser delete it immediately.
  cookie.Add(StateCookieLine(options.StateCookieName, state, std::max(options.PendingTimeOut, 1)));
  WriteRedirect(aConnection, pending->Client->GetAuthorizeURL(), &cookie);
  return true;
}

// Ends a sign-in in a fixed order: find the pending client by state, read the browser's cookie,
// delete the pending entry, check cookie, age and code, trade the code for a token, store that
// token and answer. Once a pending sign-in has been found the request is handled, so later
// failures return true with a 401. Only an absent or unknown state returns false.
bool TkztHTTPComponentServer_OAuth2_Provider::DoProviderCallback(
    TkztWSConnection* aConnection, TkztHeaderLines aHeaders,
    const TkztHTTPOAuthProviderRef& aProvider) {
  TkztHTTPOAuth2ServerProvider_Options& options = *FOAuth2Options;
  const TkztOAuth2Params params = kztParseOAuth2Params(QueryOf(aHeaders));
  const std::string code = LastParam(params, "code");
  const std::string state = LastParam(params, "state");
  if (state.empty()) return false;
  TkztHTTPOAuthProviderClientRef pending = aProvider->GetClient(state, false);
  if (!pending) return false;
  // The age is taken before the cookie parsing and the token request, so a slow provider does not
  // count against the user's time.
  const int64_t age = static_cast<int64_t>(kztGetTicks()) - pending->Created;
  // The state must come back in the cookie of the browser that started the
  // sign-in: a code of someone else's sign-in is no sign-in here.
  std::string cookieState;
  {
    // The ":method" pseudo-header exists only in HTTP/2 requests, whose header lines are kept here
    // as name=value instead of "Name: value".
    const bool http2 = kztGetHeaderValue(aHeaders, ":method").has_value();
    const std::string mask = http2 ? "cookie=*" : "Cookie: *";
    // HTTP/2 allows cookies to be split over several header fields, so the search goes on until
    // the state cookie is found. It ends at the empty line, because form data after the head must
    // not be taken for a cookie.
    for (size_t i = 0; i < aHeaders.Count() && cookieState.empty(); ++i) {
      std::string_view line = aHeaders[i];
      if (line.empty()) break;
      if (!kztMatchesMask(line, mask)) continue;
      TIdCookies cookies;
      // Cutting at mask.size() - 1 removes the header name but not the first character of the
      // value: "Cookie: *" has 9 characters, so the cookies start at offset 8, and "cookie=*" has
      // 8, so they start at 7.
      cookies.AddClientCookies(line.substr(mask.size() - 1));
      cookieState = cookies.Values(options.StateCookieName);
    }
  }
  // The pending sign-in is used once, whatever the outcome.
  aProvider->DeleteProviderClient(state);
  // Max-Age=0 makes the browser drop the state cookie. The line is prepared here and sent with the
  // successful answer below.
  TStringList clearState;
  clearState.Add("Set-Cookie: " + options.StateCookieName +
                 "=; Secure; HttpOnly; Path=/; SameSite=Lax; Max-Age=0");
  // A missing cookie leaves cookieState empty, which cannot equal the non-empty state. The age
  // test repeats the time-out because overdue entries are otherwise removed only when someone
  // starts a new sign-in: with a PendingTimeOut of 600, an age of 599999 passes and 600000 does
  // not. An empty code also covers a provider that came back with an error instead.
  if (!kztOAuth2SameSecret(cookieState, state) ||
      age >= std::max<int64_t>(options.PendingTimeOut, 0) * 1000 || code.empty()) {
    WriteStatus(aConnection, 401, "Unauthorized");
    return true;
  }
  // The entry has left the provider's list, but pending still holds it, so its client remains
  // usable for the token request.
  TkztHTTPComponentClient_OAuth2& client = *pending->Client;
  client.SetHTTPClientOptions(options.GetHTTPClientOptions());
  std::string text, body;
  // The request fills two results: body is the provider's reply, which is parsed for the token,
  // and text is what the browser is shown on success, with kSuccessText as the fallback when it is
  // empty.
  bool ok = client.DoAccessTokenRequest(code, text, body);
  TkztOAuth2TokenReply reply;
  // DefaultExpiresIn applies only when the reply names no lifetime. A lifetime that is present but
  // unreadable fails the sign-in instead of falling back to the default.
  int64_t expiresIn = options.DefaultExpiresIn;
  if (ok) {
    reply = kztParseOAuth2TokenReply(body);
    if (reply.Access_Token.empty()) ok = false;
    if (!reply.Expires_In.empty()) {
      const char* end = reply.Expires_In.data() + reply.Expires_In.size();
      // Parsing must consume the whole text: "3600" is accepted, while "3600.5" stops at the
      // point, leaves ptr short of end and is refused. A number too large for 64 bits is refused
      // through ec.
      auto [ptr, ec] = std::from_chars(reply.Expires_In.data(), end, expiresIn);
      // A lifetime that is no whole number is no answer to build on.
      if (ec != std::errc() || ptr != end) ok = false;
    }
  }
  TkztHTTPOAuth2ProviderTokenRef record;
  if (ok) {
    // The clamp fits the value to the 32-bit range before it is added to the clock. Any negative
    // lifetime becomes -1, which puts the expiry in the past, so that AddToken returns null and
    // the sign-in ends in the 401 below.
    expiresIn = std::clamp<int64_t>(expiresIn, -1, INT32_MAX);
    record = AddToken(aProvider, reply.Access_Token, reply.Scope, IncSecond(GetNow(), expiresIn),
                      reply.Refresh_Token);
  }
  if (!record) {
    // Refused, malformed, or already expired on arrival: nothing is kept.
    WriteStatus(aConnection, 401, "Unauthorized");
    return true;
  }
  TStringList lines;
  // The browser receives the ID of the stored record. The provider's access and refresh tokens
  // stay on the server, where GetProviderAccessToken finds them by that ID.
  if (options.GetCookies().Enabled) lines.Add(GetCookieLine(record->ID));
  lines.Add(clearState[0]);
  AddNoStoreHeaders(lines);
  DoOAuth2ProviderTokenValid(aConnection, record.get(), text.empty() ? kSuccessText : text, lines);
  return true;
}

// Builds the cookie that carries a token record's ID. Optional attributes are added only when
// configured, and a MaxAge of 0 or less leaves Max-Age out, which makes it a session cookie that
// ends with the browser session.
std::string TkztHTTPComponentServer_OAuth2_Provider::GetCookieLine(const std::string& aID) {
  const TkztHTTPOAuth2ServerCookies_Options& c = FOAuth2Options->GetCookies();
  std::string line = "set-cookie: " + c.CookieName + "=" + aID;
  if (c.Secure) line += "; Secure";
  if (c.HttpOnly) line += "; HttpOnly";
  if (c.MaxAge > 0) line += "; Max-Age=" + std::to_string(c.MaxAge);
  if (!c.Domain.empty()) line += "; Domain=" + c.Domain;
  if (!c.SameSite.empty()) line += "; SameSite=" + c.SameSite;
  // Without a path the browser would send it back under the callback's
  // folder only, never to the private pages it is for.
  return line + "; Path=/";
}

// Hands the event a response already filled with the success page and the prepared header lines,
// including the cookies. The handler may change it, for example by setting RedirectURL, and Send
// then writes whatever it left.
void TkztHTTPComponentServer_OAuth2_Provider::DoOAuth2ProviderTokenValid(
    TkztWSConnection* aConnection, TkztHTTPOAuth2ProviderToken* aToken, const std::string& aContent,
    const TStrings& aHeaders) {
  if (!OnOAuth2ProviderTokenValid) return;
  TkztHTTPOAuth2ProviderResponse response;
  response.Content = aContent;
  response.ContentType = "text/html";
  response.Connection = aConnection;
  response.GetCustomHeaders().Assign(aHeaders);
  OnOAuth2ProviderTokenValid(this, aConnection, aToken, response);
  response.Send();
}

// The event gets an empty response plus the path of the request, so that it can choose an answer
// for that endpoint. Send writes something only if the handler filled in a redirect, an error code
// or content.
void TkztHTTPComponentServer_OAuth2_Provider::DoOAuth2ProviderTokenUnknown(
    TkztWSConnection* aConnection) {
  if (!OnOAuth2ProviderTokenUnknown) return;
  TkztHTTPOAuth2ProviderResponse response;
  response.Connection = aConnection;
  // The lines are copied into a local vector, which has to stay alive while kztGetRequestPath
  // reads them.
  const std::vector<std::string> lines = RequestLinesOf(aConnection);
  const std::string endpoint = aConnection ? kztGetRequestPath(lines) : std::string();
  OnOAuth2ProviderTokenUnknown(this, aConnection, endpoint, response);
  response.Send();
}

// The event decides; an endpoint is public until a handler sets isPrivate, and so are all
// endpoints when no handler is assigned.
bool TkztHTTPComponentServer_OAuth2_Provider::IsPrivateEndpoint(const std::string& aEndpoint) {
  bool isPrivate = false;
  if (OnOAuth2IsPrivateEndpoint) OnOAuth2IsPrivateEndpoint(this, aEndpoint, isPrivate);
  return isPrivate;
}

// A request is private only if at least one provider is registered, since without one nobody could
// sign in to reach it. The event is asked first, even when there are no providers.
bool TkztHTTPComponentServer_OAuth2_Provider::IsPrivateRequest(TkztHeaderLines aHeaders) {
  return IsPrivateEndpoint(kztGetRequestPath(aHeaders)) && GetProviders().Count() > 0;
}

std::string TkztHTTPComponentServer_OAuth2_Provider::GetTokenFromCookies(
    const TIdHTTPRequestInfo& aRequestInfo) {
  const TkztHTTPOAuth2ServerCookies_Options& c = FOAuth2Options->GetCookies();
  return c.Enabled ? aRequestInfo.Cookies.Values(c.CookieName) : std::string();
}

// Reads the record ID straight from the header lines, for requests that have no
// TIdHTTPRequestInfo. It does not look at the Enabled option, so callers have to check that
// themselves, as IsOAuth2TokenValid does.
std::string TkztHTTPComponentServer_OAuth2_Provider::GetTokenFromCookieHeader(
    TkztHeaderLines aHeaders) {
  const std::string& name = FOAuth2Options->GetCookies().CookieName;
  const bool http2 = kztGetHeaderValue(aHeaders, ":method").has_value();
  const std::string mask = http2 ? "cookie=*" : "Cookie: *";
  for (size_t i = 0; i < aHeaders.Count(); ++i) {
    std::string_view line = aHeaders[i];
    if (line.empty()) break;  // the head ends here; a body follows
    if (!kztMatchesMask(line, mask)) continue;
    TIdCookies cookies;
    cookies.AddClientCookies(line.substr(mask.size() - 1));
    // The test is for the cookie's presence, so a line with other cookies is passed over and the
    // search continues. A cookie that is present with an empty value ends it.
    if (cookies.Cookie(name)) return cookies.Values(name);
  }
  return {};
}

// A true result from DoBeforeRequest accepts the request without looking at aToken. Otherwise
// aToken must be the ID of a stored record that has not expired; an expired one is removed by the
// lookup.
bool TkztHTTPComponentServer_OAuth2_Provider::CheckToken(TkztWSConnection* aConnection,
                                                         const std::string& aToken) {
  if (DoBeforeRequest(aConnection, RequestLinesOf(aConnection))) return true;
  return !GetProviderAccessToken(aToken).empty();
}

// Tries the cookie first and then the Authorization header, so a stale cookie does not shut out a
// client with a good bearer token. Both carry a record's ID, not the provider's own access token.
// The unknown-token event fires once, after both have failed. DoBeforeRequest may run twice for
// one request, as each attempt goes through CheckToken.
bool TkztHTTPComponentServer_OAuth2_Provider::IsOAuth2TokenValid(TkztWSConnection* aConnection,
                                                                 TkztHeaderLines aHeaders) {
  if (FOAuth2Options->GetCookies().Enabled) {
    const std::string id = GetTokenFromCookieHeader(aHeaders);
    if (!id.empty() && CheckToken(aConnection, id)) return true;
  }
  if (kztHasAuthorization(aHeaders)) {
    const std::string token = kztGetBearerToken(aHeaders);
    if (!token.empty() && CheckToken(aConnection, token)) return true;
  }
  DoOAuth2ProviderTokenUnknown(aConnection);
  return false;
}

bool TkztHTTPComponentServer_OAuth2_Provider::IsOAuth2TokenValid(TkztWSConnection* aConnection,
                                                                 const std::string& aToken) {
  if (CheckToken(aConnection, aToken)) return true;
  DoOAuth2ProviderTokenUnknown(aConnection);
  return false;
}

// Stores a provider's token under a new random ID and returns the record, or null if it has
// already expired, in which case nothing is stored. An expiry equal to the current time counts as
// expired, as it does in GetProviderAccessToken.
TkztHTTPOAuth2ProviderTokenRef TkztHTTPComponentServer_OAuth2_Provider::AddToken(
    const TkztHTTPOAuthProviderRef& aProvider, const std::string& aToken, const std::string& aScope,
    TDateTime aExpires, const std::string& aRefreshToken) {
  auto record = std::make_shared<TkztHTTPOAuth2ProviderToken>();
  record->ID = NewLongId();
  record->Provider = aProvider;
  record->AccessToken = aToken;
  record->Scope = aScope;
  record->Expires = aExpires;
  record->RefreshToken = aRefreshToken;
  const TDateTime now = GetNow();
  if (aExpires <= now) return nullptr;
  // Records that are never presented again expire all the same: a walk at
  // most once a second (of the component's clock) drops them.
  double next = FNextTokenPurge.load();
  // TDateTime counts days, so 1.0 / 86400 is one second. The second condition covers a clock that
  // was set back: without it, a next purge lying an hour ahead would stop purging for that hour.
  // The compare-and-exchange lets only one of several threads that arrive together do the walk.
  if ((now >= next || next - now > 1.0 / 86400) &&
      FNextTokenPurge.compare_exchange_strong(next, now + 1.0 / 86400))
    GetTokens().PurgeExpired(now);
  GetTokens().AddItem(record);
  return record;
}

// The list stays locked over both the lookup and the removal, so the result tells truly whether
// this call removed the record. Both inner calls lock the list again, which means its lock must be
// re-entrant.
bool TkztHTTPComponentServer_OAuth2_Provider::RemoveToken(const std::string& aID) {
  TkztHTTPOAuth2ProviderTokens& tokens = GetTokens();
  tokens.LockList();
  const bool found = tokens.GetTokenByID(aID) != nullptr;
  tokens.RemoveToken(aID);
  tokens.UnlockList();
  return found;
}

// Turns a record's ID into the provider's access token. An unknown ID and an expired record both
// give an empty string, which CheckToken takes as invalid. Expired records are removed here as
// they are found; AddToken's purge takes care of those nobody asks for again.
std::string TkztHTTPComponentServer_OAuth2_Provider::GetProviderAccessToken(
    const std::string& aID) {
  TkztHTTPOAuth2ProviderTokens& tokens = GetTokens();
  tokens.LockList();
  std::string result;
  if (TkztHTTPOAuth2ProviderTokenRef record = tokens.GetTokenByID(aID)) {
    if (record->Expires <= GetNow())
      tokens.RemoveToken(aID);
    else
      result = record->AccessToken;
  }
  tokens.UnlockList();
  return result;
}

// Calls a REST address on behalf of a signed-in user. aToken is the record's ID, which is
// exchanged for the provider's access token only here, on the server, so callers need not handle
// the real token.
std::string TkztHTTPComponentServer_OAuth2_Provider::DoProxyRequest(TRestMethod AMethod,
                                                                    const std::string& aToken,
                                                                    const std::string& aURL,
                                                                    const std::string& aBody,
                                                                    const TStrings* aHeaders) {
  // The caller's headers are copied, since the Authorization line must not end up in a list the
  // caller may use again for another user.
  TStringList headers;
  if (aHeaders) headers.Assign(*aHeaders);
  headers.Add("Authorization: Bearer " + GetProviderAccessToken(aToken));
  TkztHTTPAPI_client client;
  // Only the TLS part of the HTTP client options is applied to this client, which lives for a
  // single call.
  client.GetTLSOptions().Assign(FOAuth2Options->GetHTTPClientOptions().GetTLSOptions());
  switch (AMethod) {
    case rmGet:
      return client.Get(aURL, &headers);
    case rmPost:
      return client.Post(aURL, aBody, &headers);
    case rmPatch:
      return client.Patch(aURL, aBody, &headers);
    case rmPut:
      return client.Put(aURL, aBody, &headers);
    case rmDelete:
      return client.Delete(aURL, &headers, aBody);
  }
  // Reached only with a value outside the five methods above, and gives an empty result.
  return {};
}

std::string TkztHTTPComponentServer_OAuth2_Provider::Get(const std::string& aToken,
                                                         const std::string& aURL,
                                                         const TStrings* aHeaders) {
  return DoProxyRequest(rmGet, aToken, aURL, "", aHeaders);
}

std::string TkztHTTPComponentServer_OAuth2_Provider::Post(const std::string& aToken,
                                                          const std::string& aURL,
                                                          const std::string& aBody,
                                                          const TStrings* aHeaders) {
  return DoProxyRequest(rmPost, aToken, aURL, aBody, aHeaders);
}

std::string TkztHTTPComponentServer_OAuth2_Provider::Patch(const std::string& aToken,
                                                           const std::string& aURL,
                                                           const std::string& aBody,
                                                           const TStrings* aHeaders) {
  return DoProxyRequest(rmPatch, aToken, aURL, aBody, aHeaders);
}

std::string TkztHTTPComponentServer_OAuth2_Provider::Put(const std::string& aToken,
                                                         const std::string& aURL,
                                                         const std::string& aBody,
                                                         const TStrings* aHeaders) {
  return DoProxyRequest(rmPut, aToken, aURL, aBody, aHeaders);
}

// The parameter order differs from Post, Patch and Put: the headers come before the body, and
// DoProxyRequest takes them the other way round.
std::string TkztHTTPComponentServer_OAuth2_Provider::Delete(const std::string& aToken,
                                                            const std::string& aURL,
                                                            const TStrings* aHeaders,
                                                            const std::string& aBody) {
  return DoProxyRequest(rmDelete, aToken, aURL, aBody, aHeaders);
}

// This and the following overloads take the record's ID from the request's cookies and pass it to
// the overload for tokens. They do not look at an Authorization header, and with cookies disabled
// the ID is empty.
std::string TkztHTTPComponentServer_OAuth2_Provider::Get(const TIdHTTPRequestInfo& aRequest,
                                                         const std::string& aURL,
                                                         const TStrings* aHeaders) {
  return Get(GetTokenFromCookies(aRequest), aURL, aHeaders);
}

std::string TkztHTTPComponentServer_OAuth2_Provider::Post(const TIdHTTPRequestInfo& aRequest,
                                                          const std::string& aURL,
                                                          const std::string& aBody,
                                                          const TStrings* aHeaders) {
  return Post(GetTokenFromCookies(aRequest), aURL, aBody, aHeaders);
}

std::string TkztHTTPComponentServer_OAuth2_Provider::Patch(const TIdHTTPRequestInfo& aRequest,
                                                           const std::string& aURL,
                                                           const std::string& aBody,
                                                           const TStrings* aHeaders) {
  return Patch(GetTokenFromCookies(aRequest), aURL, aBody, aHeaders);
}

std::string TkztHTTPComponentServer_OAuth2_Provider::Put(const TIdHTTPRequestInfo& aRequest,
                                                         const std::string& aURL,
                                                         const std::string& aBody,
                                                         const TStrings* aHeaders) {
  return Put(GetTokenFromCookies(aRequest), aURL, aBody, aHeaders);
}

std::string TkztHTTPComponentServer_OAuth2_Provider::Delete(const TIdHTTPRequestInfo& aRequest,
                                                            const std::string& aURL,
                                                            const TStrings* aHeaders,
                                                            const std::string& aBody) {
  return Delete(GetTokenFromCookies(aRequest), aURL, aHeaders, aBody);
}

}  // namespace kzt
