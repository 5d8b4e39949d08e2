// The bases every server and client component derives from: the server's
// connection cache, channel index and parking of closed connections; the
// client's kept connection, API registration and throttle.
#include <algorithm>
#include <utility>

#include "core/kztBase_Helpers.h"
#include "core/kztWebSocket_Component.h"
#include "platform/MainThread.h"

namespace kzt {

// ---- Server base -----------------------------------------------------------------

void TkztQueueItemConnection::SetConnection(const TkztWSConnectionRef& AConnection) {
  FConnection = AConnection;
  // The ID is the key that GetItem finds the item by, so it is set together with the connection. A
  // null connection leaves it empty.
  ID = AConnection ? AConnection->GetGuid() : std::string();
}

void TkztQueueItemChannel::SetConnection(const TkztWSConnectionRef& AConnection) {
  FConnection = AConnection;
  ID = AConnection ? AConnection->GetGuid() : std::string();
}

// Gives null both for an unknown ID and for an item of another type, since the cast of a null
// pointer is null again.
TkztWSConnectionRef TkztCacheQueueListConnections::GetConnection(const std::string& AID) {
  auto item = std::dynamic_pointer_cast<TkztQueueItemConnection>(GetItem(AID));
  return item ? item->GetConnection() : nullptr;
}

// Looks the connection's ID up in every channel queue and appends its item from each one that has
// it. AList is not cleared first, so a caller that reuses a list gets the new items after the old
// ones.
void TkztQueueListChannels::GetChannels(const std::string& AID,
                                        std::vector<std::shared_ptr<TkztQueueItemChannel>>& AList) {
  // The names come back in the quoted form the list wrote them in.
  TkztDelimitedStringList names;
  names.SetDelimitedText(GetQueuesDelimitedText());
  for (const std::string& name : names) {
    TkztQueueNameRef queue = GetQueueByName(name);
    // The names are a copy of the list's state at one moment, so a lookup by name may come back
    // empty and is passed over.
    if (!queue) continue;
    if (auto item = queue->GetItemAs<TkztQueueItemChannel>(AID)) AList.push_back(item);
  }
}

void TkztQueueListChannels::GetConnections(const std::string& AChannel,
                                           std::vector<TkztWSConnectionRef>& AList) {
  TkztQueueNameRef queue = GetQueueByName(AChannel);
  if (!queue) return;
  // Only references are copied between LockList and UnlockList, so the caller works with the
  // connections after the queue is free again. The walk goes from the back of the queue to the
  // front and leaves out items that hold no connection.
  TkztQueueItems& items = queue->LockList();
  for (auto it = items.rbegin(); it != items.rend(); ++it)
    if (auto item = std::dynamic_pointer_cast<TkztQueueItemChannel>(*it))
      if (auto connection = item->GetConnection()) AList.push_back(connection);
  queue->UnlockList();
}

TkztWSComponent_Server::TkztWSComponent_Server()
    : FOptimizations(std::make_unique<TkztWSOptimization_Options>()),
      FWatchDog(std::make_unique<TkztWSWatchDogServer_Options>()) {}

// Delivery has to end while this class's members still exist: the timer's callbacks capture this,
// and the parked connections live here.
TkztWSComponent_Server::~TkztWSComponent_Server() {
  TkztWSComponent_Server::ShutdownDelivery();
}

void TkztWSComponent_Server::ShutdownDelivery() {
  TkztWSComponent::ShutdownDelivery();
  std::unique_ptr<TkztTimer> timer;
  {
    std::lock_guard<std::mutex> lock(FFreeTimerLock);
    // Moved out under the lock but freed after it, so a thread that needs FFreeTimerLock is not
    // held up while the timer ends.
    timer = std::move(FConnectionsFreeTimer);
  }
  kztFreeThread(timer);
  // With the timer gone no further tick comes, so the connections parked since the last one are
  // freed here.
  ClearConnectionsFree();
}

TkztCacheQueueListConnections& TkztWSComponent_Server::GetConnectionCache() {
  std::lock_guard<std::mutex> lock(FIndexLock);
  if (!FCache) {
    FCache = std::make_unique<TkztCacheQueueListConnections>();
    // The options are read only when the cache is built. A later change to CacheSize or GroupLevel
    // does not reach a cache that exists.
    FCache->SetCacheSize(FOptimizations->GetConnections().CacheSize);
    FCache->SetGroupLevel(FOptimizations->GetConnections().GroupLevel);
  }
  return *FCache;
}

TkztQueueListChannels& TkztWSComponent_Server::GetChannelIndex() {
  std::lock_guard<std::mutex> lock(FIndexLock);
  if (!FChannels) FChannels = std::make_unique<TkztQueueListChannels>();
  return *FChannels;
}

bool TkztWSComponent_Server::InvokeOnUnknownProtocol(TkztWSConnection* AConnection) {
  // An unknown protocol is refused unless the handler sets the flag; without a handler the answer
  // is false.
  bool accept = false;
  if (OnUnknownProtocol) OnUnknownProtocol(AConnection, accept);
  return accept;
}

// Returns false when no API is registered, and otherwise whatever the API answers. The body is
// read whole into the request's text, so its size is also the memory it takes.
bool TkztWSComponent_Server::HandleAPIRequest(const std::string& AMethod,
                                              const std::string& ADocument,
                                              TkztHTTPResponse& AResponse, TStream* ABody,
                                              const std::string& AQueryParams) {
  TkztWSAPI* api = GetAPI();
  if (!api) return false;
  TkztHTTPRequest request;
  request.Method = AMethod;
  request.Document = ADocument;
  request.QueryParams = AQueryParams;
  if (ABody) {
    // The stream may stand anywhere, for instance at its end after being filled, so it is rewound
    // to get the content from its first byte.
    ABody->SetPosition(0);
    std::string content(static_cast<size_t>(ABody->GetSize()), '\0');
    if (!content.empty()) ABody->Read(content.data(), static_cast<int64_t>(content.size()));
    request.Content = std::move(content);
  }
  return api->DoHTTPRequest(request, AResponse);
}

// The first call builds the timer and later calls only enable it again, so the interval and the
// mode are those found at creation.
void TkztWSComponent_Server::StartConnectionsFreeTimer() {
  const auto& group = FOptimizations->GetConnectionsFree();
  if (!group.Enabled) return;
  std::lock_guard<std::mutex> lock(FFreeTimerLock);
  if (!FConnectionsFreeTimer) {
    FConnectionsFreeTimer = std::make_unique<TkztTimer>();
    FConnectionsFreeTimer->DebugName = "ConnectionsFree";
    FConnectionsFreeTimer->SetNotifyEvents(GetNotifyEvents());
    FConnectionsFreeTimer->OnTimer = [this](TkztTimer*) { ClearConnectionsFree(); };
    FConnectionsFreeTimer->OnException = [this](TkztTimer*, const std::exception& E) {
      ConnectionsFreeException(E);
    };
    // The option counts in thousands of the timer's unit: an Interval of 30 gives 30000.
    FConnectionsFreeTimer->SetInterval(group.Interval * 1000);
  }
  if (FConnectionsFreeTimer->GetInterval() > 0 && !FConnectionsFreeTimer->GetEnabled())
    FConnectionsFreeTimer->SetEnabled(true);
}

void TkztWSComponent_Server::StopConnectionsFreeTimer() {
  std::unique_ptr<TkztTimer> timer;
  {
    std::lock_guard<std::mutex> lock(FFreeTimerLock);
    if (!FConnectionsFreeTimer || !FConnectionsFreeTimer->GetEnabled()) return;
    // The timer is given up, not paused, so the next StartConnectionsFreeTimer builds a new one
    // with the interval set by then.
    timer = std::move(FConnectionsFreeTimer);
  }
  kztFreeThread(timer);
  ClearConnectionsFree();
}

bool TkztWSComponent_Server::ConnectionsFreeTimerRunning() {
  std::lock_guard<std::mutex> lock(FFreeTimerLock);
  return FConnectionsFreeTimer && FConnectionsFreeTimer->GetEnabled();
}

// Frees all parked connections. The queue is swapped out first, so FParkedLock is not held while
// they are freed and other threads can go on parking.
void TkztWSComponent_Server::ClearConnectionsFree() {
  std::deque<TkztWSConnectionRef> parked;
  {
    std::lock_guard<std::mutex> lock(FParkedLock);
    parked.swap(FParked);
  }
  // The base's version is named on purpose: this class's own FreeConnection would park the
  // connection again.
  for (auto& connection : parked) TkztWSComponent_Base::FreeConnection(connection);
  if (!parked.empty()) {
    // Drops these references before the memory is trimmed; left to the end of the method, they
    // would go too late for it.
    parked.clear();
    kztTrimFreedMemory();
  }
}

int TkztWSComponent_Server::ParkedCount() {
  std::lock_guard<std::mutex> lock(FParkedLock);
  return static_cast<int>(FParked.size());
}

void TkztWSComponent_Server::ConnectionsFreeException(const std::exception& E) {
  // Only the text is at hand here, so a new Exception carries it and the original type is lost.
  DispatchExceptionWithoutConnection(E.what(), std::make_exception_ptr(Exception(E.what())));
}

void TkztWSComponent_Server::SetNotifyEvents(TwsNotifyEvent AValue) {
  TkztWSComponent::SetNotifyEvents(AValue);
  std::lock_guard<std::mutex> lock(FFreeTimerLock);
  // A timer built later reads the mode itself, so only an existing one has to be told.
  if (FConnectionsFreeTimer) FConnectionsFreeTimer->SetNotifyEvents(AValue);
}

// Parks the connection for the next timer tick instead of freeing it at once. With MaxParked 2 and
// A and B parked, C pushes A out to be freed and leaves B and C. A MaxParked of 0 sets no bound.
void TkztWSComponent_Server::FreeConnection(const TkztWSConnectionRef& AConnection) {
  if (!AConnection) return;
  const TkztWSConnectionsFree_Options& options = FOptimizations->GetConnectionsFree();
  if (options.Enabled && !IsDestroying()) {
    TkztWSConnectionRef oldest;
    {
      std::lock_guard<std::mutex> lock(FParkedLock);
      if (options.MaxParked > 0 && FParked.size() >= static_cast<size_t>(options.MaxParked)) {
        oldest = std::move(FParked.front());
        FParked.erase(FParked.begin());
      }
      FParked.push_back(AConnection);
    }
    if (oldest) TkztWSComponent_Base::FreeConnection(oldest);
    return;
  }
  TkztWSComponent_Base::FreeConnection(AConnection);
}

void TkztWSComponent_Server::CacheConnection(const TkztWSConnectionRef& AConnection) {
  if (!AConnection || !FOptimizations->GetConnections().Enabled) return;
  TkztCacheQueueListConnections& cache = GetConnectionCache();
  // A connection already cached under this GUID keeps its item, so a second call adds no
  // duplicate.
  if (cache.GetItem(AConnection->GetGuid())) return;
  auto item = std::make_shared<TkztQueueItemConnection>();
  item->SetConnection(AConnection);
  cache.AddItem(item);
}

void TkztWSComponent_Server::DispatchConnect(const TkztWSConnectionRef& AConnection) {
  // Cached before the event goes out, so a connect handler can already find the connection by its
  // GUID.
  CacheConnection(AConnection);
  TkztWSComponent::DispatchConnect(AConnection);
}

void TkztWSComponent_Server::DispatchDisconnect(const TkztWSConnectionRef& AConnection) {
  if (AConnection) {
    // The connection leaves the index and the cache before the event goes out and before it is
    // freed, so lookups stop returning it first.
    const std::string guid = AConnection->GetGuid();
    if (FOptimizations->GetChannels().Enabled) GetChannelIndex().DeleteItem(guid);
    if (FOptimizations->GetConnections().Enabled) GetConnectionCache().DeleteItem(guid);
  }
  TkztWSComponent::DispatchDisconnect(AConnection);
}

// ---- Client bases ----------------------------------------------------------------

TkztWSComponent_Client::TkztWSComponent_Client()
    : FWatchDog(std::make_unique<TkztWSWatchDogClient_Options>()),
      FFreeConnectionOnDestroy(GetNotifyEvents() == neNoSync) {}

TkztWSComponent_Client::~TkztWSComponent_Client() {
  // Delivery stops first, so that no drain can hand over another connection while the kept one is
  // freed.
  TkztWSComponent::ShutdownDelivery();
  std::lock_guard<std::mutex> lock(FKeptLock);
  if (FKept) TkztWSComponent_Base::FreeConnection(FKept);
  FKept.reset();
}

void TkztWSComponent_Client::SetNotifyEvents(TwsNotifyEvent AValue) {
  TkztWSComponent::SetNotifyEvents(AValue);
  // With neNoSync the client keeps its latest connection instead of freeing it. Switching to
  // another mode does not free one already kept; it stays until destruction.
  FFreeConnectionOnDestroy.store(AValue == neNoSync);
}

// At most one connection is kept: when B follows A, B takes the place and A is freed outside the
// lock.
void TkztWSComponent_Client::FreeConnection(const TkztWSConnectionRef& AConnection) {
  if (!AConnection) return;
  if (!FFreeConnectionOnDestroy.load()) {
    TkztWSComponent_Base::FreeConnection(AConnection);
    return;
  }
  TkztWSConnectionRef previous;
  {
    std::lock_guard<std::mutex> lock(FKeptLock);
    previous = std::exchange(FKept, AConnection);
  }
  // The same connection handed in twice stays kept and must not be freed here.
  if (previous && previous != AConnection) TkztWSComponent_Base::FreeConnection(previous);
}

TkztWSConnectionRef TkztWSComponent_Client::GetKeptConnection() {
  std::lock_guard<std::mutex> lock(FKeptLock);
  return FKept;
}

void TkztWSComponent_Client::InvokeOnConnect(TkztWSConnection* AConnection) {
  StopWatchDogTimer();
  TkztWSComponent::InvokeOnConnect(AConnection);
  SetWatchDogAttempts(0);
}

void TkztWSComponent_Client::RegisterAPI(TkztWSAPI* AAPI) {
  if (!AAPI) return;
  auto* api = dynamic_cast<TkztWSAPI_client*>(AAPI);
  if (!api) throw TkztWSException("Error API: " + AAPI->ClassName() + " not supported.");
  auto* self = dynamic_cast<TkztWSComponent_WSClient*>(this);
  // Set before the registration, so the API knows its client from then on. It is null when this
  // component is not a TkztWSComponent_WSClient.
  api->FClient = self;
  TkztWSComponent::RegisterAPI(api);
  const std::string url = api->GetURL();
  // An API with a URL of its own overrides the component's; an empty one leaves it as it was.
  if (!url.empty()) SetURL(url);
}

void TkztWSComponent_Client::UnRegisterAPI(TkztWSAPI* AAPI) {
  if (!AAPI) return;
  if (!dynamic_cast<TkztWSAPI_client*>(AAPI))
    throw TkztWSException("Error API: " + AAPI->ClassName() + " not supported.");
  TkztWSComponent::UnRegisterAPI(AAPI);
}

TkztWSComponent_WSClient::TkztWSComponent_WSClient()
    : FTLSOptions(std::make_unique<TkztWSTLS_Options>()) {}

// At this level only the API is prepared: DoBeforeConnect runs when the client is to become active
// and is not so yet. Setting false, or true on an active client, does nothing here.
void TkztWSComponent_WSClient::SetActive(bool AValue) {
  if (!AValue) return;
  if (auto* api = dynamic_cast<TkztWSAPI_client*>(GetAPI()))
    if (api->GetClient() && !api->GetClient()->GetActive()) api->DoBeforeConnect();
}

TkztWSThrottle& TkztWSComponent_Client_Indy::GetThrottle() {
  // Creation is under the lock, so threads that ask at the same time share one throttle.
  std::lock_guard<std::mutex> lock(FThrottleLock);
  if (!FThrottle) FThrottle = std::make_unique<TkztWSThrottle>();
  return *FThrottle;
}

}  // namespace kzt
