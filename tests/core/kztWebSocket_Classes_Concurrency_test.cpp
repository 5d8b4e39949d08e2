// threads
// Writes from several threads and waits answered by the reading thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "core/kztWebSocket_Extensions.h"
#include "tests/support/kztTestWait.h"
#include "tests/support/kztWSMemoryConnection.h"

using namespace kzt;

// The ping list makes its state on the first ping. Before that it reads as
// an empty list numbered from 1; threads that ping first at once all land,
// each with its own number, and their pongs are matched.
TEST(WSConnectionThreads, PingListMadeOnFirstPingKeepsEveryPing) {
  for (int round = 0; round < 200; ++round) {
    TkztThreadListQueuePings pings;
    EXPECT_TRUE(pings.Empty());
    EXPECT_EQ(pings.NextSerial(), 1u);
    EXPECT_EQ(pings.PongText(), "");
    EXPECT_FALSE(pings.Match("a"));
    EXPECT_FALSE(pings.Answered("a", 1));
    EXPECT_EQ(pings.PongText(), "");  // a pong nothing asked for is not recorded
    pings.Clear();

    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&pings, &ready, t] {
        TkztPing ping;
        ping.Text = std::string(1, static_cast<char>('a' + t));
        // All four ping first together.
        ready.fetch_add(1);
        while (ready.load() < 4) std::this_thread::yield();
        pings.Add(ping);
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(pings.Count(), 4);
    EXPECT_EQ(pings.NextSerial(), 5u);
    for (int t = 0; t < 4; ++t) {
      const std::string text(1, static_cast<char>('a' + t));
      EXPECT_TRUE(pings.Match(text)) << text;
      EXPECT_TRUE(pings.Answered(text, 1)) << text;
    }
    EXPECT_TRUE(pings.Empty());
  }
}

// Fragmented messages written at once from several threads reach the peer
// whole and in the order they were compressed.
// The extension objects are made by the first thread that asks: threads that
// ask at once all get the one object, with the list's mode, while others ask
// whether compression is on.
TEST(WSConnectionThreads, ExtensionsMadeOnFirstUseAreShared) {
  for (int round = 0; round < 20; ++round) {
    TkztWSExtensions E;
    E.SetMode(appClient);
    std::vector<const void*> frames(4), messages(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        EXPECT_FALSE(E.Compression());
        messages[t] = &E.PerMessage_Deflate();
        frames[t] = &E.DeflateFrame();
        EXPECT_EQ(E.PerMessage_Deflate().Mode, appClient);
        EXPECT_FALSE(E.Compression());
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<const void*>(frames.begin(), frames.end()).size(), 1u);
    EXPECT_EQ(std::set<const void*>(messages.begin(), messages.end()).size(), 1u);
  }
}

TEST(WSConnectionThreads, FragmentedWritesNeverInterleave) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    TkztWSMemoryConnection client(false);
    TkztWSMemoryConnection server(true);
    if (compressed) {
      client.ActivatePerMessageDeflate();
      server.ActivatePerMessageDeflate();
    }
    constexpr int kThreads = 4, kMessages = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&client, t] {
        for (int m = 0; m < kMessages; ++m) {
          std::string text = "thread " + std::to_string(t) + " message " + std::to_string(m) + " ";
          text += std::string(300, char('a' + t));
          client.WriteData(text, 37);
          if (m % 4 == 0) client.SendPing("p" + std::to_string(t));
        }
      });
    for (auto& th : threads) th.join();

    std::multiset<std::string> got;
    server.OnMessage = [&](TkztWSConnection*, const std::string& AText) { got.insert(AText); };
    server.Feed(client.TakeOutput());
    server.Read();
    EXPECT_TRUE(server.Errors.empty()) << (server.Errors.empty() ? "" : server.Errors.front());
    std::multiset<std::string> want;
    for (int t = 0; t < kThreads; ++t)
      for (int m = 0; m < kMessages; ++m)
        want.insert("thread " + std::to_string(t) + " message " + std::to_string(m) + " " +
                    std::string(300, char('a' + t)));
    EXPECT_EQ(got, want);
  }
}

// Ping with a time-out wakes when the reading thread matches the pong.
TEST(WSConnectionThreads, PingWaitsForThePong) {
  TkztWSMemoryConnection client(false);
  std::thread reader([&client] {
    const auto deadline = std::chrono::steady_clock::now() + kzt::test::kEventBound;
    while (client.GetPings().Count() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    client.Feed({0x8a, 0x04, 'w', 'a', 'i', 't'});
    client.Read();
  });
  EXPECT_TRUE(client.Ping("wait", kzt::test::kEventBoundMs));
  reader.join();
  EXPECT_FALSE(client.Ping("never", 20));  // times out
}

// A received text is kept for WriteAndWaitData only while a call waits for it;
// the waiting call gets the text that arrives after its write.
TEST(WSConnectionThreads, WriteAndWaitDataGetsTheNextText) {
  TkztWSMemoryConnection conn(true);
  conn.OfferMsgReceived("nobody waits");
  EXPECT_EQ(conn.GetMsgReceived(), "");

  std::string answer;
  std::thread waiter([&] { answer = conn.WriteAndWaitData("question", kzt::test::kEventBoundMs); });
  // The answer comes once the question is on the wire.
  EXPECT_TRUE(kzt::test::WaitUntil([&] { return !conn.TakeOutput().empty(); }));
  conn.OfferMsgReceived("answer");
  waiter.join();
  EXPECT_EQ(answer, "answer");
  conn.OfferMsgReceived("late");
  EXPECT_EQ(conn.GetMsgReceived(), "");
}
