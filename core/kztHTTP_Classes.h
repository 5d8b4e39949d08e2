// The class tree of the HTTP components and the contract between a token
// provider (a component that obtains an authorization token: the JWT client,
// the OAuth 2.0 client) and a consumer (the WebSocket client, TkztIdHTTP).
//
// The contract: the consumer stores its own two handlers in the provider's
// OnAuthToken and OnAuthTokenError, replacing whatever was there, and calls
// Start. Start raises at once when the provider's settings are incomplete;
// otherwise the outcome arrives through the two events, possibly before Start
// returns, possibly later on another thread (the provider's listener or
// refresh timer). A provider that renews its token reports it again through
// OnAuthToken, so consumers leave their handlers installed.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/kztSocket_Classes.h"

namespace kzt {

class TkztHTTPComponentClientAuthToken_Base;

// TokenType is the scheme put in front of the token in an Authorization
// header ("Bearer"); Data is the provider's raw reply, empty when it has none.
using TkztOnAuthToken =
    std::function<void(TkztHTTPComponentClientAuthToken_Base* Sender, const std::string& TokenType,
                       const std::string& Token, const std::string& Data)>;
using TkztOnAuthTokenError =
    std::function<void(TkztHTTPComponentClientAuthToken_Base* Sender, const std::string& Error,
                       const std::string& ErrorDescription, const std::string& Data)>;

// Base of every HTTP component.
class TkztHTTPComponent_Base : public TkztComponent_Base {};

// Base of the HTTP client components (the REST client among them).
class TkztHTTPComponentClient_Base : public TkztHTTPComponent_Base {};

// Base of every token provider.
class TkztHTTPComponentClientAuthToken_Base : public TkztHTTPComponentClient_Base {
 public:
  // Begins obtaining a token; raises when the provider's settings are
  // incomplete. Virtual here so that a consumer can drive any provider
  // through this base alone.
  virtual void Start() = 0;

  // Seconds after which a consumer renews a token of this provider; 0 renews
  // for every use. Only the JWT provider's tokens are renewed by their age
  // (it overrides this with its RefreshTokenAfter); the others report renewed
  // tokens themselves.
  virtual int32_t GetRefreshTokenAfter() const { return 0; }

  // The handlers are read and replaced under a lock, since a consumer may
  // install its own while the provider reports from another thread; the
  // handler itself runs without the lock held.
  TkztOnAuthToken GetOnAuthToken() const;
  void SetOnAuthToken(TkztOnAuthToken AValue);
  TkztOnAuthTokenError GetOnAuthTokenError() const;
  void SetOnAuthTokenError(TkztOnAuthTokenError AValue);

  // Call OnAuthToken / OnAuthTokenError with Sender = this when assigned;
  // nothing else. An exception of the handler reaches the caller.
  virtual void DoAuthToken(const std::string& TokenType, const std::string& Token,
                           const std::string& Data);
  virtual void DoAuthTokenError(const std::string& Error, const std::string& ErrorDescription,
                                const std::string& Data);

 private:
  mutable std::mutex FEventsLock;  // guards FOnAuthToken, FOnAuthTokenError
  TkztOnAuthToken FOnAuthToken;
  TkztOnAuthTokenError FOnAuthTokenError;
};

class TkztHTTPComponentServer_Base : public TkztHTTPComponent_Base {};

// Base of the OAuth server base and of the JWT server (bearer-token validator).
class TkztHTTPComponentServerAuthToken_Base : public TkztHTTPComponentServer_Base {};

}  // namespace kzt
