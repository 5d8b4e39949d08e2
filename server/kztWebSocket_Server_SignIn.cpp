// The server's sign-in: the authentication modes of WebSocket upgrades, session
// requests and plain HTTP requests, and the answers to refused ones.
#include "server/kztWebSocket_Server_SignIn.h"

#include "server/kztWebSocket_Server_HTTP.h"

#include <algorithm>
#include <optional>

#include "core/kztBase_Helpers.h"
#include "core/kztHTTP_Helpers.h"
#include "core/kztWebSocket_Helpers.h"
#include "platform/Classes.h"
#include "platform/net/IdExceptions.h"
#include "server/kztWebSocket_Server_Authentication.h"

namespace kzt {

namespace {

// Decides whether a peer may use the server, for WebSocket upgrades, session requests and plain
// HTTP requests. An upgrade tries the configured modes in a fixed order, notes the outcome in the
// connection's authentication record and is refused by an exception. A session request trades
// credentials for an identifier, which a later upgrade presents in their place. For HTTP/1,
// HandleParseAuthentication has to fill the record before CheckHTTPAuthentication reads it, while
// HTTP/2 requests have their header lines checked directly. Token checks are delegated to the
// components assigned in the options.
constexpr const char* kUnsupportedScheme = "Unsupported authorization scheme.";

std::string Realm() {
  return std::string("kztWebSockets ") + TkztComponent_Base::Version;
}

// "Scheme data": the first word and the rest.
void SplitScheme(std::string_view AValue, std::string& AScheme, std::string& AData) {
  // Trimming first keeps a leading blank from yielding an empty scheme. " Bearer  abc " gives
  // "Bearer" and "abc".
  AValue = kztTrim(AValue);
  size_t blank = AValue.find(' ');
  // Without a blank, find returns npos and min cuts it to the full length: "Negotiate" becomes the
  // scheme and the data stays empty.
  AScheme.assign(AValue.substr(0, std::min(blank, AValue.size())));
  AData.assign(blank == std::string_view::npos ? std::string_view()
                                               : kztTrim(AValue.substr(blank + 1)));
}

}  // namespace

// The identifier is made on first use and then stays the same, so the one stored by
// OnServerAuthenticationEvent is the one AnswerSessionRequest sends. An upgrade signed in by
// session has its presented identifier here already.
const std::string& TkztWSConnectionAuthentication::GetSessionID() {
  if (SessionID.empty()) SessionID = kztNewGuid();
  return SessionID;
}

// The limits are applied again at every access, so a change to the session options takes effect
// with the next identifier added or taken.
TkztWSSessionIDList& TkztWSServer_SignIn::GetSessionIDs() {
  const TkztWSAuthenticationServer_Session& session = GetAuthentication().GetSession();
  FSessionIDs.SetLimits(session.TimeToLive, session.MaxCount);
  return FSessionIDs;
}

// Authenticated is both input and output. A match in the user list can raise it to true but a miss
// never lowers it; the handler runs afterwards, sees that result and may overturn it either way.
void TkztWSServer_SignIn::OnServerAuthenticationEvent(TkztWSConnection* Connection,
                                                      const std::string& aUser,
                                                      const std::string& aPassword,
                                                      bool& Authenticated) {
  const TStringList& users = GetAuthentication().GetAuthUsers();
  if (users.Count() > 0 && kztAuthUsersAccept(users, aUser, aPassword)) Authenticated = true;
  if (OnAuthentication) OnAuthentication(Connection, aUser, aPassword, Authenticated);
  auto* connection = dynamic_cast<TkztWSConnectionServer*>(Connection);
  // Stored after the handler has spoken, so a user it turned down gets no usable identifier.
  // AuthType is authSession here because AnswerSessionRequest sets it before calling
  // DoAuthentication. A connection that is not a TkztWSConnectionServer makes the cast null and
  // stores nothing.
  if (Authenticated && connection && connection->GetAuthentication().AuthType == authSession)
    GetSessionIDs().Add(connection->GetAuthentication().GetSessionID(), aUser, aPassword);
}

// Asks the handler alone: neither the user list nor the session identifiers are touched, and
// without a handler Authenticated keeps the caller's value.
void TkztWSServer_SignIn::DoAuthenticationEvent(TkztWSConnection* Connection,
                                                const std::string& aUser,
                                                const std::string& aPassword, bool& Authenticated) {
  if (OnAuthentication) OnAuthentication(Connection, aUser, aPassword, Authenticated);
}

// Tries the modes in order: OAuth2, OAuth2 provider, JWT, Basic, URL, session, unknown scheme, and
// last the handler without credentials. A refused token falls through to the next mode, but from
// Basic on, the first mode that recognises the request settles it. The result is left in the
// connection's record; the caller decides what a refusal means.
void TkztWSServer_SignIn::AuthenticateUpgrade(TkztWSConnectionServer& AConnection) {
  const TkztWSAuthenticationServer_Options& options = GetAuthentication();
  TkztWSConnectionAuthentication& record = AConnection.GetAuthentication();
  const std::vector<std::string>& lines = AConnection.RequestLines;

  // Bearer tokens: a component that is assigned but refuses the token lets the
  // next mode try.
  if (options.GetOAuth().OAuth2 && IsOAuth2TokenValid(AConnection, lines)) {
    // Written after the token was accepted, so a refused one leaves the record as it was for the
    // modes that follow.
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
    // Credentials that cannot be split end the sign-in here: the URL, session and handler steps
    // below are not tried.
    if (!kztSplitCredentials(kztGetBasicCredentials(lines), user, password)) return;
    record.AuthType = authBasic;
    record.User = std::move(user);
    record.Password = std::move(password);
    // DoAuthentication takes no arguments, so the mode, user and password must be in the record
    // before it is called.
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
    // The user and password were checked when AnswerSessionRequest handed out the identifier, so
    // they are not checked again: finding it in the list is the proof, and the record is marked
    // authenticated directly.
    if (!GetSessionIDs().Take(id, user, password)) return;
    record.SessionID = id;
    record.User = std::move(user);
    record.Password = std::move(password);
    record.Authenticated = true;
    return;
  }
  if (kztHasAuthorization(lines)) {
    // An Authorization header that no mode above accepted ends here when no handler is set; it
    // does not reach the question without credentials at the end. A refused bearer token can
    // arrive here too.
    if (!OnUnknownAuthentication) return;
    std::string scheme, data;
    SplitScheme(kztGetHeaderValue(lines, "Authorization").value_or(std::string_view()), scheme,
                data);
    // The handler works on copies it may rewrite, for instance to put a user name in place of a
    // token. They go back into the record on acceptance, so a refusal leaves the stored user and
    // password unchanged.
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
  // Reached when no mode was recognised and there is no Authorization header. The empty user and
  // password let the application accept or refuse a peer that offered nothing, starting from the
  // record's present state.
  if (OnAuthentication) {
    bool authenticated = record.Authenticated;
    OnAuthentication(&AConnection, {}, {}, authenticated);
    record.Authenticated = authenticated;
  }
}

void TkztWSServer_SignIn::CheckUpgradeAuthentication(TkztWSConnectionServer& AConnection) {
  // With authentication off, or for an internal connection, the record is not touched and nothing
  // is refused.
  if (!GetAuthentication().Enabled || AConnection.IsInternal.load()) return;
  AuthenticateUpgrade(AConnection);
  // Throws when the peer is not authenticated, AllowNonAuth is off and the close code is still
  // 1000. With another close code the method returns normally, leaving the record unauthenticated.
  if (!AConnection.GetAuthentication().Authenticated && !GetAuthentication().AllowNonAuth &&
      AConnection.AuthenticationCloseCode.load() == 1000) {
    // The request headers and the input not yet read are dropped before the throw, so nothing of
    // the refused request is left for the code that catches it.
    AConnection.GetHeadersRequest().Clear();
    AConnection.ClearInputBuffer();
    throw TkztWSException("Authentication Denied");
  }
}

// Gives out the identifier that the session branch of AuthenticateUpgrade later accepts. A path
// that is not a session request returns without writing anything.
void TkztWSServer_SignIn::AnswerSessionRequest(TkztWSConnectionServer& AConnection) {
  std::string user, password;
  if (!kztGetSessionRequestCredentials(kztGetGETPath(AConnection.RequestLines), user, password))
    return;
  TkztWSConnectionAuthentication& record = AConnection.GetAuthentication();
  // Must precede DoAuthentication: OnServerAuthenticationEvent stores the identifier for
  // authSession alone, and without that the upgrade that follows would find no entry.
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
  std::string body = std::string(kztTrim(record.GetSessionID())) + "\r\n";
  // The empty line holds the place of the extensions, so the subprotocols stay on the third line.
  // With Protocol "chat" the body is the identifier, an empty line, then "chat".
  body += "\r\n";
  body += std::string(kztTrim(AConnection.Protocol)) + "\r\n";
  AConnection.WriteHTTPResponseText(body, "text/plain", 0, nullptr);
}

void TkztWSServer_SignIn::DoBasicUnauthorized(TkztWSConnectionServer* AConnection) {
  if (!AConnection) return;
  TStringList lines;
  // The challenge names the scheme and realm, which is what makes a browser ask its user for a
  // name and password.
  lines.Add("WWW-Authenticate: Basic realm=\"" + Realm() + "\"");
  AConnection->WriteHTTPStatus(401, "Unauthorized", &lines);
}

void TkztWSServer_SignIn::DoOAuth2Unauthorized(TkztWSConnectionServer* AConnection) {
  if (AConnection) AConnection->WriteHTTPStatus(401, "Unauthorized", nullptr);
}

// A missing validator counts as a refusal, so callers need no null check of their own. This
// overload hands over all header lines, as upgrades and HTTP/2 requests have them; the other takes
// the bare token that HandleParseAuthentication receives.
bool TkztWSServer_SignIn::IsJWTTokenValid(TkztWSConnectionServer& AConnection,
                                          TkztHeaderLines AHeaders) {
  IkztWSServerJWTValidator* validator = GetAuthentication().GetJWT().JWT;
  return validator && validator->IsJWTTokenValid(&AConnection, AHeaders);
}

bool TkztWSServer_SignIn::IsJWTTokenValid(TkztWSConnectionServer& AConnection,
                                          const std::string& AToken) {
  IkztWSServerJWTValidator* validator = GetAuthentication().GetJWT().JWT;
  return validator && validator->IsJWTTokenValid(&AConnection, AToken);
}

bool TkztWSServer_SignIn::IsOAuth2TokenValid(TkztWSConnectionServer& AConnection,
                                             TkztHeaderLines AHeaders) {
  IkztWSServerOAuth2Handler* handler = GetAuthentication().GetOAuth().OAuth2;
  return handler && handler->IsOAuth2TokenValid(&AConnection, AHeaders);
}

bool TkztWSServer_SignIn::IsOAuth2TokenValid(TkztWSConnectionServer& AConnection,
                                             const std::string& AToken) {
  IkztWSServerOAuth2Handler* handler = GetAuthentication().GetOAuth().OAuth2;
  return handler && handler->IsOAuth2TokenValid(&AConnection, AToken);
}

// The provider has the same interface as the OAuth2 component but its own slot in the options, so
// both can be assigned and are asked separately.
bool TkztWSServer_SignIn::IsOAuth2ProviderTokenValid(TkztWSConnectionServer& AConnection,
                                                     TkztHeaderLines AHeaders) {
  IkztWSServerOAuth2Handler* handler = GetAuthentication().GetOAuth().OAuth2Provider;
  return handler && handler->IsOAuth2TokenValid(&AConnection, AHeaders);
}

bool TkztWSServer_SignIn::IsOAuth2ProviderTokenValid(TkztWSConnectionServer& AConnection,
                                                     const std::string& AToken) {
  IkztWSServerOAuth2Handler* handler = GetAuthentication().GetOAuth().OAuth2Provider;
  return handler && handler->IsOAuth2TokenValid(&AConnection, AToken);
}

// Without a provider no path is private.
bool TkztWSServer_SignIn::IsOAuth2PrivateEndpoint(const std::string& APath) {
  IkztWSServerOAuth2Handler* handler = GetAuthentication().GetOAuth().OAuth2Provider;
  return handler && handler->IsPrivateEndpoint(APath);
}

// True tells the caller that the component dealt with the request itself; CheckHTTP2Authentication
// then stops instead of serving it.
bool TkztWSServer_SignIn::OAuth2ProcessHTTP(TkztWSConnectionServer& AConnection,
                                            TkztHeaderLines AHeaders) {
  IkztWSServerOAuth2Handler* handler = GetAuthentication().GetOAuth().OAuth2;
  return handler && handler->DoProcessHTTP(&AConnection, AHeaders);
}

bool TkztWSServer_SignIn::OAuth2ProviderProcessHTTP(TkztWSConnectionServer& AConnection,
                                                    TkztHeaderLines AHeaders) {
  IkztWSServerOAuth2Handler* handler = GetAuthentication().GetOAuth().OAuth2Provider;
  return handler && handler->DoProcessHTTP(&AConnection, AHeaders);
}

void TkztWSServer_SignIn::DoJWTUnauthorized(TkztWSConnectionServer* AConnection) {
  if (AConnection) AConnection->WriteHTTPStatus(401, "Unauthorized", nullptr);
}

// ---- HTTP requests ----

void TkztWSServer_HTTP::HandleParseAuthentication(TIdContext* AContext,
                                                  const std::string& AAuthType,
                                                  const std::string& AAuthData,
                                                  std::string& VUsername, std::string& VPassword,
                                                  bool& VHandled) {
  TkztWSConnectionServerRef connection = ConnectionOf(AContext);
  // With no connection for the context there is no record to fill, and the outputs stay as the
  // caller set them.
  if (!connection) return;
  const TkztWSAuthenticationServer_Options& options = GetAuthentication();
  TkztWSConnectionAuthentication& record = connection->GetAuthentication();
  const bool bearer = SameText(AAuthType, "BEARER");
  // The first assigned component decides alone on a bearer token. With both OAuth2 and JWT
  // assigned, JWT is not asked here, whereas an upgrade would go on to it after a refusal.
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
    // Takes the other schemes, and bearer tokens when no token component is assigned. The handler
    // fills in the user and password and reports acceptance through VHandled.
    OnUnknownAuthentication(connection.get(), AAuthType, AAuthData, VUsername, VPassword, VHandled);
  }
}

bool TkztWSServer_HTTP::CheckHTTPBasicAuthentication(TkztWSConnectionServer* AConnection,
                                                     TIdHTTPRequestInfo& ARequestInfo,
                                                     TIdHTTPResponseInfo& AResponseInfo) {
  bool result = false;
  if (ARequestInfo.AuthExists) {
    result = kztAuthUsersAccept(GetAuthentication().GetAuthUsers(), ARequestInfo.AuthUsername,
                                ARequestInfo.AuthPassword);
    // The handler is asked when the user list did not accept, and can admit a user the list lacks.
    // It is not asked about one the list accepted, unlike in OnServerAuthenticationEvent, where it
    // has the last word.
    if (!result && OnAuthentication) {
      bool authenticated = false;
      OnAuthentication(AConnection, ARequestInfo.AuthUsername, ARequestInfo.AuthPassword,
                       authenticated);
      result = authenticated;
    }
  }
  // Set on failure alone, including when the request carried no credentials, so that the response
  // can name the realm.
  if (!result) AResponseInfo.AuthRealm = Realm();
  return result;
}

// True means the request goes on to be served. False means its answer is settled, either by a
// refusal or by HandleAPIRequest, so the caller must not treat false as a refusal alone.
bool TkztWSServer_HTTP::CheckHTTPAuthentication(TkztWSConnectionServer* AConnection,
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
    // Both fields are compared because HandleParseAuthentication notes the bearer mode before it
    // checks the token: the type alone does not prove acceptance.
    auto signedInAs = [&](TwsAuthentication AType) {
      return record && record->AuthType == AType && record->Authenticated;
    };
    // A token is asked for on every road: a cleartext server cannot reach the
    // endpoints that hand tokens out, but it must still refuse requests that
    // carry none (as its upgrades do), never serve them.
    if (options.GetOAuth().OAuth2 && !signedInAs(authOAuth2))
      return refuse(&TkztWSServer_Indy_Base::DoOAuth2Unauthorized);
    // With a provider, paths that are not private pass without a token. For a private one, a token
    // not yet accepted through the record is looked for in the request lines.
    if (options.GetOAuth().OAuth2Provider && !signedInAs(authOAuth2Provider) &&
        IsOAuth2PrivateEndpoint(ARequestInfo.Document) && AConnection &&
        !IsOAuth2ProviderTokenValid(*AConnection, AConnection->RequestLines))
      return refuse(&TkztWSServer_Indy_Base::DoOAuth2Unauthorized);
    if (options.GetJWT().JWT && !signedInAs(authJWT))
      return refuse(&TkztWSServer_Indy_Base::DoJWTUnauthorized);
    // The checks follow one another, so passing a token check does not skip this one when Basic is
    // enabled as well.
    if (options.GetBasic().Enabled &&
        !CheckHTTPBasicAuthentication(AConnection, ARequestInfo, AResponseInfo))
      return refuse(&TkztWSServer_Indy_Base::DoBasicUnauthorized);
  }

  TkztHTTPResponse answer;
  if (!HandleAPIRequest(ARequestInfo.Command, ARequestInfo.Document, answer,
                        ARequestInfo.PostStream.get(), ARequestInfo.QueryParams))
    return true;
  // A code of 0 means the API handler chose none, and the response keeps the number it already
  // had.
  if (answer.Code != 0) AResponseInfo.ResponseNo = answer.Code;
  AResponseInfo.ContentText = answer.Content;
  AResponseInfo.ContentType = answer.ContentType;
  if (AConnection && !AConnection->AltSvc.empty())
    AResponseInfo.CustomHeaders.AddLine(AConnection->AltSvc);
  return false;
}

// Reports in three ways: true lets the request be served, false means it has been answered, and an
// exception refuses it. The first token component assigned, in the order OAuth2, provider, JWT,
// decides alone, and the Basic check below is then not reached.
bool TkztWSServer_HTTP::CheckHTTP2Authentication(TkztWSConnectionServer& AConnection,
                                                 TIdHTTPRequestInfo& ARequestInfo,
                                                 TkztHeaderLines AHeaders) {
  const TkztWSAuthenticationServer_Options& options = GetAuthentication();
  if (options.Enabled) {
    if (options.GetOAuth().OAuth2) {
      // The endpoints hand out tokens: never over cleartext.
      if (GetSSL() && OAuth2ProcessHTTP(AConnection, AHeaders)) return false;
      if (!IsOAuth2TokenValid(AConnection, AHeaders))
        throw EIdHTTPUnsupportedAuthorisationScheme(kUnsupportedScheme);
      return true;
    }
    if (options.GetOAuth().OAuth2Provider) {
      if (GetSSL() && OAuth2ProviderProcessHTTP(AConnection, AHeaders)) return false;
      // HTTP/2 carries the path in the ":path" pseudo-header instead of a request line; when it is
      // absent an empty path is looked up.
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
  // Reached with authentication off too, so credentials a peer sends are still decoded into the
  // request information for later use.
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
        // Filled in after acceptance, so the Basic check below sees the handler's user and
        // password just as it sees decoded ones.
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
    // The check wants a response to put the realm in. This one is thrown away, because
    // DoBasicUnauthorized writes the 401 with the same realm itself.
    TIdHTTPResponseInfo unused;
    if (!CheckHTTPBasicAuthentication(&AConnection, ARequestInfo, unused)) {
      DoBasicUnauthorized(&AConnection);
      return false;
    }
  }
  return true;
}

}  // namespace kzt
