// The base of the server-side OAuth components: the registry of client
// applications that may ask this server for tokens, and the registry of
// external OAuth 2.0 providers through which browser users may sign in, with
// the sign-ins under way at each provider. The registries are usually filled
// before the server starts and read by the connections' threads; every list
// operation takes that list's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "authorization/kztHTTP_OAuth2_Client.h"
#include "core/kztHTTP_Classes.h"
#include "core/kztHTTP_Helpers.h"
#include "core/kztWebSocket_Classes_Queues.h"

namespace kzt {

// A client application; its ID is the app's name.
class TkztHTTPOAuthApp : public TkztQueueItemBase {
 public:
  const std::string& GetAppName() const { return ID; }
  void SetAppName(const std::string& AValue) { ID = AValue; }

  std::string ClientId;
  std::string ClientSecret;
  int32_t ExpiresIn = 3600;  // seconds an access token issued to it lives
  std::string RedirectURI;   // the one address codes are sent to
  bool RefreshToken = true;  // token answers carry a refresh token
};
using TkztHTTPOAuthAppRef = std::shared_ptr<TkztHTTPOAuthApp>;

class TkztHTTPOAuthApps : public TkztQueue {
 public:
  TkztHTTPOAuthApps() { SetOwnObjects(true); }
  // Appends (no check for a duplicate name).
  TkztHTTPOAuthAppRef AddApp(const std::string& aName, const std::string& aRedirectURI,
                             const std::string& aClientId, const std::string& aClientSecret,
                             int32_t aExpiresIn, bool aRefreshToken);
  bool RemoveApp(const std::string& aName) { return DeleteItem(aName); }
  TkztHTTPOAuthAppRef GetApp(const std::string& aName) {
    return GetItemAs<TkztHTTPOAuthApp>(aName);
  }
};

// A sign-in under way at a provider: its ID is the sign-in's id, Client the
// OAuth 2.0 client that exchanges the code (owned).
class TkztHTTPOAuthProviderClient : public TkztQueueItemBase {
 public:
  TkztHTTPOAuthProviderClient();
  ~TkztHTTPOAuthProviderClient() override;

  std::unique_ptr<TkztHTTPComponentClient_OAuth2> Client;
  int64_t Created = 0;  // tick count when the sign-in began
};
using TkztHTTPOAuthProviderClientRef = std::shared_ptr<TkztHTTPOAuthProviderClient>;

class TkztHTTPOAuthProviderClients : public TkztQueue {
 public:
  TkztHTTPOAuthProviderClients() { SetOwnObjects(true); }
  TkztHTTPOAuthProviderClientRef GetClient(const std::string& aName) {
    return GetItemAs<TkztHTTPOAuthProviderClient>(aName);
  }
};

// An external provider; its ID is the provider's name.
class TkztHTTPOAuthProvider : public TkztQueueItemBase {
 public:
  TkztHTTPOAuthProvider();
  ~TkztHTTPOAuthProvider() override;

  const std::string& GetProviderName() const { return ID; }
  void SetProviderName(const std::string& AValue) { ID = AValue; }
  // The path of CallbackURL, then "?" and its parameters when it has any.
  std::string GetCallbackQuery() const;

  // The pending sign-in with that id; with aCreateIfNotExists a new one (its
  // client set up from this provider) when there is none.
  TkztHTTPOAuthProviderClientRef GetClient(const std::string& aName, bool aCreateIfNotExists);
  bool DeleteProviderClient(const std::string& aName);
  TkztHTTPOAuthProviderClients& GetClients();

  std::string ClientId, ClientSecret;
  std::string AuthorizeURL;
  std::string TokenURL;
  std::string Scope;  // one scope per line
  std::string URL;    // the local path that starts a sign-in
  std::string CallbackURL;

 private:
  std::mutex FClientsLock;  // guards the creation of FClients
  std::unique_ptr<TkztHTTPOAuthProviderClients> FClients;
};
using TkztHTTPOAuthProviderRef = std::shared_ptr<TkztHTTPOAuthProvider>;

class TkztHTTPOAuthProviders : public TkztQueue {
 public:
  TkztHTTPOAuthProviders() { SetOwnObjects(true); }
  TkztHTTPOAuthProviderRef AddProvider(const std::string& aName, const std::string& aClientId,
                                       const std::string& aClientSecret,
                                       const std::string& aAuthorizeURL,
                                       const std::string& aTokenURL, const std::string& aScope,
                                       const std::string& aURL, const std::string& aCallbackURL);
  TkztHTTPOAuthProviderRef GetProvider(const std::string& aName) {
    return GetItemAs<TkztHTTPOAuthProvider>(aName);
  }
  bool RemoveProvider(const std::string& aName) { return DeleteItem(aName); }
};

class TkztHTTPComponentServer_OAuth : public TkztHTTPComponentServerAuthToken_Base {
 public:
  TkztHTTPComponentServer_OAuth();
  TkztHTTPComponentServer_OAuth(const TkztHTTPComponentServer_OAuth&) = delete;
  TkztHTTPComponentServer_OAuth& operator=(const TkztHTTPComponentServer_OAuth&) = delete;
  ~TkztHTTPComponentServer_OAuth() override;

  TkztHTTPOAuthApps& GetApps();
  TkztHTTPOAuthProviders& GetProviders();

  // A new app with a fresh client id and secret; False (outputs untouched)
  // when an app of that name exists.
  bool RegisterApp(const std::string& aName, const std::string& aRedirectURI, std::string& ClientId,
                   std::string& ClientSecret);
  bool UnRegisterApp(const std::string& aName);
  TkztHTTPOAuthAppRef GetApp(const std::string& aName);
  // The app added last among those with that client id.
  TkztHTTPOAuthAppRef GetAppByClientId(const std::string& aClientId);

  bool RegisterProvider(const std::string& aName, const std::string& aClientId,
                        const std::string& aClientSecret, const std::string& aAuthorizeURL,
                        const std::string& aTokenURL, const std::string& aScope,
                        const std::string& aURL, const std::string& aCallbackURL);
  bool UnRegisterProvider(const std::string& aName);
  void ClearProviders();
  // The first provider whose URL (login) or CallbackQuery (callback) the
  // request matches as a GET.
  TkztHTTPOAuthProviderRef GetProviderByLoginRequest(TkztHeaderLines aHeaders);
  TkztHTTPOAuthProviderRef GetProviderByCallbackRequest(TkztHeaderLines aHeaders);

 private:
  std::mutex FListsLock;  // guards the creation of FApps and FProviders
  std::unique_ptr<TkztHTTPOAuthApps> FApps;
  std::unique_ptr<TkztHTTPOAuthProviders> FProviders;
};

}  // namespace kzt
