// threads: the engine's deadlines: the list on its timerfd, and the server on
// the engine dropping peers that do not finish their TLS handshake or their
// first request head in time, while punctual and idle peers stay untouched.
#include "io/kztIndy_IO_Timers.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/timerfd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "io/kztIndy_IOHandler_IO_IOCP.h"
#include "io/kztIndy_IOHandler_IO_Server.h"
#include "io/kztIndy_IOHandler_IO_Server_OpenSSL.h"
#include "server/kztWebSocket_Server.h"
#include "tests/platform/net/kztTLSTestCerts.h"
#include "tests/support/kztTestRawClient.h"
#include "tests/support/kztTestThreads.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ClientFrame;
using test::Contains;
using test::ContextSwitches;
using test::TRawClient;
using test::WaitUntil;

// ---- the list ----

bool TimerArmed(const TkztIndy_IO_Timers& ATimers) {
  itimerspec spec{};
  timerfd_gettime(ATimers.Handle(), &spec);
  return spec.it_value.tv_sec != 0 || spec.it_value.tv_nsec != 0;
}

bool TimerFires(const TkztIndy_IO_Timers& ATimers, std::chrono::milliseconds AWithin) {
  pollfd p{ATimers.Handle(), POLLIN, 0};
  return poll(&p, 1, static_cast<int>(AWithin.count())) == 1;
}

TEST(EngineTimers, DeadlinesComeDueInOrderOnceAndOnlyWhileSet) {
  enum TOp { opSet, opCancel, opCancelAll, opDestroy, opHasten, opTake };
  struct TStep {
    TOp Op;
    int Handler;
    TkztIoTimerKind Kind = itkHead;
    int InMS = 0;  // opSet, opHasten: from now
  };
  struct TDueItem {
    int Handler;
    TkztIoTimerKind Kind;
  };
  struct TCase {
    const char* Name;
    std::vector<TStep> Steps;
    std::vector<TDueItem> Due;  // in this order, once; nothing else
    size_t Left;                // still listed afterwards
  } cases[] = {
      {"earliest first",
       {{opSet, 0, itkHead, 40}, {opSet, 1, itkHead, 10}},
       {{1, itkHead}, {0, itkHead}},
       0},
      {"setting again moves the deadline",
       {{opSet, 0, itkHead, 10}, {opSet, 0, itkHead, 600000}},
       {},
       1},
      {"setting again can bring it nearer",
       {{opSet, 0, itkHead, 600000}, {opSet, 0, itkHead, 10}},
       {{0, itkHead}},
       0},
      {"a cancelled deadline never comes",
       {{opSet, 0, itkHead, 10}, {opCancel, 0, itkHead}},
       {},
       0},
      {"kinds are separate",
       {{opSet, 0, itkHandshake, 10}, {opSet, 0, itkHead, 20}, {opCancel, 0, itkHandshake}},
       {{0, itkHead}},
       0},
      {"cancelling all of one connection leaves the others",
       {{opSet, 0, itkHandshake, 10},
        {opSet, 0, itkHead, 10},
        {opSet, 1, itkResume, 20},
        {opCancelAll, 0}},
       {{1, itkResume}},
       0},
      {"a connection that goes takes its deadlines along",
       {{opSet, 2, itkHead, 10}, {opDestroy, 2}},
       {},
       0},
      {"cancelling what is not set changes nothing",
       {{opCancel, 0, itkResume}, {opSet, 1, itkHead, 10}},
       {{1, itkHead}},
       0},
      {"hastening brings a set deadline nearer",
       {{opSet, 0, itkResume, 600000}, {opHasten, 0, itkResume, 10}},
       {{0, itkResume}},
       0},
      {"hastening never puts a deadline off",
       {{opSet, 0, itkResume, 10}, {opHasten, 0, itkResume, 600000}},
       {{0, itkResume}},
       0},
      {"hastening what is not set sets nothing",
       {{opHasten, 0, itkResume, 0}, {opSet, 1, itkHead, 10}},
       {{1, itkHead}},
       0},
      // A resume arms a held-back read: once its timer has taken it, a drop or
      // close that hastens it must not make a second one.
      {"a deadline already taken is not set again by hastening",
       {{opSet, 0, itkResume, 0}, {opTake, 0}, {opHasten, 0, itkResume, 0}},
       {{0, itkResume}},
       0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto timers = std::make_shared<TkztIndy_IO_Timers>();
    std::vector<std::shared_ptr<TkztIndy_IOHandler_IO>> handlers;
    for (int i = 0; i < 3; ++i) {
      handlers.push_back(std::make_shared<TkztIndy_IOHandler_IO_IOCP>(nullptr));
      handlers.back()->TimerLink.Timers = timers;
      handlers.back()->TimerLink.Self = handlers.back();
    }
    std::vector<TkztIndy_IO_Timers::TDue> due;
    for (const TStep& s : c.Steps) {
      TkztIndy_IOHandler_IO& h = *handlers[s.Handler];
      switch (s.Op) {
        case opHasten:
          timers->Hasten(h, s.Kind, Clock::now() + std::chrono::milliseconds(s.InMS));
          break;
        case opTake:
          ASSERT_TRUE(TimerFires(*timers, kzt::test::kEventBound));
          for (auto& item : timers->TakeDue()) due.push_back(item);
          break;
        case opSet:
          h.SetDeadline(s.Kind, s.InMS);
          break;
        case opCancel:
          h.CancelDeadline(s.Kind);
          break;
        case opCancelAll:
          h.CancelDeadlines();
          break;
        case opDestroy:
          handlers[s.Handler].reset();
          break;
      }
    }
    while (due.size() < c.Due.size() && TimerFires(*timers, kzt::test::kEventBound))
      for (auto& item : timers->TakeDue()) due.push_back(item);
    // Nothing more comes, and with nothing near the timer sleeps.
    EXPECT_FALSE(TimerFires(*timers, 60ms));
    for (auto& item : timers->TakeDue()) due.push_back(item);
    ASSERT_EQ(due.size(), c.Due.size());
    for (size_t i = 0; i < due.size(); ++i) {
      EXPECT_EQ(due[i].Handler.lock(), handlers[c.Due[i].Handler]) << i;
      EXPECT_EQ(due[i].Kind, c.Due[i].Kind) << i;
    }
    EXPECT_EQ(timers->Count(), c.Left);
    EXPECT_EQ(TimerArmed(*timers), c.Left > 0);
  }
}

// ---- the server on the engine ----

kzt_test::TTestCerts& Certs() {
  static kzt_test::TTestCerts certs;
  return certs;
}

using test::kUpgrade;
// The start of a ClientHello record whose length promises far more.
const std::string kPartialHello =
    std::string("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11) + std::string(20, 'r');
constexpr int kDeadlineMS = 300;

class TEngineDeadlines : public ::testing::Test {
 protected:
  void Start(bool ATLS, int AHandshakeMS = kDeadlineMS, int AHeadMS = kDeadlineMS) {
    Server = std::make_unique<TkztWebSocketHTTPServer>();
    auto& binding = Server->GetBindings().Add();
    binding.IP = "127.0.0.1";
    binding.Port = 0;
    Server->GetIOHandlerOptions().IOHandlerType = iohEPOLL;
    Server->GetIOHandlerOptions().GetEPOLL().EPOLLThreads = 2;
    Server->RequestHeadTimeOut = AHeadMS;
    Server->FlashPolicyTimeOut = kDeadlineMS;
    Server->GetFallBack().GetFlash().Enabled = true;
    Server->OnMessage = [](TkztWSConnection* c, const std::string& t) { c->WriteData(t); };
    if (ATLS) {
      ASSERT_TRUE(Certs().Ok);
      Server->GetSSLOptions().CertFile = Certs().ServerCert;
      Server->GetSSLOptions().KeyFile = Certs().ServerKey;
      Server->SetSSL(true);
      Server->GetSSLIOHandler()->HandshakeTimeout = AHandshakeMS;
    }
    Server->SetActive(true);
    ASSERT_TRUE(Server->GetActive());
    Port = Server->GetBindings()[0].Port;
  }
  void TearDown() override { Server.reset(); }

  TkztIndy_IO_Timers* Timers() {
    auto* handler =
        dynamic_cast<TkztIdServerIOHandlerIO*>(Server->GetIndyServer()->IOHandler.get());
    if (!handler) {
      // TLS: the engine belongs to the TLS handler's engine side.
      if (auto* tls = dynamic_cast<TkztIdServerIOHandlerOpenSSLIOCP*>(
              Server->GetIndyServer()->IOHandler.get()))
        handler = &tls->Engine();
    }
    auto* engine =
        handler ? dynamic_cast<TkztIndy_IO_Engine_IOCP_Base*>(handler->IOEngine()) : nullptr;
    return engine ? engine->Timers() : nullptr;
  }
  std::string TLSPeer(const std::string& AMode, const std::string& AMessage, int ADelayMS = 0) {
    return kzt_test::RunShell("timeout 120 /usr/bin/python3 " + std::string(KZT_SOURCE_DIR) +
                              "/tests/peers/tls_split_peer.py 127.0.0.1 " + std::to_string(Port) +
                              " '" + Certs().CA + "' " + AMode + " '" + AMessage + "' 65536 " +
                              std::to_string(ADelayMS) + " 2>&1");
  }

  std::unique_ptr<TkztWebSocketHTTPServer> Server;
  int Port = 0;
};

TEST_F(TEngineDeadlines, PeersShortOfHandshakeOrHeadAreDroppedOnTime) {
  struct TCase {
    const char* Name;
    bool TLS;
    std::string Sent;  // raw bytes, then silence
    int DripMS;        // >0: the bytes one at a time, this far apart
    bool PythonHello;  // a whole ClientHello from a real TLS stack, then silence
  } cases[] = {
      {"plain: connects and sends nothing", false, "", 0, false},
      {"plain: part of a request head", false, "GET / HTTP/1.1\r\nHost: x\r\n", 0, false},
      {"plain: part of an upgrade head", false, kUpgrade.substr(0, 70), 0, false},
      // The time runs from accept: bytes that keep coming do not extend it.
      {"plain: a head dripped slower than the deadline", false, kUpgrade, 40, false},
      // Answered, then quiet for longer than FlashPolicyTimeOut.
      {"plain: a Flash policy request", false, std::string("<policy-file-request/>") + '\0', 0,
       false},
      {"TLS: connects and sends nothing", true, "", 0, false},
      {"TLS: part of a ClientHello", true, kPartialHello, 0, false},
      {"TLS: a whole ClientHello, then nothing", true, "", 0, true},
  };
  for (bool tls : {false, true}) {
    Start(tls);
    for (const TCase& c : cases) {
      if (c.TLS != tls) continue;
      SCOPED_TRACE(c.Name);
      const auto started = Clock::now();
      std::string peerOut;
      if (c.PythonHello) {
        peerOut = TLSPeer("hello", "-");
        EXPECT_TRUE(Contains(peerOut, "closed")) << peerOut;
      } else {
        TRawClient client(Port);
        ASSERT_TRUE(client.Connected);
        for (size_t at = 0; at < c.Sent.size() && !client.PeerClosed;) {
          const size_t n = c.DripMS > 0 ? 1 : c.Sent.size();
          if (send(client.Socket(), c.Sent.data() + at, n, MSG_NOSIGNAL) != ssize_t(n)) break;
          at += n;
          if (c.DripMS > 0) client.ReadUntil("\x01", std::chrono::milliseconds(c.DripMS));
        }
        client.ReadUntil("", 60s);
        EXPECT_TRUE(client.PeerClosed);
        EXPECT_EQ(client.Received.find("101"), std::string::npos) << client.Received;
        if (c.Sent.starts_with("<policy")) {
          EXPECT_TRUE(Contains(client.Received, "cross-domain-policy")) << client.Received;
        }
      }
      // Not before the deadline (a pause in a sanitizer build only makes it later).
      EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(kDeadlineMS - 20));
      EXPECT_TRUE(WaitUntil([&] { return Server->Count() == 0; }, kzt::test::kEventBound));
      ASSERT_NE(Timers(), nullptr);
      EXPECT_TRUE(WaitUntil([&] { return Timers()->Count() == 0; }, kzt::test::kEventBound));
    }
    Server.reset();
  }
}

TEST_F(TEngineDeadlines, PunctualPeersOutliveTheDeadlines) {
  // Plain: upgraded in time, then quiet for longer than the deadline.
  Start(false);
  {
    TRawClient peer(Port);
    peer.Send(kUpgrade);
    EXPECT_TRUE(Contains(peer.ReadUntil("\r\n\r\n"), "101 Switching Protocols"));
    peer.Received.clear();
    // The pause under test: quiet for longer than the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kDeadlineMS));
    peer.Send(ClientFrame(1, "still here"));
    EXPECT_TRUE(Contains(peer.ReadUntil("still here"), "still here"));
    EXPECT_FALSE(peer.PeerClosed);
  }
  Server.reset();
  // TLS: the handshake in time (the peer pauses DelayMS after each flight),
  // the upgrade with its last flight, and a frame two pauses later: after
  // the handshake's deadline from accept and the head's from the handshake.
  constexpr int kHandshakeMS = 1200, kPauseMS = 500;
  static_assert(kPauseMS < kHandshakeMS && 3 * kPauseMS > kHandshakeMS &&
                2 * kPauseMS > kDeadlineMS);
  Start(true, kHandshakeMS);
  const std::string out = TLSPeer("upgrade", "after the deadlines", kPauseMS);
  EXPECT_TRUE(Contains(out, "echo: after the deadlines")) << out;
}

// Deadlines falling due while their peers send, reset or close, and while
// the engine reads them: each connection ends once, none is left behind.
TEST_F(TEngineDeadlines, DeadlinesRacingPeersEndEachConnectionOnce) {
  Start(false, kDeadlineMS, 40);
  enum TEnd { endHead, endPart, endReset, endClose };
  std::vector<std::unique_ptr<TRawClient>> peers;
  for (int i = 0; i < 40; ++i) {
    peers.push_back(std::make_unique<TRawClient>(Port));
    // Spread around the deadline: some act before it, some after (the
    // pauses are the race under test).
    std::this_thread::sleep_for(std::chrono::microseconds(500 + (i % 8) * 10000 / 8));
    switch (static_cast<TEnd>(i % 4)) {
      case endHead:
        send(peers.back()->Socket(), kUpgrade.data(), kUpgrade.size(), MSG_NOSIGNAL);
        break;
      case endPart:
        send(peers.back()->Socket(), kUpgrade.data(), 30, MSG_NOSIGNAL);
        break;
      case endReset:
        peers.back()->Reset();
        break;
      case endClose:
        peers.back()->Close();
        break;
    }
  }
  // Part of the race under test: the rest go about when the deadlines fall.
  std::this_thread::sleep_for(100ms);
  peers.clear();  // the upgraded ones go too
  EXPECT_TRUE(WaitUntil([&] { return Server->Count() == 0; }, kzt::test::kEventBound))
      << Server->Count();
  ASSERT_NE(Timers(), nullptr);
  EXPECT_TRUE(WaitUntil([&] { return Timers()->Count() == 0; }, kzt::test::kEventBound));
}

// Upgraded peers have no deadline left: the engine's threads and its timer
// sleep while they idle, and a message still gets through at once.
TEST_F(TEngineDeadlines, IdleUpgradedConnectionsCostNoWakeUps) {
  Start(false);
  constexpr int kPeers = 20;
  std::vector<std::unique_ptr<TRawClient>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<TRawClient>(Port));
    peers.back()->Send(kUpgrade);
    ASSERT_TRUE(Contains(peers.back()->ReadUntil("\r\n\r\n"), "101 Switching Protocols"));
    peers.back()->Received.clear();
  }
  ASSERT_NE(Timers(), nullptr);
  EXPECT_TRUE(WaitUntil([&] { return Timers()->Count() == 0; }, kzt::test::kEventBound));
  // Past where the head deadlines would have fallen (the quiet spell under test).
  std::this_thread::sleep_for(std::chrono::milliseconds(kDeadlineMS));
  const long before = ContextSwitches();
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kDeadlineMS));
  const long switches = ContextSwitches() - before;
  EXPECT_LT(switches, 5 * kPeers) << switches << " context switches while idle";
  peers[0]->Send(ClientFrame(1, "awake"));
  EXPECT_TRUE(Contains(peers[0]->ReadUntil("awake"), "awake"));
}

}  // namespace
}  // namespace kzt
