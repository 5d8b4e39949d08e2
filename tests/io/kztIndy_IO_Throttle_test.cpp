// threads: the server's throttle on the epoll engine: answers and reads held
// to the rate by the engine's timers, while the one IO thread keeps serving
// the other connections.
#include "io/kztIndy_IO_Throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "server/kztWebSocket_Server.h"
#include "tests/platform/net/kztTLSTestCerts.h"
#include "tests/support/kztTestRawClient.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ClientFrame;
using test::Contains;
using test::TRawClient;

using test::kUpgrade;
kzt_test::TTestCerts& Certs() {
  static kzt_test::TTestCerts certs;
  return certs;
}

constexpr int64_t kBitsPerSec = 128000;  // 16,000 bytes a second
constexpr size_t kAnswer = 24 * 1024;    // 1.5 s at the rate

class TEngineThrottle : public ::testing::Test {
 protected:
  void SetUp() override { Start(false); }
  void Start(bool ATLS) {
    Server = std::make_unique<TkztWebSocketHTTPServer>();
    auto& binding = Server->GetBindings().Add();
    binding.IP = "127.0.0.1";
    binding.Port = 0;
    Server->GetIOHandlerOptions().IOHandlerType = iohEPOLL;
    // One IO thread: were it to sleep for one connection, all would wait.
    Server->GetIOHandlerOptions().GetEPOLL().EPOLLThreads = 1;
    Server->GetThrottle().Enabled = true;
    Server->GetThrottle().BitsPerSec = kBitsPerSec;
    Server->OnMessage = [](TkztWSConnection* c, const std::string& t) {
      if (t == "big")
        c->WriteData(std::string(kAnswer, 'b'));
      else
        c->WriteData("re:" + std::to_string(t.size()));
    };
    Server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& rs) {
      rs.ContentType = "text/plain";
      rs.ContentText = std::string(4000, 'p') + "END";
    };
    if (ATLS) {
      ASSERT_TRUE(Certs().Ok);
      Server->GetSSLOptions().CertFile = Certs().ServerCert;
      Server->GetSSLOptions().KeyFile = Certs().ServerKey;
      Server->SetSSL(true);
    }
    Server->SetActive(true);
    ASSERT_TRUE(Server->GetActive());
    Port = Server->GetBindings()[0].Port;
  }
  void TearDown() override { Server.reset(); }

  std::unique_ptr<TRawClient> Upgraded() { return test::UpgradedRawClient(Port); }

  std::unique_ptr<TkztWebSocketHTTPServer> Server;
  int Port = 0;
};

// A large answer leaves when its time at the rate has come, and meanwhile the
// same IO thread answers another connection at once.
TEST_F(TEngineThrottle, AnAnswerIsHeldToTheRateWithoutHoldingTheIOThread) {
  auto slow = Upgraded();
  auto other = Upgraded();
  const auto started = Clock::now();
  slow->Send(ClientFrame(1, "big"));
  other->Send(ClientFrame(1, "hi"));
  EXPECT_TRUE(Contains(other->ReadUntil("re:2"), "re:2"));
  // The other connection's answer came while the large one was still held:
  // what has reached the slow peer by now is short of it. A machine so busy
  // that the other answer took longer than the rate's own time proves
  // nothing either way, so the check counts only when it came sooner.
  const bool answeredEarly = Clock::now() - started < 1000ms;
  slow->Read(kAnswer + 4, 20ms);
  if (answeredEarly) {
    EXPECT_LT(slow->Received.size(), kAnswer);
  }
  slow->Read(kAnswer + 4, kzt::test::kEventBound);
  EXPECT_GE(slow->Received.size(), kAnswer + 4);
  EXPECT_GE(Clock::now() - started, 1200ms);  // 1.5 s at the rate
}

// What a peer sends is read no faster than the rate: messages sent at once,
// or one by one while the connection's read is held back (each arrival a new
// event on the socket), are answered over the time their bytes take.
TEST_F(TEngineThrottle, ReadsAreHeldToTheRate) {
  constexpr int kMessages = 6;
  constexpr size_t kSize = 8 * 1024;  // 48 KB in all: 3 s at the rate
  struct TCase {
    const char* Name;
    std::chrono::milliseconds Gap;  // between messages; 0: one write
    std::chrono::milliseconds AtLeast;
  };
  const TCase cases[] = {
      {"at once", 0ms, 800ms},       // at least 1 s beyond one 32 KB read
      {"one by one", 50ms, 1500ms},  // the first message is read at once
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto peer = Upgraded();
    const auto started = Clock::now();
    std::string burst;
    for (int i = 0; i < kMessages; ++i) {
      const std::string frame = ClientFrame(1, std::string(kSize, 'a' + i));
      if (c.Gap == 0ms) {
        burst += frame;
        continue;
      }
      peer->Send(frame);
      std::this_thread::sleep_for(c.Gap);
    }
    if (!burst.empty()) peer->Send(burst);
    // Each answer is "re:8192" in an unmasked frame: 2 bytes of header.
    const size_t answers = kMessages * (2 + std::string("re:8192").size());
    EXPECT_GE(peer->Read(answers, kzt::test::kEventBound).size(), answers);
    EXPECT_GE(Clock::now() - started, c.AtLeast);
  }
}

// An answer still held when the server closes the connection leaves first:
// a close never loses what was written.
TEST_F(TEngineThrottle, AClosingConnectionSendsWhatItStillHolds) {
  TRawClient peer(Port);
  peer.Send("GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  peer.ReadUntil("", kzt::test::kEventBound);
  EXPECT_TRUE(peer.PeerClosed);
  EXPECT_TRUE(Contains(peer.Received, "200")) << peer.Received.substr(0, 200);
  EXPECT_TRUE(Contains(peer.Received, std::string(4000, 'p') + "END"));
}

// A write from another thread (a broadcast) is held to the rate as well.
TEST_F(TEngineThrottle, ABroadcastIsHeldToTheRate) {
  auto peer = Upgraded();
  ASSERT_TRUE(test::WaitUntil([&] { return Server->Count() == 1; }, kzt::test::kEventBound));
  const auto started = Clock::now();
  Server->Broadcast(std::string(kAnswer, 'c'), "", "", "", "");
  peer->Read(kAnswer + 4, kzt::test::kEventBound);
  EXPECT_GE(peer->Received.size(), kAnswer + 4);
  EXPECT_GE(Clock::now() - started, 1200ms);  // 1.5 s at the rate
}

// Over TLS the held writes are encrypted when they leave: the upgrade's
// answer and the frames behind it arrive whole and in order.
TEST_F(TEngineThrottle, HeldWritesLeaveThroughTLS) {
  Server.reset();
  Start(true);
  const std::string out =
      kzt_test::RunShell("timeout 120 /usr/bin/python3 " + std::string(KZT_SOURCE_DIR) +
                         "/tests/peers/tls_split_peer.py 127.0.0.1 " + std::to_string(Port) + " '" +
                         Certs().CA + "' upgrade hello 65536 0 2>&1");
  EXPECT_TRUE(Contains(out, "echo: re:5")) << out;
}

}  // namespace
}  // namespace kzt
