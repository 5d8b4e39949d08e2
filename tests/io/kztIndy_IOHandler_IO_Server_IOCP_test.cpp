// threads
// The WebSocket server component served by the epoll engine: real peers,
// requests and frames split across passes, sign-in, groups and broadcast,
// peers that vanish, restarts, and the transport choice itself.
#include "io/kztIndy_IOHandler_IO_Server_IOCP.h"
#include "io/kztIndy_IOHandler_IO_Server_OpenSSL.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io/kztIndy_Scheduler_IO.h"
#include "server/kztWebSocket_Server.h"
#include "tests/support/kztTestProcess.h"
#include "tests/support/kztTestRawClient.h"
#include "tests/support/kztTestServer.h"
#include "tests/support/kztTestShell.h"
#include "tests/support/kztTestSockets.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using kzt::test::ClientFrame;
using kzt::test::Contains;
using kzt::test::CountEntries;
using kzt::test::RunShell;
using kzt::test::ShellQuote;
using kzt::test::TRawClient;
using kzt::test::WaitUntil;
using namespace std::chrono_literals;

// Reads the name of each thread of this process from /proc/self/task/<tid>/comm. A thread that
// ends between readdir and the open yields an empty name, which matches no non-empty prefix, so
// the race does no harm. The kernel keeps only 15 characters of a thread name, so a longer prefix
// would match nothing; the "Thread_IO " used below has 10.
size_t CountThreadsNamed(const std::string& APrefix) {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      // With the search position held at 0, rfind tests for a prefix only and does not scan the
      // rest of the name.
      if (name.rfind(APrefix, 0) == 0) ++n;
    }
    closedir(d);
  }
  return n;
}

// AExtra goes in just before the blank line that ends the head, so it must consist of whole header
// lines, each with its own CRLF. Without that CRLF the last one would swallow the blank line and
// the server would go on waiting for the head to end.
std::string UpgradeRequest(const std::string& AExtra = {}) {
  return "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         AExtra + "\r\n";
}

// An echo server on the engine, on 127.0.0.1 with a kernel-chosen port.
class TEngineServerFixture : public test::TLoopbackServerTest {
 protected:
  // Configures the server but does not start it: each test changes what it needs and then calls
  // Activate() itself. The two counters are atomic because the server's handlers raise them while
  // the test thread reads them.
  void SetUp() override {
    TLoopbackServerTest::SetUp();
    Server->GetIOHandlerOptions().IOHandlerType = iohEPOLL;
    Server->GetIOHandlerOptions().GetEPOLL().EPOLLThreads = 2;
    Server->OnMessage = [](TkztWSConnection* c, const std::string& t) { c->WriteData(t); };
    Server->OnBinary = [](TkztWSConnection* c, TMemoryStream& s) { c->WriteData(s); };
    Server->OnConnect = [this](TkztWSConnection*) { Connects++; };
    Server->OnDisconnect = [this](TkztWSConnection*, int32_t) { Disconnects++; };
    Server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
      rs.ContentType = "text/plain";
      std::string body;
      // A request without a body may have no stream, and the answer then ends after the path: GET
      // /page gives "hello /page", while POST /form with 0123456789 gives "hello /form
      // 0123456789". The stream is rewound first, because the read starts at its current position.
      if (rq.PostStream) {
        rq.PostStream->SetPosition(0);
        body.resize(size_t(rq.PostStream->GetSize()));
        rq.PostStream->ReadBuffer(body.data(), int64_t(body.size()));
      }
      rs.ContentText = "hello " + rq.Document + (body.empty() ? "" : " " + body);
    };
  }
  std::string Url() { return "ws://127.0.0.1:" + std::to_string(Port) + "/chat"; }

  std::atomic<int> Connects{0};
  std::atomic<int> Disconnects{0};
};

TEST_F(TEngineServerFixture, RealClientsExchangeEveryKindOfMessage) {
  // One script for every peer. The 70,000-character text is over 65,535 bytes, so without
  // compression its frame needs the 64-bit length form, which the short messages never reach. The
  // three fragments must come back as the single message "abcdef".
  const std::string steps = R"([{"send":"hello"},{"recv":1},{"send_hex":"00ff10"},{"recv":1},)"
                            R"({"send_fragments":["ab","cd","ef"]},{"recv":1},{"ping":"p1"},)"
                            R"({"send":")" +
                            std::string(70000, 'x') +
                            R"("},{"recv":1},{"close":4001,"reason":"bye"}])";
  const std::string dir = std::string(KZT_SOURCE_DIR) + "/tests/peers/";
  std::vector<std::pair<std::string, std::string>> peers{
      {"python3-websockets", "/usr/bin/python3 " + dir + "ws_peer.py"}};
  // The node peer takes part only where its ws module is installed; the python peer is always run.
  if (access((dir + "node_modules/ws/package.json").c_str(), R_OK) == 0)
    peers.push_back({"node-ws", "node " + dir + "ws_peer.js"});
  // The string is both the switch and the argument. The empty one starts with its terminating
  // zero, so compression is off; the other starts with a space, which turns it on and also
  // separates the option from the steps on the command line.
  for (const char* deflate : {"", " --deflate"}) {
    Server->SetActive(false);
    Server->GetExtensions().PerMessage_Deflate().Enabled = *deflate != 0;
    Activate();
    for (const auto& [name, command] : peers) {
      SCOPED_TRACE(name + deflate);
      std::string out =
          RunShell(command + " client " + Url() + " " + ShellQuote(steps) + deflate + " 2>&1");
      // The peers may print their JSON with or without a space after the colon, so the events are
      // compared with all spaces removed.
      std::string compact = out;
      std::erase(compact, ' ');
      EXPECT_TRUE(Contains(compact, R"("event":"open")")) << out.substr(0, 300);
      // The script closes with 4001, yet the closed event is expected to carry 1000: the code the
      // peer reports is not the one it sent.
      for (const char* expected : {R"("data":"hello")", R"("data":"00ff10")", R"("data":"abcdef")",
                                   R"("event":"pong")", R"("event":"closed","code":1000)"})
        EXPECT_TRUE(Contains(compact, expected)) << expected;
      EXPECT_TRUE(Contains(out, std::string(70000, 'x')));
      EXPECT_FALSE(Contains(compact, R"("event":"error")")) << out.substr(0, 300);
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return Server->Count() == 0; }));
}

TEST_F(TEngineServerFixture, HeadsFramesKeyBytesAndBodiesSplitAcrossPasses) {
  Activate();
  // An RFC 6455 upgrade and a frame, one byte per write.
  {
    TRawClient client(Port);
    client.SendBytewise(UpgradeRequest());
    EXPECT_TRUE(Contains(client.ReadUntil("\r\n\r\n"), "101 Switching Protocols"));
    client.SendBytewise(ClientFrame(1, "split frame"));
    // 0x81 is a final text frame and 0x0b its length, the 11 bytes of "split frame". Checking the
    // header together with the text shows that the echo came back as one unmasked frame, however
    // many reads the request took.
    EXPECT_TRUE(Contains(client.ReadUntil("split frame"),
                         "\x81\x0b"
                         "split frame"));
  }
  // Hixie-76: the eight key bytes come in later writes than the head.
  {
    TRawClient client(Port);
    client.Send(
        "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n"
        "Upgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
        "Origin: http://example.com\r\n\r\n");
    // The head is read in a pass of its own.
    ASSERT_TRUE(WaitUntil([&] { return kzt::test::PeerHasReadAll(client.Socket()); },
                          kzt::test::kEventBound));
    // These eight bytes follow the blank line and no Content-Length announces them, so the server
    // has to know from the key headers that the request is not complete yet. The 16-byte answer is
    // an MD5 digest that covers them, and comes out right only if all eight were collected in
    // order.
    client.SendBytewise("^n:ds[4U");
    std::string got = client.ReadUntil("8jKS'y:G*Co,Wxa-");
    EXPECT_TRUE(Contains(got, "HTTP/1.1 101 WebSocket Protocol Handshake\r\n")) << got;
    EXPECT_TRUE(Contains(got, "8jKS'y:G*Co,Wxa-")) << got;
  }
  // A request body that trickles in after its head.
  {
    TRawClient client(Port);
    client.Send(
        "POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(WaitUntil([&] { return kzt::test::PeerHasReadAll(client.Socket()); },
                          kzt::test::kEventBound));
    // The ten bytes match the Content-Length of 10. The handler echoes the body, so an answer
    // given before the last byte came would lack part of the digits and fail the check below.
    client.SendBytewise("0123456789");
    std::string got = client.ReadUntil("0123456789");
    EXPECT_TRUE(Contains(got, "200 OK")) << got;
    EXPECT_TRUE(Contains(got, "hello /form 0123456789")) << got;
  }
  // curl, a peer nobody here wrote.
  EXPECT_EQ(RunShell("curl -s -m 10 http://127.0.0.1:" + std::to_string(Port) + "/page"),
            "hello /page");
  // With --data curl sends a POST. The -m 10 limit turns a server that never answers into an empty
  // output and a failed comparison instead of a hang.
  EXPECT_EQ(RunShell("curl -s -m 10 --data abc http://127.0.0.1:" + std::to_string(Port) + "/p"),
            "hello /p abc");
}

TEST_F(TEngineServerFixture, SignInGroupsAndBroadcastReachEveryPeer) {
  auto& auth = Server->GetAuthentication();
  auth.Enabled = true;
  auth.GetBasic().Enabled = true;
  auth.GetAuthUsers().Add("alice=secret");
  // This replaces the fixture's handler, so it has to count as well. The peer joins the group
  // before the counter goes up: once Connects reads 40, all 40 are in "room" and the group
  // broadcast can miss none of them.
  Server->OnConnect = [this](TkztWSConnection* c) {
    Server->GetGroups().Add("room", c);
    Connects++;
  };
  Activate();
  // Refused without credentials, admitted with them (Basic YWxpY2U6c2VjcmV0 is alice:secret).
  {
    TRawClient refused(Port);
    refused.Send(UpgradeRequest());
    // Any refusal will do here, be it an error status, a close or three seconds of silence; only a
    // 101 fails.
    EXPECT_FALSE(Contains(refused.ReadUntil("\r\n\r\n", 3s), "101 Switching"));
  }
  constexpr int kPeers = 40;
  std::vector<std::unique_ptr<TRawClient>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<TRawClient>(Port));
    peers.back()->Send(UpgradeRequest("Authorization: Basic YWxpY2U6c2VjcmV0\r\n"));
    ASSERT_TRUE(Contains(peers.back()->ReadUntil("\r\n\r\n"), "101 Switching")) << i;
  }
  // A peer that has read its 101 does not prove that OnConnect has already run for it, so the
  // broadcasts wait for the counter.
  ASSERT_TRUE(WaitUntil([&] { return Connects.load() == kPeers; }));
  Server->GetGroups().BroadCast("*", "to the room");
  Server->Broadcast("to everyone", "", "", "", "");
  for (auto& peer : peers) {
    // Reading stops at the second text, so the group message has to arrive ahead of it on each
    // connection; the check thus covers the order of the two sends too.
    std::string got = peer->ReadUntil("to everyone");
    EXPECT_TRUE(Contains(got, "to the room")) << got;
    EXPECT_TRUE(Contains(got, "to everyone")) << got;
  }
}

TEST_F(TEngineServerFixture, VanishedPeersLeaveNoConnectionOrDescriptor) {
  Activate();
  // Taken after Activate(), so that the listening socket and the engine's own descriptors are part
  // of the baseline.
  const size_t fds = CountEntries("/proc/self/fd");
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<TRawClient>> peers;
    for (int i = 0; i < 30; ++i) {
      peers.push_back(std::make_unique<TRawClient>(Port));
      peers.back()->Send(UpgradeRequest());
      ASSERT_TRUE(Contains(peers.back()->ReadUntil("\r\n\r\n"), "101"));
    }
    ASSERT_TRUE(WaitUntil([&] { return Server->Count() == 30; }));
    // Half die with a reset, half vanish in the middle of a frame.
    for (size_t i = 0; i < peers.size(); ++i) {
      // Fifteen peers go each way. Both calls must also close the client's own descriptor, since
      // the peers vector is still alive when the descriptor count is compared with the baseline.
      if (i % 2 == 0) {
        peers[i]->Reset();
      } else {
        // A masked frame for "half" is 2 header bytes, 4 mask bytes and 4 payload bytes. Four
        // bytes therefore stop in the middle of the mask, and the server is left waiting for six
        // more that never come.
        peers[i]->Send(ClientFrame(1, "half").substr(0, 4));
        peers[i]->Close();
      }
    }
    EXPECT_TRUE(WaitUntil([&] { return Server->Count() == 0; }));
    // Freed connection objects are let go by the server's timer; the
    // descriptors close when the engine releases each connection.
    EXPECT_TRUE(WaitUntil([&] { return CountEntries("/proc/self/fd") == fds; }))
        << CountEntries("/proc/self/fd") << " descriptors, " << fds << " before";
  }
  // Two rounds of 30 peers: OnDisconnect must have run once for each, whether it was reset or
  // closed within a frame.
  EXPECT_EQ(Disconnects.load(), 60);
}

TEST_F(TEngineServerFixture, RestartWithPeersConnectedLeavesNoThread) {
  Activate();
  // One full start and stop comes before the count, so that a thread which is created at the first
  // start and outlives the stop belongs to the baseline and is not taken for a leak.
  Server->SetActive(false);
  const size_t tasks = CountEntries("/proc/self/task");
  for (int cycle = 0; cycle < 3; ++cycle) {
    Activate();
    std::vector<std::unique_ptr<TRawClient>> peers;
    for (int i = 0; i < 10; ++i) {
      peers.push_back(std::make_unique<TRawClient>(Port));
      peers.back()->Send(UpgradeRequest());
      ASSERT_TRUE(Contains(peers.back()->ReadUntil("\r\n\r\n"), "101"));
    }
    Server->SetActive(false);
    // Checked without waiting: SetActive(false) must have released all ten connections by the time
    // it returns.
    EXPECT_EQ(Server->Count(), 0);
    for (auto& peer : peers) {
      // With an empty text the read goes on until the server closes the connection or the bound
      // runs out, and PeerClosed tells which of the two it was.
      peer->ReadUntil("", kzt::test::kEventBound);
      EXPECT_TRUE(peer->PeerClosed);
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return CountEntries("/proc/self/task") == tasks; }));
}

TEST_F(TEngineServerFixture, HeartBeatDropsASilentPeerAndKeepsAnAnsweringOne) {
  Server->GetHeartBeat().Enabled = true;
  Server->GetHeartBeat().Interval = 1;
  Server->GetHeartBeat().Timeout = 2;
  Activate();
  // Written by the python thread and read only after its join, so it needs no lock.
  std::string pythonOut;
  std::thread python([&] {
    pythonOut = RunShell("/usr/bin/python3 " + std::string(KZT_SOURCE_DIR) +
                         "/tests/peers/ws_peer.py client " + Url() + " '[{\"recv\":1}]' 2>&1");
  });
  // The python peer starts slowly on a busy machine; the silent one comes
  // after it, or it could be dropped before the python peer is there.
  if (!WaitUntil([&] { return Server->Count() == 1; }, 60s)) {
    ADD_FAILURE() << "the python peer did not connect";
    // The thread must be joined on this path too, because destroying a joinable std::thread ends
    // the process. For the same reason the checks that follow, up to the join, are EXPECTs: a
    // failed ASSERT would return past it.
    python.join();
    return;
  }
  TRawClient silent(Port);  // upgrades, then never answers a ping
  silent.Send(UpgradeRequest());
  EXPECT_TRUE(Contains(silent.ReadUntil("\r\n\r\n"), "101"));
  EXPECT_TRUE(WaitUntil([&] { return Server->Count() == 2; }, kzt::test::kEventBound));
  silent.ReadUntil("", kzt::test::kEventBound);  // pings arrive; then the server gives up on it
  EXPECT_TRUE(silent.PeerClosed);
  // The peer sees its socket shut down; the engine then releases the connection.
  EXPECT_TRUE(WaitUntil([&] { return Server->Count() == 1; }));
  // The python script waits for exactly one message, and this is it; the join has to come after
  // the broadcast or it would wait for a peer that has nothing to receive.
  Server->Broadcast("still here", "", "", "", "");
  python.join();
  EXPECT_TRUE(Contains(pythonOut, R"("data": "still here")")) << pythonOut;
}

// Headless Chromium loads a page from the server over HTTP, echoes a 200 KB
// text over a WebSocket, and reports the length it got back by asking for
// "/result?N": all three through the engine.
TEST_F(TEngineServerFixture, HeadlessChromiumLoadsAPageAndEchoesOverWebSocket) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium not installed";
  std::mutex lock;
  std::string result;  // guarded by lock
  Server->OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
    rs.ContentType = "text/html";
    // For "/result?200000" Document is "/result" and QueryParams is "200000". A socket error in
    // the page arrives as "error", which ends the wait at once and fails the final comparison. Any
    // other path gets the page.
    if (rq.Document == "/result") {
      std::lock_guard<std::mutex> guard(lock);
      result = rq.QueryParams;
      return;
    }
    rs.ContentText =
        "<html><body><script>"
        "const ws = new WebSocket('ws://' + location.host + '/chat');"
        "ws.onopen = () => ws.send('x'.repeat(200000));"
        "ws.onmessage = (e) => { ws.close(1000); location.href = '/result?' + e.data.length; };"
        "ws.onerror = () => { location.href = '/result?error'; };"
        "</script></body></html>";
  };
  Activate();
  const std::string page = "http://127.0.0.1:" + std::to_string(Port) + "/page";
  // The server's threads do not exist in the child, and a lock one of them held would stay locked
  // there. The child therefore only redirects its output and calls exec, with the page address
  // built beforehand; _exit leaves without running the parent's exit handlers.
  const pid_t browser = fork();
  ASSERT_GE(browser, 0);
  if (browser == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl("/usr/bin/timeout", "timeout", "40", "/usr/bin/chromium", "--headless", "--no-sandbox",
          "--disable-gpu", "--no-first-run", page.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const bool reported = WaitUntil(
      [&] {
        std::lock_guard<std::mutex> guard(lock);
        return !result.empty();
      },
      40s);
  // The child is the timeout program, which passes the signal on to the browser. Stopping and
  // reaping it comes before the ASSERT, so that a failed run leaves no process behind.
  kill(browser, SIGTERM);
  waitpid(browser, nullptr, 0);
  ASSERT_TRUE(reported);
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(result, "200000");
}

TEST(EngineTransportChoice, OptionGroupsBindingsAndRefusals) {
  struct TCase {
    const char* Name;
    TwsIOHandler Type;
    int Threads;  // IO threads expected
  } cases[] = {{"epoll takes its own thread count", iohEPOLL, 3},
               {"the completion-port alias takes the IOCP group", iohIOCP, 2}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Threads of that name which already exist are subtracted, so only those this server starts
    // are compared.
    const size_t before = CountThreadsNamed("Thread_IO ");
    TkztWebSocketHTTPServer server;
    server.SetPort(0);
    auto& b = server.GetBindings().Add();
    b.IP = "127.0.0.1";
    b.Port = 0;
    server.GetIOHandlerOptions().IOHandlerType = c.Type;
    // Both groups are filled in each case, with different counts, so the number of running threads
    // shows which group was used: 3 for the epoll type, 2 for the alias.
    server.GetIOHandlerOptions().GetEPOLL().EPOLLThreads = 3;
    server.GetIOHandlerOptions().GetIOCP().IOCPThreads = 2;
    server.SetActive(true);
    ASSERT_TRUE(server.GetActive());
    EXPECT_TRUE(dynamic_cast<TkztIdSchedulerOfIO*>(server.GetIndyServer()->Scheduler.get()));
    EXPECT_TRUE(dynamic_cast<TkztIdServerIOHandlerIOCP*>(server.GetIndyServer()->IOHandler.get()));
    EXPECT_TRUE(WaitUntil([&] { return CountThreadsNamed("Thread_IO ") == before + c.Threads; }));
    // The one IPv4 binding got an IPv6 companion where the system has IPv6.
    const int probe = socket(AF_INET6, SOCK_STREAM, 0);
    // Where the system has no IPv6 the socket call fails and the companion binding is not
    // expected.
    if (probe >= 0) {
      close(probe);
      ASSERT_EQ(server.GetBindings().Count(), 2u);
      EXPECT_EQ(server.GetBindings()[1].IPVersion, Id_IPv6);
    }
    // Back to the default transport: neither the engine nor its scheduler stays.
    server.SetActive(false);
    // The type is changed while the server is stopped, and the next start has to replace both
    // objects. A null pointer also casts to null, so the checks hold too if the default transport
    // has no scheduler object at all.
    server.GetIOHandlerOptions().IOHandlerType = iohDefault;
    server.SetActive(true);
    EXPECT_FALSE(dynamic_cast<TkztIdSchedulerOfIO*>(server.GetIndyServer()->Scheduler.get()));
    EXPECT_FALSE(dynamic_cast<TkztIdServerIOHandlerIOCP*>(server.GetIndyServer()->IOHandler.get()));
    server.SetActive(false);
  }
  // TLS on the engine: the TLS handler is the engine's, with the engine's settings.
  TkztWebSocketHTTPServer tls;
  tls.GetIOHandlerOptions().IOHandlerType = iohEPOLL;
  tls.GetIOHandlerOptions().GetEPOLL().EPOLLThreads = 3;
  tls.SetSSL(true);
  auto* handler = dynamic_cast<TkztIdServerIOHandlerOpenSSLIOCP*>(tls.GetSSLIOHandler().get());
  ASSERT_NE(handler, nullptr);
  // The server has not been started here, so the thread count must have reached the handler's
  // engine through configuration alone.
  EXPECT_EQ(handler->Engine().GetThreads(), 3);
  // Stopping a server that never listened makes no engine.
  handler->StopListening();
  EXPECT_EQ(handler->Engine().IOEngine(), nullptr);
  EXPECT_FALSE(tls.GetActive());
}

}  // namespace
}  // namespace kzt
