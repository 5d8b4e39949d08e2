// Keyed, lock-protected collections: every record the library keeps by
// identifier (cached connections, channel subscriptions, group members,
// HTTP/2 streams and pushes, listening sockets, OAuth records) is a queue item.
//
// Items are shared: a container holds a reference, and an item handed out by a
// look-up stays valid for its holder even when another thread removes it from
// the container meanwhile. Look-ups compare identifiers exactly (case-sensitive)
// and are linear scans; the cache queue and the bucketed list keep them short.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/kztWebSocket_Classes_SyncObjs.h"

namespace kzt {

class TkztQueueItemBase {
 public:
  TkztQueueItemBase() = default;
  virtual ~TkztQueueItemBase() = default;
  TkztQueueItemBase(const TkztQueueItemBase&) = delete;
  TkztQueueItemBase& operator=(const TkztQueueItemBase&) = delete;

  virtual int64_t GetOrder() const { return Order; }
  virtual const std::string& GetID() const { return ID; }

  // Set by the owner before the item is added to a container, not changed while
  // it is in one: containers read them without the item's involvement.
  int64_t Order = 0;
  std::string ID;
};

// An item of a named queue (a channel): `Queue` names the queue it belongs to.
class TkztQueueNameItemBase : public TkztQueueItemBase {
 public:
  std::string Queue;  // set before the item is added
};

using TkztQueueItemRef = std::shared_ptr<TkztQueueItemBase>;
using TkztQueueItems = std::vector<TkztQueueItemRef>;

// The lock and the ownership flag every container shares. All operations hold
// the container's own recursive lock for their whole duration.
class TkztQueueCommon {
 public:
  TkztQueueCommon() = default;
  TkztQueueCommon(const TkztQueueCommon&) = delete;
  TkztQueueCommon& operator=(const TkztQueueCommon&) = delete;
  virtual ~TkztQueueCommon() = default;

  virtual int Count() = 0;
  virtual void Clear() = 0;

  // Whether the container is the items' owner. Items are shared, so a removed
  // item is destroyed once its last holder lets go, owning container or not;
  // the flag is kept for the containers' users, which read it.
  bool GetOwnObjects() const { return FOwnObjects.load(); }
  void SetOwnObjects(bool AValue) { FOwnObjects.store(AValue); }

 protected:
  TkztCriticalSection FLock;
  std::atomic<bool> FOwnObjects{false};
};

// A list of items with look-ups by identifier and by index.
class TkztQueueBase : public TkztQueueCommon {
 public:
  ~TkztQueueBase() override;

  int Count() override;
  void Clear() override;

  // Appends; two items may share an identifier.
  virtual void AddItem(TkztQueueItemRef AItem);
  // Removes the first item with that identifier; False when there is none.
  bool DeleteItem(std::string_view AID);
  // Removes the item at that index; False when the index is outside the list.
  bool DeleteItem(int AIndex);
  // The first item with that identifier, or none.
  TkztQueueItemRef GetItem(std::string_view AID);
  TkztQueueItemRef GetItem(int AIndex) { return GetItemByIndex(AIndex); }
  virtual TkztQueueItemRef GetItemByIndex(int AIndex);

  template <class T>
  std::shared_ptr<T> GetItemAs(std::string_view AID) {
    return std::dynamic_pointer_cast<T>(GetItem(AID));
  }

  // Takes the lock and hands out the items for a walk; always pair with
  // UnlockList. The lock is recursive, so the walk may call the queue's own
  // operations.
  TkztQueueItems& LockList();
  void UnlockList();

 protected:
  TkztQueueItems FItems;  // guarded by FLock
};

// A queue of at most MaxItems items (0: unbounded): adding to a full queue
// drops the oldest item first.
class TkztFIFOQueue : public TkztQueueBase {
 public:
  void AddItem(TkztQueueItemRef AItem) override;

  int32_t GetMaxItems() const { return FMaxItems.load(); }
  void SetMaxItems(int32_t AValue) { FMaxItems.store(AValue); }

 private:
  std::atomic<int32_t> FMaxItems{0};
};

class TkztQueue : public TkztQueueBase {
 public:
  // Items with equal Order end in no particular order.
  void SortByOrder(bool AAscending = true);
};

// One named queue (a channel) of a TkztQueueNameListBase.
class TkztQueueNameBase : public TkztQueue {
 public:
  explicit TkztQueueNameBase(std::string AQueueName = {}) : FQueueName(std::move(AQueueName)) {}
  const std::string& GetQueueName() const { return FQueueName; }

 private:
  const std::string FQueueName;  // fixed at construction
};

using TkztQueueNameRef = std::shared_ptr<TkztQueueNameBase>;

// The channel list: named queues made on the first item added to them.
class TkztQueueNameListBase : public TkztQueueCommon {
 public:
  TkztQueueNameListBase() { SetOwnObjects(true); }
  ~TkztQueueNameListBase() override;

  // The sum of the item counts of all named queues.
  int Count() override;
  void Clear() override;

  // The named queue, or none when no item was ever added under that name.
  TkztQueueNameRef GetQueueByName(std::string_view AName);
  // Adds the item to the queue named by its Queue (made when absent) unless
  // that queue already holds an item with the same identifier; then False and
  // the item is not taken.
  virtual bool AddItem(std::shared_ptr<TkztQueueNameItemBase> AItem);
  // Removes the identifier from every named queue.
  void DeleteItem(std::string_view AID);
  // Removes the identifier from the named queue; True when that queue exists,
  // whether or not it held the identifier.
  bool DeleteItem(std::string_view AQueueName, std::string_view AID);
  // The queue names, last made first, comma-separated; a name holding a blank,
  // a control character, a comma or a double quote (or an empty name) is
  // double-quoted with inner quotes doubled.
  std::string GetQueuesDelimitedText();

 private:
  TkztQueueNameRef FindQueue(std::string_view AName);  // caller holds FLock

  std::vector<TkztQueueNameRef> FQueues;  // guarded by FLock
};

// A queue with a short FIFO of recently found items, checked first.
class TkztCacheQueue {
 public:
  explicit TkztCacheQueue(std::string AQueueName = {});
  TkztCacheQueue(const TkztCacheQueue&) = delete;
  TkztCacheQueue& operator=(const TkztCacheQueue&) = delete;
  virtual ~TkztCacheQueue();

  // Appends to the queue; the cache is not touched.
  virtual void AddItem(TkztQueueItemRef AItem);
  // With CacheSize above 0 the cache is searched first, and an item found in the
  // queue instead is remembered in the cache.
  TkztQueueItemRef GetItem(std::string_view AID);
  // Forgets the identifier in the cache, then deletes it from the queue.
  bool DeleteItem(std::string_view AID);
  virtual TkztQueueItemRef GetItemByIndex(int AIndex);
  void Clear();

  int Count() { return FQueue.Count(); }
  bool GetOwnObjects() const { return FQueue.GetOwnObjects(); }
  void SetOwnObjects(bool AValue) { FQueue.SetOwnObjects(AValue); }
  int32_t GetCacheSize() const { return FCache.GetMaxItems(); }
  void SetCacheSize(int32_t AValue);
  const std::string& GetQueueName() const { return FQueueName; }

 private:
  // Held across a look-up and its promotion into the cache, and across both
  // removals of a deletion, so the cache never keeps an item the queue lost.
  // Taken before the locks of FCache and FQueue.
  TkztCriticalSection FLock;
  TkztFIFOQueue FCache;  // never the items' owner
  TkztQueue FQueue;
  const std::string FQueueName;  // fixed at construction
};

// The bucket list: one TkztCacheQueue per key, the key being the identifier's
// first GroupLevel characters (the whole identifier when shorter; with
// GroupLevel 0 or less every identifier has the empty key).
class TkztCacheQueueListBase : public TkztQueueCommon {
 public:
  TkztCacheQueueListBase() { SetOwnObjects(true); }
  ~TkztCacheQueueListBase() override;

  // The sum of the bucket counts.
  int Count() override;
  void Clear() override;

  // Makes the identifier's bucket when absent.
  virtual void AddItem(TkztQueueItemRef AItem);
  // Neither look-up nor deletion makes a bucket for an unknown key.
  TkztQueueItemRef GetItem(std::string_view AID);
  bool DeleteItem(std::string_view AID);
  int BucketCount();

  // Apply to buckets made afterwards; set them before the first item is added.
  int32_t GetCacheSize() const { return FCacheSize.load(); }
  void SetCacheSize(int32_t AValue) { FCacheSize.store(AValue); }
  int32_t GetGroupLevel() const { return FGroupLevel.load(); }
  void SetGroupLevel(int32_t AValue) { FGroupLevel.store(AValue); }

 private:
  std::string_view KeyOf(std::string_view AID) const;
  // Caller holds FLock; null when absent and not to be made.
  TkztCacheQueue* FindBucket(std::string_view AKey, bool ACreate);

  std::vector<std::unique_ptr<TkztCacheQueue>> FBuckets;  // guarded by FLock
  std::atomic<int32_t> FCacheSize{0};
  std::atomic<int32_t> FGroupLevel{1};
};

// The bucket list as the components hold it (the server's connection cache
// keyed by connection Guid uses CacheSize 100 and GroupLevel 1).
class TkztCacheQueueList {
 public:
  TkztCacheQueueList() = default;
  TkztCacheQueueList(const TkztCacheQueueList&) = delete;
  TkztCacheQueueList& operator=(const TkztCacheQueueList&) = delete;
  virtual ~TkztCacheQueueList() = default;

  virtual int GetCount() { return FQueueCache.Count(); }
  virtual void AddItem(TkztQueueItemRef AItem) { FQueueCache.AddItem(std::move(AItem)); }
  virtual bool DeleteItem(std::string_view AID) { return FQueueCache.DeleteItem(AID); }
  TkztQueueItemRef GetItem(std::string_view AID) { return FQueueCache.GetItem(AID); }
  void Clear() { FQueueCache.Clear(); }
  int BucketCount() { return FQueueCache.BucketCount(); }

  int32_t GetCacheSize() const { return FQueueCache.GetCacheSize(); }
  void SetCacheSize(int32_t AValue) { FQueueCache.SetCacheSize(AValue); }
  int32_t GetGroupLevel() const { return FQueueCache.GetGroupLevel(); }
  void SetGroupLevel(int32_t AValue) { FQueueCache.SetGroupLevel(AValue); }

 private:
  TkztCacheQueueListBase FQueueCache;
};

}  // namespace kzt
