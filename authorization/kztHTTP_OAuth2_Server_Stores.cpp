// The OAuth 2.0 server's stores: the authorization server's requests and
// tokens, indexed by id, code, access and refresh token, and the tokens of
// users signed in through providers.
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

// ---- Tokens and requests --------------------------------------------------------------

const std::string& TkztHTTPOAuth2AccessToken::GetAccessToken() {
  // The token is made when first read and then stays the same until a renewal clears it, so
  // repeated reads agree.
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

// Clearing both strings makes the getters produce new tokens on their next read. The indexes of
// TkztHTTPOAuth2Requests still hold the old values until Reindex is called.
void TkztHTTPOAuth2AccessToken::Renew(TDateTime AExpires) {
  FAccessToken.clear();
  FRefreshToken.clear();
  Expires = AExpires;
}

// Keeps the refresh token, so the client can go on using the one it has, while the old access
// token is replaced.
void TkztHTTPOAuth2AccessToken::RenewAccessToken(TDateTime AExpires) {
  FAccessToken.clear();
  Expires = AExpires;
}

TkztHTTPOAuth2Request::TkztHTTPOAuth2Request() : Created(static_cast<int64_t>(kztGetTicks())) {
  ID = NewLongId();
}

// The code is a single GUID, made on first read and unchanged for the life of the request.
const std::string& TkztHTTPOAuth2Request::GetAuthorizationCode() {
  if (FAuthorizationCode.empty()) FAuthorizationCode = LowerCase(kztNewGuid());
  return FAuthorizationCode;
}

// The lifetime comes from the application, so a request without one throws before its token is
// touched.
void TkztHTTPOAuth2Request::NewToken(TDateTime ANow) {
  if (!App) throw Exception("Application is not Assigned.");
  FToken.Renew(IncSecond(ANow, App->ExpiresIn));
}

void TkztHTTPOAuth2Request::RefreshToken(TDateTime ANow) {
  if (!App) throw Exception("Application is not Assigned.");
  FToken.RenewAccessToken(IncSecond(ANow, App->ExpiresIn));
}

// Queueing and indexing happen under one lock, so no other thread sees a request that is listed
// but cannot be found. The lock is taken again inside Reindex and must therefore be re-entrant.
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

// Removes a request from the three indexes by the keys it was last filed under. FKeys remembers
// them because the request may have renewed its tokens since, and its current values would then
// miss the old entries. The caller must hold the list's lock.
void TkztHTTPOAuth2Requests::Unindex(const TkztHTTPOAuth2Request* ARequest) {
  auto keys = FKeys.find(ARequest);
  if (keys == FKeys.end()) return;
  auto drop = [&](TIndex& AIndex, const std::string& AKey) {
    auto it = AIndex.find(AKey);
    // An entry is erased only if it still leads to this request, so another request filed under
    // the same key keeps its place.
    if (!AKey.empty() && it != AIndex.end() && it->second.get() == ARequest) AIndex.erase(it);
  };
  drop(FByCode, keys->second.Code);
  drop(FByAccessToken, keys->second.AccessToken);
  drop(FByRefreshToken, keys->second.RefreshToken);
  FKeys.erase(keys);
}

// Has to be called after a change of state or tokens, as lookups use the filed keys. Old keys go
// first, so a replaced access token stops being found. A request still in oat2RequestAuthorization
// has no keys here, one with a code gets one, and one in oat2AccessToken gets three. Reading the
// values through the getters creates those that do not exist yet.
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

// Takes the request out of the indexes and the list under one lock. FKeys is keyed by address, so
// its entry must go too, or a later request at the same address could inherit it. Null and
// requests no longer listed do no harm.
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
  // The result shares ownership, so the request stays alive for the caller even if another thread
  // removes it after the unlock.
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

// Drops pending requests created at or before ABefore, then more until at most AMax are left; a
// negative AMax means no cap. Returns false if the rest still exceeds the cap. With a cap of 2 and
// three recent requests whose codes were issued, none may be dropped, so 3 remain and the result
// is false.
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
  // The first loop dropped an unbroken run from the front, so drop.size() is also the index of the
  // first request it kept.
  for (size_t i = drop.size(); i < pending.size() && AMax >= 0 && left > static_cast<size_t>(AMax);
       ++i) {
    if (pending[i]->CodeIssued) continue;
    drop.push_back(pending[i]);
    --left;
  }
  // Removal waits until the walks are over, because RemoveRequest erases from the list being
  // walked.
  for (const TkztHTTPOAuth2RequestRef& request : drop) RemoveRequest(request);
  UnlockList();
  return AMax < 0 || left <= static_cast<size_t>(AMax);
}

// Requests without a token are left to PurgePending. If the application allows refresh tokens, the
// record is kept for ARefreshGrace days beyond its expiry, so that the client can still refresh:
// with 1.0, a token that expired 23 hours ago stays and one that expired 25 hours ago goes.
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

void TkztHTTPOAuth2ProviderTokens::AddItem(TkztQueueItemRef AItem) {
  auto token = std::dynamic_pointer_cast<TkztHTTPOAuth2ProviderToken>(AItem);
  LockList();
  TkztQueue::AddItem(AItem);
  if (token) FByID[token->ID] = token;
  UnlockList();
}

// The list entry is searched before the index entry is erased, since it->second is what identifies
// it. An unknown ID changes nothing.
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
  // The index entry is erased inside the predicate, while the list still holds the token and its
  // ID can be read. List and index thus shrink together in one pass.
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

// Expiry is not checked here, so a record past its time is still returned until it is purged;
// GetProviderAccessToken makes that check itself.
TkztHTTPOAuth2ProviderTokenRef TkztHTTPOAuth2ProviderTokens::GetTokenByID(const std::string& aID) {
  LockList();
  auto it = FByID.find(aID);
  TkztHTTPOAuth2ProviderTokenRef result = it == FByID.end() ? nullptr : it->second;
  UnlockList();
  return result;
}

}  // namespace kzt
