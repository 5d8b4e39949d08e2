/*
 * Keeps one list of client apps and one of external providers, and finds entries by name, by
 * client id or by the request that came in. Each provider holds its own list of pending sign-ins,
 * which goes away with the provider. The lists are made on first use under a mutex that covers
 * only their creation; the steps that look first and then add hold the list's own lock throughout.
 * Entries are handed out as shared pointers, so one that was found stays alive for its caller even
 * if another thread removes it meanwhile.
 */
#include "authorization/kztHTTP_OAuth_Server.h"

#include "core/kztBase_Helpers.h"
#include "platform/Classes.h"

namespace kzt {

// ---- Apps -------------------------------------------------------------------------

TkztHTTPOAuthAppRef TkztHTTPOAuthApps::AddApp(const std::string& aName,
                                              const std::string& aRedirectURI,
                                              const std::string& aClientId,
                                              const std::string& aClientSecret, int32_t aExpiresIn,
                                              bool aRefreshToken) {
  auto app = std::make_shared<TkztHTTPOAuthApp>();
  app->SetAppName(aName);
  app->RedirectURI = aRedirectURI;
  app->ClientId = aClientId;
  app->ClientSecret = aClientSecret;
  app->ExpiresIn = aExpiresIn;
  app->RefreshToken = aRefreshToken;
  // Added only once every field is set, so a thread searching the list cannot meet a half-filled
  // app.
  AddItem(app);
  return app;
}

// ---- Providers and their pending sign-ins -------------------------------------------

TkztHTTPOAuthProviderClient::TkztHTTPOAuthProviderClient()
    : Created(static_cast<int64_t>(kztGetTicks())) {}

TkztHTTPOAuthProviderClient::~TkztHTTPOAuthProviderClient() = default;

TkztHTTPOAuthProvider::TkztHTTPOAuthProvider() = default;

TkztHTTPOAuthProvider::~TkztHTTPOAuthProvider() = default;

std::string TkztHTTPOAuthProvider::GetCallbackQuery() const {
  std::string protocol, path, params;
  kztParseURL(CallbackURL, &protocol, nullptr, nullptr, &path, &params);
  // The "?" is put back only when there are parameters: path "/cb" with "a=1" gives "/cb?a=1", and
  // with none just "/cb".
  return params.empty() ? path : path + "?" + params;
}

// The list is never replaced once made, so the reference stays valid as long as the provider
// lives, though the mutex is released on return.
TkztHTTPOAuthProviderClients& TkztHTTPOAuthProvider::GetClients() {
  std::lock_guard<std::mutex> lock(FClientsLock);
  if (!FClients) FClients = std::make_unique<TkztHTTPOAuthProviderClients>();
  return *FClients;
}

// Returns null when the id is unknown and aCreateIfNotExists is false. The provider's settings are
// copied into the new client here, so a later change to the provider does not reach sign-ins
// already pending.
TkztHTTPOAuthProviderClientRef TkztHTTPOAuthProvider::GetClient(const std::string& aName,
                                                                bool aCreateIfNotExists) {
  TkztHTTPOAuthProviderClients& clients = GetClients();
  // Look-up and creation under the list's lock, so one id never gets two.
  clients.LockList();
  try {
    TkztHTTPOAuthProviderClientRef item = clients.GetClient(aName);
    if (!item && aCreateIfNotExists) {
      item = std::make_shared<TkztHTTPOAuthProviderClient>();
      item->ID = aName;
      item->Client = std::make_unique<TkztHTTPComponentClient_OAuth2>();
      TkztHTTPComponentClient_OAuth2& client = *item->Client;
      client.GetOAuth2Options().ClientId = ClientId;
      client.GetOAuth2Options().ClientSecret = ClientSecret;
      client.GetAuthorizationServerOptions().AuthURL = AuthorizeURL;
      client.GetAuthorizationServerOptions().TokenURL = TokenURL;
      // Splits the text into lines, which the client joins again with blanks: "openid" and "email"
      // on two lines are sent as "openid email".
      client.GetAuthorizationServerOptions().Scope.SetText(Scope);
      // The redirect address sent is the provider's callback; the client's
      // own listener is never started.
      client.GetLocalServerOptions().RedirectURL = CallbackURL;
      // Comes last, so an exception during the set-up leaves the list as it was.
      clients.AddItem(item);
    }
    clients.UnlockList();
    return item;
  } catch (...) {
    clients.UnlockList();
    throw;
  }
}

bool TkztHTTPOAuthProvider::DeleteProviderClient(const std::string& aName) {
  return GetClients().DeleteItem(aName);
}

TkztHTTPOAuthProviderRef TkztHTTPOAuthProviders::AddProvider(
    const std::string& aName, const std::string& aClientId, const std::string& aClientSecret,
    const std::string& aAuthorizeURL, const std::string& aTokenURL, const std::string& aScope,
    const std::string& aURL, const std::string& aCallbackURL) {
  auto provider = std::make_shared<TkztHTTPOAuthProvider>();
  provider->SetProviderName(aName);
  provider->ClientId = aClientId;
  provider->ClientSecret = aClientSecret;
  provider->AuthorizeURL = aAuthorizeURL;
  provider->TokenURL = aTokenURL;
  provider->Scope = aScope;
  provider->URL = aURL;
  provider->CallbackURL = aCallbackURL;
  AddItem(provider);
  return provider;
}

// ---- The component --------------------------------------------------------------------

TkztHTTPComponentServer_OAuth::TkztHTTPComponentServer_OAuth() = default;

// Takes no lock, so no other thread may still be using the component or a list reference obtained
// from it.
TkztHTTPComponentServer_OAuth::~TkztHTTPComponentServer_OAuth() {
  FProviders.reset();
  FApps.reset();
}

TkztHTTPOAuthApps& TkztHTTPComponentServer_OAuth::GetApps() {
  std::lock_guard<std::mutex> lock(FListsLock);
  if (!FApps) FApps = std::make_unique<TkztHTTPOAuthApps>();
  return *FApps;
}

TkztHTTPOAuthProviders& TkztHTTPComponentServer_OAuth::GetProviders() {
  std::lock_guard<std::mutex> lock(FListsLock);
  if (!FProviders) FProviders = std::make_unique<TkztHTTPOAuthProviders>();
  return *FProviders;
}

// The name check and the insertion share one hold of the list lock, so two threads registering the
// same name cannot both succeed. GetApp and AddApp work on that same list while it is held, so the
// lock has to be re-entrant.
bool TkztHTTPComponentServer_OAuth::RegisterApp(const std::string& aName,
                                                const std::string& aRedirectURI,
                                                std::string& ClientId, std::string& ClientSecret) {
  TkztHTTPOAuthApps& apps = GetApps();
  apps.LockList();
  try {
    bool added = false;
    if (!apps.GetApp(aName)) {
      ClientId = kztNewGuid();
      ClientSecret = kztNewGuid();
      // Tokens for this app live 3600 seconds, one hour, and come with a refresh token; other
      // values need AddApp directly.
      apps.AddApp(aName, aRedirectURI, ClientId, ClientSecret, 3600, true);
      added = true;
    }
    apps.UnlockList();
    return added;
  } catch (...) {
    apps.UnlockList();
    throw;
  }
}

bool TkztHTTPComponentServer_OAuth::UnRegisterApp(const std::string& aName) {
  return GetApps().RemoveApp(aName);
}

TkztHTTPOAuthAppRef TkztHTTPComponentServer_OAuth::GetApp(const std::string& aName) {
  return GetApps().GetApp(aName);
}

TkztHTTPOAuthAppRef TkztHTTPComponentServer_OAuth::GetAppByClientId(const std::string& aClientId) {
  TkztHTTPOAuthApps& apps = GetApps();
  TkztQueueItems& items = apps.LockList();
  TkztHTTPOAuthAppRef found;
  // Walks from the newest entry back, because AddApp accepts duplicates: if the first and third
  // apps share an id, the third is returned. Without a match the result stays null.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    auto app = std::dynamic_pointer_cast<TkztHTTPOAuthApp>(*it);
    if (app && app->ClientId == aClientId) {
      found = app;
      break;
    }
  }
  apps.UnlockList();
  return found;
}

// Same scheme as RegisterApp: False means the name is taken, and the existing provider keeps its
// old settings.
bool TkztHTTPComponentServer_OAuth::RegisterProvider(
    const std::string& aName, const std::string& aClientId, const std::string& aClientSecret,
    const std::string& aAuthorizeURL, const std::string& aTokenURL, const std::string& aScope,
    const std::string& aURL, const std::string& aCallbackURL) {
  TkztHTTPOAuthProviders& providers = GetProviders();
  providers.LockList();
  try {
    bool added = false;
    if (!providers.GetProvider(aName)) {
      providers.AddProvider(aName, aClientId, aClientSecret, aAuthorizeURL, aTokenURL, aScope, aURL,
                            aCallbackURL);
      added = true;
    }
    providers.UnlockList();
    return added;
  } catch (...) {
    providers.UnlockList();
    throw;
  }
}

// The pending sign-ins live inside the provider, so they are released with it once the last shared
// pointer to it is gone.
bool TkztHTTPComponentServer_OAuth::UnRegisterProvider(const std::string& aName) {
  return GetProviders().RemoveProvider(aName);
}

void TkztHTTPComponentServer_OAuth::ClearProviders() {
  GetProviders().Clear();
}

namespace {

// Goes through the providers in list order and stops at the first match, so of two providers with
// the same path only the earlier one is ever found. Returns null when none fits, including for a
// request that is not a GET.
TkztHTTPOAuthProviderRef FindProvider(TkztHTTPOAuthProviders& AProviders, TkztHeaderLines aHeaders,
                                      bool ACallback) {
  TkztQueueItems& items = AProviders.LockList();
  TkztHTTPOAuthProviderRef found;
  for (const TkztQueueItemRef& item : items) {
    auto provider = std::dynamic_pointer_cast<TkztHTTPOAuthProvider>(item);
    if (!provider) continue;
    // The callback path is worked out from CallbackURL on each call, so a changed address takes
    // effect with the next request.
    const std::string path = ACallback ? provider->GetCallbackQuery() : provider->URL;
    // An empty path would match every request.
    if (!path.empty() && kztMatchesRequest(aHeaders, path, "GET")) {
      found = provider;
      break;
    }
  }
  AProviders.UnlockList();
  return found;
}

}  // namespace

TkztHTTPOAuthProviderRef TkztHTTPComponentServer_OAuth::GetProviderByLoginRequest(
    TkztHeaderLines aHeaders) {
  return FindProvider(GetProviders(), aHeaders, false);
}

TkztHTTPOAuthProviderRef TkztHTTPComponentServer_OAuth::GetProviderByCallbackRequest(
    TkztHeaderLines aHeaders) {
  return FindProvider(GetProviders(), aHeaders, true);
}

}  // namespace kzt
