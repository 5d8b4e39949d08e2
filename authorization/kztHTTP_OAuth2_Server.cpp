#include "authorization/kztHTTP_OAuth2_Server.h"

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

namespace {

constexpr const char* kSuccessText =
    "The operation was successful, you can close your browser now.";

// Every answer of the endpoints: nothing cached, no referrer (codes travel in
// the query), never framed (no click-jacking of the sign-in page).
void AddNoStoreHeaders(TStrings& ALines) {
  ALines.Add("Cache-Control: no-store");
  ALines.Add("Pragma: no-cache");
  ALines.Add("Referrer-Policy: no-referrer");
  ALines.Add("X-Frame-Options: DENY");
}

TkztWSConnection_Base_Indy* Writer(TkztWSConnection* AConnection) {
  return dynamic_cast<TkztWSConnection_Base_Indy*>(AConnection);
}

// A status line, the no-store header lines, a content type and a body with
// its length, written in one go.
void WriteAnswer(TkztWSConnection* AConnection, int32_t AStatus, const std::string& AReason,
                 const std::string& AContentType, const std::string& ABody) {
  TkztWSConnection_Base_Indy* writer = Writer(AConnection);
  if (!writer) return;
  TStringList lines;
  AddNoStoreHeaders(lines);
  if (writer->Transport.load() == trpHTTP2) {
    writer->DoHTTP2WriteAnswer(AStatus, AContentType, &lines, ABody, writer->HTTP2CurrentStream());
    return;
  }
  std::string text = Format("HTTP/1.1 %d %s\r\n", AStatus, AReason.c_str());
  for (const std::string& line : lines) text += line + "\r\n";
  text += "Content-Type: " + AContentType + "\r\n";
  text += "Content-Length: " + std::to_string(ABody.size()) + "\r\n";
  text += "Connection: close\r\n\r\n";
  text += ABody;
  writer->WriteTransportBytes(TBytes(text.begin(), text.end()));
}

void WriteStatus(TkztWSConnection* AConnection, int32_t AStatus, const std::string& AReason) {
  TkztWSConnection_Base_Indy* writer = Writer(AConnection);
  if (!writer) return;
  TStringList lines;
  AddNoStoreHeaders(lines);
  lines.Add("Content-Length: 0");
  lines.Add("Connection: close");
  writer->WriteHTTPStatus(AStatus, AReason, &lines);
}

void WriteNotFound(TkztWSConnection* AConnection) {
  WriteStatus(AConnection, 404, "Not Found");
}

void WriteRedirect(TkztWSConnection* AConnection, const std::string& ALocation,
                   const TStrings* AExtra = nullptr) {
  TkztWSConnection_Base_Indy* writer = Writer(AConnection);
  if (!writer) return;
  TStringList lines;
  AddNoStoreHeaders(lines);
  if (AExtra)
    for (const std::string& line : *AExtra) lines.Add(line);
  writer->WriteHTTPRedirect(ALocation, &lines);
}

std::string ReplaceAll(std::string AText, std::string_view AFrom, const std::string& ATo) {
  for (size_t at = AText.find(AFrom); at != std::string::npos;
       at = AText.find(AFrom, at + ATo.size()))
    AText.replace(at, AFrom.size(), ATo);
  return AText;
}

std::string NewLongId() {
  return LowerCase(kztNewGuid() + kztNewGuid());
}

// The form body the server appended to the head: the lines after the first
// empty one, joined.
std::string BodyOf(TkztHeaderLines AHeaders) {
  std::string body;
  bool inBody = false;
  for (size_t i = 0; i < AHeaders.Count(); ++i) {
    if (inBody)
      body += AHeaders[i];
    else if (AHeaders[i].empty())
      inBody = true;
  }
  return body;
}

std::string LastParam(const TkztOAuth2Params& AParams, std::string_view AName) {
  std::string value;
  for (const auto& [name, v] : AParams)
    if (name == AName) value = v;
  return value;
}

// The query of an HTTP/2 ":path" or of the HTTP/1 request line.
std::string QueryOf(TkztHeaderLines AHeaders) {
  if (auto path = kztGetHeaderValue(AHeaders, ":path")) {
    size_t q = path->find('?');
    return q == std::string_view::npos ? std::string() : std::string(path->substr(q + 1));
  }
  return kztGetRequestQueryString(AHeaders);
}

std::string ErrorJSON(const std::string& AError, const std::string& ADescription) {
  TkztJSON json;
  json.AddPair("error", AError);
  json.AddPair("error_description", ADescription);
  return json.GetText();
}

}  // namespace

// ---- Parameters ---------------------------------------------------------------------

TkztOAuth2Params kztParseOAuth2Params(std::string_view AText, size_t AMaxPairs) {
  TkztOAuth2Params result;
  while (!AText.empty() && result.size() < AMaxPairs) {
    const size_t amp = AText.find('&');
    std::string_view pair = AText.substr(0, amp);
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

std::string kztOAuth2Param(const TkztOAuth2Params& AParams, std::string_view AName) {
  for (const auto& [name, value] : AParams)
    if (SameText(name, std::string(AName))) return value;
  return {};
}

bool kztOAuth2SameSecret(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  return A.empty() || CRYPTO_memcmp(A.data(), B.data(), A.size()) == 0;
}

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
  return kztGetRequestPath(aHeaders) == "favicon.ico";
}

bool TkztHTTPComponentServer_OAuth2_Base::DoBeforeRequest(TkztWSConnection* aConnection,
                                                          TkztHeaderLines aHeaders) {
  bool cancel = false;
  if (OnOAuth2BeforeRequest) OnOAuth2BeforeRequest(this, aConnection, aHeaders, cancel);
  return cancel;
}

std::vector<std::string> TkztHTTPComponentServer_OAuth2_Base::RequestLinesOf(
    TkztWSConnection* aConnection) {
  if (auto* server = dynamic_cast<TkztWSConnectionServer*>(aConnection))
    return server->RequestLines;
  return {};
}

// ---- Tokens and requests --------------------------------------------------------------

const std::string& TkztHTTPOAuth2AccessToken::GetAccessToken() {
  if (FAccessToken.empty()) FAccessToken = NewLongId();
  return FAccessToken;
}

const std::string& TkztHTTPOAuth2AccessToken::GetRefreshToken() {
  if (FRefreshToken.empty()) FRefreshToken = NewLongId();
  return FRefreshToken;
}

int32_t TkztHTTPOAuth2AccessToken::GetExpiresIn(TDateTime ANow) const {
  if (Expires <= ANow) return -1;
  const double seconds = std::floor((Expires - ANow) * 86400.0);
  return seconds > INT32_MAX ? INT32_MAX : static_cast<int32_t>(seconds);
}

void TkztHTTPOAuth2AccessToken::Renew(TDateTime AExpires) {
  FAccessToken.clear();
  FRefreshToken.clear();
  Expires = AExpires;
}

void TkztHTTPOAuth2AccessToken::RenewAccessToken(TDateTime AExpires) {
  FAccessToken.clear();
  Expires = AExpires;
}

TkztHTTPOAuth2Request::TkztHTTPOAuth2Request() : Created(static_cast<int64_t>(kztGetTicks())) {
  ID = NewLongId();
}

const std::string& TkztHTTPOAuth2Request::GetAuthorizationCode() {
  if (FAuthorizationCode.empty()) FAuthorizationCode = LowerCase(kztNewGuid());
  return FAuthorizationCode;
}

void TkztHTTPOAuth2Request::NewToken(TDateTime ANow) {
  if (!App) throw Exception("Application is not Assigned.");
  FToken.Renew(IncSecond(ANow, App->ExpiresIn));
}

void TkztHTTPOAuth2Request::RefreshToken(TDateTime ANow) {
  if (!App) throw Exception("Application is not Assigned.");
  FToken.RenewAccessToken(IncSecond(ANow, App->ExpiresIn));
}

void TkztHTTPOAuth2Requests::AddItem(TkztQueueItemRef AItem) {
  auto request = std::dynamic_pointer_cast<TkztHTTPOAuth2Request>(AItem);
  LockList();
  TkztQueue::AddItem(AItem);
  if (request) {
    FByID[request->ID] = request;
    Reindex(request);
  }
  UnlockList();
}

void TkztHTTPOAuth2Requests::Unindex(const TkztHTTPOAuth2Request* ARequest) {
  auto keys = FKeys.find(ARequest);
  if (keys == FKeys.end()) return;
  auto drop = [&](TIndex& AIndex, const std::string& AKey) {
    auto it = AIndex.find(AKey);
    if (!AKey.empty() && it != AIndex.end() && it->second.get() == ARequest) AIndex.erase(it);
  };
  drop(FByCode, keys->second.Code);
  drop(FByAccessToken, keys->second.AccessToken);
  drop(FByRefreshToken, keys->second.RefreshToken);
  FKeys.erase(keys);
}

void TkztHTTPOAuth2Requests::Reindex(const TkztHTTPOAuth2RequestRef& ARequest) {
  LockList();
  Unindex(ARequest.get());
  TKeys keys;
  // A spent code stays known, so that its second use is told apart.
  if (ARequest->CurrentState != oat2RequestAuthorization)
    keys.Code = ARequest->GetAuthorizationCode();
  if (ARequest->CurrentState == oat2AccessToken) {
    keys.AccessToken = ARequest->GetToken().GetAccessToken();
    keys.RefreshToken = ARequest->GetToken().GetRefreshToken();
  }
  if (!keys.Code.empty()) FByCode[keys.Code] = ARequest;
  if (!keys.AccessToken.empty()) FByAccessToken[keys.AccessToken] = ARequest;
  if (!keys.RefreshToken.empty()) FByRefreshToken[keys.RefreshToken] = ARequest;
  FKeys[ARequest.get()] = std::move(keys);
  UnlockList();
}

void TkztHTTPOAuth2Requests::RemoveRequest(const TkztHTTPOAuth2RequestRef& ARequest) {
  if (!ARequest) return;
  TkztQueueItems& items = LockList();
  Unindex(ARequest.get());
  auto id = FByID.find(ARequest->ID);
  if (id != FByID.end() && id->second == ARequest) FByID.erase(id);
  auto it = std::find(items.begin(), items.end(), ARequest);
  if (it != items.end()) items.erase(it);
  UnlockList();
}

void TkztHTTPOAuth2Requests::Clear() {
  LockList();
  FByID.clear();
  FByCode.clear();
  FByAccessToken.clear();
  FByRefreshToken.clear();
  FKeys.clear();
  TkztQueue::Clear();
  UnlockList();
}

namespace {

// The request one index holds under AKey, looked up under the list's lock.
TkztHTTPOAuth2RequestRef FindLocked(
    TkztQueue& AList, const std::unordered_map<std::string, TkztHTTPOAuth2RequestRef>& AIndex,
    const std::string& AKey) {
  AList.LockList();
  auto it = AIndex.find(AKey);
  TkztHTTPOAuth2RequestRef result = it == AIndex.end() ? nullptr : it->second;
  AList.UnlockList();
  return result;
}

}  // namespace

TkztHTTPOAuth2RequestRef TkztHTTPOAuth2Requests::GetRequestByID(const std::string& aID) {
  return FindLocked(*this, FByID, aID);
}

TkztHTTPOAuth2RequestRef TkztHTTPOAuth2Requests::GetRequestByAuthorizationCode(
    const std::string& aCode) {
  return aCode.empty() ? nullptr : FindLocked(*this, FByCode, aCode);
}

TkztHTTPOAuth2RequestRef TkztHTTPOAuth2Requests::GetRequestByRefreshToken(
    const std::string& aToken) {
  return aToken.empty() ? nullptr : FindLocked(*this, FByRefreshToken, aToken);
}

TkztHTTPOAuth2RequestRef TkztHTTPOAuth2Requests::GetRequestByAccessToken(
    const std::string& aToken) {
  return aToken.empty() ? nullptr : FindLocked(*this, FByAccessToken, aToken);
}

int TkztHTTPOAuth2Requests::PendingCount() {
  TkztQueueItems& items = LockList();
  int count = 0;
  for (const TkztQueueItemRef& item : items)
    count += static_cast<TkztHTTPOAuth2Request*>(item.get())->CurrentState != oat2AccessToken;
  UnlockList();
  return count;
}

bool TkztHTTPOAuth2Requests::PurgePending(int64_t ABefore, int AMax) {
  TkztQueueItems& items = LockList();
  std::vector<TkztHTTPOAuth2RequestRef> pending;
  for (const TkztQueueItemRef& item : items) {
    auto request = std::static_pointer_cast<TkztHTTPOAuth2Request>(item);
    if (request->CurrentState != oat2AccessToken) pending.push_back(request);
  }
  // The list keeps the order of creation: the oldest come first. Flows past
  // their time-out go whatever their state; beyond the cap only those that
  // handed nothing out give way, so a flood of page requests never ends a
  // flow whose user has signed in.
  std::vector<TkztHTTPOAuth2RequestRef> drop;
  size_t left = pending.size();
  for (const TkztHTTPOAuth2RequestRef& request : pending) {
    if (request->Created > ABefore) break;
    drop.push_back(request);
    --left;
  }
  for (size_t i = drop.size(); i < pending.size() && AMax >= 0 && left > static_cast<size_t>(AMax);
       ++i) {
    if (pending[i]->CodeIssued) continue;
    drop.push_back(pending[i]);
    --left;
  }
  for (const TkztHTTPOAuth2RequestRef& request : drop) RemoveRequest(request);
  UnlockList();
  return AMax < 0 || left <= static_cast<size_t>(AMax);
}

void TkztHTTPOAuth2Requests::PurgeExpiredTokens(TDateTime ANow, double ARefreshGrace) {
  TkztQueueItems& items = LockList();
  std::vector<TkztHTTPOAuth2RequestRef> drop;
  for (const TkztQueueItemRef& item : items) {
    auto request = std::static_pointer_cast<TkztHTTPOAuth2Request>(item);
    if (request->CurrentState != oat2AccessToken) continue;
    const bool refreshable = request->App && request->App->RefreshToken;
    if (request->GetToken().Expires + (refreshable ? ARefreshGrace : 0) <= ANow)
      drop.push_back(request);
  }
  for (const TkztHTTPOAuth2RequestRef& request : drop) RemoveRequest(request);
  UnlockList();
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

TkztHTTPOAuth2Server_Options::TkztHTTPOAuth2Server_Options()
    : FAuthorization(std::make_unique<TkztHTTPOAuth2Server_Authorization>()),
      FToken(std::make_unique<TkztHTTPOAuth2Server_Token>()) {}

void TkztHTTPOAuth2Server_Options::Assign(const TkztHTTPOAuth2Server_Options& ASource) {
  if (&ASource == this) return;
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
  std::lock_guard<std::mutex> lock(FRequestsLock);
  if (!FRequests) FRequests = std::make_unique<TkztHTTPOAuth2Requests>();
  return *FRequests;
}

bool TkztHTTPComponentServer_OAuth2::PurgePending(bool AMakeRoom) {
  PurgeExpiredTokens();
  const int64_t timeout = std::max<int64_t>(FOAuth2Options->PendingTimeOut, 0) * 1000;
  // Ticks of the component's clock: GetNow may be moved by tests.
  const int64_t skew = static_cast<int64_t>(std::llround((GetNow() - Now()) * 86400000.0));
  const int64_t now = static_cast<int64_t>(kztGetTicks()) + skew;
  const int max = std::max(FOAuth2Options->MaxPendingRequests, 1);
  return GetRequests().PurgePending(now - timeout, AMakeRoom ? max - 1 : max);
}

void TkztHTTPComponentServer_OAuth2::PurgeExpiredTokens() {
  const TDateTime now = GetNow();
  double next = FNextTokenPurge.load();
  // One walk a second at most; a clock moved back starts the period again.
  if (now < next && next - now <= 1.0 / 86400) return;
  if (!FNextTokenPurge.compare_exchange_strong(next, now + 1.0 / 86400)) return;
  const double grace = std::max<int32_t>(FOAuth2Options->RefreshTokenTimeOut, 0) / 86400.0;
  GetRequests().PurgeExpiredTokens(now, grace);
}

bool TkztHTTPComponentServer_OAuth2::DoProcessHTTP(TkztWSConnection* aConnection,
                                                   TkztHeaderLines aHeaders) {
  if (TkztHTTPComponentServer_OAuth2_Base::DoProcessHTTP(aConnection, aHeaders)) return true;
  if (DoBeforeRequest(aConnection, aHeaders)) return true;
  TkztHTTPOAuth2Server_Options& options = *FOAuth2Options;
  if (options.GetAuthorization().Enabled && !options.GetAuthorization().URL.empty() &&
      kztMatchesRequest(aHeaders, options.GetAuthorization().URL, "GET")) {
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
    if (!DoTokenRequest(aConnection, aHeaders))
      WriteAnswer(aConnection, 400, "Bad Request", "application/json",
                  ErrorJSON("unsupported_grant_type", "The grant type is not supported."));
    return true;
  }
  return false;
}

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
  if (request->Redirect_URI.empty()) request->Redirect_URI = app->RedirectURI;
  if (request->Redirect_URI != app->RedirectURI) return false;
  request->App = app;
  if (!PurgePending(true)) {
    // Every waiting flow has a signed-in user: the newcomer waits, not they.
    WriteStatus(aConnection, 503, "Service Unavailable");
    return true;
  }
  GetRequests().AddItem(request);
  // The request's own texts go into HTML: escaped, so that no scope or app
  // name can carry a script into the page.
  std::string page = kztGetResourceText("KZT_HTML_OAUTH2_AUTHORIZATION");
  page = ReplaceAll(page, "{%app.name%}", kztOAuth2HTMLEscape(app->GetAppName()));
  page = ReplaceAll(page, "{%app.scope%}", kztOAuth2HTMLEscape(request->Scope));
  page = ReplaceAll(page, "{%request.id%}", kztOAuth2HTMLEscape(request->ID));
  if (OnOAuth2BeforeDispatchPage) OnOAuth2BeforeDispatchPage(this, request.get(), page);
  if (page.empty())
    WriteNotFound(aConnection);
  else
    WriteAnswer(aConnection, 200, "OK", "text/html; charset=utf-8", page);
  return true;
}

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
  std::string location;
  bool spent = false, handedOut = false;
  // The state moves before the handler decides: after one refused sign-in
  // the request only yields the error address.
  requests.LockList();
  if (request->CurrentState == oat2RequestAuthorization) {
    request->CurrentState = oat2AuthorizationCode;
    requests.Reindex(request);
    location = request->Redirect_URI + join +
               "code=" + kztOAuth2EncodeValue(request->GetAuthorizationCode()) +
               "&state=" + kztOAuth2EncodeValue(request->State);
  } else {
    location = request->Redirect_URI + join + "error=invalid_request";
    spent = true;
    handedOut = request->CodeIssued || request->CurrentState == oat2AccessToken;
  }
  requests.UnlockList();
  bool authenticated = false;
  if (OnOAuth2Authentication)
    OnOAuth2Authentication(aConnection, request.get(), user, password, authenticated);
  // The sign-in address (and its id) is seen by whoever sees the browser's
  // history: a sign-in that proves nobody never ends a flow that handed out
  // its code or tokens, or anyone could sign its user out.
  if (spent && (authenticated || !handedOut)) requests.RemoveRequest(request);
  if (!authenticated) return false;
  requests.LockList();
  request->GetAuthentication().User = user;
  request->GetAuthentication().Password = password;
  if (!spent) request->CodeIssued = true;
  requests.UnlockList();
  WriteRedirect(aConnection, location);
  return true;
}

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
  if (code) {
    if (OnOAuth2AfterAccessToken) OnOAuth2AfterAccessToken(this, aConnection, request.get(), json);
  } else if (OnOAuth2AfterRefreshToken) {
    OnOAuth2AfterRefreshToken(this, aConnection, request.get(), json);
  }
  return true;
}

namespace {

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

std::string TkztHTTPComponentServer_OAuth2::GetAccessTokenResponse(
    const std::string& aCode, const std::string& aClientSecret, const std::string& aClientId,
    const std::string& aRedirectURI, TkztHTTPOAuth2RequestRef& ARequest, bool& AError) {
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
    ARequest->CurrentState = oat2AccessToken;
    ARequest->NewToken(GetNow());
    requests.Reindex(ARequest);
    json = SuccessJSON(*ARequest, GetNow(), ARequest->App->RefreshToken);
  }
  requests.UnlockList();
  return AError ? ErrorJSON("invalid_request", description) : json;
}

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
    requests.Reindex(ARequest);
    json = SuccessJSON(*ARequest, GetNow(), false);
  }
  requests.UnlockList();
  return AError ? ErrorJSON("invalid_request", description) : json;
}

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
  if (valid && OnOAuth2AfterValidateAccessToken)
    OnOAuth2AfterValidateAccessToken(this, aConnection, request.get(), valid);
  return valid;
}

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
  request->CurrentState = oat2AccessToken;
  request->GetToken().SetAccessToken(aToken);
  request->GetToken().SetRefreshToken(aRefreshToken);
  request->GetToken().Expires = aExpires;
  GetRequests().AddItem(request);
  return true;
}

bool TkztHTTPComponentServer_OAuth2::RemoveToken(const std::string& aToken) {
  TkztHTTPOAuth2Requests& requests = GetRequests();
  requests.LockList();
  TkztHTTPOAuth2RequestRef request = requests.GetRequestByAccessToken(aToken);
  if (request) requests.RemoveRequest(request);
  requests.UnlockList();
  return request != nullptr;
}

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

void TkztHTTPOAuth2ServerProvider_Options::Assign(const TkztHTTPOAuth2ServerProvider_Options& A) {
  if (&A == this) return;
  FCookies->Assign(*A.FCookies);
  FHTTPClientOptions->Assign(*A.FHTTPClientOptions);
  DefaultExpiresIn = A.DefaultExpiresIn;
  PendingTimeOut = A.PendingTimeOut;
  MaxPendingSignIns = A.MaxPendingSignIns;
  StateCookieName = A.StateCookieName;
}

void TkztHTTPOAuth2ProviderTokens::AddItem(TkztQueueItemRef AItem) {
  auto token = std::dynamic_pointer_cast<TkztHTTPOAuth2ProviderToken>(AItem);
  LockList();
  TkztQueue::AddItem(AItem);
  if (token) FByID[token->ID] = token;
  UnlockList();
}

void TkztHTTPOAuth2ProviderTokens::RemoveToken(const std::string& aID) {
  TkztQueueItems& items = LockList();
  auto it = FByID.find(aID);
  if (it != FByID.end()) {
    auto pos = std::find(items.begin(), items.end(), it->second);
    if (pos != items.end()) items.erase(pos);
    FByID.erase(it);
  }
  UnlockList();
}

void TkztHTTPOAuth2ProviderTokens::PurgeExpired(TDateTime ANow) {
  TkztQueueItems& items = LockList();
  std::erase_if(items, [&](const TkztQueueItemRef& AItem) {
    auto* token = static_cast<TkztHTTPOAuth2ProviderToken*>(AItem.get());
    if (token->Expires > ANow) return false;
    FByID.erase(token->ID);
    return true;
  });
  UnlockList();
}

void TkztHTTPOAuth2ProviderTokens::Clear() {
  LockList();
  FByID.clear();
  TkztQueue::Clear();
  UnlockList();
}

TkztHTTPOAuth2ProviderTokenRef TkztHTTPOAuth2ProviderTokens::GetTokenByID(const std::string& aID) {
  LockList();
  auto it = FByID.find(aID);
  TkztHTTPOAuth2ProviderTokenRef result = it == FByID.end() ? nullptr : it->second;
  UnlockList();
  return result;
}

void TkztHTTPOAuth2ProviderResponse::Send() {
  TkztWSConnection_Base_Indy* writer = Writer(Connection);
  if (!writer) return;
  if (!RedirectURL.empty()) {
    WriteRedirect(Connection, RedirectURL, &FCustomHeaders);
  } else if (ErrorCode > 0) {
    WriteStatus(Connection, ErrorCode, Content);
  } else if (!Content.empty()) {
    writer->WriteHTTPResponseText(Content, ContentType, 0, &FCustomHeaders);
  }
}

// ---- Sign-in through providers: the component -------------------------------------------

TkztHTTPComponentServer_OAuth2_Provider::TkztHTTPComponentServer_OAuth2_Provider()
    : FOAuth2Options(std::make_unique<TkztHTTPOAuth2ServerProvider_Options>()) {}

TkztHTTPComponentServer_OAuth2_Provider::~TkztHTTPComponentServer_OAuth2_Provider() = default;

TkztHTTPOAuth2ProviderTokens& TkztHTTPComponentServer_OAuth2_Provider::GetTokens() {
  std::lock_guard<std::mutex> lock(FTokensLock);
  if (!FTokens) FTokens = std::make_unique<TkztHTTPOAuth2ProviderTokens>();
  return *FTokens;
}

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

std::string StateCookieLine(const std::string& AName, const std::string& AValue, int32_t AMaxAge) {
  // Lax: the provider's redirect back is a top-level navigation that must
  // carry it.
  return "Set-Cookie: " + AName + "=" + AValue + "; Secure; HttpOnly; Path=/; SameSite=Lax" +
         "; Max-Age=" + std::to_string(AMaxAge);
}

}  // namespace

bool TkztHTTPComponentServer_OAuth2_Provider::DoLoginRedirect(
    TkztWSConnection* aConnection, const TkztHTTPOAuthProviderRef& aProvider) {
  TkztHTTPOAuth2ServerProvider_Options& options = *FOAuth2Options;
  // Sign-ins whose callback never came give way after PendingTimeOut, and
  // the oldest give way to new ones beyond MaxPendingSignIns.
  {
    TkztHTTPOAuthProviderClients& clients = aProvider->GetClients();
    TkztQueueItems& items = clients.LockList();
    const int64_t now = static_cast<int64_t>(kztGetTicks());
    const int64_t timeout = std::max<int64_t>(options.PendingTimeOut, 0) * 1000;
    while (!items.empty()) {
      auto oldest = std::static_pointer_cast<TkztHTTPOAuthProviderClient>(items.front());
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
  TkztHTTPOAuthProviderClientRef pending = aProvider->GetClient(state, true);
  pending->Client->GetOAuth2Options().SetState(state);
  TStringList cookie;
  cookie.Add(StateCookieLine(options.StateCookieName, state, std::max(options.PendingTimeOut, 1)));
  WriteRedirect(aConnection, pending->Client->GetAuthorizeURL(), &cookie);
  return true;
}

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
  const int64_t age = static_cast<int64_t>(kztGetTicks()) - pending->Created;
  // The state must come back in the cookie of the browser that started the
  // sign-in: a code of someone else's sign-in is no sign-in here.
  std::string cookieState;
  {
    const bool http2 = kztGetHeaderValue(aHeaders, ":method").has_value();
    const std::string mask = http2 ? "cookie=*" : "Cookie: *";
    for (size_t i = 0; i < aHeaders.Count() && cookieState.empty(); ++i) {
      std::string_view line = aHeaders[i];
      if (line.empty()) break;
      if (!kztMatchesMask(line, mask)) continue;
      TIdCookies cookies;
      cookies.AddClientCookies(line.substr(mask.size() - 1));
      cookieState = cookies.Values(options.StateCookieName);
    }
  }
  // The pending sign-in is used once, whatever the outcome.
  aProvider->DeleteProviderClient(state);
  TStringList clearState;
  clearState.Add("Set-Cookie: " + options.StateCookieName +
                 "=; Secure; HttpOnly; Path=/; SameSite=Lax; Max-Age=0");
  if (!kztOAuth2SameSecret(cookieState, state) ||
      age >= std::max<int64_t>(options.PendingTimeOut, 0) * 1000 || code.empty()) {
    WriteStatus(aConnection, 401, "Unauthorized");
    return true;
  }
  TkztHTTPComponentClient_OAuth2& client = *pending->Client;
  client.SetHTTPClientOptions(options.GetHTTPClientOptions());
  std::string text, body;
  bool ok = client.DoAccessTokenRequest(code, text, body);
  TkztOAuth2TokenReply reply;
  int64_t expiresIn = options.DefaultExpiresIn;
  if (ok) {
    reply = kztParseOAuth2TokenReply(body);
    if (reply.Access_Token.empty()) ok = false;
    if (!reply.Expires_In.empty()) {
      const char* end = reply.Expires_In.data() + reply.Expires_In.size();
      auto [ptr, ec] = std::from_chars(reply.Expires_In.data(), end, expiresIn);
      // A lifetime that is no whole number is no answer to build on.
      if (ec != std::errc() || ptr != end) ok = false;
    }
  }
  TkztHTTPOAuth2ProviderTokenRef record;
  if (ok) {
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
  if (options.GetCookies().Enabled) lines.Add(GetCookieLine(record->ID));
  lines.Add(clearState[0]);
  AddNoStoreHeaders(lines);
  DoOAuth2ProviderTokenValid(aConnection, record.get(), text.empty() ? kSuccessText : text, lines);
  return true;
}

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

void TkztHTTPComponentServer_OAuth2_Provider::DoOAuth2ProviderTokenUnknown(
    TkztWSConnection* aConnection) {
  if (!OnOAuth2ProviderTokenUnknown) return;
  TkztHTTPOAuth2ProviderResponse response;
  response.Connection = aConnection;
  const std::vector<std::string> lines = RequestLinesOf(aConnection);
  const std::string endpoint = aConnection ? kztGetRequestPath(lines) : std::string();
  OnOAuth2ProviderTokenUnknown(this, aConnection, endpoint, response);
  response.Send();
}

bool TkztHTTPComponentServer_OAuth2_Provider::IsPrivateEndpoint(const std::string& aEndpoint) {
  bool isPrivate = false;
  if (OnOAuth2IsPrivateEndpoint) OnOAuth2IsPrivateEndpoint(this, aEndpoint, isPrivate);
  return isPrivate;
}

bool TkztHTTPComponentServer_OAuth2_Provider::IsPrivateRequest(TkztHeaderLines aHeaders) {
  return IsPrivateEndpoint(kztGetRequestPath(aHeaders)) && GetProviders().Count() > 0;
}

std::string TkztHTTPComponentServer_OAuth2_Provider::GetTokenFromCookies(
    const TIdHTTPRequestInfo& aRequestInfo) {
  const TkztHTTPOAuth2ServerCookies_Options& c = FOAuth2Options->GetCookies();
  return c.Enabled ? aRequestInfo.Cookies.Values(c.CookieName) : std::string();
}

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
    if (cookies.Cookie(name)) return cookies.Values(name);
  }
  return {};
}

bool TkztHTTPComponentServer_OAuth2_Provider::CheckToken(TkztWSConnection* aConnection,
                                                         const std::string& aToken) {
  if (DoBeforeRequest(aConnection, RequestLinesOf(aConnection))) return true;
  return !GetProviderAccessToken(aToken).empty();
}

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
  if ((now >= next || next - now > 1.0 / 86400) &&
      FNextTokenPurge.compare_exchange_strong(next, now + 1.0 / 86400))
    GetTokens().PurgeExpired(now);
  GetTokens().AddItem(record);
  return record;
}

bool TkztHTTPComponentServer_OAuth2_Provider::RemoveToken(const std::string& aID) {
  TkztHTTPOAuth2ProviderTokens& tokens = GetTokens();
  tokens.LockList();
  const bool found = tokens.GetTokenByID(aID) != nullptr;
  tokens.RemoveToken(aID);
  tokens.UnlockList();
  return found;
}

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

std::string TkztHTTPComponentServer_OAuth2_Provider::DoProxyRequest(TRestMethod AMethod,
                                                                    const std::string& aToken,
                                                                    const std::string& aURL,
                                                                    const std::string& aBody,
                                                                    const TStrings* aHeaders) {
  TStringList headers;
  if (aHeaders) headers.Assign(*aHeaders);
  headers.Add("Authorization: Bearer " + GetProviderAccessToken(aToken));
  TkztHTTPAPI_client client;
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

std::string TkztHTTPComponentServer_OAuth2_Provider::Delete(const std::string& aToken,
                                                            const std::string& aURL,
                                                            const TStrings* aHeaders,
                                                            const std::string& aBody) {
  return DoProxyRequest(rmDelete, aToken, aURL, aBody, aHeaders);
}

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
