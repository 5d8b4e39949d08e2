/*
 * Decides which object receives each connection event, and runs the heartbeat and watchdog timers.
 * An event goes to the protocol objects that match the connection's subprotocol when it has one,
 * else to the registered API object, else to the component's own base dispatch. Protocol and API
 * objects keep an atomic back pointer to their component while the component keeps plain pointers
 * to them, so whichever side is destroyed first detaches itself from the other. The timers sit in
 * three slots guarded by FTimersLock and are taken out under it but freed after it is released. A
 * timer that cannot be waited for is parked in FRetiredTimers until it has ended.
 */
#include "core/kztWebSocket_Component.h"

#include <algorithm>
#include <cctype>
#include <typeinfo>
#include <utility>

#include "core/kztBase_Helpers.h"
#include "platform/MainThread.h"
#include "platform/net/IdExceptions.h"

namespace kzt {

namespace {

// The sizes are compared first, so std::equal cannot run past the end of B. The casts are needed
// because std::tolower is undefined for a negative char.
bool SameText(const std::string& A, const std::string& B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Case-insensitive substring search. An empty APart is found at the start, so the result is then
// true unless AText is empty as well.
bool ContainsText(const std::string& AText, const std::string& APart) {
  auto it = std::search(AText.begin(), AText.end(), APart.begin(), APart.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
  return it != AText.end();
}

}  // namespace

// ---- Subprotocol and API objects -------------------------------------------------

TkztWSProtocol::~TkztWSProtocol() {
  // The exchange leaves null behind, so the component is told at most once through this pointer.
  if (TkztWSComponent* component = FComponent.exchange(nullptr))
    component->RemoveProtocolObject(this);
}

// The back pointer is switched before either component is called. AddProtocolObject therefore
// finds it already set and only adds the object to its list; attaching the same component again
// does nothing.
void TkztWSProtocol::AttachComponent(TkztWSComponent* AComponent) {
  TkztWSComponent* old = FComponent.exchange(AComponent);
  if (old == AComponent) return;
  if (old) old->RemoveProtocolObject(this);
  if (AComponent) AComponent->AddProtocolObject(this);
}

// Clears the pointer only while it still names AComponent, so a component that lets go late cannot
// wipe a newer attachment.
void TkztWSProtocol::ForgetComponent(TkztWSComponent* AComponent) {
  FComponent.compare_exchange_strong(AComponent, nullptr);
}

bool TkztWSProtocol::DoRawMessage(TkztWSConnection* AConnection, const std::string& AText) {
  // Without a handler the message counts as not handled.
  bool handled = false;
  if (OnRawMessage) OnRawMessage(AConnection, AText, handled);
  return handled;
}

TkztWSAPI::~TkztWSAPI() {
  // The pointer is only read here. UnRegisterAPI clears it through ForgetComponent when this
  // object is still the registered one.
  if (TkztWSComponent* component = FComponent.load()) {
    try {
      component->UnRegisterAPI(this);
    } catch (...) {
      // Only a client refuses an object of the wrong class; it never registered one.
    }
  }
}

void TkztWSAPI::ForgetComponent(TkztWSComponent* AComponent) {
  FComponent.compare_exchange_strong(AComponent, nullptr);
}

// Unregisters while FClient still exists, since the base destructor runs after this class's
// members are gone. Nothing may leave the destructor, as an escaping exception would end the
// program.
TkztWSAPI_client::~TkztWSAPI_client() {
  try {
    if (FClient) FClient->UnRegisterAPI(this);
  } catch (...) {
  }
  FClient = nullptr;
}

void TkztWSAPI_client::ForgetComponent(TkztWSComponent* AComponent) {
  // This test has to precede the base call, which resets the component pointer it compares with.
  if (GetComponent() == AComponent) FClient = nullptr;
  TkztWSAPI::ForgetComponent(AComponent);
}

void TkztWSAPI_client::SetClient(TkztWSComponent_WSClient* AClient) {
  // During loading and destruction only the pointer is stored; neither the old nor the new client
  // is called.
  if (IsLoading() || IsDestroying()) {
    FClient = AClient;
    return;
  }
  if (AClient == FClient) return;
  TkztWSComponent_WSClient* old = FClient;
  FClient = AClient;
  if (old) old->UnRegisterAPI(this);
  if (AClient) AClient->RegisterAPI(this);
}

// A successful connection ends the watchdog and sets its count back to 0, so the next loss gets
// the full number of attempts. With RawMessages this does nothing, and
// TkztWSComponent::DispatchConnect runs its base dispatch as well.
void TkztWSAPI_client::DispatchConnect(const TkztWSConnectionRef& AConnection) {
  if (!FClient || RawMessages) return;
  FClient->StopWatchDogTimer();
  FClient->SetWatchDogAttempts(0);
  TkztWSAPI::DispatchConnect(AConnection);
}

void TkztWSAPI_client::DispatchDisconnect(const TkztWSConnectionRef& AConnection) {
  if (!FClient || RawMessages) return;
  FClient->StopHeartBeatTimeoutTimer();
  FClient->StopHeartBeatTimer();
  const int32_t attempts = FClient->GetWatchDog().Attempts;
  // Attempts of 0 means no limit. With 3, the watchdog starts again while the count is 0 to 2 and
  // stays off once it has reached 3.
  if (attempts == 0 || FClient->GetWatchDogAttempts() < attempts) FClient->StartWatchDogTimer();
  TkztWSAPI::DispatchDisconnect(AConnection);
}

// ---- WebSocket component ---------------------------------------------------------

TkztWSComponent::TkztWSComponent()
    : FSpecifications(std::make_unique<TkztWSSpecifications>()),
      FHeartBeat(std::make_unique<TkztWSHeartBeat_Options>()),
      FTCPKeepAlive(std::make_unique<TkztTCPKeepAlive>()),
      FExtensions(std::make_unique<TkztWSExtensions>()) {
  FTCPKeepAlive->Enabled = false;
  FTCPKeepAlive->Time = 7200000;
  FTCPKeepAlive->Interval = 1000;
}

TkztWSComponent::~TkztWSComponent() {
  // Runs first so that the timers, whose ticks call into this object, are dealt with before the
  // lists are taken apart.
  TkztWSComponent::ShutdownDelivery();
  std::vector<TkztWSProtocol*> objects;
  {
    std::lock_guard<std::mutex> lock(FProtocolsLock);
    objects.swap(FProtocols);
  }
  // An object that outlives this component would otherwise call RemoveProtocolObject on it from
  // its own destructor.
  for (TkztWSProtocol* object : objects) object->ForgetComponent(this);
  if (TkztWSAPI* api = FAPI.exchange(nullptr)) api->ForgetComponent(this);
}

void TkztWSComponent::ShutdownDelivery() {
  TkztWSComponent_Base::ShutdownDelivery();
  StopTimers();
}

void TkztWSComponent::StopTimers() {
  // The slots are emptied before the parked timers are collected, because StopTimer may itself
  // park a timer in FRetiredTimers.
  StopTimer(FHeartBeatTimer);
  StopTimer(FHeartBeatTimeoutTimer);
  StopTimer(FWatchDogTimer);
  std::vector<std::unique_ptr<TkztTimer>> retired;
  {
    std::lock_guard<std::mutex> lock(FTimersLock);
    retired.swap(FRetiredTimers);
  }
  for (auto& timer : retired) {
    // A timer thread that is running this very call cannot wait for its own end.
    if (!timer->IsCurrentThread()) timer->TerminateAndWaitFor();
    kztFreeThread(timer);
  }
}

namespace {

// A stopped timer has ended once its thread is gone (or never ran) and no
// tick of it runs anywhere, the main thread included.
bool TimerEnded(const TkztTimer& ATimer) {
  return !ATimer.IsExecuting() && (ATimer.Finished() || !ATimer.Started()) &&
         !ATimer.IsCurrentThread();
}

}  // namespace

// Frees the parked timers that have ended, then parks ATimer; null only does the clearing. Ended
// timers are moved to a local list so that they are freed without the lock.
void TkztWSComponent::KeepTimer(std::unique_ptr<TkztTimer> ATimer) {
  std::vector<std::unique_ptr<TkztTimer>> ended;
  {
    std::lock_guard<std::mutex> lock(FTimersLock);
    for (auto it = FRetiredTimers.begin(); it != FRetiredTimers.end();) {
      if (TimerEnded(**it)) {
        ended.push_back(std::move(*it));
        it = FRetiredTimers.erase(it);
      } else {
        ++it;
      }
    }
    if (ATimer) FRetiredTimers.push_back(std::move(ATimer));
  }
  for (auto& timer : ended) kztFreeThread(timer);  // ended: nothing to wait for
}

// Must be called without FTimersLock, because KeepTimer takes it and std::mutex is not recursive.
// The Start methods therefore call this after their locked block.
void TkztWSComponent::RetireTimer(std::unique_ptr<TkztTimer>& ATimer) {
  // The timers kept earlier that have ended go now.
  KeepTimer(nullptr);
  if (!ATimer) return;
  // Freeing the timer from its own thread or from inside a handler could wait on the calling
  // thread, so it is parked instead.
  if (ATimer->IsCurrentThread() || TkztIdThread::HandlerRunningOnCurrentThread()) {
    KeepTimer(std::move(ATimer));
    return;
  }
  kztFreeThread(ATimer);
}

// Chooses by caller. On the timer's own thread it is only disabled and stays in its slot; from
// another handler it is disabled and parked; otherwise a running tick is waited for and the timer
// freed. A tick that is itself making this call is not waited for, since it can end only after
// this returns.
void TkztWSComponent::StopTimer(std::unique_ptr<TkztTimer>& ATimer) {
  std::unique_ptr<TkztTimer> timer;
  {
    std::lock_guard<std::mutex> lock(FTimersLock);
    if (!ATimer) return;
    if (ATimer->IsCurrentThread()) {
      ATimer->SetEnabled(false);
      return;
    }
    // Empties the slot under the lock, so a second stop returns at once and a later start creates
    // a new timer.
    timer = std::move(ATimer);
  }
  if (!timer->IsExecutingOnCurrentThread() && TkztIdThread::HandlerRunningOnCurrentThread()) {
    // Called from a tick or a read thread's handler: the tick may be waiting
    // for this very thread (replacing or stopping the caller's timer, or
    // joining the caller's read thread), so it is never waited for here.
    timer->SetEnabled(false);
    KeepTimer(std::move(timer));
    return;
  }
  // A tick running on another thread (the timer's own, or the main thread's
  // for a synchronised one) is waited for: the component may be going away.
  if (timer->IsExecuting() && !timer->IsExecutingOnCurrentThread()) timer->TerminateAndWaitFor();
  kztFreeThread(timer);
}

// Passes the setting on to the timers that exist now; later ones read it in StartTimer.
void TkztWSComponent::SetNotifyEvents(TwsNotifyEvent AValue) {
  TkztWSComponent_Base::SetNotifyEvents(AValue);
  std::lock_guard<std::mutex> lock(FTimersLock);
  for (auto* timer : {FHeartBeatTimer.get(), FHeartBeatTimeoutTimer.get(), FWatchDogTimer.get()})
    if (timer) timer->SetNotifyEvents(AValue);
}

// Ignores case and accepts a name with or without the Guid prefix. For Guid "app" and Protocol
// "chat,news", the values "app.chat", "chat" and "NEWS" all match.
bool TkztWSComponent::MatchesProtocol(const std::string& AProtocol, const TkztWSProtocol& AObject) {
  auto matches = [&](const std::string& AName) {
    return SameText(AProtocol, AObject.Guid + "." + AName) || SameText(AProtocol, AName);
  };
  if (AObject.Protocol.find(',') == std::string::npos) return matches(AObject.Protocol);
  return kztFindListItem(AObject.Protocol, ',',
                         [&](std::string_view AName) { return matches(std::string(AName)); });
}

void TkztWSComponent::AddProtocolObject(TkztWSProtocol* AObject) {
  if (!AObject) return;
  AObject->SetNotifyEvents(GetNotifyEvents());
  // So that the object unregisters itself when it goes first.
  TkztWSComponent* none = nullptr;
  // Takes effect only when the object has no component yet; after AttachComponent the pointer
  // already names this one.
  AObject->FComponent.compare_exchange_strong(none, this);
  std::lock_guard<std::mutex> lock(FProtocolsLock);
  // Listing an object twice would deliver each event to it twice.
  if (std::find(FProtocols.begin(), FProtocols.end(), AObject) == FProtocols.end())
    FProtocols.push_back(AObject);
}

void TkztWSComponent::AddProtocolByName(const std::string& AName) {
  {
    std::lock_guard<std::mutex> lock(FProtocolsLock);
    // The comparison is exact, case included, and covers the application's own objects as well as
    // those created here.
    for (TkztWSProtocol* object : FProtocols)
      if (object->Protocol == AName) return;
  }
  auto object = std::make_unique<TkztWSProtocol>();
  object->Protocol = AName;
  // The handlers are copied as they stand now; one assigned to the component later does not reach
  // this object.
  object->OnConnect = OnConnect;
  object->OnDisconnect = OnDisconnect;
  object->OnMessage = OnMessage;
  object->OnBinary = OnBinary;
  object->OnFragmented = OnFragmented;
  object->OnError = OnError;
  object->OnException = OnException;
  object->SetNotifyEvents(GetNotifyEvents());
  // The raw pointer is taken before the move empties object. FOwnedProtocols keeps the object
  // alive, and FProtocols is the list used for routing.
  TkztWSProtocol* raw = object.get();
  std::lock_guard<std::mutex> lock(FProtocolsLock);
  FOwnedProtocols.push_back(std::move(object));
  FProtocols.push_back(raw);
}

// Only the list changes. The object's destructor and AttachComponent have already replaced the
// back pointer when they call this.
void TkztWSComponent::RemoveProtocolObject(TkztWSProtocol* AObject) {
  std::lock_guard<std::mutex> lock(FProtocolsLock);
  std::erase(FProtocols, AObject);
}

void TkztWSComponent::RemoveProtocolByName(const std::string& AName) {
  // Declared outside the locked block so that the objects are destroyed after the lock is
  // released. Their destructor may call RemoveProtocolObject, which takes the same lock and would
  // deadlock.
  std::vector<std::unique_ptr<TkztWSProtocol>> freed;
  std::vector<TkztWSProtocol*> detached;
  {
    std::lock_guard<std::mutex> lock(FProtocolsLock);
    for (auto it = FProtocols.end(); it != FProtocols.begin();) {
      --it;
      if ((*it)->Protocol != AName) continue;
      TkztWSProtocol* object = *it;
      // erase returns the element after the removed one, and the decrement at the loop's top then
      // steps to the one before it. In A, B, C, removing B yields C and the next pass looks at A.
      it = FProtocols.erase(it);
      auto owned = std::find_if(FOwnedProtocols.begin(), FOwnedProtocols.end(),
                                [&](const auto& p) { return p.get() == object; });
      if (owned != FOwnedProtocols.end()) {
        freed.push_back(std::move(*owned));
        FOwnedProtocols.erase(owned);
      } else {
        detached.push_back(object);
      }
    }
  }
  // An application's object only forgets this component; ours go.
  for (TkztWSProtocol* object : detached) object->ForgetComponent(this);
}

// One API object is registered at a time; a replaced one is told to forget this component.
void TkztWSComponent::RegisterAPI(TkztWSAPI* AAPI) {
  if (!AAPI) return;
  AAPI->SetNotifyEvents(GetNotifyEvents());
  TkztWSAPI* old = FAPI.exchange(AAPI);
  if (old && old != AAPI) old->ForgetComponent(this);
  // The object already points here when its previous component unregisters it, so that component's
  // ForgetComponent finds no match and the new link survives.
  TkztWSComponent* previous = AAPI->FComponent.exchange(this);
  if (previous && previous != this) previous->UnRegisterAPI(AAPI);
}

void TkztWSComponent::UnRegisterAPI(TkztWSAPI* AAPI) {
  if (!AAPI) return;
  TkztWSAPI* expected = AAPI;
  // Acts only when AAPI is the registered object, so a late call for a replaced one does not
  // remove its successor.
  if (FAPI.compare_exchange_strong(expected, nullptr)) AAPI->ForgetComponent(this);
}

// Returns a copy, so callers run handlers without the lock and a handler may add or remove
// protocols. The copy does not own the objects.
std::vector<TkztWSProtocol*> TkztWSComponent::GetProtocolObjects() {
  std::lock_guard<std::mutex> lock(FProtocolsLock);
  return FProtocols;
}

// Guid "app" with Protocol "chat,news" gives "app.chat" and "app.news". The broker's name is held
// back, without a Guid prefix, and put first once however many objects carry it.
std::string TkztWSComponent::SupportedProtocols() {
  std::vector<std::string> names;
  bool broker = false;
  for (TkztWSProtocol* object : GetProtocolObjects()) {
    if (object->Protocol == kztBrokerProtocolId) {
      broker = true;
      continue;
    }
    for (const std::string& name : kztSplitList(object->Protocol))
      names.push_back(object->Guid.empty() ? name : object->Guid + "." + name);
  }
  if (broker) names.insert(names.begin(), kztBrokerProtocolId);
  TkztDelimitedStringList list;
  for (const auto& name : names) list.Add(name);
  return list.GetDelimitedText();
}

// Keeps the order of registration, which decides the object that DispatchDisconnect takes with
// front().
std::vector<TkztWSProtocol*> TkztWSComponent::MatchingProtocols(const std::string& AProtocol) {
  std::vector<TkztWSProtocol*> out;
  for (TkztWSProtocol* object : GetProtocolObjects())
    if (MatchesProtocol(AProtocol, *object)) out.push_back(object);
  return out;
}

void TkztWSComponent::DispatchConnect(const TkztWSConnectionRef& AConnection) {
  if (IsDestroying() || !AConnection) return;
  if (!AConnection->Protocol.empty()) {
    for (TkztWSProtocol* object : MatchingProtocols(AConnection->Protocol))
      object->DispatchConnect(AConnection);
    // Ends here even when no object matched: the connection has a subprotocol, so neither the API
    // object nor the base dispatch gets the event.
    return;
  }
  if (TkztWSAPI* api = GetAPI()) {
    api->DispatchConnect(AConnection);
    // In raw mode the event goes to both the API object and the component's own handlers.
    if (api->RawMessages) TkztWSComponent_Base::DispatchConnect(AConnection);
    return;
  }
  TkztWSComponent_Base::DispatchConnect(AConnection);
}

// Past the first check, each path ends in either the base dispatch or FreeConnection, never both.
// A new path has to keep to that.
void TkztWSComponent::DispatchDisconnect(const TkztWSConnectionRef& AConnection) {
  if (IsDestroying() || !AConnection) return;
  if (!AConnection->Protocol.empty()) {
    auto objects = MatchingProtocols(AConnection->Protocol);
    // A protocol that matches no object but contains the broker's name in any letter case falls
    // back to the broker's objects.
    if (objects.empty() && ContainsText(AConnection->Protocol, kztBrokerProtocolId))
      objects = MatchingProtocols(kztBrokerProtocolId);
    if (!objects.empty()) {
      // Only the first match reports the disconnect, while connects and messages go to all the
      // matches.
      objects.front()->DispatchDisconnect(AConnection);
      // The object only reports; the connection is this component's.
      FreeConnection(AConnection);
      return;
    }
    TkztWSComponent_Base::DispatchDisconnect(AConnection);
    return;
  }
  if (TkztWSAPI* api = GetAPI()) {
    api->DispatchDisconnect(AConnection);
    if (api->RawMessages)
      TkztWSComponent_Base::DispatchDisconnect(AConnection);
    else
      FreeConnection(AConnection);
    return;
  }
  TkztWSComponent_Base::DispatchDisconnect(AConnection);
}

KZT_HOT_PATH void TkztWSComponent::DispatchMessage(const TkztWSConnectionRef& AConnection,
                                                   const std::string& AText) {
  if (IsDestroying() || !AConnection) return;
  if (!AConnection->Protocol.empty()) {
    for (TkztWSProtocol* object : MatchingProtocols(AConnection->Protocol))
      object->DispatchMessage(AConnection, AText);
    return;
  }
  if (TkztWSAPI* api = GetAPI()) {
    if (!api->RawMessages) {
      api->DispatchMessage(AConnection, AText);
    } else {
      // A raw API object gets the text alone, without the connection, before the component's own
      // handlers see the message.
      api->HandleRawMessage(AText);
      TkztWSComponent_Base::DispatchMessage(AConnection, AText);
    }
    return;
  }
  TkztWSComponent_Base::DispatchMessage(AConnection, AText);
}

namespace {

// The routing shared by binary, fragment, error and exception events.
template <class F, class G>
void RouteOther(TkztWSComponent& AComponent, const TkztWSConnectionRef& AConnection,
                const std::vector<TkztWSProtocol*>& AObjects, TkztWSAPI* AAPI, F AToObject,
                G AToBase) {
  // AToObject takes the common base class, so one callable serves protocol and API objects alike.
  // An event for a subprotocol without a matching object is dropped.
  if (!AConnection->Protocol.empty()) {
    for (TkztWSProtocol* object : AObjects) AToObject(*object);
    return;
  }
  if (AAPI) {
    // A raw API object is passed over here and the component's own handlers get the event, unlike
    // connects and messages, which reach both.
    if (!AAPI->RawMessages)
      AToObject(*AAPI);
    else
      AToBase();
    return;
  }
  (void)AComponent;
  AToBase();
}

}  // namespace

void TkztWSComponent::DispatchBinary(const TkztWSConnectionRef& AConnection,
                                     TMemoryStream& AStream) {
  if (IsDestroying() || !AConnection) return;
  RouteOther(
      *this, AConnection, MatchingProtocols(AConnection->Protocol), GetAPI(),
      [&](TkztWSComponent_Base& AObject) { AObject.DispatchBinary(AConnection, AStream); },
      [&] { TkztWSComponent_Base::DispatchBinary(AConnection, AStream); });
}

void TkztWSComponent::DispatchFragmented(const TkztWSConnectionRef& AConnection,
                                         TMemoryStream& AStream, TOpcode AOpCode,
                                         bool AContinuation) {
  if (IsDestroying() || !AConnection) return;
  RouteOther(
      *this, AConnection, MatchingProtocols(AConnection->Protocol), GetAPI(),
      [&](TkztWSComponent_Base& AObject) {
        AObject.DispatchFragmented(AConnection, AStream, AOpCode, AContinuation);
      },
      [&] {
        // The qualified name selects the base version; an unqualified call would come back to this
        // method and recurse without end.
        TkztWSComponent_Base::DispatchFragmented(AConnection, AStream, AOpCode, AContinuation);
      });
}

void TkztWSComponent::DispatchError(const TkztWSConnectionRef& AConnection,
                                    const std::string& AError) {
  if (IsDestroying() || !AConnection) return;
  RouteOther(
      *this, AConnection, MatchingProtocols(AConnection->Protocol), GetAPI(),
      [&](TkztWSComponent_Base& AObject) { AObject.DispatchError(AConnection, AError); },
      [&] { TkztWSComponent_Base::DispatchError(AConnection, AError); });
}

void TkztWSComponent::DispatchException(const TkztWSConnectionRef& AConnection,
                                        const std::string& AText, std::exception_ptr AException) {
  if (IsDestroying() || !AConnection) return;
  RouteOther(
      *this, AConnection, MatchingProtocols(AConnection->Protocol), GetAPI(),
      [&](TkztWSComponent_Base& AObject) {
        AObject.DispatchException(AConnection, AText, AException);
      },
      [&] { TkztWSComponent_Base::DispatchException(AConnection, AText, AException); });
}

// A terminated timer is handed back through AEnded instead of being freed here, because the caller
// still holds the lock that RetireTimer needs.
void TkztWSComponent::StartTimer(std::unique_ptr<TkztTimer>& ATimer, const char* AName,
                                 int32_t AIntervalMs, std::function<void()> ATick,
                                 std::function<void(const std::exception&)> AException,
                                 std::unique_ptr<TkztTimer>& AEnded) {
  // Caller holds FTimersLock.
  if (ATimer && ATimer->Terminated()) AEnded = std::move(ATimer);
  // A timer still in its slot is reused with the callbacks it has, including one that StopTimer
  // merely disabled from its own tick.
  if (!ATimer) {
    ATimer = std::make_unique<TkztTimer>();
    ATimer->DebugName = AName;
    ATimer->SetNotifyEvents(GetNotifyEvents());
    ATimer->OnTimer = [ATick](TkztTimer*) { ATick(); };
    ATimer->OnException = [AException](TkztTimer*, const std::exception& E) { AException(E); };
  }
  // The interval is set before the timer is enabled. An interval of 0 or less does not enable it.
  ATimer->SetInterval(AIntervalMs);
  if (AIntervalMs > 0 && !ATimer->GetEnabled()) ATimer->SetEnabled(true);
}

void TkztWSComponent::StartHeartBeatTimer() {
  if (!FHeartBeat->Enabled) return;
  std::unique_ptr<TkztTimer> ended;
  {
    std::lock_guard<std::mutex> lock(FTimersLock);
    // Interval counts seconds and the timer takes milliseconds, so 30 becomes 30000.
    StartTimer(
        FHeartBeatTimer, "HeartBeat", FHeartBeat->Interval * 1000, [this] { HeartBeatTick(); },
        [this](const std::exception& E) { HeartBeatException(E); }, ended);
  }
  RetireTimer(ended);
}

void TkztWSComponent::StopHeartBeatTimer() {
  StopTimer(FHeartBeatTimer);
}

void TkztWSComponent::StartHeartBeatTimeoutTimer() {
  // A Timeout below 1 switches this check off.
  if (FHeartBeat->Timeout < 1) return;
  std::unique_ptr<TkztTimer> ended;
  {
    std::lock_guard<std::mutex> lock(FTimersLock);
    StartTimer(
        FHeartBeatTimeoutTimer, "HeartBeatTimeout", FHeartBeat->Timeout * 1000,
        [this] { CheckHeartBeatTimeouts(); },
        [this](const std::exception& E) { HeartBeatTimeoutException(E); }, ended);
  }
  RetireTimer(ended);
}

void TkztWSComponent::StopHeartBeatTimeoutTimer() {
  StopTimer(FHeartBeatTimeoutTimer);
}

void TkztWSComponent::StartWatchDogTimer() {
  if (!GetWatchDog().Enabled) return;
  std::unique_ptr<TkztTimer> ended;
  {
    std::lock_guard<std::mutex> lock(FTimersLock);
    StartTimer(
        FWatchDogTimer, "WatchDog", GetWatchDog().Interval * 1000, [this] { WatchDogTick(); },
        [this](const std::exception& E) { WatchDogException(E); }, ended);
  }
  RetireTimer(ended);
}

void TkztWSComponent::StopWatchDogTimer() {
  StopTimer(FWatchDogTimer);
}

// With Attempts at 3, the third tick raises the count from 2 to 3 and stops the timer. Below 1
// there is no limit and nothing is counted.
void TkztWSComponent::WatchDogTick() {
  const int32_t attempts = GetWatchDog().Attempts;
  if (attempts < 1) return;
  // fetch_add returns the old value, hence the + 1. On the timer's own thread the stop only
  // disables it.
  if (FWatchDogAttempts.fetch_add(1) + 1 >= attempts) StopWatchDogTimer();
}

bool TkztWSComponent::HeartBeatTimerRunning() {
  std::lock_guard<std::mutex> lock(FTimersLock);
  // Tests the enabled flag as well, because a timer stopped from its own thread stays in the slot.
  return FHeartBeatTimer && FHeartBeatTimer->GetEnabled();
}

bool TkztWSComponent::HeartBeatTimeoutTimerRunning() {
  std::lock_guard<std::mutex> lock(FTimersLock);
  return FHeartBeatTimeoutTimer && FHeartBeatTimeoutTimer->GetEnabled();
}

bool TkztWSComponent::WatchDogTimerRunning() {
  std::lock_guard<std::mutex> lock(FTimersLock);
  return FWatchDogTimer && FWatchDogTimer->GetEnabled();
}

// Sends level 0 first, then 1, then 2. A connection found disabled before a level keeps that level
// and the later ones queued.
void TkztWSComponent::FlushConnectionQueues(TkztWSConnection* AConnection) {
  if (!AConnection) return;
  for (TwsQueueMsgLevels level : {qmLevel0, qmLevel1, qmLevel2}) {
    if (!AConnection->GetEnabled()) return;
    TkztQueueList& queue = AConnection->QueueOf(level);
    // Only what is queued now; later writes wait for the next flush.
    std::vector<std::unique_ptr<TkztQueueObject>> items;
    // The count is read once, so with 5 items queued at most 5 are taken even if writers keep
    // adding. A null item means the queue ran out sooner.
    for (int n = queue.Count(); n > 0; --n) {
      auto item = queue.Extract();
      if (!item) break;
      items.push_back(std::move(item));
    }
    for (auto& item : items) {
      switch (item->OpCode) {
        case opText:
          AConnection->SendText(item->Text, item->Size, item->Streaming);
          break;
        case opBinary:
          if (TMemoryStream* stream = item->GetStream()) {
            // Rewinds the stream so that sending starts at its first byte.
            stream->SetPosition(0);
            AConnection->SendStream(*stream, item->Size, item->Streaming);
          }
          break;
        case opPing:
          AConnection->SendPing(item->Text);
          break;
        default:
          break;
      }
      // Frees each item once it is dealt with, rather than holding the whole batch in memory until
      // the level is done.
      item.reset();
    }
  }
}

TkztWSLogFile& TkztWSComponent::GetLogFile() {
  // The lock covers test and creation together, so two threads asking first still share one log
  // file object.
  std::lock_guard<std::mutex> lock(FLogFileLock);
  if (!FLogFile) FLogFile = std::make_unique<TkztWSLogFile>();
  return *FLogFile;
}

void TkztWSComponent::InvokeOnHandshake(TkztWSConnection* AConnection, TStringList& AHeaders) {
  // Works on a copy of the handler, so the test and the call use the same value.
  if (auto handler = OnHandshake) handler(AConnection, AHeaders);
}

// Calls the handler directly, or queues the connection and waits for the main thread to run it.
void TkztWSComponent::NotifyHandshake(const TkztWSConnectionRef& AConnection) {
  if (!AConnection) return;
  if (!DeliversThroughMainThread()) {
    InvokeOnHandshake(AConnection.get(), AConnection->GetHeadersResponse());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(FHandshakeLock);
    FHandshakes.push_back(AConnection);
  }
  // Each run drains the whole queue, so it may serve connections queued by other threads; a run
  // that finds nothing left returns at once.
  RunOnMainThreadAndWait([this] {
    for (;;) {
      TkztWSConnectionRef connection;
      {
        std::lock_guard<std::mutex> lock(FHandshakeLock);
        if (FHandshakes.empty()) return;
        connection = FHandshakes.front();
      }
      struct TRemove {
        TkztWSComponent* Self;
        // Removes the entry even when the handler throws, so the same connection is not announced
        // again. The emptiness test matters because pop_front on an empty container is undefined.
        ~TRemove() {
          std::lock_guard<std::mutex> lock(Self->FHandshakeLock);
          if (!Self->FHandshakes.empty()) Self->FHandshakes.pop_front();
        }
      } remove{this};
      // Runs without FHandshakeLock, so other threads can queue their connections while the
      // handler works.
      InvokeOnHandshake(connection.get(), connection->GetHeadersResponse());
    }
  });
}

}  // namespace kzt
