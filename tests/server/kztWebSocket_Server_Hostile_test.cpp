// threads
// The server against peers that misbehave on purpose: a request head cut by a
// reset, a peer that never sends, a peer that never reads, and idle upgraded
// peers that must cost the server no wake-ups.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/kztWebSocket_Server.h"
#include "tests/support/kztTestRawClient.h"
#include "tests/support/kztTestServer.h"
#include "tests/support/kztTestSockets.h"
#include "tests/support/kztTestThreads.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using namespace std::chrono_literals;
using test::ClientFrame;
using test::Contains;
using test::ContextSwitches;
using test::CurrentThreadId;
using test::OtherThreadsAsleep;
using test::PeerHasReadAll;
using test::ReceiveQueue;
using test::ThreadAsleep;
using test::TRawClient;
using test::WaitUntil;

using test::kUpgrade;

class ServerHostilePeers : public test::TLoopbackServerTest {
 protected:
  void SetUp() override {
    TLoopbackServerTest::SetUp();
    Server->OnMessage = [](TkztWSConnection* c, const std::string& t) { c->WriteData(t); };
    Server->OnConnect = [this](TkztWSConnection* c) {
      std::lock_guard<std::mutex> lock(FLock);
      FConnected.push_back(c->shared_from_this());
    };
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FConnected.clear();
    }
    TLoopbackServerTest::TearDown();
  }
  // The server's connections that have reported their upgrade.
  std::vector<TkztWSConnectionRef> Connected() {
    std::lock_guard<std::mutex> lock(FLock);
    return FConnected;
  }
  // An upgraded raw client; fails the test when the upgrade is refused.
  std::unique_ptr<TRawClient> Upgraded() { return test::UpgradedRawClient(Port); }

 private:
  std::mutex FLock;
  std::vector<TkztWSConnectionRef> FConnected;  // guarded by FLock
};

// A peer that goes away before its first request is whole is dropped at once,
// not after the head time-out (and its thread does not spin meanwhile).
TEST_F(ServerHostilePeers, PeerGoneBeforeItsHeadIsDroppedAtOnce) {
  Server->RequestHeadTimeOut = 60000;  // far beyond the bounded wait below
  Activate();
  struct TCase {
    const char* Name;
    std::string Sent;
    bool Reset;  // a reset, else a FIN
  } cases[] = {
      {"part of a head, then a reset", "GET /chat HTTP/1.1\r\nHost: x\r\n", true},
      {"part of an upgrade head, then a reset", kUpgrade.substr(0, 60), true},
      {"nothing, then a reset", "", true},
      {"part of a head, then a close", "GET / HTTP/1.1\r\n", false},
      {"nothing, then a close", "", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    {
      TRawClient client(Port);
      ASSERT_TRUE(client.Connected);
      if (!c.Sent.empty()) client.Send(c.Sent);
      ASSERT_TRUE(WaitUntil([&] { return Server->Count() == 1; }, kzt::test::kEventBound));
      if (c.Reset)
        client.Reset();
      else
        client.Close();
    }
    EXPECT_TRUE(WaitUntil([&] { return Server->Count() == 0; }, kzt::test::kEventBound));
  }
}

// The head time-out runs from accept: a peer that connects and never sends
// is dropped unanswered; one that finishes its head in time is served.
TEST_F(ServerHostilePeers, SilentPeerIsDroppedAfterTheHeadTimeOut) {
  Server->RequestHeadTimeOut = 1000;
  Activate();
  TRawClient silent(Port);
  ASSERT_TRUE(silent.Connected);
  EXPECT_EQ(silent.ReadUntil("", 60s), "");
  EXPECT_TRUE(silent.PeerClosed);

  TRawClient prompt(Port);
  prompt.Send(kUpgrade);
  EXPECT_TRUE(Contains(prompt.ReadUntil("\r\n\r\n"), "101 Switching Protocols"));
  prompt.Received.clear();
  // The pause under test: past the head time-out, upgraded peers may idle.
  std::this_thread::sleep_for(1100ms);
  prompt.Send(ClientFrame(1, "still here"));
  EXPECT_TRUE(Contains(prompt.ReadUntil("still here"), "still here"));
}

// Peers whose head has not come yet (silent, or stopped half-way through it)
// sleep on their socket until their bytes, their deadline or a stop wake them:
// over a quiet spell their threads do not wake, the rest of a head is served
// at once, and a stop does not wait for the head time-out.
TEST_F(ServerHostilePeers, PeersAwaitingTheirHeadDoNotWake) {
  Server->RequestHeadTimeOut = 120000;
  Activate();
  constexpr int kPeers = 20;
  const std::string head = "GET /missing HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::vector<std::unique_ptr<TRawClient>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<TRawClient>(Port));
    ASSERT_TRUE(peers.back()->Connected);
    if (i % 2) peers.back()->Send(head);  // half a head
  }
  ASSERT_TRUE(WaitUntil([&] { return Server->Count() == kPeers; }, kzt::test::kEventBound));
  for (const auto& peer : peers)
    ASSERT_TRUE(WaitUntil([&] { return PeerHasReadAll(peer->Socket()); }, kzt::test::kEventBound));
  const long before = ContextSwitches();
  std::this_thread::sleep_for(500ms);  // the quiet spell under test
  const long switches = ContextSwitches() - before;
  // A poll every ReadTimeOut (10 ms) would be about 50 switches per peer here.
  EXPECT_LT(switches, 5 * kPeers) << switches << " context switches while waiting for heads";

  // The rest of a head wakes its connection, which answers.
  peers[1]->Send("\r\n");
  EXPECT_TRUE(Contains(peers[1]->ReadUntil("\r\n\r\n", 60s), "HTTP/1.1 "));
  // A stop wakes the others long before their head time-out.
  auto stopping = std::async(std::launch::async, [&] { Server->SetActive(false); });
  EXPECT_EQ(stopping.wait_for(kzt::test::kEventBound), std::future_status::ready);
  for (int i = 2; i < kPeers; ++i) {
    peers[i]->ReadUntil("", 60s);
    EXPECT_TRUE(peers[i]->PeerClosed) << i;
  }
}

// A peer that never reads stalls neither a broadcast nor the other peers: the
// write to it gives up after ForeignWriteTimeOut and drops it.
TEST_F(ServerHostilePeers, NonReadingPeerIsDroppedAndTheBroadcastGoesOn) {
  // Long enough that the reading peer, read by this test, never looks stuck
  // (sanitizer builds and busy machines pause this thread for seconds),
  // short enough for the test.
  Server->GetOptions().ForeignWriteTimeOut = 10000;
  Activate();
  auto stuck = Upgraded();
  // A small receive window fills quickly.
  int small = 4096;
  setsockopt(stuck->Socket(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto reader = Upgraded();
  ASSERT_TRUE(WaitUntil([&] { return Server->Count() == 2; }, kzt::test::kEventBound));
  // The server opens a connection just after its answer has left: a
  // broadcast before that passes the reader by. Its echo shows it is open.
  reader->Send(ClientFrame(1, "ready"));
  ASSERT_TRUE(Contains(reader->ReadUntil("ready", 60s), "ready"));
  reader->Received.clear();

  const std::string chunk(64 * 1024, 'b');
  std::string got;
  std::atomic<bool> done{false};
  std::thread broadcaster([&] {
    // Far more than the stuck peer's socket buffers hold.
    for (int i = 0; i < 200; ++i) Server->Broadcast(chunk, "", "", "", "");
    Server->Broadcast("end", "", "", "", "");
    done = true;
  });
  // The reader keeps reading and gets everything, the end mark included.
  reader->ReadUntil("end", 120s);
  broadcaster.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(Contains(reader->Received,
                       "\x81\x03"
                       "end"));
  EXPECT_GE(reader->Received.size(), 200 * chunk.size());
  // The stuck peer was dropped: its connection is gone from the server.
  EXPECT_TRUE(WaitUntil([&] { return Server->Count() == 1; }, kzt::test::kEventBound));
}

// A write from another thread to a peer whose own thread is stuck writing to
// it waits at most ForeignWriteTimeOut for its turn.
TEST_F(ServerHostilePeers, ForeignWriterDoesNotWaitForeverBehindAStuckOwner) {
  Server->GetOptions().ForeignWriteTimeOut = 300;
  std::atomic<TkztWSConnection*> peer{nullptr};
  std::atomic<pid_t> owner{0};
  // The connection's own thread answers every message with a large echo,
  // unbounded (WriteTimeOut 0): a peer that does not read blocks it.
  Server->OnMessage = [&](TkztWSConnection* c, const std::string&) {
    peer = c;
    owner = CurrentThreadId();
    c->WriteData(std::string(8 * 1024 * 1024, 'x'));
  };
  Activate();
  auto stuck = Upgraded();
  stuck->Send(ClientFrame(1, "go"));
  // The owner is blocked in its write: its first bytes have come (it holds
  // the write lock), far more than the socket buffers take are left, and its
  // thread sleeps in the kernel.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return peer.load() != nullptr && ReceiveQueue(stuck->Socket()) > 0 &&
               ThreadAsleep(owner.load());
      },
      kzt::test::kEventBound));
  TkztWSConnectionRef ref = peer.load()->shared_from_this();
  EXPECT_ANY_THROW(ref->WriteData("from another thread"));
  // The drop wakes the owner too: the connection ends.
  EXPECT_TRUE(WaitUntil([&] { return Server->Count() == 0; }, kzt::test::kEventBound));
}

// Idle upgraded connections sleep: over a quiet spell their threads do not
// wake, and a message or a queued write still reaches them at once.
TEST_F(ServerHostilePeers, IdleUpgradedConnectionsDoNotWake) {
  Server->GetQueueOptions().Text().Level = qmLevel1;  // queued writes: a wake-up descriptor
  Activate();
  constexpr int kPeers = 20;
  std::vector<std::unique_ptr<TRawClient>> peers;
  for (int i = 0; i < kPeers; ++i) peers.push_back(Upgraded());
  ASSERT_TRUE(WaitUntil([&] { return int(Connected().size()) == kPeers; }, kzt::test::kEventBound));
  // The handshakes have settled: every thread sleeps.
  ASSERT_TRUE(WaitUntil(OtherThreadsAsleep, kzt::test::kEventBound));
  const long before = ContextSwitches();
  std::this_thread::sleep_for(500ms);  // the quiet spell under test
  const long switches = ContextSwitches() - before;
  // A poll every ReadTimeOut (10 ms) would be about 50 switches per peer here.
  EXPECT_LT(switches, 5 * kPeers) << switches << " context switches while idle";

  // A queued write from this thread wakes its connection.
  for (const TkztWSConnectionRef& c : Connected()) c->WriteData("hello");
  for (auto& p : peers) EXPECT_TRUE(Contains(p->ReadUntil("hello"), "hello"));
  // So does the peer's own message.
  peers[0]->Send(ClientFrame(1, "echo me"));
  EXPECT_TRUE(Contains(peers[0]->ReadUntil("echo me"), "echo me"));
  // And a disconnect from another thread ends the sleeping connection.
  for (const TkztWSConnectionRef& c : Connected()) c->Disconnect();
  EXPECT_TRUE(WaitUntil([&] { return Server->Count() == 0; }, kzt::test::kEventBound));
}

TEST_F(ServerHostilePeers, IdleConnectionWithoutQueuesEndsWhenDisconnectedElsewhere) {
  Activate();
  auto peer = Upgraded();
  ASSERT_TRUE(WaitUntil([&] { return Connected().size() == 1; }, kzt::test::kEventBound));
  // The connection thread is asleep on its socket.
  ASSERT_TRUE(WaitUntil(OtherThreadsAsleep, kzt::test::kEventBound));
  for (const TkztWSConnectionRef& c : Connected()) c->Disconnect();
  peer->ReadUntil("", 60s);
  EXPECT_TRUE(peer->PeerClosed);
  EXPECT_TRUE(WaitUntil([&] { return Server->Count() == 0; }, kzt::test::kEventBound));
}

// A connection whose peer never pauses keeps reading without going back
// through the server's loop between messages; it must still end at once when
// it is disconnected from elsewhere, and a stop must not wait for its peer.
TEST_F(ServerHostilePeers, BusyConnectionEndsOnDisconnectAndOnStop) {
  Activate();
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "server stopped" : "disconnected elsewhere");
    auto peer = Upgraded();
    ASSERT_TRUE(WaitUntil([&] { return !Connected().empty(); }, kzt::test::kEventBound));
    std::atomic<bool> closed{false};
    std::atomic<long> echoed{0};
    // Bursts of messages, the echoes drained between them, until the server
    // closes; nothing here blocks, so the peer never stops on its own.
    std::thread busy([&] {
      std::string burst;
      for (int i = 0; i < 20; ++i) burst += ClientFrame(1, std::string(200, 'x'));
      // Outlasts every wait below, so a connection that is never closed
      // fails them rather than ending the peer first.
      const auto deadline = std::chrono::steady_clock::now() + 3 * kzt::test::kEventBound;
      char in[65536];
      while (std::chrono::steady_clock::now() < deadline) {
        send(peer->Socket(), burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        const ssize_t n = recv(peer->Socket(), in, sizeof in, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
        if (n > 0) echoed += n;
        std::this_thread::sleep_for(100us);  // the peer's pace, not a wait for the server
      }
      closed = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return echoed.load() > 200000; }, kzt::test::kEventBound))
        << echoed.load();
    if (stop) {
      auto stopping = std::async(std::launch::async, [&] { Server->SetActive(false); });
      EXPECT_EQ(stopping.wait_for(kzt::test::kEventBound), std::future_status::ready);
    } else {
      for (const TkztWSConnectionRef& c : Connected()) c->Disconnect();
    }
    EXPECT_TRUE(WaitUntil([&] { return closed.load(); }, kzt::test::kEventBound));
    busy.join();
    EXPECT_TRUE(WaitUntil([&] { return Server->Count() == 0; }, kzt::test::kEventBound));
  }
}

// Without write queues a connection waits for its peer in a single receive
// and does not linger for more input after a message: frames cut anywhere,
// paused between pieces, several in one write, or larger than one receive
// must still arrive whole and in order, and a peer that closes is noticed.
TEST_F(ServerHostilePeers, ConnectionWithoutQueuesReadsMessagesInAnyPieces) {
  Activate();
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // messages sent back to back in one stream
    size_t piece;               // bytes per write, 0: the whole stream at once
  };
  const Case cases[] = {
      {"one small message", {5}, 0},
      {"two messages in one write", {3, 7}, 0},
      {"header cut after one byte", {20}, 1},
      {"cut every 3 bytes", {40, 2}, 3},
      {"exactly one receive area", {4096 - 8}, 0},
      {"larger than one receive area", {10000}, 0},
      {"large in uneven pieces", {70000, 1}, 4099},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = Upgraded();
    std::string stream, expected;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      std::string text(c.sizes[i], static_cast<char>('a' + i));
      stream += ClientFrame(1, text);
      expected += text;
    }
    const size_t piece = c.piece ? c.piece : stream.size();
    for (size_t at = 0; at < stream.size(); at += piece) {
      peer->Send(stream.substr(at, piece));
      // Each piece its own read: the next goes once the server has read this one.
      if (c.piece) {
        ASSERT_TRUE(
            WaitUntil([&] { return PeerHasReadAll(peer->Socket()); }, kzt::test::kEventBound));
      }
    }
    std::string echoed;
    size_t at = 0;
    for (size_t size : c.sizes) {
      // Server frames are unmasked: 2, 4 or 10 bytes of header.
      const size_t header = size < 126 ? 2 : size < 65536 ? 4 : 10;
      ASSERT_GE(peer->Read(at + header + size, kzt::test::kEventBound).size(), at + header + size);
      echoed += peer->Received.substr(at + header, size);
      at += header + size;
    }
    EXPECT_EQ(echoed, expected);
    const int before = Server->Count();
    peer->Close();
    EXPECT_TRUE(WaitUntil([&] { return Server->Count() < before; }, kzt::test::kEventBound));
  }
}

}  // namespace
}  // namespace kzt
