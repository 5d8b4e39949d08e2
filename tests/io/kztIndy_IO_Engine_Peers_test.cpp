// threads
// The epoll engine on every thread setting against peers that end abruptly or
// never read: every connection is released exactly once whatever way its peer
// ends, and a peer that takes nothing holds no IO or work-operation thread, so
// new clients are served while its writes wait.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/IdTCPClient.h"
#include "server/kztWebSocket_Server.h"
#include "tests/support/kztTestRawClient.h"
#include "tests/support/kztTestServer.h"
#include "tests/support/kztTestSockets.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using namespace std::chrono_literals;
using test::ClientFrame;
using test::Contains;
using test::kUpgrade;
using test::TRawClient;
using test::WaitUntil;

struct TThreadSetting {
  const char* Name;
  int Threads;
  int WorkOpThreads;
};

// One IO thread (connections registered edge-triggered), two (one-shot), and
// passes on work-operation threads.
const TThreadSetting kSettings[] = {
    {"OneIOThread", 1, 0},
    {"TwoIOThreads", 2, 0},
    {"WorkOpThreads", 1, 3},
};

class EnginePeers : public test::TLoopbackServerTest,
                    public ::testing::WithParamInterface<TThreadSetting> {
 protected:
  void SetUp() override {
    TLoopbackServerTest::SetUp();
    Server->GetIOHandlerOptions().IOHandlerType = iohEPOLL;
    Server->GetIOHandlerOptions().GetEPOLL().EPOLLThreads = GetParam().Threads;
    Server->GetIOHandlerOptions().GetEPOLL().WorkOpThreads = GetParam().WorkOpThreads;
    Server->OnMessage = [this](TkztWSConnection* c, const std::string& t) {
      Echoes++;
      c->WriteData(t);
    };
    Server->OnBinary = [this](TkztWSConnection* c, TMemoryStream& s) {
      Echoes++;
      c->WriteData(s);
    };
    Server->OnDisconnect = [this](TkztWSConnection*, int32_t) { Disconnects++; };
  }

  // A peer that upgrades and then never reads: its receive window is small,
  // so what the server sends it soon stays in the server.
  std::unique_ptr<TRawClient> NonReader() {
    auto client = std::make_unique<TRawClient>(Port);
    int small = 4096;
    setsockopt(client->Socket(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    client->Send(kUpgrade);
    EXPECT_TRUE(
        Contains(client->ReadUntil("\r\n\r\n", kzt::test::kEventBound), "101 Switching Protocols"));
    return client;
  }

  std::atomic<int> Echoes{0};
  std::atomic<int> Disconnects{0};
};

// Each way a peer can end, with bytes of a frame the server still waits for
// arriving together with the end or not.
TEST_P(EnginePeers, EveryEndedPeerIsReleasedOnce) {
  Activate();
  const int baseline = test::CountSockets();
  // A frame head announcing 65,535 + 1,000 bytes of payload, and 1,000 of them.
  std::string partial = "\x82\xFF";
  partial += std::string("\x00\x00\x00\x00\x00\x01\x03\xE7", 8);
  partial += std::string("\x11\x22\x33\x44", 4) + std::string(1000, 'p');
  struct TCase {
    const char* Name;
    bool Upgrade;
    std::string Sent;
    bool Reset;
  } cases[] = {
      {"part of a frame, then a close", true, partial, false},
      {"part of a frame, then a reset", true, partial, true},
      {"a whole message, then a close", true, ClientFrame(1, "last words"), false},
      {"a whole message, then a reset", true, ClientFrame(1, "last words"), true},
      {"upgraded and idle, then a close", true, "", false},
      {"part of a head, then a close", false, kUpgrade.substr(0, 50), false},
      {"part of a head, then a reset", false, kUpgrade.substr(0, 50), true},
  };
  constexpr int kClients = 50;
  int expectedDisconnects = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const int before = Disconnects.load();
    std::vector<std::unique_ptr<TRawClient>> clients;
    for (int i = 0; i < kClients; ++i) {
      auto client = std::make_unique<TRawClient>(Port);
      ASSERT_TRUE(client->Connected);
      if (c.Upgrade) {
        client->Send(kUpgrade);
        ASSERT_TRUE(Contains(client->ReadUntil("\r\n\r\n", kzt::test::kEventBound),
                             "101 Switching Protocols"));
      }
      clients.push_back(std::move(client));
    }
    // The frame bytes and the end leave together: sent, then closed at once.
    for (auto& client : clients) {
      if (!c.Sent.empty()) client->Send(c.Sent);
      if (c.Reset)
        client->Reset();
      else
        client->Close();
    }
    if (c.Upgrade) expectedDisconnects += kClients;
    EXPECT_TRUE(WaitUntil([&] { return Server->Count() == 0; }, 60s)) << Server->Count();
    EXPECT_TRUE(WaitUntil([&] { return test::CountSockets() == baseline; }, 60s))
        << test::CountSockets() - baseline << " sockets left";
    if (c.Upgrade) {
      EXPECT_TRUE(WaitUntil([&] { return Disconnects.load() - before == kClients; }, 60s))
          << Disconnects.load() - before;
    }
  }
  // Exactly once each: nothing more comes later.
  EXPECT_EQ(Disconnects.load(), expectedDisconnects);
}

// Peers that send large messages and never read the echoes: their echoes
// wait in the server. New clients meanwhile are answered while those peers
// are all still connected, that is long before the 30 s their writes may
// wait: no thread is held by a peer that does not read.
TEST_P(EnginePeers, NonReadingPeersHoldNoThread) {
  // The non-readers' writes may wait far longer than the test runs on a
  // loaded machine under a sanitizer: a drop can only mean a fault, and a
  // thread held by such a write would hold the fresh clients past their bound.
  Server->GetOptions().WriteTimeOut = 600000;
  Activate();
  for (int nonReaders : {1, 16}) {
    SCOPED_TRACE(std::to_string(nonReaders) + " non-reading peers");
    Echoes = 0;
    Disconnects = 0;
    std::vector<std::unique_ptr<TRawClient>> stuck;
    for (int i = 0; i < nonReaders; ++i) stuck.push_back(NonReader());
    const std::string big = ClientFrame(2, std::string(1024 * 1024, 'n'));
    for (auto& peer : stuck)
      for (int i = 0; i < 4; ++i) peer->Send(big);
    // Every echo is under way and the peers' windows are full: their bytes
    // wait in the server (on a held thread, most of them would never start).
    ASSERT_TRUE(WaitUntil([&] { return Echoes.load() == 4 * nonReaders; }, 60s))
        << Echoes.load() << " of " << 4 * nonReaders << " echoes started";
    // Several, so that with several threads some land where a held one would be.
    std::vector<std::unique_ptr<TRawClient>> fresh;
    for (int i = 0; i < 12; ++i) {
      fresh.push_back(std::make_unique<TRawClient>(Port));
      TRawClient& client = *fresh.back();
      ASSERT_TRUE(client.Connected);
      client.Send(kUpgrade);
      ASSERT_TRUE(Contains(client.ReadUntil("\r\n\r\n", 60s), "101 Switching Protocols"));
      client.Received.clear();
      client.Send(ClientFrame(1, "are you there"));
      EXPECT_TRUE(Contains(client.ReadUntil("are you there", 60s), "are you there"));
      // No connection has ended yet: the non-readers' writes still wait.
      ASSERT_EQ(Disconnects.load(), 0)
          << "a non-reading peer was dropped before client " << i << " was answered";
    }
    EXPECT_EQ(Server->Count(), nonReaders + 12);
    for (auto& peer : stuck) peer->Reset();
    fresh.clear();
    EXPECT_TRUE(WaitUntil([&] { return Server->Count() == 0; }, 60s)) << Server->Count();
  }
}

// A broadcast to peers that do not read returns while they are still
// connected (it never waits for them), and their writes end within
// ForeignWriteTimeOut: both are dropped then.
TEST_P(EnginePeers, BroadcastToNonReadersReturnsAndTheyAreDropped) {
  // Far longer than the broadcast itself takes on a loaded machine under a
  // sanitizer, so that a drop before it returns can only mean it waited.
  Server->GetOptions().ForeignWriteTimeOut = 15000;
  Activate();
  std::vector<std::unique_ptr<TRawClient>> stuck;
  for (int i = 0; i < 2; ++i) stuck.push_back(NonReader());
  ASSERT_TRUE(WaitUntil([&] { return Server->Count() == 2; }, kzt::test::kEventBound));
  // Opened once the answer has left: an echo shows it.
  for (auto& peer : stuck) {
    peer->Received.clear();
    peer->Send(ClientFrame(1, "open?"));
    ASSERT_TRUE(Contains(peer->ReadUntil("open?", kzt::test::kEventBound), "open?"));
  }
  // More than the kernel's buffers hold for a peer that does not read.
  const std::string message(1024 * 1024, 'b');
  for (int i = 0; i < 8; ++i) Server->Broadcast(message, "", "", "", "");
  EXPECT_EQ(Disconnects.load(), 0) << "the broadcast waited for a peer's write time-out";
  EXPECT_EQ(Server->Count(), 2);
  EXPECT_TRUE(WaitUntil([&] { return Disconnects.load() == 2; }, 60s)) << Disconnects.load();
  EXPECT_TRUE(WaitUntil([&] { return Server->Count() == 0; }, kzt::test::kEventBound));
}

// A peer whose waiting bytes would pass the outbox limit is dropped at once,
// and the others are served on.
TEST_P(EnginePeers, OutboxLimitDropsTheNonReader) {
  Server->GetIOHandlerOptions().GetEPOLL().MaxOutbox = 256 * 1024;
  Server->OnMessage = [this](TkztWSConnection* c, const std::string& t) {
    Echoes++;
    c->WriteData(t == "flood" ? std::string(8 * 1024 * 1024, 'f') : t);
  };
  Activate();
  auto stuck = NonReader();
  stuck->Send(ClientFrame(1, "flood"));
  EXPECT_TRUE(WaitUntil([&] { return Disconnects.load() == 1; }, 60s));
  EXPECT_TRUE(WaitUntil([&] { return Server->Count() == 0; }, kzt::test::kEventBound));
  auto reader = test::UpgradedRawClient(Port);
  const std::string text(100 * 1024, 'r');
  reader->Send(ClientFrame(1, text));
  EXPECT_TRUE(Contains(reader->ReadUntil(text, 60s), text));
}

// A large answer written just before the server ends the connection leaves
// whole, though the peer only starts reading once the server has closed; a
// client in the same process whose sockets close abortively (linger 0)
// changes nothing of how the server's sockets close.
TEST_P(EnginePeers, AnswerBeforeACloseLeavesWhole) {
  const std::string answer(4 * 1024 * 1024, 'a');
  Server->OnMessage = [&](TkztWSConnection* c, const std::string&) {
    c->WriteData(answer);
    c->Disconnect();
    Echoes++;
  };
  Activate();
  {
    TIdTCPClient abortive;
    abortive.Host = "127.0.0.1";
    abortive.Port = TIdPort(Port);
    abortive.LingerState = 0;
    abortive.Connect();
    abortive.Disconnect();
  }
  auto reader = test::UpgradedRawClient(Port);
  reader->Send(ClientFrame(1, "answer and go"));
  ASSERT_TRUE(WaitUntil([&] { return Echoes.load() == 1; }, kzt::test::kEventBound));
  const std::string& got = reader->ReadUntil("", 60s);  // up to the server's close
  EXPECT_TRUE(reader->PeerClosed);
  EXPECT_GE(got.size(), answer.size()) << "the answer was cut";
  EXPECT_TRUE(Contains(got, answer));
  EXPECT_TRUE(WaitUntil([&] { return Disconnects.load() == 1; }, kzt::test::kEventBound));
}

// A stop ends within the engine's TimeOut though a handler blocks in a pass:
// the connection is released (its peer sees the close, OnDisconnect runs)
// while the handler still waits, and the pass that returns later runs into
// nothing freed (the server's destruction waits for it).
TEST_P(EnginePeers, StopEndsWithinTimeOutWhileAHandlerBlocks) {
  Server->GetIOHandlerOptions().GetIOCP().TimeOut = 300;
  std::atomic<bool> entered{false}, release{false}, returned{false};
  Server->OnMessage = [&](TkztWSConnection* c, const std::string& t) {
    if (t != "block") {
      c->WriteData(t);
      return;
    }
    entered = true;
    // Bounded only so that a stop that waits for it cannot hang the suite.
    WaitUntil([&] { return release.load(); }, 120s);
    returned = true;
  };
  Activate();
  auto echo = test::UpgradedRawClient(Port);
  auto blocked = test::UpgradedRawClient(Port);
  blocked->Send(ClientFrame(1, "block"));
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }, kzt::test::kEventBound));
  echo->Send(ClientFrame(1, "still here"));
  if (GetParam().WorkOpThreads <= 0 && GetParam().Threads > 1) {
    // Another IO thread serves the others meanwhile (a work-operation
    // thread is drawn at random, and may be the blocked one).
    EXPECT_TRUE(Contains(echo->ReadUntil("still here", kzt::test::kEventBound), "still here"));
  }
  auto stop = std::async(std::launch::async, [&] { Server->SetActive(false); });
  const bool stopped = stop.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(stopped) << "the stop waited for the blocked handler";
  EXPECT_FALSE(returned.load()) << "the handler returned before the stop did";
  if (stopped) {
    EXPECT_EQ(Disconnects.load(), 2);
    blocked->ReadUntil("", kzt::test::kEventBound);
    EXPECT_TRUE(blocked->PeerClosed) << "the blocked connection's socket stayed open";
  }
  release = true;
  stop.wait();
  ASSERT_TRUE(WaitUntil([&] { return returned.load(); }, kzt::test::kEventBound));
  // The server goes while (or after) the left pass unwinds: nothing it
  // returns into may be freed before it has (the sanitizer builds see it).
  Server.reset();
}

INSTANTIATE_TEST_SUITE_P(Settings, EnginePeers, ::testing::ValuesIn(kSettings),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

}  // namespace
}  // namespace kzt
