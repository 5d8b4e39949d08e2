// threads
// Received bytes reach a connection's frame reader in the order they came,
// whatever other threads ask of the connection meanwhile: raw peers send
// numbered text messages cut into random pieces while other threads probe the
// connections (Active, which looks at the socket), write to them, broadcast
// and read their counters; every message must arrive whole and in order, on
// the thread-per-connection road and on the event engine.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/kztWebSocket_Server.h"
#include "tests/support/kztTestRawClient.h"
#include "tests/support/kztTestServer.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using namespace std::chrono_literals;
using test::ClientFrame;
using test::WaitUntil;

constexpr int kPeers = 4;
constexpr int kMessages = 1500;  // per peer

// Message AIndex of peer APeer: its numbers, then a filler of a length that
// crosses the frame-length encodings and the server's receive area now and then.
std::string Message(int APeer, int AIndex) {
  std::mt19937 lengths(uint32_t(APeer * 100003 + AIndex));
  const int pick = int(lengths() % 100);
  const size_t filler = pick < 70   ? lengths() % 120
                        : pick < 97 ? 126 + lengths() % 3000
                                    : 16000 + lengths() % 9000;
  std::string text = "peer " + std::to_string(APeer) + " message " + std::to_string(AIndex) + ":";
  for (size_t i = 0; i < filler; ++i) text += char('a' + (APeer * 7 + AIndex + i) % 26);
  return text;
}

class ServerReadOrder : public test::TLoopbackServerTest,
                        public ::testing::WithParamInterface<TwsIOHandler> {
 protected:
  void SetUp() override {
    TLoopbackServerTest::SetUp();
    Server->GetIOHandlerOptions().IOHandlerType = GetParam();
    if (GetParam() == iohEPOLL) Server->GetIOHandlerOptions().GetEPOLL().EPOLLThreads = 2;
    Server->OnConnect = [this](TkztWSConnection* c) {
      std::lock_guard<std::mutex> lock(FLock);
      FConnections.push_back(c->shared_from_this());
    };
    Server->OnMessage = [this](TkztWSConnection* c, const std::string& t) {
      std::lock_guard<std::mutex> lock(FLock);
      FReceived[c].push_back(t);
    };
    Server->OnDisconnect = [this](TkztWSConnection*, int32_t) { ++FDisconnects; };
    Server->OnError = [this](TkztWSConnection*, const std::string& e) {
      std::lock_guard<std::mutex> lock(FLock);
      FErrors.push_back(e);
    };
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FConnections.clear();
    }
    TLoopbackServerTest::TearDown();
  }

  std::vector<TkztWSConnectionRef> Connections() {
    std::lock_guard<std::mutex> lock(FLock);
    return FConnections;
  }
  size_t ReceivedCount() {
    std::lock_guard<std::mutex> lock(FLock);
    size_t n = 0;
    for (auto& [c, texts] : FReceived) n += texts.size();
    return n;
  }

  std::mutex FLock;                                                 // guards the three below
  std::vector<TkztWSConnectionRef> FConnections;                    // upgraded connections
  std::map<TkztWSConnection*, std::vector<std::string>> FReceived;  // texts by connection
  std::vector<std::string> FErrors;
  std::atomic<int> FDisconnects{0};
};

TEST_P(ServerReadOrder, MessagesArriveWholeAndInOrderWhileOtherThreadsProbe) {
  Activate();
  std::vector<std::unique_ptr<test::TRawClient>> peers;
  for (int i = 0; i < kPeers; ++i) peers.push_back(test::UpgradedRawClient(Port));
  ASSERT_TRUE(
      WaitUntil([&] { return int(Connections().size()) == kPeers; }, kzt::test::kEventBound));
  const std::vector<TkztWSConnectionRef> connections = Connections();

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Each peer drains what the server writes to it, so writes never stall.
  for (auto& p : peers)
    threads.emplace_back([&stop, socket = p->Socket()] {
      char in[65536];
      while (!stop.load()) {
        const ssize_t n = recv(socket, in, sizeof in, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
        if (n < 0) std::this_thread::yield();
      }
    });
  // Other threads ask what an application may ask from anywhere.
  std::atomic<long> probes{0};
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      while (!stop.load())
        for (const TkztWSConnectionRef& c : connections) {
          c->GetActive();
          ++probes;
        }
    });
  threads.emplace_back([&] {
    int64_t sum = 0;
    while (!stop.load()) {
      for (const TkztWSConnectionRef& c : connections)
        sum += c->RecBytes.load() + c->SendBytes.load() + c->GetPort();
      sum += Server->Count();
      std::this_thread::yield();
    }
    EXPECT_NE(sum, -1);
  });
  threads.emplace_back([&] {
    while (!stop.load()) {
      for (const TkztWSConnectionRef& c : connections) c->WriteData("to one");
      Server->Broadcast("to all", "", "", "", "");
      std::this_thread::yield();
    }
  });

  // Every peer sends its messages back to back, cut into random pieces.
  std::vector<std::thread> senders;
  for (int p = 0; p < kPeers; ++p)
    senders.emplace_back([&, p] {
      std::string stream;
      for (int i = 0; i < kMessages; ++i) stream += ClientFrame(0x1, Message(p, i));
      std::mt19937 pieces(uint32_t(p + 1));
      for (size_t at = 0; at < stream.size();) {
        const size_t piece = std::min<size_t>(1 + pieces() % 700, stream.size() - at);
        const ssize_t sent = send(peers[p]->Socket(), stream.data() + at, piece, MSG_NOSIGNAL);
        if (sent <= 0) return;  // dropped: the counts below tell
        at += size_t(sent);
      }
    });
  for (auto& s : senders) s.join();
  EXPECT_TRUE(WaitUntil(
      [&] { return ReceivedCount() == size_t(kPeers * kMessages) || FDisconnects.load() > 0; },
      60s));
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(probes.load(), 0);
  EXPECT_EQ(FDisconnects.load(), 0);

  std::lock_guard<std::mutex> lock(FLock);
  EXPECT_TRUE(FErrors.empty()) << FErrors.front();
  ASSERT_EQ(FReceived.size(), size_t(kPeers));
  for (auto& [connection, texts] : FReceived) {
    // The peer is known by its first message.
    ASSERT_FALSE(texts.empty());
    int peer = -1;
    for (int p = 0; p < kPeers; ++p)
      if (texts[0] == Message(p, 0)) peer = p;
    ASSERT_NE(peer, -1) << texts[0].substr(0, 80);
    ASSERT_EQ(texts.size(), size_t(kMessages)) << "peer " << peer;
    for (int i = 0; i < kMessages; ++i)
      ASSERT_EQ(texts[i], Message(peer, i)) << "peer " << peer << " message " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, ServerReadOrder, ::testing::Values(iohDefault, iohEPOLL),
                         [](const testing::TestParamInfo<TwsIOHandler>& AInfo) {
                           return std::string(AInfo.param == iohEPOLL ? "Engine" : "Threads");
                         });

}  // namespace
}  // namespace kzt
