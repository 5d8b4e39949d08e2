// The components' event delivery: the pending-notification lists and the
// base component's dispatch to the application, at once or on the main thread.
#include "core/kztWebSocket_Component.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/kztBase_Helpers.h"
#include "platform/MainThread.h"
#include "platform/net/IdExceptions.h"

namespace kzt {

namespace {

// Compares the exact type, not the family: copying a derived exception as E would cut off its own
// part. On a match the copy keeps the type a handler may test for.
template <class E>
bool CopyIfExactly(const std::exception& AException, std::unique_ptr<Exception>& ACopy) {
  if (typeid(AException) != typeid(E)) return false;
  ACopy = std::make_unique<E>(static_cast<const E&>(AException));
  return true;
}

// The copies registered by the layers above.
struct TExceptionCopies {
  std::mutex Lock;  // guards List
  std::vector<TkztWSNotifyObject::TCopyException> List;
};

TExceptionCopies& ExceptionCopies() {
  // Built at the first call, so a copier can be registered during static initialisation, whatever
  // the order of the source files.
  static TExceptionCopies copies;
  return copies;
}

}  // namespace

// ---- Notifications ---------------------------------------------------------------

void TkztWSNotifyObject::RegisterExceptionCopy(TCopyException ACopy) {
  TExceptionCopies& copies = ExceptionCopies();
  std::lock_guard<std::mutex> lock(copies.Lock);
  // Copiers are tried in the order of registration and the first that returns true wins.
  copies.List.push_back(ACopy);
}

// Gives the item an exception of its own, which can cross to another thread and be changed there.
// Null gives null; anything else gives an object. A std::runtime_error("x") that no copier takes
// comes back as a plain Exception with the text "x".
std::unique_ptr<Exception> TkztWSNotifyObject::CopyException(std::exception_ptr AException) {
  if (!AException) return nullptr;
  try {
    std::rethrow_exception(AException);
  } catch (const std::exception& e) {
    std::unique_ptr<Exception> copy;
    // The types are compared exactly, so their order here does not matter. A class derived from
    // one of them falls through to the registered copiers.
    if (CopyIfExactly<EIdSilentException>(e, copy) ||
        CopyIfExactly<EIdConnClosedGracefully>(e, copy) ||
        CopyIfExactly<EIdSocketHandleError>(e, copy) ||
        CopyIfExactly<EIdCouldNotBindSocket>(e, copy) ||
        CopyIfExactly<EIdCanNotBindPortInRange>(e, copy) ||
        CopyIfExactly<EIdInvalidPortRange>(e, copy) ||
        CopyIfExactly<EIdCannotSetIPVersionWhenConnected>(e, copy) ||
        CopyIfExactly<EIdSocketError>(e, copy) || CopyIfExactly<TkztWSException>(e, copy))
      return copy;
    {
      TExceptionCopies& copies = ExceptionCopies();
      std::lock_guard<std::mutex> lock(copies.Lock);
      // The copiers run with the lock held, so a copier must not call RegisterExceptionCopy: the
      // mutex is not recursive.
      for (TCopyException c : copies.List)
        if (c(e, copy)) return copy;
    }
    return std::make_unique<Exception>(e.what());
  } catch (...) {
    return std::make_unique<Exception>("Unknown exception");
  }
}

TMemoryStream& TkztWSNotifyObject::GetStream() {
  // Created at first use, so items without binary data carry no stream. HasStream tells the two
  // apart without creating one.
  if (!FStream) FStream = std::make_unique<TMemoryStream>();
  return *FStream;
}

namespace {

std::unique_ptr<TkztWSNotifyObject> MakeItem(TkztWSConnectionRef AConnection) {
  auto item = std::make_unique<TkztWSNotifyObject>();
  item->Connection = std::move(AConnection);
  return item;
}

// Copies the whole source wherever it stands and puts its position back, so the caller notices
// nothing. The copy is rewound for the handler to read from the start.
void CopyStream(TStream& ASource, TMemoryStream& ATarget) {
  const int64_t position = ASource.GetPosition();
  ASource.SetPosition(0);
  ATarget.CopyFrom(ASource, ASource.GetSize());
  ATarget.SetPosition(0);
  ASource.SetPosition(position);
}

}  // namespace

// These overloads set no limits, so they do not wait for room, though they still wait while
// another thread drains the list. On a closed list the item is dropped without a word.
void TkztWSObjectList::AddNotifyObject(TkztWSConnectionRef AConnection) {
  Append(MakeItem(std::move(AConnection)));
}

void TkztWSObjectList::AddNotifyObject(TkztWSConnectionRef AConnection, const std::string& AText) {
  auto item = MakeItem(std::move(AConnection));
  item->Text = AText;
  Append(std::move(item));
}

void TkztWSObjectList::AddNotifyObject(TkztWSConnectionRef AConnection, int32_t AInt) {
  auto item = MakeItem(std::move(AConnection));
  item->Int = AInt;
  Append(std::move(item));
}

void TkztWSObjectList::AddNotifyObject(TkztWSConnectionRef AConnection, TStream& AStream) {
  auto item = MakeItem(std::move(AConnection));
  CopyStream(AStream, item->GetStream());
  Append(std::move(item));
}

void TkztWSObjectList::AddNotifyObject(TkztWSConnectionRef AConnection, const std::string& AText,
                                       const std::string& AText1) {
  auto item = MakeItem(std::move(AConnection));
  item->Text = AText;
  item->Text1 = AText1;
  Append(std::move(item));
}

void TkztWSObjectList::AddNotifyObject(TkztWSConnectionRef AConnection, TStream& AStream,
                                       TOpcode AOpCode, bool AContinuation) {
  auto item = MakeItem(std::move(AConnection));
  CopyStream(AStream, item->GetStream());
  // A fragment's opcode and continuation flag travel in the general fields, the flag as "1" or
  // "0". Invoke and ProcessQueuedMessages read them back the same way, so the three must change
  // together.
  item->Int = static_cast<int32_t>(AOpCode);
  item->Text1 = AContinuation ? "1" : "0";
  Append(std::move(item));
}

void TkztWSObjectList::AddNotifyObject(TkztWSConnectionRef AConnection, const std::string& AText,
                                       std::exception_ptr AException) {
  auto item = MakeItem(std::move(AConnection));
  item->Text = AText;
  item->RawException = TkztWSNotifyObject::CopyException(AException);
  Append(std::move(item));
}

namespace {

// The item's weight for the byte limits: a Text of 5, a Text1 of 1 and a stream of 100 bytes make
// 106. The exception is not counted.
int64_t ItemBytes(TkztWSNotifyObject& AItem) {
  int64_t bytes = static_cast<int64_t>(AItem.Text.size() + AItem.Text1.size());
  if (AItem.HasStream()) bytes += AItem.GetStream().GetSize();
  return bytes;
}

}  // namespace

bool TkztWSObjectList::Append(std::unique_ptr<TkztWSNotifyObject> AItem) {
  // With ABounded false the limits are not looked at, so the zeros have no effect.
  return Append(std::move(AItem), false, 0, 0);
}

bool TkztWSObjectList::Append(std::unique_ptr<TkztWSNotifyObject> AItem, bool ABounded,
                              int AMaxCount, int64_t AMaxBytes) {
  return Append(std::move(AItem), ABounded, AMaxCount, AMaxBytes, 0, 0);
}

// Adds an item, waiting first while another thread drains the list or, for a bounded caller, while
// it is full. Returns false only when the list is closed, and the item is then destroyed. A limit
// of 0 is no limit.
bool TkztWSObjectList::Append(std::unique_ptr<TkztWSNotifyObject> AItem, bool ABounded,
                              int AMaxCount, int64_t AMaxBytes, int AMaxPerConnection,
                              int64_t AMaxBytesPerConnection) {
  // The size and the connection are read now because the item is moved away below.
  const int64_t bytes = ItemBytes(*AItem);
  const TkztWSConnection* connection = AItem->Connection.get();
  std::unique_lock<std::mutex> lock(FLock);
  const auto self = std::this_thread::get_id();
  auto connectionFull = [&] {
    if (!connection) return false;
    const auto share = FShares.find(connection);
    // A connection with nothing queued is let in whatever the item's size. With a byte limit of
    // 100, a first item of 150 passes, but one of 50 waits behind 60 already queued, as 110 is
    // over the limit.
    if (share == FShares.end() || share->second.Count == 0) return false;
    return (AMaxPerConnection > 0 && share->second.Count >= AMaxPerConnection) ||
           (AMaxBytesPerConnection > 0 && share->second.Bytes + bytes > AMaxBytesPerConnection);
  };
  auto full = [&] {
    // An empty list takes any item; otherwise one larger than AMaxBytes would wait for ever.
    if (!ABounded || FItems.empty()) return false;
    return (AMaxCount > 0 && FItems.size() >= static_cast<size_t>(AMaxCount)) ||
           (AMaxBytes > 0 && FBytes + bytes > AMaxBytes) || connectionFull();
  };
  // Close waits for this count to reach 0, so the list is not given up while a producer still
  // sleeps in it.
  ++FWaiters;
  // A handler that appends from inside the drain runs on the draining thread and passes the busy
  // test; it would otherwise wait for itself.
  FChanged.wait(
      lock, [&] { return FReleased || FClosed || ((!FBusy || FBusyThread == self) && !full()); });
  --FWaiters;
  // Close may be waiting for the last producer to leave.
  FChanged.notify_all();
  if (FClosed) return false;
  // Once released, the item goes in while a drain runs and is delivered by
  // it after the current handler.
  FItems.push_back(std::move(AItem));
  FBytes += bytes;
  if (connection) {
    // The raw pointer is only a key. The queued items hold references to the connection, so its
    // address cannot be reused while they are counted.
    TConnectionShare& share = FShares[connection];
    ++share.Count;
    share.Bytes += bytes;
  }
  return true;
}

// Undoes Append's accounting and must run with FLock held, before the item is destroyed. The size
// is measured again and a handler may have changed the stream meanwhile, so the sums are kept from
// going below 0.
void TkztWSObjectList::Removed(TkztWSNotifyObject& AItem) {
  const int64_t bytes = ItemBytes(AItem);
  FBytes = std::max<int64_t>(0, FBytes - bytes);
  if (AItem.Connection) {
    const auto share = FShares.find(AItem.Connection.get());
    // The last item takes the entry with it, so the map does not grow with closed connections and
    // a new one at the same address starts from zero.
    if (share != FShares.end() && --share->second.Count <= 0)
      FShares.erase(share);
    else if (share != FShares.end())
      share->second.Bytes = std::max<int64_t>(0, share->second.Bytes - bytes);
  }
  // Producers waiting for room are woken when the drain ends (they wait
  // while it runs anyway) or by DeleteAll.
}

// Tests and sets under one lock, so of several producers only one gets true and queues the drain.
// The claim ends when Drain starts or DrainDropped gives it back.
bool TkztWSObjectList::ClaimDrain() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FDrainQueued) return false;
  FDrainQueued = true;
  return true;
}

void TkztWSObjectList::DrainDropped() {
  std::lock_guard<std::mutex> lock(FLock);
  FDrainQueued = false;
}

void TkztWSObjectList::DeleteAll(bool AFreeConnections) {
  std::deque<std::unique_ptr<TkztWSNotifyObject>> items;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // The items are swapped out and destroyed after the lock is gone, since the last reference to
    // a connection may go with them.
    items.swap(FItems);
    FBytes = 0;
    FShares.clear();
    FChanged.notify_all();
  }
  // For disconnect items that will not be delivered: their connections are marked here, skipping
  // those already freed.
  if (AFreeConnections)
    for (auto& item : items)
      if (item->Connection && !item->Connection->IsFreed()) item->Connection->MarkFreed();
}

int TkztWSObjectList::Count() {
  std::lock_guard<std::mutex> lock(FLock);
  return static_cast<int>(FItems.size());
}

// Delivers the items from the front, one at a time, until the list is empty or closed. An item
// stays in the list during its handler, so it still counts towards the limits and Count.
void TkztWSObjectList::Drain(const std::function<void(TkztWSNotifyObject&)>& AInvoke) {
  std::unique_lock<std::mutex> lock(FLock);
  // Items appended from here on queue a drain of their own (unless this
  // one is still running and takes them).
  FDrainQueued = false;
  // Another drain is running, perhaps further up this same stack when a handler drains again. It
  // goes on until the list is empty, so it takes these items too.
  if (FBusy) return;
  FBusy = true;
  FBusyThread = std::this_thread::get_id();
  // Must be called with the lock held. It wakes the producers and a Close that waits for the drain
  // to end.
  auto finish = [&] {
    FBusy = false;
    FBusyThread = {};
    FChanged.notify_all();
  };
  while (!FItems.empty() && !FClosed) {
    TkztWSNotifyObject* item = FItems.front().get();
    // The handler runs unlocked, so it may append to this list, clear it or close it.
    lock.unlock();
    std::unique_ptr<TkztWSNotifyObject> done;
    try {
      AInvoke(*item);
    } catch (...) {
      lock.lock();
      // The item that raised is removed too, so that it is not delivered a second time. Those
      // behind it stay in the list for a later drain.
      if (!FItems.empty() && FItems.front().get() == item) {
        done = std::move(FItems.front());
        FItems.pop_front();
        Removed(*done);
      }
      finish();
      lock.unlock();
      throw;
    }
    lock.lock();
    // The handler may have emptied the list with DeleteAll, which destroys the item. Only its
    // address is compared, and it is removed only if it is still in front.
    if (!FItems.empty() && FItems.front().get() == item) {
      done = std::move(FItems.front());
      FItems.pop_front();
      Removed(*done);
    }
    // The item (and its connection reference) goes outside the lock.
    lock.unlock();
    done.reset();
    lock.lock();
  }
  finish();
}

// Lets waiting producers in at once and suspends the limits until Resume.
void TkztWSObjectList::Release() {
  std::lock_guard<std::mutex> lock(FLock);
  FReleased = true;
  FChanged.notify_all();
}

void TkztWSObjectList::Resume() {
  std::lock_guard<std::mutex> lock(FLock);
  // Only the release is taken back; a closed list stays closed.
  FReleased = false;
}

bool TkztWSObjectList::IsReleased() {
  std::lock_guard<std::mutex> lock(FLock);
  return FReleased;
}

bool TkztWSObjectList::IsClosed() {
  std::lock_guard<std::mutex> lock(FLock);
  return FClosed;
}

int TkztWSObjectList::Waiters() {
  std::lock_guard<std::mutex> lock(FLock);
  return FWaiters;
}

// Ends the list for good. It returns when no producer waits and no other thread drains, so the
// owner can then go. A handler that closes the list from within its own drain is not waited for,
// as that would be a deadlock.
void TkztWSObjectList::Close() {
  std::unique_lock<std::mutex> lock(FLock);
  FReleased = true;
  FClosed = true;
  FChanged.notify_all();
  FChanged.wait(
      lock, [&] { return FWaiters == 0 && (!FBusy || FBusyThread == std::this_thread::get_id()); });
}

// ---- Component base --------------------------------------------------------------

// One thread waiting for its drain on the main thread. Released when the call
// ran, was dropped by the dispatcher, or the component let its waiters go.
struct TkztWSComponent_Base::TSyncWait {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Done = false;         // guarded by Lock
  std::exception_ptr Error;  // guarded by Lock
  void Finish(std::exception_ptr AError) {
    std::lock_guard<std::mutex> lock(Lock);
    // The first result counts. The drop guard calls this again with null after the call has run,
    // and that must not wipe out an error already stored.
    if (Done) return;
    Done = true;
    Error = AError;
    Changed.notify_all();
  }
};

// Shared with the waiting threads, so one that wakes after the component is gone can still take
// itself off the list.
struct TkztWSComponent_Base::TSyncWaits {
  std::mutex Lock;
  std::vector<std::shared_ptr<TSyncWait>> Waits;  // guarded by Lock
  bool Released = false;                          // guarded by Lock
};

// Queued calls carry FAliveWeak and are dropped once FAlive is reset. The lists are shared
// objects, so a drain in progress can outlive the component without losing its list.
TkztWSComponent_Base::TkztWSComponent_Base()
    : FAlive(NewAliveToken()), FAliveWeak(FAlive), FSyncWaits(std::make_shared<TSyncWaits>()) {
  for (auto& list : FPending) list = std::make_shared<TkztWSObjectList>();
}

TkztWSComponent_Base::~TkztWSComponent_Base() {
  TkztWSComponent_Base::ShutdownDelivery();
}

void TkztWSComponent_Base::ShutdownDelivery() {
  // Derived destructors call this earlier, while their own members still exist; only the first
  // call does the work.
  if (FShutDown.exchange(true)) return;
  Destroying();
  // Queued drains of this component are dropped from here on.
  FAlive.reset();
  MainThread::Cancel(FAliveWeak);
  // Threads are let go before the lists close, because Close blocks until no producer waits and no
  // other thread drains.
  ReleaseEventWaiters();
  for (auto& list : FPending) list->Close();
  // The drain that would have freed these connections will not run, so they are marked freed here.
  // The other lists only drop their references.
  FPending[nkDisconnect]->DeleteAll(true);
  for (auto& list : FPending) list->DeleteAll(false);
  ClearQueuedMessages();
}

void TkztWSComponent_Base::ReleaseEventWaiters() {
  std::vector<std::shared_ptr<TSyncWait>> waits;
  {
    std::lock_guard<std::mutex> lock(FSyncWaits->Lock);
    // The flag and the swap share one lock, so no thread can register a wait after the list was
    // taken and be missed.
    FSyncWaits->Released = true;
    waits.swap(FSyncWaits->Waits);
  }
  for (auto& list : FPending) list->Release();
  // The threads return without an error, whether or not their call has run.
  for (auto& wait : waits) wait->Finish(nullptr);
}

void TkztWSComponent_Base::ResumeEventWaits() {
  // After shutdown there is no way back to waiting.
  if (FShutDown.load()) return;
  {
    std::lock_guard<std::mutex> lock(FSyncWaits->Lock);
    FSyncWaits->Released = false;
  }
  for (auto& list : FPending) list->Resume();
}

// When this is false, handlers run directly on the thread that dispatches the event.
bool TkztWSComponent_Base::DeliversThroughMainThread() const {
  return GetNotifyEvents() != neNoSync && MainThread::Installed();
}

// Runs the method on the main thread and returns when it has run, was dropped or the waits were
// released. An exception it raised comes out on the calling thread.
void TkztWSComponent_Base::RunOnMainThreadAndWait(const std::function<void()>& AMethod) {
  // The main thread must not wait here, because it is the one that would have to run the call.
  if (!MainThread::Installed() || MainThread::IsMainThread()) {
    AMethod();
    return;
  }
  auto wait = std::make_shared<TSyncWait>();
  // A reference of its own, because the component may be gone by the time the wait ends.
  std::shared_ptr<TSyncWaits> registry = FSyncWaits;
  {
    std::lock_guard<std::mutex> lock(registry->Lock);
    if (registry->Released) {
      // Nobody waits while the component stops; the work still runs later.
      kztQueueToMainThread(AMethod, FAliveWeak);
      return;
    }
    // Done under the same lock as the test of Released, so ReleaseEventWaiters either sees this
    // wait or has already turned it away.
    registry->Waits.push_back(wait);
  }
  // Released also when the dispatcher drops the call without running it.
  struct TDropGuard {
    std::shared_ptr<TSyncWait> Wait;
    ~TDropGuard() {
      if (Wait) Wait->Finish(nullptr);
    }
  };
  auto guard = std::make_shared<TDropGuard>();
  guard->Wait = wait;
  kztQueueToMainThread(
      [guard, AMethod] {
        try {
          AMethod();
        } catch (...) {
          guard->Wait->Finish(std::current_exception());
          return;
        }
        guard->Wait->Finish(nullptr);
      },
      FAliveWeak);
  // From here only the queued call holds the guard. If this reference stayed, a dropped call would
  // not run the guard's destructor and the thread would not wake.
  guard.reset();
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> lock(wait->Lock);
    wait->Changed.wait(lock, [&] { return wait->Done; });
    error = wait->Error;
  }
  {
    std::lock_guard<std::mutex> lock(registry->Lock);
    // After a release the list was already emptied, and this finds nothing.
    std::erase(registry->Waits, wait);
  }
  if (error) std::rethrow_exception(error);
}

// Puts the item in the list of its kind, then has the main thread drain it: at once and waited for
// with neSynchronous, otherwise through one queued drain.
void TkztWSComponent_Base::DeliverPending(TNotifyKind AKind,
                                          std::unique_ptr<TkztWSNotifyObject> AItem) {
  TkztWSObjectListRef list = FPending[AKind];
  const bool synchronous = GetNotifyEvents() == neSynchronous;
  // Only a producer that the main thread's drain can set free may wait for room.
  const bool bounded = !synchronous && MainThread::Installed() && !MainThread::IsMainThread();
  // False means the list is closed and the component is going, so nothing more of it is touched.
  if (!list->Append(std::move(AItem), bounded, MaxQueuedEvents.load(), MaxQueuedEventBytes.load(),
                    MaxQueuedEventsPerConnection.load(), MaxQueuedEventBytesPerConnection.load()))
    return;
  if (synchronous) {
    // The drain takes whatever is in the list, so another thread's drain may have delivered this
    // item already and this one may find nothing.
    RunOnMainThreadAndWait([this, list, AKind] { RunDrain(list, AKind); });
    return;
  }
  // One drain of a list waits in the main thread's queue at a time: it
  // delivers every item there when it runs, so a drain per item would only
  // grow that queue without a bound while the main thread falls behind.
  if (list->ClaimDrain()) QueueDrain(list, AKind);
}

void TkztWSComponent_Base::QueueDrain(const TkztWSObjectListRef& AList, TNotifyKind AKind) {
  // Dropped without running (its component or the dispatcher gone): the
  // next item queues a drain again.
  struct TDrainTicket {
    TkztWSObjectListRef List;
    bool Ran = false;
    ~TDrainTicket() {
      if (!Ran) List->DrainDropped();
    }
  };
  auto ticket = std::make_shared<TDrainTicket>();
  ticket->List = AList;
  // The drain keeps the list alive; it reaches the component only while the
  // list has not been released by the component's destruction.
  kztQueueToMainThread(
      [this, ticket, AKind] {
        // Set before the drain runs: Drain gives up the claim itself, so the ticket must not clear
        // one that a producer takes meanwhile.
        ticket->Ran = true;
        RunDrain(ticket->List, AKind);
      },
      FAliveWeak);
}

// Runs on the main thread, holding the list by reference. After each disconnect event it also
// frees the connection, which the direct path in DispatchDisconnect does for itself.
void TkztWSComponent_Base::RunDrain(const TkztWSObjectListRef& AList, TNotifyKind AKind) {
  // A closed list belongs to a component that is gone: touch nothing of it.
  if (AList->IsClosed()) return;
  try {
    AList->Drain([this, &AList, AKind](TkztWSNotifyObject& AItem) {
      Invoke(AKind, AItem);
      // The handler may have freed the component.
      if (AKind == nkDisconnect && !AList->IsClosed() && AItem.Connection &&
          !AItem.Connection->IsFreed()) {
        try {
          // An error while freeing is swallowed, so it does not end the drain for the events
          // behind it.
          FreeConnection(AItem.Connection);
        } catch (...) {
        }
      }
    });
  } catch (...) {
    // A raising handler ended the drain: the items after its own get a
    // drain of their own, as they would have had before it.
    if (!AList->IsClosed() && AList->Count() > 0 && AList->ClaimDrain()) QueueDrain(AList, AKind);
    throw;
  }
}

// Unpacks the item for its kind: Int is the close code for a disconnect and the opcode for a
// fragment.
void TkztWSComponent_Base::Invoke(TNotifyKind AKind, TkztWSNotifyObject& AItem) {
  TkztWSConnection* connection = AItem.Connection.get();
  switch (AKind) {
    case nkConnect:
      InvokeOnConnect(connection);
      break;
    case nkDisconnect:
      InvokeOnDisconnect(connection, AItem.Int);
      break;
    case nkMessage:
      InvokeOnMessage(connection, AItem.Text);
      break;
    case nkBinary:
      InvokeOnBinary(connection, AItem.GetStream());
      break;
    case nkFragmented:
      InvokeOnFragmented(connection, AItem.GetStream(), static_cast<TOpcode>(AItem.Int),
                         AItem.Text1 == "1");
      break;
    case nkError:
      InvokeOnError(connection, AItem.Text);
      break;
    case nkException:
      InvokeOnException(connection, AItem.Text, AItem.RawException.get());
      break;
    case nkCount:
      break;
  }
}

void TkztWSComponent_Base::InvokeOnConnect(TkztWSConnection* AConnection) {
  // A copy: the handler may free the component, and with it this member.
  if (auto handler = OnConnect) handler(AConnection);
}

void TkztWSComponent_Base::InvokeOnDisconnect(TkztWSConnection* AConnection, int32_t ACode) {
  if (auto handler = OnDisconnect) handler(AConnection, ACode);
}

KZT_HOT_PATH void TkztWSComponent_Base::InvokeOnMessage(TkztWSConnection* AConnection,
                                                        const std::string& AText) {
  // Without a handler the message is dropped, not held for one set later.
  if (!OnMessage) return;
  if (FQueueMessages.load()) {
    // The held item takes a reference, so the connection object is still there when
    // ProcessQueuedMessages delivers it.
    FHeldMessages.AddNotifyObject(AConnection ? AConnection->shared_from_this() : nullptr, AText);
    return;
  }
  auto handler = OnMessage;
  handler(AConnection, AText);
}

void TkztWSComponent_Base::InvokeOnBinary(TkztWSConnection* AConnection, TMemoryStream& AStream) {
  if (!OnBinary) return;
  if (FQueueMessages.load()) {
    // The stream belongs to the caller, so the held item gets a copy of its bytes.
    FHeldBinaries.AddNotifyObject(AConnection ? AConnection->shared_from_this() : nullptr, AStream);
    return;
  }
  auto handler = OnBinary;
  handler(AConnection, AStream);
}

void TkztWSComponent_Base::InvokeOnFragmented(TkztWSConnection* AConnection, TMemoryStream& AStream,
                                              TOpcode AOpCode, bool AContinuation) {
  if (!OnFragmented) return;
  if (FQueueMessages.load()) {
    FHeldFragments.AddNotifyObject(AConnection ? AConnection->shared_from_this() : nullptr, AStream,
                                   AOpCode, AContinuation);
    return;
  }
  auto handler = OnFragmented;
  handler(AConnection, AStream, AOpCode, AContinuation);
}

void TkztWSComponent_Base::InvokeOnError(TkztWSConnection* AConnection, const std::string& AError) {
  if (auto handler = OnError) handler(AConnection, AError);
}

void TkztWSComponent_Base::InvokeOnException(TkztWSConnection* AConnection,
                                             const std::string& AText, Exception* AException) {
  auto handler = OnException;
  if (!handler) return;
  if (AException) {
    // Fills in the text only where the exception has none, so its own message is not overwritten.
    if (AException->Message.empty()) AException->Message = AText;
    handler(AConnection, *AException);
  } else {
    // The handler is owed an Exception, so one is made from the text. It lives only as long as the
    // handler runs.
    Exception plain(AText);
    handler(AConnection, plain);
  }
}

void TkztWSComponent_Base::DispatchConnect(const TkztWSConnectionRef& AConnection) {
  if (IsDestroying() || !AConnection || AConnection->IsInternal || !AConnection->NotifyConnection)
    return;
  if (!DeliversThroughMainThread()) {
    InvokeOnConnect(AConnection.get());
    return;
  }
  DeliverPending(nkConnect, MakeItem(AConnection));
}

void TkztWSComponent_Base::DispatchDisconnect(const TkztWSConnectionRef& AConnection) {
  if (IsDestroying() || !AConnection) return;
  // A connection that reports nothing still has to be freed. Each way out of this method leads
  // there: here, after the direct handler, or in RunDrain.
  if (AConnection->IsInternal || !AConnection->NotifyDisconnection) {
    FreeConnection(AConnection);
    return;
  }
  if (!DeliversThroughMainThread()) {
    InvokeOnDisconnect(AConnection.get(), AConnection->CloseCode.load());
    FreeConnection(AConnection);
    return;
  }
  auto item = MakeItem(AConnection);
  // The code is taken now, so the handler sees the value from the time of the disconnect even if
  // it runs much later.
  item->Int = AConnection->CloseCode.load();
  DeliverPending(nkDisconnect, std::move(item));
}

KZT_HOT_PATH void TkztWSComponent_Base::DispatchMessage(const TkztWSConnectionRef& AConnection,
                                                        const std::string& AText) {
  if (IsDestroying() || !AConnection || AConnection->IsInternal) return;
  if (!DeliversThroughMainThread()) {
    // A direct handler gets the caller's own text, without a copy.
    InvokeOnMessage(AConnection.get(), AText);
    return;
  }
  auto item = MakeItem(AConnection);
  item->Text = AText;  // the one copy: the message outlives the reader's buffer
  DeliverPending(nkMessage, std::move(item));
}

void TkztWSComponent_Base::DispatchBinary(const TkztWSConnectionRef& AConnection,
                                          TMemoryStream& AStream) {
  if (IsDestroying() || !AConnection || AConnection->IsInternal) return;
  if (!DeliversThroughMainThread()) {
    // A direct handler reads the caller's own stream; only the queued path below makes a copy.
    InvokeOnBinary(AConnection.get(), AStream);
    return;
  }
  auto item = MakeItem(AConnection);
  CopyStream(AStream, item->GetStream());
  DeliverPending(nkBinary, std::move(item));
}

void TkztWSComponent_Base::DispatchFragmented(const TkztWSConnectionRef& AConnection,
                                              TMemoryStream& AStream, TOpcode AOpCode,
                                              bool AContinuation) {
  if (IsDestroying() || !AConnection || AConnection->IsInternal) return;
  if (!DeliversThroughMainThread()) {
    InvokeOnFragmented(AConnection.get(), AStream, AOpCode, AContinuation);
    return;
  }
  auto item = MakeItem(AConnection);
  CopyStream(AStream, item->GetStream());
  item->Int = static_cast<int32_t>(AOpCode);
  item->Text1 = AContinuation ? "1" : "0";
  DeliverPending(nkFragmented, std::move(item));
}

void TkztWSComponent_Base::DispatchError(const TkztWSConnectionRef& AConnection,
                                         const std::string& AError) {
  if (IsDestroying() || !AConnection || AConnection->IsInternal) return;
  if (!DeliversThroughMainThread()) {
    InvokeOnError(AConnection.get(), AError);
    return;
  }
  auto item = MakeItem(AConnection);
  item->Text = AError;
  DeliverPending(nkError, std::move(item));
}

void TkztWSComponent_Base::DispatchException(const TkztWSConnectionRef& AConnection,
                                             const std::string& AText,
                                             std::exception_ptr AException) {
  if (IsDestroying() || !AConnection || AConnection->IsInternal) return;
  auto item = MakeItem(AConnection);
  item->Text = AText;
  // Copied on the direct path as well, since the handler takes an Exception that it may change.
  item->RawException = TkztWSNotifyObject::CopyException(AException);
  if (!DeliversThroughMainThread()) {
    InvokeOnException(AConnection.get(), item->Text, item->RawException.get());
    return;
  }
  DeliverPending(nkException, std::move(item));
}

void TkztWSComponent_Base::DispatchExceptionWithoutConnection(const std::string& AText,
                                                              std::exception_ptr AException) {
  if (IsDestroying()) return;
  // The handler gets a null connection and has to be ready for it, for example with errors from
  // the server's connections-free timer.
  auto item = MakeItem(nullptr);
  item->Text = AText;
  item->RawException = TkztWSNotifyObject::CopyException(AException);
  if (!DeliversThroughMainThread()) {
    InvokeOnException(nullptr, item->Text, item->RawException.get());
    return;
  }
  DeliverPending(nkException, std::move(item));
}

// Reports the error and closes the connection, letting no exception out. Without an OnError
// handler the connection is closed all the same.
void TkztWSComponent_Base::ReportError(const TkztWSConnectionRef& AConnection,
                                       const std::string& AText) noexcept {
  if (IsDestroying()) return;
  try {
    if (OnError) {
      if (AConnection) {
        AConnection->MsgError = AText;
        // A handler that raises must not keep the connection from being closed.
        try {
          DispatchError(AConnection, AText);
        } catch (...) {
        }
        AConnection->DisconnectAfterError();
      } else {
        // Without a connection the handler runs on this thread in every mode, past the delivery
        // lists.
        InvokeOnError(nullptr, AText);
      }
    } else if (AConnection) {
      AConnection->DisconnectAfterError();
    }
  } catch (...) {
  }
}

void TkztWSComponent_Base::ReportException(const TkztWSConnectionRef& AConnection,
                                           const std::string& AText,
                                           std::exception_ptr AException) noexcept {
  if (IsDestroying()) return;
  try {
    if (OnException) {
      if (AConnection) {
        AConnection->MsgException = AText;
        // The connection keeps the original exception, while the handler gets a copy.
        AConnection->RawException = AException;
        try {
          DispatchException(AConnection, AText, AException);
        } catch (...) {
        }
        AConnection->DisconnectAfterError();
      } else {
        DispatchExceptionWithoutConnection(AText, AException);
      }
    } else if (AConnection) {
      AConnection->DisconnectAfterError();
    }
  } catch (...) {
  }
}

KZT_HOT_PATH void TkztWSComponent_Base::DeliverReceivedMessage(
    const TkztWSConnectionRef& AConnection, const std::string& AText) {
  if (IsDestroying()) return;
  try {
    AConnection->OfferMsgReceived(AText);
    // An exception from a direct handler, or one waited for with neSynchronous, arrives here and
    // closes the connection through ReportError. When the event is only queued, it is raised later
    // on the main thread and not caught here.
    DispatchMessage(AConnection, AText);
  } catch (const std::exception& e) {
    ReportError(AConnection, e.what());
  }
}

void TkztWSComponent_Base::DeliverReceivedBinary(const TkztWSConnectionRef& AConnection,
                                                 TMemoryStream& AStream) {
  if (IsDestroying()) return;
  try {
    AStream.SetPosition(0);  // the handler reads the message from its start
    DispatchBinary(AConnection, AStream);
  } catch (const std::exception& e) {
    ReportError(AConnection, e.what());
  }
  // The reader drops its stream after this step: its bytes move over as the
  // last binary message instead of being copied.
  AConnection->KeepMsgBinaryReceived(AStream);
}

void TkztWSComponent_Base::DeliverReceivedFragment(const TkztWSConnectionRef& AConnection,
                                                   TMemoryStream& AStream, TOpcode AOpCode,
                                                   bool AContinuation) {
  if (IsDestroying()) return;
  try {
    DispatchFragmented(AConnection, AStream, AOpCode, AContinuation);
  } catch (const std::exception& e) {
    ReportError(AConnection, e.what());
  }
}

void TkztWSComponent_Base::FreeConnection(const TkztWSConnectionRef& AConnection) {
  TkztSocketComponent_Base::FreeConnection(AConnection);
}

void TkztWSComponent_Base::SetQueueMessages(bool AValue) {
  // Ignored while held messages are being delivered, so a handler cannot send them back into the
  // lists being drained.
  if (FProcessingQueue.load()) return;
  // Stored before the delivery: with the flag still on, the InvokeOn methods would hold each item
  // again.
  FQueueMessages.store(AValue);
  if (!AValue) ProcessQueuedMessages();
}

// Delivers the held items on the calling thread: texts, then binaries, then fragments. Order is
// kept only within a kind, so a binary held before a text comes after it.
void TkztWSComponent_Base::ProcessQueuedMessages() {
  FProcessingQueue.store(true);
  // Clears the flag even when a handler raises; otherwise SetQueueMessages would be ignored from
  // then on. The items not yet delivered stay in their lists.
  struct TReset {
    std::atomic<bool>& Flag;
    ~TReset() { Flag.store(false); }
  } reset{FProcessingQueue};
  FHeldMessages.Drain(
      [this](TkztWSNotifyObject& AItem) { InvokeOnMessage(AItem.Connection.get(), AItem.Text); });
  FHeldBinaries.Drain([this](TkztWSNotifyObject& AItem) {
    InvokeOnBinary(AItem.Connection.get(), AItem.GetStream());
  });
  FHeldFragments.Drain([this](TkztWSNotifyObject& AItem) {
    InvokeOnFragmented(AItem.Connection.get(), AItem.GetStream(), static_cast<TOpcode>(AItem.Int),
                       AItem.Text1 == "1");
  });
}

// Drops the held items undelivered. Passing false releases only the references and does not mark
// the connections as freed.
void TkztWSComponent_Base::ClearQueuedMessages() {
  FHeldMessages.DeleteAll(false);
  FHeldBinaries.DeleteAll(false);
  FHeldFragments.DeleteAll(false);
}

}  // namespace kzt
