// Locks and lock-guarded lists shared by every connection, component, list and
// queue of the library.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Classes.h"
#include "platform/SysUtils.h"

namespace kzt {

// The object in ASlot, made by AMake (a std::unique_ptr<T>) when there is none
// yet. Threads that find the slot empty at once may each make one: the first
// to set it wins, the others free theirs and take the winner's. The slot is
// never replaced; its owner frees the object.
template <class T, class TMake>
T& kztMadeOnFirstUse(std::atomic<T*>& ASlot, TMake AMake) {
  T* item = ASlot.load(std::memory_order_acquire);
  if (item != nullptr) return *item;
  auto made = AMake();
  if (ASlot.compare_exchange_strong(item, made.get(), std::memory_order_acq_rel,
                                    std::memory_order_acquire))
    return *made.release();
  return *item;
}

// Search direction of RemoveItem.
enum TDirection { FromBeginning, FromEnd };

// A recursive lock: the thread that holds it may acquire it again and must
// release it as often. Acquire and Release never raise; Release by a thread
// that does not hold the lock does nothing.
class TkztCriticalSection final {
 public:
  TkztCriticalSection() = default;
  TkztCriticalSection(const TkztCriticalSection&) = delete;
  TkztCriticalSection& operator=(const TkztCriticalSection&) = delete;
  ~TkztCriticalSection() = default;

  void Acquire() noexcept;
  void Release() noexcept;
  // True when entered without waiting (also when this thread holds it already).
  bool TryAcquire() noexcept;
  // Waits at most AMilliseconds; true when entered.
  bool TryAcquireFor(int AMilliseconds) noexcept;

  // For std::lock_guard and friends.
  void lock() noexcept { Acquire(); }
  void unlock() noexcept { Release(); }
  bool try_lock() noexcept { return TryAcquire(); }

 private:
  std::timed_mutex FSection;
  // The holder, compared only against the caller's own id: a thread sees its
  // own id here exactly while it holds the lock.
  std::atomic<std::thread::id> FOwner{};
  int FCount = 0;  // guarded by FSection: how often the holder has entered
};

// An object carrying one lock, entered and left through virtual operations.
class TkztThreadSafeBase {
 public:
  TkztThreadSafeBase() = default;
  TkztThreadSafeBase(const TkztThreadSafeBase&) = delete;
  TkztThreadSafeBase& operator=(const TkztThreadSafeBase&) = delete;
  virtual ~TkztThreadSafeBase() = default;

 protected:
  virtual void Enter() { FCS.Acquire(); }
  virtual void Leave() { FCS.Release(); }

 private:
  TkztCriticalSection FCS;
};

class TkztThreadSafe : public TkztThreadSafeBase {
 public:
  void EnterCS() { Enter(); }
  void LeaveCS() { Leave(); }
};

// A string list whose Add, Clear, Delete, IndexOf and IndexOfName hold the
// list's lock (also when they raise); every other member works without it.
// Clear, Delete and IndexOfName are not virtual in TStrings, so they lock only
// when called through this class.
class TkztThreadSafeStringList : public TStringList {
 public:
  int Add(const std::string& S) override;
  void Clear();
  void Delete(int AIndex);
  int IndexOf(const std::string& S) const override;
  int IndexOfName(const std::string& AName) const;

 private:
  mutable TkztCriticalSection FLock;
};

enum TkztThreadListType { tdlThreadDictionary, tdlOnlyThread, tdlOnlyDictionary };

// A list of untyped pointers guarded by its own recursive lock. The items are
// not owned: owning descendants free them before clearing.
class TkztThreadList {
 public:
  using TItems = std::vector<void*>;

  TkztThreadList() = default;
  TkztThreadList(const TkztThreadList&) = delete;
  TkztThreadList& operator=(const TkztThreadList&) = delete;
  // Must not overlap any other use of the list.
  virtual ~TkztThreadList() = default;

  // Takes the lock and hands out the items; always pair with UnlockList (or
  // use TkztThreadListLock).
  TItems& LockList();
  void UnlockList();

  // Appends AItem unless Duplicates forbids it (identity comparison): dupIgnore
  // does nothing, dupError raises EListError.
  void Add(void* AItem);
  void AddKey(void* AItem, void* AKey);
  void DeleteKey(int AIndex, void* AKey);
  void* GetValue(void* AKey) const;
  // Raises EListError for an index outside the list.
  void Delete(int AIndex);
  void Remove(void* AItem) { RemoveItem(AItem, FromBeginning); }
  // Removes the first occurrence met when searching in ADirection.
  void RemoveItem(void* AItem, TDirection ADirection);
  virtual void Clear();
  bool IsEmpty();

  TDuplicates GetDuplicates();
  void SetDuplicates(TDuplicates AValue);
  // The list only ever holds thread entries: reads tdlOnlyThread whatever was set.
  TkztThreadListType GetListType() const { return tdlOnlyThread; }
  void SetListType(TkztThreadListType) { FListType = tdlOnlyThread; }

 private:
  TItems FList;  // guarded by FLock
  TkztCriticalSection FLock;
  TDuplicates FDuplicates = dupIgnore;  // guarded by FLock
  TkztThreadListType FListType = tdlOnlyThread;
};

// Holds a thread list's lock for its own lifetime.
class TkztThreadListLock {
 public:
  explicit TkztThreadListLock(TkztThreadList& AList) : FList(AList), FItems(AList.LockList()) {}
  ~TkztThreadListLock() { FList.UnlockList(); }
  TkztThreadListLock(const TkztThreadListLock&) = delete;
  TkztThreadListLock& operator=(const TkztThreadListLock&) = delete;

  TkztThreadList::TItems& Items() { return FItems; }
  TkztThreadList::TItems* operator->() { return &FItems; }

 private:
  TkztThreadList& FList;
  TkztThreadList::TItems& FItems;
};

// A value that any thread may read or replace: each access copies it under
// the value's own lock, so a reader never sees half of a write. Assigning and
// converting keep the shape of a plain field (`Connection->MsgError = Text`).
template <class T>
class TkztLockedValue {
 public:
  TkztLockedValue() = default;
  TkztLockedValue(const TkztLockedValue&) = delete;
  TkztLockedValue& operator=(const TkztLockedValue&) = delete;

  T Get() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FValue;
  }
  void Set(T AValue) {
    {
      std::lock_guard<std::mutex> lock(FLock);
      std::swap(FValue, AValue);
    }
    // The old value goes outside the lock.
  }
  TkztLockedValue& operator=(T AValue) {
    Set(std::move(AValue));
    return *this;
  }
  operator T() const { return Get(); }

 private:
  mutable std::mutex FLock;
  T FValue{};  // guarded by FLock
};

}  // namespace kzt
