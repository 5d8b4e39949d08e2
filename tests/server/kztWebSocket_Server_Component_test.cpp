// threads
// The server component against real peers on loopback: python3-websockets,
// node 'ws', curl and raw sockets for what those clients never send.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
using kzt::test::ShellQuote;
using kzt::test::WaitUntil;
using namespace std::chrono_literals;
using test::ClientFrame;
using test::Contains;
using test::TRawClient;

std::string UpgradeRequest(const std::string& AExtra, const std::string& APath = "/chat") {
  return "GET " + APath +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         AExtra + "\r\n";
}

int CountEntries(const char* ADir) {
  int n = 0;
  if (DIR* d = opendir(ADir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// An echo server on 127.0.0.1, port chosen by the kernel, that records its events.
class TServerFixture : public test::TLoopbackServerTest {
 protected:
  void SetUp() override {
    TLoopbackServerTest::SetUp();
    Server->OnMessage = [](TkztWSConnection* c, const std::string& t) { c->WriteData(t); };
    Server->OnBinary = [](TkztWSConnection* c, TMemoryStream& s) { c->WriteData(s); };
    Server->OnConnect = [this](TkztWSConnection* c) { Record("connect " + c->Protocol); };
    Server->OnDisconnect = [this](TkztWSConnection*, int32_t code) {
      Record("disconnect " + std::to_string(code));
    };
    Server->OnError = [this](TkztWSConnection*, const std::string& e) { Record("error " + e); };
    Server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
      rs.ContentType = "text/plain";
      rs.ContentText = "hello " + rq.Document;
    };
  }

  void Record(const std::string& AEvent) {
    std::lock_guard<std::mutex> lock(FLock);
    FEvents.push_back(AEvent);
  }
  bool HasEvent(const std::string& AEvent) {
    return WaitUntil([&] {
      std::lock_guard<std::mutex> lock(FLock);
      for (const std::string& e : FEvents)
        if (e == AEvent) return true;
      return false;
    });
  }
  std::string Url(const std::string& APath = "/chat") {
    return "ws://127.0.0.1:" + std::to_string(Port) + APath;
  }

 private:
  std::mutex FLock;
  std::vector<std::string> FEvents;  // guarded by FLock
};

struct TPeer {
  const char* Name;
  std::string Command;
};

std::vector<TPeer> Peers() {
  const std::string dir = std::string(KZT_SOURCE_DIR) + "/tests/peers/";
  std::vector<TPeer> peers{{"python3-websockets", "/usr/bin/python3 " + dir + "ws_peer.py"}};
  // The node package is installed by tests/peers/install-node-peers.sh.
  if (access((dir + "node_modules/ws/package.json").c_str(), R_OK) == 0)
    peers.push_back({"node-ws", "node " + dir + "ws_peer.js"});
  else
    std::printf("node 'ws' not installed: the node peer is skipped\n");
  return peers;
}

TEST_F(TServerFixture, RealClientsExchangeEveryKindOfMessage) {
  const std::string steps = R"([{"send":"héllo"},{"recv":1},{"send_hex":"00ff10"},{"recv":1},)"
                            R"({"send_fragments":["ab","cd","ef"]},{"recv":1},{"ping":"p1"},)"
                            R"({"send":")" +
                            std::string(70000, 'x') +
                            R"("},{"recv":1},{"close":4001,"reason":"bye"}])";
  for (const char* deflate : {"", " --deflate"}) {
    // Settings change while the server is stopped; connection threads read them.
    Server->SetActive(false);
    Server->GetExtensions().PerMessage_Deflate().Enabled = *deflate != 0;
    Activate();
    for (const TPeer& peer : Peers()) {
      SCOPED_TRACE(std::string(peer.Name) + deflate);
      std::string out =
          RunShell(peer.Command + " client " + Url() + " " + ShellQuote(steps) + deflate + " 2>&1");
      EXPECT_TRUE(Contains(out, R"("event": "open")") || Contains(out, R"("event":"open")")) << out;
      if (*deflate) {
        EXPECT_TRUE(Contains(out, "permessage-deflate")) << out;
      }
      for (const char* expected : {R"("data": "h\u00e9llo")", R"("data": "00ff10")",
                                   R"("data": "abcdef")", R"("event": "pong")"}) {
        std::string compact = expected;
        std::erase(compact, ' ');
        if (std::string(peer.Name) == "node-ws" && Contains(compact, "\\u00e9"))
          compact = R"("data":"héllo")";
        EXPECT_TRUE(Contains(out, expected) || Contains(out, compact)) << expected << "\n" << out;
      }
      EXPECT_TRUE(Contains(out, std::string(70000, 'x'))) << out.substr(0, 300);
      EXPECT_FALSE(Contains(out, R"("event": "error")") || Contains(out, R"("event":"error")"))
          << out;
      // The server answers the client's close, so the client's close is orderly.
      EXPECT_TRUE(Contains(out, R"("event": "closed", "code": 1000)") ||
                  Contains(out, R"("event":"closed","code":1000)"))
          << out.substr(out.size() > 300 ? out.size() - 300 : 0);
      EXPECT_TRUE(HasEvent("disconnect 4001"));
    }
  }
}

TEST_F(TServerFixture, SubprotocolsOriginsAndHandshakeLines) {
  Server->RegisterProtocol("chat");
  Server->RegisterProtocol("superchat");
  Server->GetSecurityOptions().OriginsAllowed = "https://*.example.org, http://localhost:*";
  Server->OnHandshake = [](TkztWSConnection*, TStrings& h) { h.Add("X-Extra: 1"); };
  Activate();

  struct TCase {
    const char* Name;
    std::string Extra;
    std::string Expect;  // in the answer; empty: refused without an answer
    std::string Error;
  } cases[] = {
      {"client order wins, blanks trimmed", "Sec-WebSocket-Protocol: other, superchat, chat\r\n",
       "Sec-WebSocket-Protocol: superchat\r\n", ""},
      {"no protocol offered: no protocol line", "", "X-Extra: 1\r\n\r\n", ""},
      {"unknown protocol", "Sec-WebSocket-Protocol: x, y\r\n", "",
       "error Error Protocol: x\ny not supported."},
      {"allowed origin", "Origin: https://www.example.org\r\n",
       "Server: kztWebSockets 2023.2.0\r\nX-Extra: 1\r\n", ""},
      {"refused origin", "Origin: https://evil.test\r\n", "",
       "error Origin https://evil.test not allowed"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRawClient client(Port);
    client.Send(UpgradeRequest(c.Extra));
    std::string answer =
        client.ReadUntil(c.Expect.empty() ? "" : "\r\n\r\n", kzt::test::kEventBound);
    if (c.Expect.empty()) {
      EXPECT_TRUE(answer.empty()) << answer;
      EXPECT_TRUE(HasEvent(c.Error));
    } else {
      EXPECT_TRUE(Contains(answer, "HTTP/1.1 101 Switching Protocols\r\n")) << answer;
      EXPECT_TRUE(Contains(answer, "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"));
      EXPECT_TRUE(Contains(answer, c.Expect)) << answer;
      if (c.Extra.empty()) {
        EXPECT_FALSE(Contains(answer, "Sec-WebSocket-Protocol"));
      }
    }
  }

  // A real client whose origin is refused sees the connection fail.
  std::string out = RunShell("/usr/bin/python3 " + std::string(KZT_SOURCE_DIR) +
                             "/tests/peers/ws_peer.py client " + Url() + " '[]' --header " +
                             ShellQuote("Origin: http://evil.test") + " 2>&1");
  EXPECT_TRUE(Contains(out, R"("event": "error")")) << out;
  EXPECT_TRUE(HasEvent("error Origin http://evil.test not allowed"));
}

TEST_F(TServerFixture, RequestHeadersAreReadableByNameAfterTheUpgrade) {
  // What the request and the answer said stays readable once the connection is
  // upgraded, although the connection keeps them in a smaller form (the header
  // list is made from the request's lines, and the answer's list from its
  // written text, only when asked for). Each message names one thing to read;
  // what was read goes to the event list as "tag name=value" (the server's
  // messages would be compressed).
  Server->GetExtensions().PerMessage_Deflate().Enabled = true;
  Server->OnHandshake = [](TkztWSConnection*, TStrings& h) { h.Add("X-Extra: 1"); };
  auto read = [](TkztWSConnection* c, const std::string& AWhat) -> std::string {
    auto* connection = dynamic_cast<TkztWSConnectionServer*>(c);
    if (!connection) return "?";
    if (AWhat == "request line")
      return connection->RequestLines.empty() ? "" : connection->RequestLines.front();
    if (AWhat == "url") return connection->GetURL();
    if (AWhat == "protocol") return connection->Protocol;
    if (AWhat == "origin")
      return connection->GetHandShake() ? connection->GetHandShake()->Origin : "?";
    std::string joined;
    if (AWhat == "extensions") {
      for (const std::string& name : connection->GetExtensions().List())
        joined += (joined.empty() ? "" : ",") + name;
      return joined;
    }
    if (AWhat == "answer") {
      // Read twice: the list made from the kept text is the one handed out again.
      (void)connection->GetHeadersResponse().Count();
      for (const std::string& line : connection->GetHeadersResponse()) joined += line + "|";
      return joined;
    }
    return connection->GetHeadersRequest().Values(AWhat);
  };
  Server->OnConnect = [&](TkztWSConnection* c) { Record("connect " + read(c, "X-Tag")); };
  Server->OnMessage = [&](TkztWSConnection* c, const std::string& t) {
    Record(read(c, "X-Tag") + " " + t + "=" + read(c, t));
  };
  Server->RegisterProtocol("chat");  // takes the events set above
  for (TwsIOHandler engine : {iohDefault, iohEPOLL}) {
    const std::string tag = engine == iohEPOLL ? "on-the-engine" : "thread-per-connection";
    SCOPED_TRACE(tag);
    Server->SetActive(false);
    Server->GetIOHandlerOptions().IOHandlerType = engine;
    Activate();
    TRawClient client(Port);
    client.Send(UpgradeRequest("X-Tag: " + tag +
                                   "\r\nX-Other: two words\r\nOrigin: http://localhost:1\r\n"
                                   "Sec-WebSocket-Protocol: chat\r\n"
                                   "Sec-WebSocket-Extensions: permessage-deflate\r\n",
                               "/chat?room=1"));
    const std::string head = client.ReadUntil("\r\n\r\n");
    ASSERT_TRUE(Contains(head, "101 Switching Protocols")) << head;
    std::string answer = head.substr(0, head.size() - 2);
    for (size_t at = 0; (at = answer.find("\r\n", at)) != std::string::npos;)
      answer.replace(at, 2, "|");
    const struct {
      std::string What, Value;
    } cases[] = {
        {"X-Other", "two words"},
        {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
        {"request line", "GET /chat?room=1 HTTP/1.1"},
        {"url", "/chat?room=1"},
        {"protocol", "chat"},
        {"origin", "http://localhost:1"},
        {"extensions", "permessage-deflate"},
        {"answer", answer},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(k.What);
      client.Send(ClientFrame(1, k.What));
      EXPECT_TRUE(HasEvent(tag + " " + k.What + "=" + k.Value));
    }
    EXPECT_TRUE(HasEvent("connect " + tag));
  }
}

TEST_F(TServerFixture, HeadsSplitByPausesAndBytesAfterTheHead) {
  Server->RequestHeadTimeOut = 300;
  Activate();

  // A head that arrives in pieces is classified only when it is whole, and a
  // frame sent together with its last piece is read, not lost.
  {
    TRawClient client(Port);
    std::string request = UpgradeRequest("");
    client.Send(request.substr(0, 20));
    // The peer's pauses under test: inside the head, longer than ReadTimeOut.
    std::this_thread::sleep_for(50ms);
    client.Send(request.substr(20, 40));
    std::this_thread::sleep_for(50ms);
    client.Send(request.substr(60) + ClientFrame(1, "early"));
    std::string got = client.ReadUntil("early");
    EXPECT_TRUE(Contains(got, "101 Switching Protocols")) << got;
    EXPECT_TRUE(Contains(got,
                         "\x81\x05"
                         "early"))
        << got;
  }

  // Hixie-76: key bytes and a first frame in the same write as the head.
  {
    TRawClient client(Port);
    client.Send(
        "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n"
        "Upgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
        "Origin: http://example.com\r\n\r\n^n:ds[4U" +
        std::string("\x00hixie\xff", 7));
    std::string got = client.ReadUntil(std::string("\x00hixie\xff", 7));
    EXPECT_TRUE(Contains(got, "HTTP/1.1 101 WebSocket Protocol Handshake\r\n")) << got;
    EXPECT_TRUE(Contains(got, "Sec-WebSocket-Location: ws://example.com/demo\r\n")) << got;
    EXPECT_TRUE(Contains(got, "Sec-WebSocket-Protocol: *\r\n")) << got;
    EXPECT_TRUE(Contains(got, "\r\n\r\n8jKS'y:G*Co,Wxa-")) << got;
    // A frame sent on its own after the upgrade is answered too.
    const std::string frame = std::string(1, '\0') + "again\xff";
    client.Send(frame);
    EXPECT_TRUE(Contains(client.ReadUntil(frame), frame));
  }

  // A peer that stops half-way through its head is dropped without an answer.
  {
    TRawClient client(Port);
    client.Send("GET /slow HTTP/1.1\r\nHost: x\r\n");
    std::string got = client.ReadUntil("", kzt::test::kEventBound);
    EXPECT_TRUE(got.empty()) << got;
    EXPECT_TRUE(client.PeerClosed);
  }
}

TEST_F(TServerFixture, DispatcherRows) {
  Server->OnUnknownProtocol = [](TkztWSConnection* c, bool& accept) {
    c->Transport.store(trpTCP);
    c->AddTCPEndOfFrame('\n');
    accept = true;
  };
  Server->GetAuthentication().Enabled = true;
  Server->GetFallBack().GetServerSentEvents().Enabled = true;
  Server->OnAuthentication = [](TkztWSConnection* c, const std::string&, const std::string&,
                                bool& ok) { ok = c->GetURL() != "/chat?token=bad"; };
  Activate();

  // curl reaches OnCommandGet; the connection closes after the answer.
  EXPECT_EQ(RunShell("curl -s -m 10 http://127.0.0.1:" + std::to_string(Port) + "/page"),
            "hello /page");
  // A version token inside the path is no version: the request is refused.
  {
    TRawClient client(Port);
    std::string request = UpgradeRequest("", "/HTTP/1.1");
    request.replace(request.find(" HTTP/1.1\r\n"), 9, " HTTP/1.0");
    client.Send(request);
    client.ReadUntil("", kzt::test::kEventBound);
    EXPECT_TRUE(client.Received.empty()) << client.Received;
    EXPECT_TRUE(HasEvent("error Error Decoding Header: GET"));
  }
  // The authentication gate covers upgrades.
  {
    TRawClient client(Port);
    client.Send(UpgradeRequest("", "/chat?token=bad"));
    client.ReadUntil("", kzt::test::kEventBound);
    EXPECT_TRUE(client.Received.empty()) << client.Received;
    EXPECT_TRUE(HasEvent("error Authentication Denied"));
    TRawClient good(Port);
    good.Send(UpgradeRequest("", "/chat?token=good"));
    EXPECT_TRUE(Contains(good.ReadUntil("\r\n\r\n"), "101 Switching Protocols"));
  }
  // ... and event streams, once they are enabled.
  {
    TRawClient client(Port);
    client.Send("GET /chat?token=bad HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n");
    client.ReadUntil("", kzt::test::kEventBound);
    EXPECT_TRUE(client.Received.empty()) << client.Received;
  }
  // Flash policy request with Flash off: closed without an answer.
  {
    TRawClient client(Port);
    client.Send(std::string("<policy-file-request/>\0", 23));
    client.ReadUntil("", kzt::test::kEventBound);
    EXPECT_TRUE(client.Received.empty());
    EXPECT_TRUE(client.PeerClosed);
  }
  // Anything else: the unknown-protocol handler takes it as raw TCP.
  {
    TRawClient client(Port);
    client.Send("HELLO raw\n");
    EXPECT_EQ(client.ReadUntil("\n"), "HELLO raw\n");  // echoed as it came
  }
}

class TServerLifecycle : public TServerFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(TServerLifecycle, StartStopRestartLeaveNothingBehind) {
  Server.reset();
  const int threadsBefore = CountEntries("/proc/self/task");
  const int fdsBefore = CountEntries("/proc/self/fd");
  SetUp();
  Server->SetThreadPool(GetParam());
  Server->GetThreadPoolOptions().PoolSize = 2;
  std::atomic<int> startups{0};
  std::atomic<int> shutdowns{0};
  Server->OnStartup = [&](TkztWSServer_Indy_Base*) { ++startups; };
  Server->OnShutdown = [&](TkztWSServer_Indy_Base*) { ++shutdowns; };
  Activate();
  {
    std::vector<std::unique_ptr<TRawClient>> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<TRawClient>(Port));
      clients.back()->Send(UpgradeRequest(""));
      ASSERT_TRUE(Contains(clients.back()->ReadUntil("\r\n\r\n"), "101"));
    }
    EXPECT_TRUE(WaitUntil([&] { return Server->Count() == 4; }));

    Server->ReStart();
    // The clients of the first run are dropped by the restart.
    for (auto& c : clients) {
      c->ReadUntil("", kzt::test::kEventBound);
      EXPECT_TRUE(c->PeerClosed);
    }
    ASSERT_TRUE(WaitUntil([&] { return startups == 2; }));
    EXPECT_EQ(shutdowns, 1);
    // The startup event comes from inside the activation, before it ends.
    EXPECT_TRUE(WaitUntil([&] { return Server->GetActive(); }));
    TRawClient again(Port);
    again.Send(UpgradeRequest(""));
    EXPECT_TRUE(Contains(again.ReadUntil("\r\n\r\n"), "101"));

    Server->Stop();
    EXPECT_TRUE(WaitUntil([&] { return shutdowns == 2 && !Server->GetActive(); }));
    again.ReadUntil("", kzt::test::kEventBound);
    EXPECT_TRUE(again.PeerClosed);
    Server->Start();
    EXPECT_TRUE(WaitUntil([&] { return startups == 3; }));
    TRawClient third(Port);
    third.Send(UpgradeRequest(""));
    EXPECT_TRUE(Contains(third.ReadUntil("\r\n\r\n"), "101"));
    // Freed while a client is connected and a start is under way.
    Server->ReStart();
    Server.reset();
  }
  EXPECT_TRUE(WaitUntil([&] {
    return CountEntries("/proc/self/task") == threadsBefore &&
           CountEntries("/proc/self/fd") == fdsBefore;
  })) << CountEntries("/proc/self/task")
      << " threads, " << CountEntries("/proc/self/fd") << " descriptors";
}

INSTANTIATE_TEST_SUITE_P(ThreadPerConnectionAndPool, TServerLifecycle, ::testing::Bool());

TEST_F(TServerFixture, SilentPeersAreDroppedAfterReadEmptySource) {
  Server->ReadEmptySource = 3;
  Activate();
  TRawClient silent(Port);
  silent.ReadUntil("", kzt::test::kEventBound);  // three empty passes of ReadTimeOut each
  EXPECT_TRUE(silent.PeerClosed);
  EXPECT_TRUE(WaitUntil([&] { return Server->Count() == 0; }));
}

// Queued writes leave on the connection's thread: at every queue level the
// echo, a binary echo and a server ping reach the peer.
TEST_F(TServerFixture, QueuedWritesAreFlushedAtEveryLevel) {
  for (TwsQueueMsgLevels level : {qmLevel0, qmLevel1, qmLevel2}) {
    SCOPED_TRACE(level);
    Server->SetActive(false);
    TkztWSQueueServer_Options& queues = Server->GetQueueOptions();
    queues.Text().Level = level;
    queues.Binary().Level = level;
    queues.Ping().Level = level;
    Activate();
    TRawClient client(Port);
    client.Send(UpgradeRequest(""));
    ASSERT_TRUE(Contains(client.ReadUntil("\r\n\r\n"), "101 Switching Protocols"));
    client.Send(ClientFrame(1, "hi") + ClientFrame(2, "bin"));
    EXPECT_TRUE(Contains(client.ReadUntil("\x82\x03"
                                          "bin"),
                         "\x81\x02hi"));
    Server->PingAll("p");
    EXPECT_TRUE(Contains(client.ReadUntil("\x89\x01p"), "\x89\x01p"));
  }
}

// The handshake never waits for the main thread: with a dispatcher that
// nobody pumps, upgrades complete, and a handler runs on the connection's thread.
TEST_F(TServerFixture, HandshakeDoesNotWaitForTheMainThread) {
  MainThread::Install();
  Server->SetNotifyEvents(neAsynchronous);
  Activate();
  {
    TRawClient client(Port);
    client.Send(UpgradeRequest(""));
    EXPECT_TRUE(Contains(client.ReadUntil("\r\n\r\n"), "101 Switching Protocols"));
  }
  std::atomic<int> calls{0}, onMain{0};
  Server->SetActive(false);
  Server->OnHandshake = [&](TkztWSConnection*, TStrings& AHeaders) {
    ++calls;
    if (MainThread::IsMainThread()) ++onMain;
    AHeaders.Add("X-Handshake: 1");
  };
  Activate();
  {
    TRawClient client(Port);
    client.Send(UpgradeRequest(""));
    EXPECT_TRUE(Contains(client.ReadUntil("\r\n\r\n"), "X-Handshake: 1\r\n"));
  }
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(onMain.load(), 0);
  Server->SetActive(false);
  MainThread::Shutdown();
}

// TCPKeepAlive reaches every accepted socket (Linux takes whole seconds).
TEST_F(TServerFixture, TCPKeepAliveIsAppliedToAcceptedSockets) {
  struct TSeen {
    int KeepAlive = -1, Idle = -1, Interval = -1;
  };
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    Server->SetActive(false);
    Server->GetTCPKeepAlive().Enabled = enabled;
    Server->GetTCPKeepAlive().Time = 7000;
    Server->GetTCPKeepAlive().Interval = 3000;
    std::mutex lock;
    std::optional<TSeen> seen;
    Server->OnTCPConnect = [&](TkztWSConnection* AConnection, bool&) {
      auto* server = static_cast<TkztWSConnectionServer*>(AConnection);
      const int fd = server->Context->Binding()->Handle();
      TSeen s;
      socklen_t size = sizeof(int);
      getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &s.KeepAlive, &size);
      getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &s.Idle, &size);
      getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &s.Interval, &size);
      std::lock_guard<std::mutex> guard(lock);
      seen = s;
    };
    Activate();
    TRawClient client(Port);
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> guard(lock);
      return seen.has_value();
    }));
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(seen->KeepAlive != 0, enabled);
    if (enabled) {
      EXPECT_EQ(seen->Idle, 7);
      EXPECT_EQ(seen->Interval, 3);
    }
    client.Close();
    Server->SetActive(false);  // before the handler's locals go
  }
}

}  // namespace
}  // namespace kzt
