// threads
#include "core/kztWebSocket_Classes_SyncObjs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "tests/support/kztTestThreads.h"
#include "tests/support/kztTestWait.h"

using namespace kzt;

namespace {

// Runs AFn on another thread and returns its result, or fails after a
// generous deadline (a lock that was never given back would hang here).
template <class F>
auto OnOtherThread(F AFn) {
  // The launch policy forces a real thread. A deferred call would run in the caller, who may
  // already hold the recursive lock, and would prove nothing about other threads.
  auto result = std::async(std::launch::async, AFn);
  EXPECT_EQ(result.wait_for(kzt::test::kEventBound), std::future_status::ready);
  return result.get();
}

std::vector<void*> Items(TkztThreadList& AList) {
  TkztThreadListLock lock(AList);
  // The result is a copy made before the guard is destroyed, so callers can compare it without
  // holding the lock.
  return lock.Items();
}

}  // namespace

TEST(CriticalSection, RecursiveAndTryAcquireSeesOtherHolders) {
  TkztCriticalSection cs;
  cs.Acquire();
  cs.Acquire();
  EXPECT_TRUE(cs.TryAcquire());  // the holder may enter again
  EXPECT_FALSE(OnOtherThread([&] { return cs.TryAcquire(); }));
  // The holder has entered three times, counting the successful TryAcquire. Two releases leave one
  // entry, so other threads stay shut out until the third.
  cs.Release();
  cs.Release();
  EXPECT_FALSE(OnOtherThread([&] { return cs.TryAcquire(); }));  // still held once
  cs.Release();
  EXPECT_TRUE(OnOtherThread([&] {
    bool entered = cs.TryAcquire();
    // The lock belongs to the thread that entered, so it has to be released in here, before that
    // thread is finished.
    if (entered) cs.Release();
    return entered;
  }));
}

TEST(CriticalSection, ReleaseByAThreadNotHoldingItIsHarmless) {
  TkztCriticalSection cs;
  cs.Release();  // nobody holds it
  cs.Acquire();
  OnOtherThread([&] {
    cs.Release();  // must not free the holder's lock
    return 0;
  });
  // The refusal shows that the stray release on the other thread did not lower the holder's count.
  EXPECT_FALSE(OnOtherThread([&] { return cs.TryAcquire(); }));
  cs.Release();
}

TEST(CriticalSection, ThreadSafeExcludesOtherThreads) {
  TkztThreadSafe guarded;
  int counter = 0;  // guarded by `guarded`
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        guarded.EnterCS();
        // Entering twice checks that the inner LeaveCS does not let another thread in. The counter
        // is a plain int, so broken exclusion could lose increments and end below 20000.
        guarded.EnterCS();
        ++counter;
        guarded.LeaveCS();
        guarded.LeaveCS();
      }
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(counter, 4 * 5000);
}

TEST(ThreadList, DuplicatesRules) {
  int a = 0, b = 0;
  char expected[80];
  // The message holds the address in uppercase hexadecimal after \"$0\", so 0x7ffe10 would read
  // ($07FFE10). The casts match the width that %jX expects. A 64-bit address makes 51 characters
  // at most, which fits the buffer.
  std::snprintf(expected, sizeof expected, "List does not allow duplicates ($0%jX)",
                static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(&a)));
  struct Case {
    const char* Name;
    TDuplicates Rule;
    std::vector<void*> After;
    bool Raises;
  } cases[] = {
      {"ignore keeps one", dupIgnore, {&a, &b}, false},
      {"accept keeps both", dupAccept, {&a, &b, &a}, false},
      {"error raises and keeps one", dupError, {&a, &b}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TkztThreadList list;
    // A fresh list ignores duplicates until told otherwise.
    EXPECT_EQ(list.GetDuplicates(), dupIgnore);
    list.SetDuplicates(c.Rule);
    list.Add(&a);
    list.Add(&b);
    if (c.Raises) {
      // Caught by hand because the message is compared as well as the type.
      try {
        list.Add(&a);
        ADD_FAILURE() << "no error";
      } catch (const EListError& e) {
        EXPECT_EQ(e.Message, expected);
      }
      // The lock was given back despite the error.
      EXPECT_TRUE(OnOtherThread([&] { return !list.IsEmpty(); }));
    } else {
      list.Add(&a);
    }
    EXPECT_EQ(Items(list), c.After);
  }
}

TEST(ThreadList, RemoveAndDelete) {
  int a = 0, b = 0, c = 0, missing = 0;
  struct Case {
    const char* Name;
    std::function<void(TkztThreadList&)> Act;
    std::vector<void*> After;
  } cases[] = {
      {"Remove takes the first", [&](TkztThreadList& l) { l.Remove(&a); }, {&b, &a, &c}},
      {"RemoveItem from the beginning",
       [&](TkztThreadList& l) { l.RemoveItem(&a, FromBeginning); },
       {&b, &a, &c}},
      {"RemoveItem from the end takes the last",
       [&](TkztThreadList& l) { l.RemoveItem(&a, FromEnd); },
       {&a, &b, &c}},
      {"removing an absent item changes nothing",
       [&](TkztThreadList& l) { l.RemoveItem(&missing, FromEnd); },
       {&a, &b, &a, &c}},
      {"Delete by index", [&](TkztThreadList& l) { l.Delete(1); }, {&a, &a, &c}},
      {"DeleteKey ignores the key", [&](TkztThreadList& l) { l.DeleteKey(3, &a); }, {&a, &b, &a}},
      {"Clear leaves the items alone", [&](TkztThreadList& l) { l.Clear(); }, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    TkztThreadList list;
    // Needed for the starting list a, b, a, c: under the default rule the second a would be
    // dropped and the first and last match could not be told apart.
    list.SetDuplicates(dupAccept);
    for (void* p : {&a, &b, &a, &c}) list.AddKey(p, nullptr);
    k.Act(list);
    EXPECT_EQ(Items(list), k.After);
    EXPECT_EQ(list.IsEmpty(), k.After.empty());
  }
}

TEST(ThreadList, DeleteOutsideTheListRaises) {
  int a = 0;
  TkztThreadList list;
  list.Add(&a);
  // With one item the only valid index is 0, so this is one past the end. Neither failed call may
  // remove the item.
  EXPECT_THROW(list.Delete(1), EListError);
  EXPECT_THROW(list.Delete(-1), EListError);
  EXPECT_FALSE(list.IsEmpty());
}

TEST(ThreadList, ListTypeAndValueLookups) {
  TkztThreadList list;
  list.SetListType(tdlOnlyDictionary);
  // The requested type is not taken over: the list goes on reporting tdlOnlyThread, and a lookup
  // by value below finds nothing even for an item just added.
  EXPECT_EQ(list.GetListType(), tdlOnlyThread);
  int a = 0;
  list.AddKey(&a, &a);
  EXPECT_EQ(list.GetValue(&a), nullptr);
}

TEST(ThreadList, LockListHoldsOffOtherThreadsAndIsRecursive) {
  int a = 0, b = 0;
  TkztThreadList list;
  std::atomic<bool> added{false};
  // Declared outside the block so that it can be joined after the guard is gone. Joining while the
  // lock is held would deadlock, as the thread waits for that lock in Add.
  std::thread other;
  std::atomic<pid_t> tid{0};
  {
    TkztThreadListLock lock(list);
    list.Add(&a);  // the holder may use the list's own operations
    other = std::thread([&] {
      // Published before the blocking call, so the main thread can tell a thread that has not
      // started, with 0 here, from one asleep on the lock.
      tid = kzt::test::CurrentThreadId();
      list.Add(&b);
      added = true;
    });
    // The other thread cannot have added while we hold the lock: it waits.
    EXPECT_TRUE(kzt::test::WaitUntil([&] { return added || (tid && kzt::test::ThreadAsleep(tid)); },
                                     kzt::test::kEventBound));
    EXPECT_FALSE(added);
    // Only the holder's own item is in the list so far; the other one follows after the block,
    // which fixes the final order as a, b.
    EXPECT_EQ(lock->size(), 1u);
  }
  other.join();
  EXPECT_EQ(Items(list), (std::vector<void*>{&a, &b}));
}

TEST(ThreadList, ConcurrentChangesKeepTheListConsistent) {
  TkztThreadList list;
  list.SetDuplicates(dupAccept);
  std::vector<int> slots(4);
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        list.Add(&slots[t]);
        list.IsEmpty();
        list.GetDuplicates();
        // Each thread adds and removes only its own address, one at a time, so either direction
        // finds the same entry. The extra Add after the loop leaves one entry per thread, four in
        // all.
        list.RemoveItem(&slots[t], i % 2 ? FromEnd : FromBeginning);
      }
      list.Add(&slots[t]);
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(Items(list).size(), 4u);
}

TEST(ThreadSafeStringList, LockedOperationsGiveTheLockBackWhenTheyRaise) {
  TkztThreadSafeStringList list;
  list.SetSorted(true);
  list.Duplicates = dupError;
  list.Add("b");
  list.Add("a");
  EXPECT_THROW(list.Add("A"), EListError);  // equal without regard to case
  EXPECT_THROW(list.Delete(5), EListError);
  // Run on another thread because the lock is recursive: the thread that met the errors could
  // enter again even if it still held it. In sorted order \"c\" comes after \"a\" and \"b\", hence
  // index 2.
  EXPECT_EQ(OnOtherThread([&] { return list.Add("c"); }), 2);
  EXPECT_EQ(list.IndexOf("C"), 2);
  list.Add("key=value");
  // The name is the part before the equals sign, matched without regard to case. The entry sorts
  // after \"c\", at index 3.
  EXPECT_EQ(list.IndexOfName("KEY"), 3);
  list.Delete(0);
  EXPECT_EQ(list.IndexOf("a"), -1);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

TEST(ThreadSafeStringList, ConcurrentUseOfTheLockedOperations) {
  TkztThreadSafeStringList list;
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&, t] {
      const std::string mine = "worker" + std::to_string(t);
      for (int i = 0; i < 500; ++i) {
        list.Add(mine + "=" + std::to_string(i));
        // The result is not checked, because another worker's Delete may already have removed this
        // entry.
        list.IndexOfName(mine);
        list.IndexOf("nothing");
        list.Delete(0);  // every worker deletes only after adding, so never empty
      }
    });
  for (auto& w : workers) w.join();
  // Each of the 2000 additions is paired with one deletion, though often of another worker's
  // entry, so the list ends empty.
  EXPECT_EQ(list.Count(), 0);
}
