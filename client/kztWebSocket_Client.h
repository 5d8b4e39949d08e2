// The WebSocket client's option groups: connection options, authentication
// with its four modes, the load-balancer link, proxy and queue levels. The
// component owns one of each and its setters copy (Assign) the given object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Classes.h"
#include "kztSocket_Classes.h"
#include "kztWebSocket_Classes_Options.h"

namespace kzt {

class TkztHTTPComponentClient_JWT;
class TkztHTTPComponentClient_OAuth2;

class TkztWSOptionsClient {
 public:
  virtual ~TkztWSOptionsClient() = default;
  virtual void Assign(const TkztWSOptionsClient& ASource);

  // The request path, with query, of the upgrade request; always read with a
  // leading "/" (so an empty path reads "/").
  std::string GetParameters() const;
  void SetParameters(const std::string& AValue);

  // Send a close frame before dropping the connection when switched off.
  bool CleanDisconnect = false;
  TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
  // Value of the "Origin" header; empty sends the host.
  std::string Origin;
  // Report quiet closes of the socket layer as exceptions.
  bool RaiseDisconnectExceptions = true;
  bool ValidateUTF8 = false;

 private:
  std::string FParameters = "/";
};

class TkztWSAuthenticationClient_URL : public TkztWSAuthentication_URL {};

class TkztWSAuthenticationClient_Session : public TkztWSAuthentication_Session {
 public:
  // Filled by the session request; Assign copies only Enabled.
  std::string Extensions;
  std::string Protocols;
  std::string ID;
};

class TkztWSAuthenticationClient_Basic : public TkztWSAuthentication_Basic {};

class TkztWSAuthenticationClient_Token : public TkztWSAuthentication_Token {
 public:
  // Token providers; not owned (the application keeps them alive while the
  // client uses them) and not copied by Assign.
  TkztHTTPComponentClient_JWT* JWT = nullptr;
  TkztHTTPComponentClient_OAuth2* OAuth = nullptr;
};

class TkztWSAuthenticationClient_Options : public TkztWSAuthentication_Options {
 public:
  TkztWSAuthenticationClient_Options();
  TkztWSAuthenticationClient_Options(const TkztWSAuthenticationClient_Options&) = delete;
  TkztWSAuthenticationClient_Options& operator=(const TkztWSAuthenticationClient_Options&) = delete;

  // From another client authentication object: Enabled, User, Password and
  // the four modes; from a plain authentication group only Enabled.
  void Assign(const TkztWSAuthentication_Options& ASource) override;

  TkztWSAuthenticationClient_URL& GetURL() { return *FURL; }
  const TkztWSAuthenticationClient_URL& GetURL() const { return *FURL; }
  void SetURL(const TkztWSAuthentication_URL& AValue) { FURL->Assign(AValue); }
  TkztWSAuthenticationClient_Session& GetSession() { return *FSession; }
  const TkztWSAuthenticationClient_Session& GetSession() const { return *FSession; }
  void SetSession(const TkztWSAuthentication_Session& AValue) { FSession->Assign(AValue); }
  TkztWSAuthenticationClient_Basic& GetBasic() { return *FBasic; }
  const TkztWSAuthenticationClient_Basic& GetBasic() const { return *FBasic; }
  void SetBasic(const TkztWSAuthentication_Basic& AValue) { FBasic->Assign(AValue); }
  TkztWSAuthenticationClient_Token& GetToken() { return *FToken; }
  const TkztWSAuthenticationClient_Token& GetToken() const { return *FToken; }
  void SetToken(const TkztWSAuthentication_Token& AValue) { FToken->Assign(AValue); }

  std::string Password;
  std::string User;

 private:
  std::unique_ptr<TkztWSAuthenticationClient_URL> FURL;
  std::unique_ptr<TkztWSAuthenticationClient_Session> FSession;
  std::unique_ptr<TkztWSAuthenticationClient_Basic> FBasic;
  std::unique_ptr<TkztWSAuthenticationClient_Token> FToken;
};

class TkztWSLoadBalancerClient_Options {
 public:
  TkztWSLoadBalancerClient_Options();
  TkztWSLoadBalancerClient_Options(const TkztWSLoadBalancerClient_Options&) = delete;
  TkztWSLoadBalancerClient_Options& operator=(const TkztWSLoadBalancerClient_Options&) = delete;
  virtual ~TkztWSLoadBalancerClient_Options() = default;
  virtual void Assign(const TkztWSLoadBalancerClient_Options& ASource);

  // Entries "protocol:host:port" (protocol ws or wss).
  TStringList& GetServers() { return *FServers; }
  const TStringList& GetServers() const { return *FServers; }
  void SetServers(const TStrings& AValue) { FServers->Assign(AValue); }

  bool Enabled = false;
  std::string Host;
  int32_t Port = 0;

 private:
  std::unique_ptr<TStringList> FServers;
};

// The socket proxy options with the client's defaults.
class TkztWSProxy_Options : public TkztSocketProxy_Options {
 public:
  TkztWSProxy_Options() { Port = 8080; }
};

}  // namespace kzt
