// threads
#include "platform/net/IdHTTPSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

using namespace kzt;

namespace {

// Time that moves only when a test assigns it, so whether a session is stale follows from chosen
// numbers and not from real delays.
struct FakeClock {
  std::atomic<int64_t> Now{1000};
};

}  // namespace

TEST(IdHTTPSession, CreateFindExpireAndEnd) {
  FakeClock clock;
  TIdHTTPDefaultSessionList list;
  // The clock is declared before the list, so the reference held here stays valid until the list
  // is destroyed.
  list.TickSource = [&] { return clock.Now.load(); };
  list.SessionTimeOut = 500;
  std::vector<std::string> started, ended;
  list.OnSessionStart = [&](TIdHTTPSession& s) { started.push_back(s.SessionID); };
  list.OnSessionEnd = [&](TIdHTTPSession& s) { ended.push_back(s.SessionID); };

  auto a = list.CreateSession("127.0.0.1");
  auto b = list.CreateSession("127.0.0.2");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->SessionID.size(), 32u);
  EXPECT_NE(a->SessionID, b->SessionID);
  EXPECT_EQ(a->RemoteHost, "127.0.0.1");
  EXPECT_EQ(started.size(), 2u);

  clock.Now = 1400;
  EXPECT_EQ(list.GetSession(a->SessionID), a);  // a used at 1400, b still at 1000
  EXPECT_EQ(list.GetSession("nope"), nullptr);
  // b has been idle for 1600 - 1000 = 600, over the limit of 500. a was looked up at 1400, so it
  // is idle for only 200 and must survive.
  clock.Now = 1600;
  EXPECT_EQ(list.GetSession(b->SessionID), nullptr);  // stale: ended on look-up
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], b->SessionID);
  EXPECT_EQ(list.GetSession(a->SessionID), a);

  clock.Now = 5000;
  // A purge reports through OnSessionEnd just as a stale look-up does, which brings ended to 2.
  list.PurgeStaleSessions();
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(ended.size(), 2u);

  auto c = list.CreateSession("x");
  EXPECT_TRUE(list.EndSession(c->SessionID));
  // The second call finds nothing to end, so it returns false and must not fire the callback
  // again: ended grows to 3, not 4.
  EXPECT_FALSE(list.EndSession(c->SessionID));
  EXPECT_EQ(ended.size(), 3u);
}

TEST(IdHTTPSession, BoundedListMakesRoomOnlyFromStaleSessions) {
  FakeClock clock;
  TIdHTTPDefaultSessionList list;
  list.TickSource = [&] { return clock.Now.load(); };
  list.SessionTimeOut = 100;
  list.MaxSessions = 2;
  auto a = list.CreateSession("a");
  clock.Now = 1050;
  auto b = list.CreateSession("b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(list.CreateSession("c"), nullptr);  // full, none stale
  // a is idle for 1120 - 1000 = 120 against a limit of 100, b for 1120 - 1050 = 70, so exactly one
  // place can be freed.
  clock.Now = 1120;                             // a is stale now, b is not
  auto c = list.CreateSession("c");
  ASSERT_TRUE(c);
  EXPECT_EQ(list.Count(), 2u);
  EXPECT_EQ(list.GetSession(a->SessionID), nullptr);
  EXPECT_EQ(list.GetSession(b->SessionID), b);
}

TEST(IdHTTPSession, ClearEndsEverySessionAndContentIsShared) {
  // Declared outside the inner block because the list's destructor still increments it. No session
  // is ended explicitly, so both counts come from that destruction.
  int endedCount = 0;
  {
    TIdHTTPDefaultSessionList list;
    list.OnSessionEnd = [&](TIdHTTPSession&) { ++endedCount; };
    auto s = list.CreateSession("ip");
    {
      // Released before the session is looked up again: both handles share one std::mutex, which
      // is not recursive, so locking it below while still holding it here would hang.
      std::lock_guard<std::mutex> lock(s->Lock);
      s->Content.SetValue("user", "ann");
    }
    auto again = list.GetSession(s->SessionID);
    std::lock_guard<std::mutex> lock(again->Lock);
    EXPECT_EQ(again->Content.Values("USER"), "ann");
    list.CreateSession("ip2");
  }
  EXPECT_EQ(endedCount, 2);
}

TEST(IdHTTPSession, ConcurrentUseFromManyThreads) {
  std::atomic<int> ended{0};  // outlives the list, whose destructor ends the sessions
  TIdHTTPDefaultSessionList list;
  // Far above the 800 sessions created, so the bound can never make CreateSession return null
  // here.
  list.MaxSessions = 100000;
  list.OnSessionEnd = [&](TIdHTTPSession&) { ++ended; };
  std::vector<std::thread> threads;
  std::mutex idsLock;
  std::set<std::string> ids;  // guarded by idsLock
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto s = list.CreateSession("ip");
        // A fatal assertion inside the lambda only ends this thread's loop; the totals checked
        // after the joins then come out short.
        ASSERT_TRUE(s);
        ASSERT_EQ(list.GetSession(s->SessionID), s);
        {
          std::lock_guard<std::mutex> lock(s->Lock);
          s->Content.AddValue("n", std::to_string(i));
        }
        // Odd i ends the session: 100 of each thread's 200, so 400 are ended and 400 stay in the
        // list.
        if (i % 2) list.EndSession(s->SessionID);
        std::lock_guard<std::mutex> lock(idsLock);
        ids.insert(s->SessionID);
      }
    });
  for (auto& th : threads) th.join();
  // The set drops duplicates, so 4 * 200 = 800 entries also prove that no two threads were given
  // the same ID.
  EXPECT_EQ(ids.size(), 800u);
  EXPECT_EQ(list.Count(), 400u);
  EXPECT_EQ(ended, 400);
}
