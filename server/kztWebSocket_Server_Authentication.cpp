#include "server/kztWebSocket_Server_Authentication.h"

#include <algorithm>
#include <optional>

#include "platform/Classes.h"
#include "platform/net/IdExceptions.h"
#include "core/kztBase_Helpers.h"
#include "core/kztHTTP_Helpers.h"
#include "core/kztWebSocket_Helpers.h"
#include "server/kztWebSocket_Server.h"

namespace kzt {

namespace {

unsigned char Lower(unsigned char c) {
  // Branch-free ASCII lower-casing, so the case-insensitive compare below
  // takes the same path for every byte.
  unsigned char upper = static_cast<unsigned char>(static_cast<unsigned>(c - 'A') < 26u);
  return static_cast<unsigned char>(c | (upper << 5));
}

// Compares every byte of the longer text; the result depends on nothing
// else. AFold: ASCII letters compare without case.
bool SameBytes(std::string_view A, std::string_view B, bool AFold) {
  const size_t n = std::max(A.size(), B.size());
  unsigned diff = A.size() == B.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    unsigned char a = i < A.size() ? static_cast<unsigned char>(A[i]) : 0;
    unsigned char b = i < B.size() ? static_cast<unsigned char>(B[i]) : 0;
    if (AFold) {
      a = Lower(a);
      b = Lower(b);
    }
    diff |= static_cast<unsigned>(a ^ b);
  }
  // Keeps the compiler from ending the loop early on a known difference.
  volatile unsigned result = diff;
  return result == 0;
}

}  // namespace

bool kztSameSecret(std::string_view A, std::string_view B) {
  return SameBytes(A, B, false);
}

bool kztAuthUsersAccept(const TStrings& AUsers, std::string_view AUser,
                        std::string_view APassword) {
  bool found = false;
  bool accepted = false;
  for (const std::string& line : AUsers) {
    size_t eq = line.find(AUsers.NameValueSeparator);
    if (eq == std::string::npos) continue;
    // The first line with the name decides, as a name/value look-up would;
    // later lines are still compared so the time does not tell which matched.
    bool nameMatches = SameBytes(std::string_view(line).substr(0, eq), AUser, true);
    bool passwordMatches = kztSameSecret(std::string_view(line).substr(eq + 1), APassword);
    if (nameMatches && !found) {
      found = true;
      accepted = passwordMatches;
    }
  }
  return accepted;
}

bool kztSplitCredentials(std::string_view ADecoded, std::string& AUser, std::string& APassword) {
  size_t colon = ADecoded.find(':');
  if (colon == std::string_view::npos) {
    AUser.clear();
    APassword.clear();
    return false;
  }
  AUser.assign(ADecoded.substr(0, colon));
  APassword.assign(ADecoded.substr(colon + 1));
  return true;
}

std::vector<std::string> kztSplitPathParts(std::string_view APath) {
  std::vector<std::string> parts;
  while (true) {
    size_t slash = APath.find('/');
    parts.emplace_back(APath.substr(0, std::min(slash, APath.size())));
    if (slash == std::string_view::npos) break;
    APath.remove_prefix(slash + 1);
  }
  return parts;
}

bool kztGetAuthURLCredentials(std::string_view APath, std::string& AUser, std::string& APassword) {
  std::vector<std::string> parts = kztSplitPathParts(APath);
  if (parts.size() < 6) return false;
  AUser = parts[4];
  APassword = parts[5];
  return true;
}

bool kztGetSessionRequestCredentials(std::string_view APath, std::string& AUser,
                                     std::string& APassword) {
  std::vector<std::string> parts = kztSplitPathParts(APath);
  if (parts.size() <= 5) return false;
  AUser = parts[5];
  APassword = parts.size() > 6 ? parts[6] : std::string();
  return true;
}

std::string kztGetSessionSignInID(std::string_view APath) {
  std::vector<std::string> parts = kztSplitPathParts(APath);
  return parts.size() >= 5 ? parts[4] : std::string();
}

// ---- TkztWSSessionIDList ----

void TkztWSSessionIDList::SetLimits(int32_t ATimeToLiveMs, int32_t AMaxCount) {
  std::lock_guard<std::mutex> lock(FLock);
  FTimeToLive = ATimeToLiveMs;
  FMaxCount = std::max<int32_t>(AMaxCount, 1);
}

TkztWSSessionIDList::TClock::time_point TkztWSSessionIDList::Now() const {
  return FFakeNow ? FNow : TClock::now();
}

void TkztWSSessionIDList::Purge() {
  const TClock::time_point now = Now();
  std::erase_if(FEntries, [&](const TEntry& e) { return e.Expiring && e.Expires <= now; });
}

bool TkztWSSessionIDList::Add(const std::string& AID, const std::string& AUser,
                              const std::string& APassword) {
  std::lock_guard<std::mutex> lock(FLock);
  Purge();
  for (const TEntry& e : FEntries)
    if (e.ID == AID) return false;
  while (FEntries.size() >= static_cast<size_t>(FMaxCount)) FEntries.pop_front();
  TEntry entry{AID, AUser, APassword, Now() + std::chrono::milliseconds(FTimeToLive),
               FTimeToLive > 0};
  FEntries.push_back(std::move(entry));
  return true;
}

bool TkztWSSessionIDList::Take(std::string_view AID, std::string& AUser, std::string& APassword) {
  if (AID.empty()) return false;
  std::lock_guard<std::mutex> lock(FLock);
  Purge();
  // Every pending identifier is compared, so the time does not depend on
  // which one (if any) matched, nor on how much of it did.
  size_t found = FEntries.size();
  for (size_t i = 0; i < FEntries.size(); ++i)
    if (kztSameSecret(FEntries[i].ID, AID) && found == FEntries.size()) found = i;
  if (found == FEntries.size()) return false;
  AUser = std::move(FEntries[found].User);
  APassword = std::move(FEntries[found].Password);
  FEntries.erase(FEntries.begin() + static_cast<std::ptrdiff_t>(found));
  return true;
}

int TkztWSSessionIDList::Count() {
  std::lock_guard<std::mutex> lock(FLock);
  Purge();
  return static_cast<int>(FEntries.size());
}

void TkztWSSessionIDList::Clear() {
  std::lock_guard<std::mutex> lock(FLock);
  FEntries.clear();
}

void TkztWSSessionIDList::SetNowForTest(TClock::time_point ANow) {
  std::lock_guard<std::mutex> lock(FLock);
  FFakeNow = true;
  FNow = ANow;
}

}  // namespace kzt

// ==== The server's sign-in ============================================================

namespace kzt {

namespace {

constexpr const char* kUnsupportedScheme = "Unsupported authorization scheme.";

std::string Realm() {
  return std::string("kztWebSockets ") + TkztComponent_Base::Version;
}

std::string_view TrimBlanks(std::string_view AText) {
  while (!AText.empty() && (AText.front() == ' ' || AText.front() == '\t')) AText.remove_prefix(1);
  while (!AText.empty() && (AText.back() == ' ' || AText.back() == '\t')) AText.remove_suffix(1);
  return AText;
}

// "Scheme data": the first word and the rest.
void SplitScheme(std::string_view AValue, std::string& AScheme, std::string& AData) {
  AValue = TrimBlanks(AValue);
  size_t blank = AValue.find(' ');
  AScheme.assign(AValue.substr(0, std::min(blank, AValue.size())));
  AData.assign(blank == std::string_view::npos ? std::string_view()
                                               : TrimBlanks(AValue.substr(blank + 1)));
}

}  // namespace

const std::string& TkztWSConnectionAuthentication::GetSessionID() {
  if (SessionID.empty()) SessionID = kztNewGuid();
  return SessionID;
}

TkztWSSessionIDList& TkztWSServer_Indy_Base::GetSessionIDs() {
  const TkztWSAuthenticationServer_Session& session = GetAuthentication().GetSession();
  FSessionIDs.SetLimits(session.TimeToLive, session.MaxCount);
  return FSessionIDs;
}

void TkztWSServer_Indy_Base::OnServerAuthenticationEvent(TkztWSConnection* Connection,
                                                         const std::string& aUser,
                                                         const std::string& aPassword,
                                                         bool& Authenticated) {
  const TStringList& users = GetAuthentication().GetAuthUsers();
  if (users.Count() > 0 && kztAuthUsersAccept(users, aUser, aPassword)) Authenticated = true;
  if (OnAuthentication) OnAuthentication(Connection, aUser, aPassword, Authenticated);
  auto* connection = dynamic_cast<TkztWSConnectionServer*>(Connection);
  if (Authenticated && connection && connection->GetAuthentication().AuthType == authSession)
    GetSessionIDs().Add(connection->GetAuthentication().GetSessionID(), aUser, aPassword);
}

void TkztWSServer_Indy_Base::DoAuthenticationEvent(TkztWSConnection* Connection,
                                                   const std::string& aUser,
                                                   const std::string& aPassword,
                                                   bool& Authenticated) {
  if (OnAuthentication) OnAuthentication(Connection, aUser, aPassword, Authenticated);
}

void TkztWSServer_Indy_Base::AuthenticateUpgrade(TkztWSConnectionServer& AConnection) {
  const TkztWSAuthenticationServer_Options& options = GetAuthentication();
  TkztWSConnectionAuthentication& record = AConnection.GetAuthentication();
  const std::vector<std::string>& lines = AConnection.RequestLines;

  // Bearer tokens: a component that is assigned but refuses the token lets the
  // next mode try.
  if (options.GetOAuth().OAuth2 && IsOAuth2TokenValid(AConnection, lines)) {
    record.AuthType = authOAuth2;
    record.Authenticated = true;
    return;
  }
  if (options.GetOAuth().OAuth2Provider && IsOAuth2ProviderTokenValid(AConnection, lines)) {
    record.AuthType = authOAuth2Provider;
    record.Authenticated = true;
    return;
  }
  if (options.GetJWT().JWT && IsJWTTokenValid(AConnection, lines)) {
    record.AuthType = authJWT;
    record.Authenticated = true;
    return;
  }

  if (options.GetBasic().Enabled && kztHasBasicAuthorization(lines)) {
    std::string user, password;
    if (!kztSplitCredentials(kztGetBasicCredentials(lines), user, password)) return;
    record.AuthType = authBasic;
    record.User = std::move(user);
    record.Password = std::move(password);
    AConnection.DoAuthentication();
    return;
  }
  if (options.GetURL().Enabled && kztIsAuthURL(lines)) {
    std::string user, password;
    if (!kztGetAuthURLCredentials(kztGetGETPath(lines), user, password)) return;
    record.AuthType = authURL;
    record.User = std::move(user);
    record.Password = std::move(password);
    AConnection.DoAuthentication();
    return;
  }
  if (options.GetSession().Enabled && kztIsAuthSession(lines)) {
    const std::string id = kztGetSessionSignInID(kztGetGETPath(lines));
    std::string user, password;
    if (!GetSessionIDs().Take(id, user, password)) return;
    record.SessionID = id;
    record.User = std::move(user);
    record.Password = std::move(password);
    record.Authenticated = true;
    return;
  }
  if (kztHasAuthorization(lines)) {
    if (!OnUnknownAuthentication) return;
    std::string scheme, data;
    SplitScheme(kztGetHeaderValue(lines, "Authorization").value_or(std::string_view()), scheme,
                data);
    std::string user = record.User, password = record.Password;
    bool authenticated = false;
    OnUnknownAuthentication(&AConnection, scheme, data, user, password, authenticated);
    if (authenticated) {
      record.User = std::move(user);
      record.Password = std::move(password);
    }
    record.Authenticated = authenticated;
    return;
  }
  if (OnAuthentication) {
    bool authenticated = record.Authenticated;
    OnAuthentication(&AConnection, {}, {}, authenticated);
    record.Authenticated = authenticated;
  }
}

void TkztWSServer_Indy_Base::CheckUpgradeAuthentication(TkztWSConnectionServer& AConnection) {
  if (!GetAuthentication().Enabled || AConnection.IsInternal.load()) return;
  AuthenticateUpgrade(AConnection);
  if (!AConnection.GetAuthentication().Authenticated && !GetAuthentication().AllowNonAuth &&
      AConnection.AuthenticationCloseCode.load() == 1000) {
    AConnection.GetHeadersRequest().Clear();
    AConnection.ClearInputBuffer();
    throw TkztWSException("Authentication Denied");
  }
}

void TkztWSServer_Indy_Base::AnswerSessionRequest(TkztWSConnectionServer& AConnection) {
  std::string user, password;
  if (!kztGetSessionRequestCredentials(kztGetGETPath(AConnection.RequestLines), user, password))
    return;
  TkztWSConnectionAuthentication& record = AConnection.GetAuthentication();
  record.AuthType = authSession;
  record.User = std::move(user);
  record.Password = std::move(password);
  AConnection.DoAuthentication();
  if (!record.Authenticated) {
    AConnection.WriteHTTPStatus(404, "Not Found", nullptr);
    return;
  }
  // The identifier, the extensions (none negotiated on a plain request) and
  // the subprotocols the server offers.
  std::string body = std::string(TrimBlanks(record.GetSessionID())) + "\r\n";
  body += "\r\n";
  body += std::string(TrimBlanks(AConnection.Protocol)) + "\r\n";
  AConnection.WriteHTTPResponseText(body, "text/plain", 0, nullptr);
}

void TkztWSServer_Indy_Base::DoBasicUnauthorized(TkztWSConnectionServer* AConnection) {
  if (!AConnection) return;
  TStringList lines;
  lines.Add("WWW-Authenticate: Basic realm=\"" + Realm() + "\"");
  AConnection->WriteHTTPStatus(401, "Unauthorized", &lines);
}

void TkztWSServer_Indy_Base::DoOAuth2Unauthorized(TkztWSConnectionServer* AConnection) {
  if (AConnection) AConnection->WriteHTTPStatus(401, "Unauthorized", nullptr);
}

bool TkztWSServer_Indy_Base::IsJWTTokenValid(TkztWSConnectionServer& AConnection,
                                             TkztHeaderLines AHeaders) {
  IkztWSServerJWTValidator* validator = GetAuthentication().GetJWT().JWT;
  return validator && validator->IsJWTTokenValid(&AConnection, AHeaders);
}

bool TkztWSServer_Indy_Base::IsJWTTokenValid(TkztWSConnectionServer& AConnection,
                                             const std::string& AToken) {
  IkztWSServerJWTValidator* validator = GetAuthentication().GetJWT().JWT;
  return validator && validator->IsJWTTokenValid(&AConnection, AToken);
}

void TkztWSServer_Indy_Base::DoJWTUnauthorized(TkztWSConnectionServer* AConnection) {
  if (AConnection) AConnection->WriteHTTPStatus(401, "Unauthorized", nullptr);
}

// ---- HTTP requests ----

void TkztWSHTTPServer::HandleParseAuthentication(TIdContext* AContext, const std::string& AAuthType,
                                                 const std::string& AAuthData,
                                                 std::string& VUsername, std::string& VPassword,
                                                 bool& VHandled) {
  TkztWSConnectionServerRef connection = ConnectionOf(AContext);
  if (!connection) return;
  const TkztWSAuthenticationServer_Options& options = GetAuthentication();
  TkztWSConnectionAuthentication& record = connection->GetAuthentication();
  const bool bearer = SameText(AAuthType, "BEARER");
  if (options.GetOAuth().OAuth2 && bearer) {
    record.AuthType = authOAuth2;
    if (IsOAuth2TokenValid(*connection, AAuthData)) {
      record.Authenticated = true;
      VHandled = true;
    } else {
      DoOAuth2Unauthorized(connection.get());
    }
  } else if (options.GetOAuth().OAuth2Provider && bearer) {
    record.AuthType = authOAuth2Provider;
    if (IsOAuth2ProviderTokenValid(*connection, AAuthData)) {
      record.Authenticated = true;
      VHandled = true;
    } else {
      DoOAuth2Unauthorized(connection.get());
    }
  } else if (options.GetJWT().JWT && bearer) {
    record.AuthType = authJWT;
    if (IsJWTTokenValid(*connection, AAuthData)) {
      record.Authenticated = true;
      VHandled = true;
    } else {
      DoJWTUnauthorized(connection.get());
    }
  } else if (OnUnknownAuthentication) {
    OnUnknownAuthentication(connection.get(), AAuthType, AAuthData, VUsername, VPassword, VHandled);
  }
}

bool TkztWSHTTPServer::CheckHTTPBasicAuthentication(TkztWSConnectionServer* AConnection,
                                                    TIdHTTPRequestInfo& ARequestInfo,
                                                    TIdHTTPResponseInfo& AResponseInfo) {
  bool result = false;
  if (ARequestInfo.AuthExists) {
    result = kztAuthUsersAccept(GetAuthentication().GetAuthUsers(), ARequestInfo.AuthUsername,
                                ARequestInfo.AuthPassword);
    if (!result && OnAuthentication) {
      bool authenticated = false;
      OnAuthentication(AConnection, ARequestInfo.AuthUsername, ARequestInfo.AuthPassword,
                       authenticated);
      result = authenticated;
    }
  }
  if (!result) AResponseInfo.AuthRealm = Realm();
  return result;
}

bool TkztWSHTTPServer::CheckHTTPAuthentication(TkztWSConnectionServer* AConnection,
                                               TIdHTTPRequestInfo& ARequestInfo,
                                               TIdHTTPResponseInfo& AResponseInfo) {
  const TkztWSAuthenticationServer_Options& options = GetAuthentication();
  if (options.Enabled) {
    // The 401 goes out through the connection's writer; the HTTP server then
    // writes nothing more and closes.
    auto refuse = [&](void (TkztWSServer_Indy_Base::*AAnswer)(TkztWSConnectionServer*)) {
      (this->*AAnswer)(AConnection);
      AResponseInfo.Sink = nullptr;
      AResponseInfo.CloseConnection = true;
      if (AConnection) AConnection->SetDisconnected(true);
      return false;
    };
    const TkztWSConnectionAuthentication* record =
        AConnection ? &AConnection->GetAuthentication() : nullptr;
    auto signedInAs = [&](TwsAuthentication AType) {
      return record && record->AuthType == AType && record->Authenticated;
    };
    if (SSL && options.GetOAuth().OAuth2 && !signedInAs(authOAuth2))
      return refuse(&TkztWSServer_Indy_Base::DoOAuth2Unauthorized);
    if (SSL && options.GetOAuth().OAuth2Provider && !signedInAs(authOAuth2Provider) &&
        IsOAuth2PrivateEndpoint(ARequestInfo.Document) && AConnection &&
        !IsOAuth2ProviderTokenValid(*AConnection, AConnection->RequestLines))
      return refuse(&TkztWSServer_Indy_Base::DoOAuth2Unauthorized);
    if (options.GetJWT().JWT && !signedInAs(authJWT))
      return refuse(&TkztWSServer_Indy_Base::DoJWTUnauthorized);
    if (options.GetBasic().Enabled &&
        !CheckHTTPBasicAuthentication(AConnection, ARequestInfo, AResponseInfo))
      return refuse(&TkztWSServer_Indy_Base::DoBasicUnauthorized);
  }

  TkztHTTPResponse answer;
  if (!HandleAPIRequest(ARequestInfo.Command, ARequestInfo.Document, answer,
                        ARequestInfo.PostStream.get(), ARequestInfo.QueryParams))
    return true;
  if (answer.Code != 0) AResponseInfo.ResponseNo = answer.Code;
  AResponseInfo.ContentText = answer.Content;
  AResponseInfo.ContentType = answer.ContentType;
  if (AConnection && !AConnection->AltSvc.empty())
    AResponseInfo.CustomHeaders.AddLine(AConnection->AltSvc);
  return false;
}

bool TkztWSHTTPServer::CheckHTTP2Authentication(TkztWSConnectionServer& AConnection,
                                                TIdHTTPRequestInfo& ARequestInfo,
                                                TkztHeaderLines AHeaders) {
  const TkztWSAuthenticationServer_Options& options = GetAuthentication();
  if (options.Enabled) {
    if (options.GetOAuth().OAuth2) {
      if (OAuth2ProcessHTTP(AConnection, AHeaders)) return false;
      if (!IsOAuth2TokenValid(AConnection, AHeaders))
        throw EIdHTTPUnsupportedAuthorisationScheme(kUnsupportedScheme);
      return true;
    }
    if (options.GetOAuth().OAuth2Provider) {
      if (OAuth2ProviderProcessHTTP(AConnection, AHeaders)) return false;
      const std::string path(kztGetHeaderValue(AHeaders, ":path").value_or(std::string_view()));
      if (IsOAuth2PrivateEndpoint(path) && !IsOAuth2ProviderTokenValid(AConnection, AHeaders))
        throw EIdHTTPUnsupportedAuthorisationScheme(kUnsupportedScheme);
      return true;
    }
    if (options.GetJWT().JWT) {
      if (!IsJWTTokenValid(AConnection, AHeaders))
        throw EIdHTTPUnsupportedAuthorisationScheme(kUnsupportedScheme);
      return true;
    }
  }
  bool parsed = false;
  std::optional<std::string_view> value = kztGetHeaderValue(AHeaders, "authorization");
  if (value && !value->empty()) {
    std::string scheme, data;
    SplitScheme(*value, scheme, data);
    if (SameText(scheme, "Basic")) {
      parsed = ARequestInfo.DecodeBasicAuthentication(data);
    } else {
      std::string user, password;
      bool handled = false;
      HandleParseAuthentication(AConnection.Context, scheme, data, user, password, handled);
      if (handled) {
        ARequestInfo.AuthExists = true;
        ARequestInfo.AuthUsername = std::move(user);
        ARequestInfo.AuthPassword = std::move(password);
        parsed = true;
      }
    }
  }
  if (options.Enabled && !parsed) throw EIdHTTPUnsupportedAuthorisationScheme(kUnsupportedScheme);
  // Credentials that parse are not yet credentials that hold: the password is
  // checked exactly as for an HTTP/1.1 request.
  if (options.Enabled && options.GetBasic().Enabled) {
    TIdHTTPResponseInfo unused;
    if (!CheckHTTPBasicAuthentication(&AConnection, ARequestInfo, unused)) {
      DoBasicUnauthorized(&AConnection);
      return false;
    }
  }
  return true;
}

}  // namespace kzt
