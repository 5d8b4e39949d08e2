/*
 * Implements the keyed containers on one pattern: take the container's recursive lock, scan a
 * vector for the identifier, and hand out a shared reference. Lists of queues nest these locks
 * from the outside in: the list, then a queue or bucket, then a bucket's cache and inner queue;
 * taking them in reverse order can deadlock. In the bucketed list an identifier's prefix selects a
 * bucket, whose FIFO cache is searched before its queue. Named queues and buckets are made when an
 * item first needs them, and stay until the list is cleared.
 */
#include "core/kztWebSocket_Classes_Queues.h"

#include <algorithm>
#include <mutex>

namespace kzt {

namespace {

using Guard = std::lock_guard<TkztCriticalSection>;

// Items leave the container's reference under the lock, but are let go after
// it: an item's destructor may take locks of its own.
TkztQueueItems TakeAll(TkztQueueItems& AItems) {
  TkztQueueItems taken;
  taken.swap(AItems);
  return taken;
}

}  // namespace

// --- TkztQueueBase ---

TkztQueueBase::~TkztQueueBase() {
  Clear();
}

int TkztQueueBase::Count() {
  Guard guard(FLock);
  return static_cast<int>(FItems.size());
}

void TkztQueueBase::Clear() {
  TkztQueueItems taken;
  {
    Guard guard(FLock);
    taken = TakeAll(FItems);
  }
  // Released last to first, as items were added.
  while (!taken.empty()) taken.pop_back();
}

void TkztQueueBase::AddItem(TkztQueueItemRef AItem) {
  if (!AItem) return;
  Guard guard(FLock);
  FItems.push_back(std::move(AItem));
}

bool TkztQueueBase::DeleteItem(std::string_view AID) {
  // Declared before the guard, so it is destroyed after the guard lets go: the item's destructor
  // then runs without this queue's lock, unless the caller already holds it.
  TkztQueueItemRef removed;
  Guard guard(FLock);
  auto it = std::find_if(FItems.begin(), FItems.end(),
                         [&](const TkztQueueItemRef& item) { return item->GetID() == AID; });
  if (it == FItems.end()) return false;
  removed = std::move(*it);
  FItems.erase(it);
  return true;
}

bool TkztQueueBase::DeleteItem(int AIndex) {
  TkztQueueItemRef removed;
  Guard guard(FLock);
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= FItems.size()) return false;
  removed = std::move(FItems[AIndex]);
  FItems.erase(FItems.begin() + AIndex);
  return true;
}

TkztQueueItemRef TkztQueueBase::GetItem(std::string_view AID) {
  Guard guard(FLock);
  for (const TkztQueueItemRef& item : FItems)
    if (item->GetID() == AID) return item;
  return nullptr;
}

TkztQueueItemRef TkztQueueBase::GetItemByIndex(int AIndex) {
  Guard guard(FLock);
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= FItems.size()) return nullptr;
  return FItems[AIndex];
}

TkztQueueItems& TkztQueueBase::LockList() {
  FLock.Acquire();
  return FItems;
}

void TkztQueueBase::UnlockList() {
  FLock.Release();
}

// --- TkztFIFOQueue ---

void TkztFIFOQueue::AddItem(TkztQueueItemRef AItem) {
  if (!AItem) return;
  TkztQueueItems dropped;
  Guard guard(FLock);
  // One hold of the lock for the check, the drop and the append, so
  // concurrent additions never exceed the limit (a loop, as the limit may
  // have been lowered).
  const int32_t limit = GetMaxItems();
  // With the limit lowered to 3 and 5 items held, the loop drops the oldest three and leaves two,
  // so the append ends at exactly 3. A limit of 0 or less skips the loop.
  while (limit > 0 && FItems.size() >= static_cast<size_t>(limit)) {
    dropped.push_back(std::move(FItems.front()));
    FItems.erase(FItems.begin());
  }
  FItems.push_back(std::move(AItem));
}

// --- TkztQueue ---

void TkztQueue::SortByOrder(bool AAscending) {
  Guard guard(FLock);
  std::stable_sort(FItems.begin(), FItems.end(),
                   [AAscending](const TkztQueueItemRef& a, const TkztQueueItemRef& b) {
                     return AAscending ? a->GetOrder() < b->GetOrder()
                                       : a->GetOrder() > b->GetOrder();
                   });
}

// --- TkztQueueNameListBase ---

TkztQueueNameListBase::~TkztQueueNameListBase() {
  Clear();
}

int TkztQueueNameListBase::Count() {
  Guard guard(FLock);
  int total = 0;
  for (const TkztQueueNameRef& queue : FQueues) total += queue->Count();
  return total;
}

void TkztQueueNameListBase::Clear() {
  std::vector<TkztQueueNameRef> taken;
  {
    Guard guard(FLock);
    taken.swap(FQueues);
  }
  while (!taken.empty()) {
    // Emptied explicitly because others may still hold the queue from GetQueueByName. Such a
    // holder keeps a valid but detached queue: items it adds later are not found through this
    // list.
    taken.back()->Clear();
    taken.pop_back();
  }
}

TkztQueueNameRef TkztQueueNameListBase::FindQueue(std::string_view AName) {
  for (const TkztQueueNameRef& queue : FQueues)
    if (queue->GetQueueName() == AName) return queue;
  return nullptr;
}

TkztQueueNameRef TkztQueueNameListBase::GetQueueByName(std::string_view AName) {
  Guard guard(FLock);
  return FindQueue(AName);
}

bool TkztQueueNameListBase::AddItem(std::shared_ptr<TkztQueueNameItemBase> AItem) {
  if (!AItem) return false;
  Guard guard(FLock);
  TkztQueueNameRef queue = FindQueue(AItem->Queue);
  if (!queue) {
    queue = std::make_shared<TkztQueueNameBase>(AItem->Queue);
    queue->SetOwnObjects(true);
    FQueues.push_back(queue);
  }
  // The named queue's lock across the check and the append (list lock first).
  queue->LockList();
  // A queue handed out by GetQueueByName can be changed without the list lock, so only this
  // queue's own lock keeps another thread from adding the same identifier between the look-up and
  // the append.
  bool added = !queue->GetItem(AItem->GetID());
  if (added) queue->AddItem(std::move(AItem));
  queue->UnlockList();
  return added;
}

void TkztQueueNameListBase::DeleteItem(std::string_view AID) {
  Guard guard(FLock);
  for (auto it = FQueues.rbegin(); it != FQueues.rend(); ++it) (*it)->DeleteItem(AID);
}

bool TkztQueueNameListBase::DeleteItem(std::string_view AQueueName, std::string_view AID) {
  Guard guard(FLock);
  for (auto it = FQueues.rbegin(); it != FQueues.rend(); ++it) {
    if ((*it)->GetQueueName() == AQueueName) {
      (*it)->DeleteItem(AID);
      return true;
    }
  }
  return false;
}

std::string TkztQueueNameListBase::GetQueuesDelimitedText() {
  Guard guard(FLock);
  std::string text;
  for (auto it = FQueues.rbegin(); it != FQueues.rend(); ++it) {
    const std::string& name = (*it)->GetQueueName();
    if (it != FQueues.rbegin()) text += ',';
    // Bytes are compared unsigned: where char is signed, the bytes of a non-ASCII UTF-8 character
    // would be negative, count as below a blank and force quotes.
    bool quote = name.empty() || std::any_of(name.begin(), name.end(), [](char c) {
                   return static_cast<unsigned char>(c) <= ' ' || c == ',' || c == '"';
                 });
    if (!quote) {
      text += name;
      continue;
    }
    // Queues made in the order a, then b c, then x"y give the text "x""y","b c",a.
    text += '"';
    for (char c : name) {
      if (c == '"') text += '"';
      text += c;
    }
    text += '"';
  }
  return text;
}

// --- TkztCacheQueue ---

TkztCacheQueue::TkztCacheQueue(std::string AQueueName) : FQueueName(std::move(AQueueName)) {}

TkztCacheQueue::~TkztCacheQueue() {
  Clear();
}

void TkztCacheQueue::SetCacheSize(int32_t AValue) {
  Guard guard(FLock);
  FCache.SetMaxItems(AValue);
  // A cache switched off keeps nothing that a later switch-on could return stale.
  if (AValue <= 0) FCache.Clear();
}

// Leaves FLock alone: an appended item comes after any with the same identifier, so a first match
// that the cache already holds stays the right answer.
void TkztCacheQueue::AddItem(TkztQueueItemRef AItem) {
  FQueue.AddItem(std::move(AItem));
}

TkztQueueItemRef TkztCacheQueue::GetItem(std::string_view AID) {
  Guard guard(FLock);
  if (FCache.GetMaxItems() <= 0) return FQueue.GetItem(AID);
  // A hit does not renew the item's place, so the item promoted earliest is the next to be
  // dropped, however often it is used.
  if (TkztQueueItemRef hit = FCache.GetItem(AID)) return hit;
  TkztQueueItemRef found = FQueue.GetItem(AID);
  if (found) FCache.AddItem(found);
  return found;
}

bool TkztCacheQueue::DeleteItem(std::string_view AID) {
  Guard guard(FLock);
  FCache.DeleteItem(AID);
  return FQueue.DeleteItem(AID);
}

TkztQueueItemRef TkztCacheQueue::GetItemByIndex(int AIndex) {
  return FQueue.GetItemByIndex(AIndex);
}

void TkztCacheQueue::Clear() {
  Guard guard(FLock);
  FCache.Clear();
  FQueue.Clear();
}

// --- TkztCacheQueueListBase ---

TkztCacheQueueListBase::~TkztCacheQueueListBase() {
  Clear();
}

int TkztCacheQueueListBase::Count() {
  Guard guard(FLock);
  int total = 0;
  for (const auto& bucket : FBuckets) total += bucket->Count();
  return total;
}

int TkztCacheQueueListBase::BucketCount() {
  Guard guard(FLock);
  return static_cast<int>(FBuckets.size());
}

void TkztCacheQueueListBase::Clear() {
  std::vector<std::unique_ptr<TkztCacheQueue>> taken;
  {
    Guard guard(FLock);
    taken.swap(FBuckets);
  }
  while (!taken.empty()) taken.pop_back();
}

// With level 1 the identifier 7F3A gets the key 7, with level 2 the key 7F, so an item filed under
// 7 is no longer found once the level is changed to 2. The view points into AID's characters and
// must not outlive them.
std::string_view TkztCacheQueueListBase::KeyOf(std::string_view AID) const {
  const int32_t level = GetGroupLevel();
  if (level <= 0) return {};
  return AID.substr(0, static_cast<size_t>(level));
}

TkztCacheQueue* TkztCacheQueueListBase::FindBucket(std::string_view AKey, bool ACreate) {
  for (const auto& bucket : FBuckets)
    if (bucket->GetQueueName() == AKey) return bucket.get();
  if (!ACreate) return nullptr;
  auto bucket = std::make_unique<TkztCacheQueue>(std::string(AKey));
  bucket->SetCacheSize(GetCacheSize());
  bucket->SetOwnObjects(true);
  FBuckets.push_back(std::move(bucket));
  // The bucket lives on the heap, so the pointer survives growth of FBuckets but not Clear;
  // callers finish with it before they release FLock.
  return FBuckets.back().get();
}

void TkztCacheQueueListBase::AddItem(TkztQueueItemRef AItem) {
  if (!AItem) return;
  Guard guard(FLock);
  // C++17 evaluates the object expression before the argument, so the item is still in place while
  // FindBucket reads the key, which is a view into its identifier.
  FindBucket(KeyOf(AItem->GetID()), true)->AddItem(std::move(AItem));
}

TkztQueueItemRef TkztCacheQueueListBase::GetItem(std::string_view AID) {
  Guard guard(FLock);
  TkztCacheQueue* bucket = FindBucket(KeyOf(AID), false);
  return bucket ? bucket->GetItem(AID) : nullptr;
}

bool TkztCacheQueueListBase::DeleteItem(std::string_view AID) {
  Guard guard(FLock);
  TkztCacheQueue* bucket = FindBucket(KeyOf(AID), false);
  return bucket && bucket->DeleteItem(AID);
}

}  // namespace kzt
