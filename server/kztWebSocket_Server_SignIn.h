// The server's sign-in: the authentication modes of WebSocket upgrades and
// session requests, the bearer-token components, the session identifiers and
// the answers to refused requests. The server component builds on it.
#pragma once

#include <string>

#include "core/kztHTTP_Helpers.h"
#include "server/kztWebSocket_Server_Authentication.h"
#include "server/kztWebSocket_Server_Connection.h"
#include "server/kztWebSocket_Server_Settings.h"

namespace kzt {

class TkztWSServer_SignIn : public TkztWSServer_Settings {
 public:
  // Decides sign-ins after the user list (see OnServerAuthenticationEvent);
  // runs on the connection's thread, for many connections at once.
  TkztWSAuthenticationEvent OnAuthentication;
  TkztWSUnknownAuthenticationEvent OnUnknownAuthentication;

  // The handler every connection gets while Authentication is enabled: the
  // user list may accept the credentials, then OnAuthentication (when
  // assigned) decides; a successful session request stores its identifier.
  virtual void OnServerAuthenticationEvent(TkztWSConnection* Connection, const std::string& aUser,
                                           const std::string& aPassword, bool& Authenticated);
  // OnAuthentication when assigned; for subprotocol objects.
  virtual void DoAuthenticationEvent(TkztWSConnection* Connection, const std::string& aUser,
                                     const std::string& aPassword, bool& Authenticated);
  // The session identifiers waiting for their sign-in (limits from
  // Authentication.Session).
  TkztWSSessionIDList& GetSessionIDs();
  // The 401 answers, written through the connection.
  virtual void DoBasicUnauthorized(TkztWSConnectionServer* AConnection);
  virtual void DoOAuth2Unauthorized(TkztWSConnectionServer* AConnection);
  virtual void DoJWTUnauthorized(TkztWSConnectionServer* AConnection);

 protected:
  // The authentication gate of every upgrade the dispatcher opens: with
  // Authentication enabled, a connection that is neither internal nor
  // authenticated (and not allowed without) is refused with "Authentication
  // Denied" before anything is written.
  virtual void CheckUpgradeAuthentication(TkztWSConnectionServer& AConnection);
  // Decides the upgrade's Authenticated flag by the first mode that applies:
  // bearer tokens, Basic, credentials in the path, a session identifier, a
  // scheme for OnUnknownAuthentication, else OnAuthentication alone.
  virtual void AuthenticateUpgrade(TkztWSConnectionServer& AConnection);
  // The answer to a session request: the new identifier (200) when the
  // credentials hold, 404 when not, nothing when the path names no user.
  virtual void AnswerSessionRequest(TkztWSConnectionServer& AConnection);

  // The bearer-token components the OAuth options refer to; without one
  // every token is refused and no endpoint is theirs.
  virtual bool IsOAuth2TokenValid(TkztWSConnectionServer& AConnection, TkztHeaderLines AHeaders);
  virtual bool IsOAuth2TokenValid(TkztWSConnectionServer& AConnection, const std::string& AToken);
  virtual bool IsOAuth2ProviderTokenValid(TkztWSConnectionServer& AConnection,
                                          TkztHeaderLines AHeaders);
  virtual bool IsOAuth2ProviderTokenValid(TkztWSConnectionServer& AConnection,
                                          const std::string& AToken);
  virtual bool IsOAuth2PrivateEndpoint(const std::string& APath);
  // JWT bearer tokens go to the validator the JWT options refer to.
  virtual bool IsJWTTokenValid(TkztWSConnectionServer& AConnection, TkztHeaderLines AHeaders);
  virtual bool IsJWTTokenValid(TkztWSConnectionServer& AConnection, const std::string& AToken);
  // The endpoints of the OAuth 2.0 components, for HTTP/1.1 requests; the
  // header lines carry the form body after an empty line.
  virtual bool OAuth2ProcessHTTP(TkztWSConnectionServer& AConnection, TkztHeaderLines AHeaders);
  virtual bool OAuth2ProviderProcessHTTP(TkztWSConnectionServer& AConnection,
                                         TkztHeaderLines AHeaders);

 private:
  TkztWSSessionIDList FSessionIDs;  // locks itself
};

}  // namespace kzt
