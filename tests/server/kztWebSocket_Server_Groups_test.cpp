// threads
#include "server/kztWebSocket_Server_Groups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/kztTestWait.h"
#include "tests/support/kztWSMemoryConnection.h"
#include "tests/support/kztWSMemoryTexts.h"

using namespace kzt;
using namespace std::chrono_literals;

namespace {

using TMemoryRef = std::shared_ptr<TkztWSMemoryConnection>;

// Connections must be owned by a shared_ptr, because the groups refuse with an exception a raw
// pointer to one that is not. The caller's reference is the one that keeps a connection alive, as
// a membership does not.
TMemoryRef NewConnection() {
  return std::make_shared<TkztWSMemoryConnection>(true);
}

using kzt::test::TakeTextMessages;

// Records membership events so that a test can compare their order and arguments. Attach stores
// this in the handlers, so the log has to be alive whenever the groups raise an event.
struct TEventLog {
  // The group name is copied when the event arrives. The two pointers own nothing and serve only
  // to be compared with the expected objects.
  struct TEntry {
    std::string Kind, Group;
    TkztWSConnection* Connection;
    TkztWSServerGroups* Sender;
  };
  std::mutex Lock;
  std::vector<TEntry> Entries;  // guarded by Lock

  void Attach(TkztWSServerGroups& AGroups) {
    AGroups.OnClientAdded = [this](TkztWSServerGroups* Sender, TkztWSServerGroupItem* aGroup,
                                   TkztWSConnection* aConnection) {
      std::lock_guard<std::mutex> guard(Lock);
      Entries.push_back({"added", aGroup->GetID(), aConnection, Sender});
    };
    AGroups.OnClientRemoved = [this](TkztWSServerGroups* Sender, TkztWSServerGroupItem* aGroup,
                                     TkztWSConnection* aConnection) {
      std::lock_guard<std::mutex> guard(Lock);
      Entries.push_back({"removed", aGroup->GetID(), aConnection, Sender});
    };
  }
  // Swapping under the lock empties the log, so each call returns just the events since the
  // previous one and a test can check one step at a time.
  std::vector<TEntry> Take() {
    std::lock_guard<std::mutex> guard(Lock);
    std::vector<TEntry> taken;
    taken.swap(Entries);
    return taken;
  }
};

}  // namespace

TEST(ServerGroups, NothingHappensBeforeTheFirstAdd) {
  TkztWSServerGroups groups;
  TEventLog log;
  log.Attach(groups);
  auto c = NewConnection();
  groups.BroadCast("*", "hello");
  groups.Remove(c);
  EXPECT_FALSE(groups.Remove("Sales", c));
  // Neither a broadcast to every group nor a removal creates a group as a side effect.
  EXPECT_EQ(groups.Count(), 0);
  EXPECT_TRUE(log.Take().empty());
  EXPECT_TRUE(TakeTextMessages(*c).empty());
}

// Groups are made on first use, names compare exactly, a connection is in a
// group once, and groups stay when they empty.
TEST(ServerGroups, MembershipAndNames) {
  TkztWSServerGroups groups;
  auto a = NewConnection(), b = NewConnection();

  EXPECT_TRUE(groups.Add("Sales", a));
  EXPECT_FALSE(groups.Add("Sales", a));
  EXPECT_TRUE(groups.Add("sales", a));  // another spelling is another group
  // The raw pointer overload finds the shared owner by itself: GetConnection() below compares
  // equal to b.
  EXPECT_TRUE(groups.Add("Sales", b.get()));
  ASSERT_EQ(groups.Count(), 2);

  auto sales = groups.GetGroupByName("Sales");
  ASSERT_TRUE(sales);
  EXPECT_EQ(sales->GetID(), "Sales");
  // Indexes follow the order in which groups were first used, so "Sales" is 0 and "sales" is 1. An
  // index below zero or past the end gives null, not an exception.
  EXPECT_EQ(groups.GetGroupByIndex(0), sales);
  EXPECT_EQ(groups.GetGroupByIndex(1)->GetID(), "sales");
  EXPECT_FALSE(groups.GetGroupByIndex(2));
  EXPECT_FALSE(groups.GetGroupByIndex(-1));
  // Lookup by name is exact, unlike the broadcast masks, which ignore case.
  EXPECT_FALSE(groups.GetGroupByName("SALES"));

  // This reference is a live view of the members: its count goes from 2 to 1 to 0 below without
  // being fetched again. Holding sales keeps the group behind it in existence.
  auto& clients = sales->GetClients();
  ASSERT_EQ(clients.Count(), 2);
  EXPECT_EQ(clients.GetClientByIndex(0)->GetConnection(), a);
  EXPECT_EQ(clients.GetClientByIndex(0)->GetID(), a->GetGuid());
  EXPECT_EQ(clients.GetClientByIndex(1)->GetConnection(), b);
  EXPECT_FALSE(clients.GetClientByIndex(2));

  // From one group, then from all.
  EXPECT_TRUE(groups.Remove("Sales", a));
  EXPECT_FALSE(groups.Remove("Sales", a));
  EXPECT_FALSE(groups.Remove("Nowhere", a));
  EXPECT_EQ(clients.Count(), 1);
  // Leaving "Sales" did not touch the membership of a in "sales", which ends only with the removal
  // from all groups.
  EXPECT_EQ(groups.GetGroupByName("sales")->GetClients().Count(), 1);
  groups.Remove(a);
  groups.Remove(b);
  EXPECT_EQ(clients.Count(), 0);
  EXPECT_EQ(groups.GetGroupByName("sales")->GetClients().Count(), 0);
  EXPECT_EQ(groups.Count(), 2);
  EXPECT_TRUE(groups.Add("Sales", a));  // and can be joined again
}

TEST(ServerGroups, EventsNameGroupAndConnectionInOrder) {
  TkztWSServerGroups groups;
  TEventLog log;
  log.Attach(groups);
  auto c = NewConnection(), other = NewConnection();

  // Five adds give four events: c joins A, B and C, other joins B, and the last add repeats a
  // membership that exists.
  for (const char* name : {"A", "B", "C"}) EXPECT_TRUE(groups.Add(name, c));
  EXPECT_TRUE(groups.Add("B", other));
  EXPECT_FALSE(groups.Add("A", c));  // no event for a repeated add

  auto entries = log.Take();
  ASSERT_EQ(entries.size(), 4u);
  const char* addedTo[] = {"A", "B", "C", "B"};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].Kind, "added");
    EXPECT_EQ(entries[i].Group, addedTo[i]);
    EXPECT_EQ(entries[i].Sender, &groups);
    // Entry 3 is the second join of B, the only one made by other.
    EXPECT_EQ(entries[i].Connection, i == 3 ? other.get() : c.get());
  }

  // Removal from all groups reports them last to first.
  groups.Remove(c);
  entries = log.Take();
  ASSERT_EQ(entries.size(), 3u);
  const char* removedFrom[] = {"C", "B", "A"};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].Kind, "removed");
    EXPECT_EQ(entries[i].Group, removedFrom[i]);
    EXPECT_EQ(entries[i].Connection, c.get());
    EXPECT_EQ(entries[i].Sender, &groups);
  }
  groups.Remove(c);  // in no group any more
  EXPECT_TRUE(log.Take().empty());

  // The earlier removal of c left the membership of other in B alone, so there is still one to
  // remove and one event to report.
  EXPECT_TRUE(groups.Remove("B", other));
  entries = log.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Group, "B");
  EXPECT_EQ(entries[0].Connection, other.get());
}

// Every removal is done before the handlers run, and a handler that raises
// does not keep the others from running.
TEST(ServerGroups, RaisingRemovedHandlerLeavesNoMembershipBehind) {
  TkztWSServerGroups groups;
  auto c = NewConnection();
  for (const char* name : {"A", "B", "C"}) groups.Add(name, c);
  std::vector<std::string> seen;
  groups.OnClientRemoved = [&](TkztWSServerGroups*, TkztWSServerGroupItem* aGroup,
                               TkztWSConnection*) {
    seen.push_back(aGroup->GetID());
    // Each of the three calls raises, yet seen gets all three names. The exception reaches the
    // caller of Remove only after the last handler has run.
    throw std::runtime_error("handler failed");
  };
  EXPECT_THROW(groups.Remove(c), std::runtime_error);
  EXPECT_EQ(seen, (std::vector<std::string>{"C", "B", "A"}));
  for (const char* name : {"A", "B", "C"})
    EXPECT_EQ(groups.GetGroupByName(name)->GetClients().Count(), 0) << name;
}

TEST(ServerGroups, BroadCastReachesMembersOfMatchingGroups) {
  TkztWSServerGroups groups;
  std::map<std::string, TMemoryRef> c;
  // These keys are labels for the connections, not group names. Connection x joins both "Sales"
  // and "Support" to show what overlapping groups do.
  for (const char* name : {"s1", "s2", "p", "a", "x"}) c[name] = NewConnection();
  groups.Add("Sales", c["s1"]);
  groups.Add("sales", c["s2"]);
  groups.Add("Support", c["p"]);
  groups.Add("Admin", c["a"]);
  groups.Add("Sales", c["x"]);
  groups.Add("Support", c["x"]);
  // Adding and removing leaves a group without members, so a mask can match "Empty" and still
  // deliver nothing.
  groups.Add("Empty", c["a"]);
  groups.Remove("Empty", c["a"]);

  // A message is sent once per matching group, not once per connection. "S*" matches Sales, sales
  // and Support, so x gets two copies, while s1, s2 and p get one each. "[AE]*" matches Admin and
  // Empty, but a is only in Admin and gets one.
  struct TCase {
    const char* Mask;
    std::map<std::string, size_t> Expected;  // messages per connection
  } cases[] = {
      {"*", {{"s1", 1}, {"s2", 1}, {"p", 1}, {"a", 1}, {"x", 2}}},
      {"Sales", {{"s1", 1}, {"s2", 1}, {"x", 1}}},  // masks ignore case
      {"Support", {{"p", 1}, {"x", 1}}},
      {"S*", {{"s1", 1}, {"s2", 1}, {"p", 1}, {"x", 2}}},
      {"?dmin", {{"a", 1}}},
      {"[AE]*", {{"a", 1}}},
      {"Empty", {}},
      {"Nobody", {}},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Mask);
    const std::string message = std::string("to ") + test.Mask;
    groups.BroadCast(test.Mask, message);
    for (auto& [name, connection] : c) {
      SCOPED_TRACE(name);
      const auto texts = TakeTextMessages(*connection);
      auto it = test.Expected.find(name);
      // A connection missing from Expected must have received nothing, so each case also catches
      // messages that go to the wrong members.
      const size_t expected = it == test.Expected.end() ? 0 : it->second;
      ASSERT_EQ(texts.size(), expected);
      for (const std::string& text : texts) EXPECT_EQ(text, message);
    }
  }

  // A group's own broadcast reaches its members in the order they joined.
  auto first = NewConnection(), second = NewConnection();
  groups.Add("Pair", first);
  groups.Add("Pair", second);
  // Sending through the group itself needs no mask and reaches just its members.
  groups.GetGroupByName("Pair")->BroadCast("pair");
  EXPECT_EQ(TakeTextMessages(*first), std::vector<std::string>{"pair"});
  EXPECT_EQ(TakeTextMessages(*second), std::vector<std::string>{"pair"});
}

// A connection on its way out neither joins nor receives, a failing peer does
// not stop the others, and a connection the owner let go is neither kept
// alive nor touched.
TEST(ServerGroups, GoneAndFailingConnections) {
  TkztWSServerGroups groups;
  TEventLog log;
  log.Attach(groups);

  auto gone = NewConnection();
  gone->SetDisconnected(true);
  EXPECT_FALSE(groups.Add("G", gone));
  EXPECT_FALSE(groups.Add("G", gone.get()));
  EXPECT_TRUE(log.Take().empty());
  // The refused adds did not even create the group.
  EXPECT_FALSE(groups.GetGroupByName("G"));

  auto failing = NewConnection(), later = NewConnection(), fine = NewConnection();
  auto released = NewConnection();
  // The braced list holds copies of the shared pointers, which die with the loop. After it,
  // released is the last owner again, so the reset below really frees the connection.
  for (const auto& connection : {failing, later, released, fine}) groups.Add("G", connection);
  failing->Open = false;  // its writes raise
  later->SetDisconnected(true);
  // A weak pointer can tell whether the object is gone without keeping it alive itself.
  std::weak_ptr<TkztWSMemoryConnection> watch = released;
  released.reset();
  EXPECT_TRUE(watch.expired()) << "a group must not keep its members alive";

  // Both ways of sending are tried with the failing peer first in the group, so an error that
  // ended the loop would keep fine from getting its texts.
  groups.BroadCast("G", "one");
  groups.GetGroupByName("G")->BroadCast("two");
  EXPECT_EQ(TakeTextMessages(*fine), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(TakeTextMessages(*later).empty());
  failing->Open = true;
  // Opening the connection again brings out neither of the two texts: a message whose write failed
  // is not delivered later.
  EXPECT_TRUE(TakeTextMessages(*failing).empty());
  // The member whose connection is gone was dropped; the disconnected one waits
  // for its Remove, which reports it.
  EXPECT_EQ(groups.GetGroupByName("G")->GetClients().Count(), 3);
  // Discards the events so far, so that the size checked next counts only the removal of later.
  log.Take();
  groups.Remove(later);
  ASSERT_EQ(log.Take().size(), 1u);
}

TEST(ServerGroups, ConnectionNotHeldBySharedPtrIsRefused) {
  TkztWSServerGroups groups;
  // This object lives on the stack, so there is no shared owner for the group to refer to and Add
  // raises.
  TkztWSMemoryConnection standalone(true);
  EXPECT_THROW(groups.Add("G", &standalone), TkztWSException);
  // The cast picks the raw pointer overload, since a bare nullptr would also fit the shared_ptr
  // one. A null connection is refused with false, not with an exception.
  EXPECT_FALSE(groups.Add("G", static_cast<TkztWSConnection*>(nullptr)));
}

// Handlers run with no group lock held: another thread can use the groups
// while a handler waits for it.
TEST(ServerGroups, HandlersRunWithoutLocks) {
  TkztWSServerGroups groups;
  auto c = NewConnection(), d = NewConnection();
  // Runs an add, a broadcast to all groups and a removal on a second thread while the calling
  // handler waits. A lock on the groups still held around the handler would block them, and the
  // wait would end without the future being ready.
  auto useFromAnotherThread = [&] {
    auto done = std::async(std::launch::async, [&] {
      groups.Add("Other", d);
      groups.BroadCast("*", "from handler");
      groups.Remove("Other", d);
    });
    EXPECT_EQ(done.wait_for(kzt::test::kEventBound), std::future_status::ready);
  };
  int added = 0, removed = 0;
  groups.OnClientAdded = [&](TkztWSServerGroups*, TkztWSServerGroupItem* aGroup,
                             TkztWSConnection*) {
    // The helper's own add to "Other" raises this same event. Without the filter each handler call
    // would start another thread that adds again, without end, and the counts would be wrong.
    if (aGroup->GetID() != "G") return;
    ++added;
    useFromAnotherThread();
  };
  groups.OnClientRemoved = [&](TkztWSServerGroups*, TkztWSServerGroupItem* aGroup,
                               TkztWSConnection*) {
    if (aGroup->GetID() != "G") return;
    ++removed;
    useFromAnotherThread();
  };
  EXPECT_TRUE(groups.Add("G", c));
  groups.Remove(c);
  EXPECT_EQ(added, 1);
  EXPECT_EQ(removed, 1);
}

namespace {

// A peer whose writes stall until released.
class TStalledConnection : public TkztWSMemoryConnection {
 public:
  // Reports that a write has begun, then holds it until Release. The wait gives up FGate
  // meanwhile, so WaitEntered and Release can take it. If nobody releases it, the write goes on
  // after 60 seconds.
  void WriteTransportBytes(const TBytes& ABuffer) override {
    {
      std::unique_lock<std::mutex> lock(FGate);
      FEntered = true;
      FChanged.notify_all();
      FChanged.wait_for(lock, 60s, [this] { return FReleased; });
    }
    // The real write happens after the gate's lock is given up. FReleased stays true, so later
    // writes pass without stopping.
    TkztWSMemoryConnection::WriteTransportBytes(ABuffer);
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(FGate);
    // FEntered is never reset, so this also returns true at once when the write began before the
    // call. False means that no write began within 60 seconds.
    return FChanged.wait_for(lock, 60s, [this] { return FEntered; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(FGate);
    FReleased = true;
    FChanged.notify_all();
  }

 private:
  std::mutex FGate;
  std::condition_variable FChanged;
  bool FEntered = false;   // guarded by FGate
  bool FReleased = false;  // guarded by FGate
};

}  // namespace

TEST(ServerGroupsThreads, StalledPeerHoldsUpNoOtherOperation) {
  TkztWSServerGroups groups;
  auto stalled = std::make_shared<TStalledConnection>();
  auto behind = NewConnection(), elsewhere = NewConnection(), joining = NewConnection();
  // The stalled peer joins first, so the broadcast gets stuck on it before behind has its message.
  groups.Add("Slow", stalled);
  groups.Add("Slow", behind);
  groups.Add("Fast", elsewhere);

  std::thread broadcaster([&] { groups.BroadCast("Slow", "slow"); });
  // From here on the broadcast is known to be inside the stalled write, so the operations below
  // really overlap it.
  ASSERT_TRUE(stalled->WaitEntered());
  auto others = std::async(std::launch::async, [&] {
    // Joining the very group that is being broadcast to must not wait either, nor must the removal
    // from it.
    groups.Add("Slow", joining);
    groups.Add("Fast", joining);
    groups.BroadCast("Fast", "fast");
    groups.Remove(joining);
  });
  // Taken before Release, so true means that the other thread finished while the peer was still
  // stalled. The release has to come before the join, which would otherwise wait for the stalled
  // write.
  const bool finished = others.wait_for(kzt::test::kEventBound) == std::future_status::ready;
  stalled->Release();
  broadcaster.join();
  others.wait();
  EXPECT_TRUE(finished);
  EXPECT_EQ(TakeTextMessages(*elsewhere), std::vector<std::string>{"fast"});
  EXPECT_EQ(TakeTextMessages(*stalled), std::vector<std::string>{"slow"});
  // The member after the stalled one was delayed, not skipped.
  EXPECT_EQ(TakeTextMessages(*behind), std::vector<std::string>{"slow"});
}

// Adds, removals and broadcasts from several threads: every membership change
// is reported once, and every message reaches each member of the group once.
TEST(ServerGroupsThreads, ConcurrentAddRemoveBroadCast) {
  TkztWSServerGroups groups;
  std::atomic<int> added{0}, removed{0};
  groups.OnClientAdded = [&](TkztWSServerGroups*, TkztWSServerGroupItem*, TkztWSConnection*) {
    ++added;
  };
  groups.OnClientRemoved = [&](TkztWSServerGroups*, TkztWSServerGroupItem*, TkztWSConnection*) {
    ++removed;
  };
  // Stable members of "Fixed" receive every broadcast to it.
  std::vector<TMemoryRef> stable;
  for (int i = 0; i < 4; ++i) {
    stable.push_back(NewConnection());
    groups.Add("Fixed", stable.back());
  }
  // The four stable members have raised events already; this baseline keeps them out of the
  // totals.
  const int addedBefore = added.load();

  constexpr int kThreads = 4, kRounds = 200, kBroadcasts = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        auto connection = NewConnection();
        // The threads meet in three shared groups and move on each round: thread 3 in round 4 uses
        // 7 % 3, which is "G1".
        const std::string group = "G" + std::to_string((t + r) % 3);
        groups.Add(group, connection);
        groups.Add("Fixed", connection);
        // The connection is already in this group, so this add must raise no event even while
        // other threads change the group.
        groups.Add(group, connection);
        if (r % 2) groups.BroadCast("G*", "g");
        // A connection marked as disconnected gets no more messages, but its memberships stay
        // until they are removed and must still be reported.
        if (r % 3 == 0) connection->SetDisconnected(true);
        // In these rounds the group is left first, and the next call finds only "Fixed". Either
        // way there are two removal events for each connection.
        if (r % 5 == 0) groups.Remove(group, connection);
        // Runs while connection still owns the object, so its memberships end through Remove and
        // its event, not by the object going away.
        groups.Remove(connection);
      }
    });
  threads.emplace_back([&] {
    // The mask matches "Fixed" alone, and "G*" does not match it, so the stable members see only
    // these numbers. One thread sends them all, which is why their order can be checked.
    for (int b = 0; b < kBroadcasts; ++b) groups.BroadCast("Fix?d", std::to_string(b));
  });
  for (auto& thread : threads) thread.join();

  // Each round makes two new memberships, one in a G group and one in "Fixed": 4 * 200 * 2 = 1600
  // events.
  EXPECT_EQ(added.load() - addedBefore, kThreads * kRounds * 2);
  EXPECT_EQ(removed.load(), added.load() - addedBefore);
  // The passing connections have all left "Fixed", so only the four stable ones remain.
  EXPECT_EQ(groups.GetGroupByName("Fixed")->GetClients().Count(), int(stable.size()));
  for (int g = 0; g < 3; ++g)
    EXPECT_EQ(groups.GetGroupByName("G" + std::to_string(g))->GetClients().Count(), 0);
  for (auto& connection : stable) {
    const auto texts = TakeTextMessages(*connection);
    // Exactly 50 texts rules out both lost and doubled messages, although members came and went
    // during the broadcasts.
    ASSERT_EQ(texts.size(), size_t(kBroadcasts));
    for (int b = 0; b < kBroadcasts; ++b) EXPECT_EQ(texts[b], std::to_string(b));
  }
}
