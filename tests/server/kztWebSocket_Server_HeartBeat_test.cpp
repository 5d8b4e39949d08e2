// threads
// The server's upkeep over loopback: the heartbeat drops a peer that never
// answers pings and keeps one that does; the watchdog starts a server whose
// listener stopped and its monitor restarts only a server that cannot
// complete a handshake; closed connections are released by the timer and
// memory stays flat across many connect/disconnect cycles.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/MainThread.h"
#include "server/kztWebSocket_Server.h"
#include "tests/support/kztTestRawClient.h"
#include "tests/support/kztTestServer.h"
#include "tests/support/kztTestShell.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using kzt::test::RunShell;
using kzt::test::WaitUntil;
using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A WebSocket peer on a blocking socket that upgrades and then never reads:
// pings stay unanswered.
class TSilentClient {
 public:
  TSilentClient(int APort, const std::string& APath) {
    FSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(APort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string request = "GET " + APath +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Key: "
                                "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (send(FSocket, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
      return;
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{FSocket, POLLIN, 0};
      if (poll(&p, 1, kzt::test::kEventBoundMs) <= 0) return;
      char c;  // byte by byte: nothing after the head is taken
      if (recv(FSocket, &c, 1, 0) != 1) return;
      head += c;
    }
    Open = head.rfind("HTTP/1.1 101", 0) == 0;
  }
  ~TSilentClient() {
    if (FSocket >= 0) close(FSocket);
  }
  // Reads (and drops) what arrives until the server closes; False on time-out.
  bool WaitClosed(std::chrono::milliseconds ATimeOut) {
    auto deadline = std::chrono::steady_clock::now() + ATimeOut;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{FSocket, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      if (recv(FSocket, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }

  bool Open = false;

 private:
  int FSocket = -1;
};

// The resident size once the allocator gave its free memory back.
long ResidentKB() {
  malloc_trim(0);
  long pages = 0, resident = 0;
  if (FILE* f = fopen("/proc/self/statm", "r")) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

class THeartBeatTest : public test::TLoopbackServerTest {
 protected:
  void SetUp() override { TLoopbackServerTest::SetUp(); }
  TkztWSConnectionServerRef ConnectionAt(const std::string& APath) {
    for (int i = 0; i < Server->Count(); ++i)
      if (auto c = Server->GetConnectionByIndex(i))
        if (c->GetEnabled() && c->GetURL() == APath) return c;
    return nullptr;
  }
};

TEST_F(THeartBeatTest, SilentPeerIsDroppedWhileAnsweringPeerStays) {
  std::mutex lock;
  std::vector<std::string> exceptions;  // guarded by lock
  Server->OnException = [&](TkztWSConnection* c, Exception& e) {
    std::lock_guard<std::mutex> guard(lock);
    exceptions.push_back((c ? c->GetURL() : std::string("-")) + " " + e.Message);
  };
  Server->GetHeartBeat().Enabled = true;
  Server->GetHeartBeat().Interval = 1;
  Server->GetHeartBeat().Timeout = 2;
  Activate();

  std::string pythonOut;
  std::thread python([&] {
    pythonOut = RunShell("/usr/bin/python3 " + std::string(KZT_SOURCE_DIR) +
                         "/tests/peers/ws_peer.py client ws://127.0.0.1:" + std::to_string(Port) +
                         "/py '[{\"recv\":1}]' 2>&1");
  });
  TSilentClient silent(Port, "/silent");
  ASSERT_TRUE(silent.Open);
  TkztWSConnectionServerRef answering;
  // The python peer starts slowly on a busy machine.
  EXPECT_TRUE(WaitUntil([&] { return (answering = ConnectionAt("/py")) != nullptr; },
                        kzt::test::kEventBound));

  // Dropped by the first check after two seconds without a pong.
  EXPECT_TRUE(silent.WaitClosed(kzt::test::kEventBound));
  if (answering) {
    EXPECT_FALSE(answering->Disconnected.load());
    // Pinged and answering (it may have come after the silent peer's drop).
    EXPECT_TRUE(WaitUntil(
        [&] { return answering->LastPing.load() != 0 && answering->LastPong.load() != 0; },
        kzt::test::kEventBound));
    // One more round of pings and checks: the answering peer is still there.
    const TDateTime pinged = answering->LastPing.load();
    EXPECT_TRUE(WaitUntil([&] { return answering->LastPing.load() != pinged; }));
    {
      // Only the silent peer timed out (the answering one ends later, when
      // its process exits).
      // A ping already on its way to the silent peer when it was dropped may
      // report its failed write too; nothing is reported for the other peer.
      std::lock_guard<std::mutex> guard(lock);
      EXPECT_EQ(std::count(exceptions.begin(), exceptions.end(),
                           std::string("/silent HeartBeat Timeout exceeded.")),
                1);
      for (const std::string& e : exceptions) EXPECT_EQ(e.rfind("/silent ", 0), 0u) << e;
    }
    EXPECT_TRUE(Server->WriteData(answering->GetGuid(), "still here"));
  }
  python.join();
  EXPECT_NE(pythonOut.find(R"("data": "still here")"), std::string::npos) << pythonOut;
  EXPECT_EQ(pythonOut.find("error"), std::string::npos) << pythonOut;
}

// The heartbeat's time-out is reported from its timer's thread while the
// peer's messages are still being delivered on the connection's thread: the
// time-out reaches the handler as it was raised and each message as it was
// sent, and the connection's last exception text, which the time-out sets
// while the message handler reads it, is guarded by its lock.
TEST_F(THeartBeatTest, TimeOutRacingMessagesKeepsEachValue) {
  std::mutex lock;
  std::vector<std::string> exceptions;  // guarded by lock
  std::atomic<int> delivered{0}, wrong{0};
  Server->SetNotifyEvents(neNoSync);  // each handler on the thread that raised it
  Server->OnException = [&](TkztWSConnection*, Exception& e) {
    std::lock_guard<std::mutex> guard(lock);
    exceptions.push_back(e.Message);
  };
  auto seenByMessage = [&](TkztWSConnection* c) {
    const std::string reported = c->MsgException;
    if (!reported.empty() && reported != "HeartBeat Timeout exceeded.") wrong.fetch_add(1);
    delivered.fetch_add(1);
  };
  Server->OnMessage = [&](TkztWSConnection* c, const std::string& t) {
    if (t != "text") wrong.fetch_add(1);
    seenByMessage(c);
  };
  Server->OnBinary = [&](TkztWSConnection* c, TMemoryStream& s) {
    if (s.GetSize() != 6 || std::string(reinterpret_cast<const char*>(s.Memory()), 6) != "binary")
      wrong.fetch_add(1);
    seenByMessage(c);
  };
  Server->GetHeartBeat().Enabled = true;
  Server->GetHeartBeat().Interval = 1;
  Server->GetHeartBeat().Timeout = 1;
  Activate();

  // The peer never reads, so its pings stay unanswered; it sends one message
  // after the other, each once the last was delivered, until it is dropped.
  auto peer = test::UpgradedRawClient(Port);
  auto timedOut = [&] {
    std::lock_guard<std::mutex> guard(lock);
    return !exceptions.empty();
  };
  int sent = 0;
  while (!timedOut()) {
    const std::string frame =
        sent % 2 ? test::ClientFrame(0x2, "binary") : test::ClientFrame(0x1, "text");
    if (send(peer->Socket(), frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size()))
      break;
    ++sent;
    ASSERT_TRUE(
        WaitUntil([&] { return delivered.load() == sent || timedOut(); }, kzt::test::kEventBound));
  }
  peer->ReadUntil("", 60s);
  EXPECT_TRUE(peer->PeerClosed);
  EXPECT_GT(delivered.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  std::lock_guard<std::mutex> guard(lock);
  // A ping already on its way when the peer was dropped may report its
  // failed write too.
  EXPECT_EQ(std::count(exceptions.begin(), exceptions.end(), "HeartBeat Timeout exceeded."), 1);
}

TEST_F(THeartBeatTest, WatchDogStartsAServerWhoseListenerStopped) {
  std::atomic<int> startups{0};
  Server->OnStartup = [&](TkztWSServer_Indy_Base*) { startups.fetch_add(1); };
  Server->GetWatchDog().Enabled = true;
  Server->GetWatchDog().Interval = 1;
  Activate();
  // The listener stops under the component's lock, as the component's own
  // activation changes do, so the restart cannot overlap it.
  Server->EnterCS();
  Server->GetIndyServer()->SetActive(false);
  Server->LeaveCS();
  ASSERT_FALSE(Server->GetActive());
  EXPECT_TRUE(WaitUntil([&] { return Server->GetActive() && startups.load() == 2; }));
  TSilentClient client(Server->GetBindings()[0].Port, "/back");
  EXPECT_TRUE(client.Open);
}

TEST_F(THeartBeatTest, MonitorRestartsOnlyAServerThatCannotCompleteAHandshake) {
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse);
    SetUp();
    std::atomic<int> startups{0}, accepted{0}, events{0};
    Server->OnStartup = [&](TkztWSServer_Indy_Base*) { startups.fetch_add(1); };
    Server->OnTCPConnect = [&, refuse](TkztWSConnection*, bool& accept) {
      accepted.fetch_add(1);
      accept = !refuse;
    };
    Server->OnConnect = [&](TkztWSConnection*) { events.fetch_add(1); };
    Server->OnDisconnect = [&](TkztWSConnection*, int32_t) { events.fetch_add(1); };
    Server->GetWatchDog().Enabled = true;
    Server->GetWatchDog().Interval = 1;
    Server->GetWatchDogServer().GetMonitor().Enabled = true;
    Server->GetWatchDogServer().GetMonitor().Timeout = 2;
    // Restarts rebind the listener: its settings are not read meanwhile.
    Server->SetActive(true);
    ASSERT_TRUE(Server->GetActive());
    if (refuse) {
      EXPECT_TRUE(WaitUntil([&] { return startups.load() >= 2; }));
    } else {
      // Two probes answered; each ended without a restart or an event.
      EXPECT_TRUE(WaitUntil([&] { return accepted.load() >= 2; }));
      EXPECT_TRUE(WaitUntil([&] { return Server->Count() == 0; }));
      EXPECT_EQ(startups.load(), 1);
      EXPECT_EQ(events.load(), 0);
    }
    Server.reset();
  }
}

// A program installs the main-thread dispatcher and pumps it: the monitor's
// probe must not wait on the thread its tick runs on, so a healthy server is
// never restarted.
TEST_F(THeartBeatTest, MonitorLeavesAHealthyServerAloneUnderAPumpedDispatcher) {
  MainThread::Install();
  std::atomic<int> startups{0}, accepted{0}, handshakes{0};
  Server->SetNotifyEvents(neAsynchronous);  // what a program with a window uses
  Server->OnStartup = [&](TkztWSServer_Indy_Base*) { startups.fetch_add(1); };
  Server->OnTCPConnect = [&](TkztWSConnection*, bool&) { accepted.fetch_add(1); };
  Server->OnHandshake = [&](TkztWSConnection*, TStrings&) { handshakes.fetch_add(1); };
  Server->GetWatchDog().Enabled = true;
  Server->GetWatchDog().Interval = 1;
  Server->GetWatchDogServer().GetMonitor().Enabled = true;
  Server->GetWatchDogServer().GetMonitor().Timeout = 2;
  Server->SetActive(true);
  ASSERT_TRUE(Server->GetActive());
  // Three probes, and the first two have ended: a restart they asked for
  // has happened by then.
  auto deadline = std::chrono::steady_clock::now() + kzt::test::kEventBound;
  while ((accepted.load() < 3 || Server->Count() > 1) &&
         std::chrono::steady_clock::now() < deadline)
    MainThread::Pump(10);
  EXPECT_GE(accepted.load(), 3);
  EXPECT_GE(handshakes.load(), 2);
  EXPECT_EQ(startups.load(), 1);
  // Freeing the server joins its watchdog's threads before it stops.
  Server.reset();
  MainThread::Shutdown();
}

// A restart that fails (the port is taken meanwhile) does not end the
// watchdog: it starts the server once the port is free again.
TEST_F(THeartBeatTest, WatchDogKeepsTryingAfterAFailedRestart) {
  std::atomic<int> startups{0};
  std::atomic<bool> refuseProbe{true};
  std::atomic<int> blocker{-1};
  std::atomic<int> port{0};  // read by the server's threads
  Server->OnStartup = [&](TkztWSServer_Indy_Base*) { startups.fetch_add(1); };
  // The first probe fails, so the monitor restarts the server.
  Server->OnTCPConnect = [&](TkztWSConnection*, bool& accept) {
    accept = !refuseProbe.exchange(false);
  };
  // The listener has closed when the shutdown event runs: take its port.
  Server->OnShutdown = [&](TkztWSServer_Indy_Base*) {
    if (blocker.load() >= 0 || port.load() == 0) return;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port.load()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(s, 1) == 0)
      blocker.store(s);
    else
      close(s);
  };
  Server->GetWatchDog().Enabled = true;
  Server->GetWatchDog().Interval = 1;
  Server->GetWatchDogServer().GetMonitor().Enabled = true;
  Server->GetWatchDogServer().GetMonitor().Timeout = 2;
  Activate();
  port.store(Port);
  ASSERT_TRUE(WaitUntil([&] { return blocker.load() >= 0; }));
  // The restart's start fails on the taken port.
  ASSERT_TRUE(WaitUntil([&] { return !Server->GetActive(); }));
  close(blocker.load());
  EXPECT_TRUE(WaitUntil([&] { return Server->GetActive() && startups.load() == 2; }));
  TSilentClient client(Server->GetBindings()[0].Port, "/back");
  EXPECT_TRUE(client.Open);

  // The application's own deactivation ends the watchdog.
  Server->SetActive(false);
  EXPECT_FALSE(Server->WatchDogTimerRunning());
}

TEST_F(THeartBeatTest, ClosedConnectionsAreReleasedAndMemoryStaysFlat) {
  std::mutex lock;
  std::vector<std::weak_ptr<TkztWSConnection>> seen;  // guarded by lock
  TkztWSConnectionRef kept;                           // guarded by lock
  Server->OnConnect = [&](TkztWSConnection* c) {
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back(c->shared_from_this());
    if (!kept) kept = c->shared_from_this();
  };
  Server->GetOptimizations().GetConnectionsFree().Enabled = true;
  Server->GetOptimizations().GetConnectionsFree().Interval = 1;
  Activate();

  const int cycles = kSanitized ? 200 : 1000;
  auto cycle = [&](int ACount) {
    for (int i = 0; i < ACount; ++i) {
      TSilentClient client(Port, "/c");
      ASSERT_TRUE(client.Open) << i;
    }
  };
  auto allReleased = [&] {
    std::lock_guard<std::mutex> guard(lock);
    for (auto& w : seen)
      if (!w.expired() && w.lock() != kept) return false;
    return Server->Count() == 0 && Server->ParkedCount() == 0;
  };
  size_t connected = 0;
  // Waits until every connection seen so far is gone, then forgets them (a
  // weak reference keeps the storage of an object made with make_shared).
  auto releaseAndForget = [&] {
    if (!WaitUntil(allReleased)) return false;
    std::lock_guard<std::mutex> guard(lock);
    connected += seen.size();
    std::vector<std::weak_ptr<TkztWSConnection>>().swap(seen);
    return true;
  };
  cycle(500);  // warms up the allocator and the thread machinery
  ASSERT_TRUE(WaitUntil(allReleased));

  // A connection the application kept after its disconnect and release:
  // writing to it neither reaches a peer nor touches freed memory.
  {
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->Disconnected.load());
    // A message is dropped, as on any disconnected connection; bytes
    // written below the framing raise.
    EXPECT_NO_THROW(kept->WriteData(std::string("late")));
    auto server = std::dynamic_pointer_cast<TkztWSConnectionServer>(kept);
    ASSERT_TRUE(server);
    EXPECT_THROW(server->WriteTransportBytes(TBytes{1, 2, 3}), Exception);
    kept.reset();
  }
  ASSERT_TRUE(releaseAndForget());
  const long residentBefore = ResidentKB();
  const size_t heapBefore = mallinfo2().uordblks;

  cycle(cycles);
  ASSERT_TRUE(releaseAndForget());
  const long residentAfter = ResidentKB();
  const size_t heapAfter = mallinfo2().uordblks;
  EXPECT_EQ(connected, size_t(500 + cycles));
  std::printf(
      "after %d more connect/disconnect cycles: resident %ld -> %ld kB, heap in use %zu -> %zu "
      "bytes\n",
      cycles, residentBefore, residentAfter, heapBefore, heapAfter);
  // Every connection object is gone (above). The heap in use is checked only
  // without sanitizers, which replace the allocator and keep freed memory in
  // quarantine; one kilobyte kept per connection would exceed the bound. The
  // resident size is printed, not checked: the allocator's per-thread arenas
  // move it by megabytes from run to run whatever the program keeps.
  if (!kSanitized) {
    EXPECT_LT(static_cast<long>(heapAfter) - static_cast<long>(heapBefore), 512 * 1024);
  }
}

}  // namespace
}  // namespace kzt
