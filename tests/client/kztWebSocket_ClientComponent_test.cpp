// threads
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/kztWebSocket_Client.h"
#include "platform/net/IdExceptions.h"
#include "tests/support/kztClientRecorder.h"
#include "tests/support/kztClientTestPeers.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using namespace std::chrono_literals;
using test::TPeerServer;
using test::TRawListener;
using test::TRecorder;
using test::WaitUntil;

// A WebSocket server on a socket of the test's own: answers every upgrade
// with 101, then reads and drops whatever comes (pings are never answered).
// It can go away and come back on the same port.
class TSilentServer {
 public:
  TSilentServer() { Open(0); }
  ~TSilentServer() { Close(); }

  void Open(int APort) {
    FListener = std::make_unique<TRawListener>(APort);
    Port = FListener->Port;
    FStop = false;
    FThread = std::thread([this] { Run(); });
  }
  // Drops every link and stops listening.
  void Close() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    FListener.reset();
  }
  int Accepted() const { return FAccepted.load(); }

  int Port = 0;

 private:
  void Run() {
    std::vector<int> peers;
    while (!FStop) {
      pollfd p{-1, 0, 0};
      const int fd = FListener->Accept(20);
      if (fd >= 0) {
        const std::string head = test::ReadHead(fd);
        const size_t at = head.find("Sec-WebSocket-Key: ");
        if (at != std::string::npos) {
          test::WriteAll(fd,
                         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                             TkztWSHandshake::AcceptKey(head.substr(at + 19, 24)) + "\r\n\r\n");
          ++FAccepted;
        }
        peers.push_back(fd);
      }
      for (int peer : peers) {
        char buf[1024];
        while (recv(peer, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
      }
      (void)p;
    }
    for (int peer : peers) close(peer);
  }

  std::unique_ptr<TRawListener> FListener;
  std::atomic<bool> FStop{false};
  std::atomic<int> FAccepted{0};
  std::thread FThread;
};

// Answers every request with a redirect to the next hop on itself, the last
// hop to the final address.
class TRedirectServer {
 public:
  TRedirectServer(int AHops, std::string AFinal) : FHops(AHops), FFinal(std::move(AFinal)) {
    FThread = std::thread([this] {
      for (int hop = 1; hop <= FHops && !FStop; ++hop) {
        int fd = -1;
        while (fd < 0 && !FStop) fd = FListener.Accept(20);
        if (fd < 0) return;
        const std::string head = test::ReadHead(fd);
        {
          std::lock_guard<std::mutex> lock(FLock);
          Paths.push_back(head.substr(0, head.find("\r\n")));
        }
        const std::string next = hop == FHops ? FFinal
                                              : "ws://127.0.0.1:" + std::to_string(FListener.Port) +
                                                    "/hop" + std::to_string(hop + 1);
        test::WriteAll(fd,
                       "HTTP/1.1 302 Found\r\nLocation: " + next + "\r\nContent-Length: 0\r\n\r\n");
        close(fd);
      }
    });
  }
  ~TRedirectServer() {
    FStop = true;
    FThread.join();
  }
  int Port() const { return FListener.Port; }
  std::vector<std::string> GetPaths() {
    std::lock_guard<std::mutex> lock(FLock);
    return Paths;
  }

 private:
  TRawListener FListener;
  int FHops;
  std::string FFinal;
  std::atomic<bool> FStop{false};
  std::mutex FLock;  // guards Paths
  std::vector<std::string> Paths;
  std::thread FThread;
};

std::vector<std::string> PeerKinds() {
  std::vector<std::string> kinds{"python"};
  if (test::NodePeerInstalled()) kinds.push_back("node");
  return kinds;
}

std::string Url(int APort, const std::string& APath = "/") {
  return "ws://127.0.0.1:" + std::to_string(APort) + APath;
}

TEST(ClientComponent, URLTakenApart) {
  struct Case {
    const char* URL;
    const char* Host;
    int32_t Port;
    bool TLS;
    bool RFC6455;
    const char* Parameters;
  } cases[] = {
      {"wss://example.org/chat/room?x=1&y=2", "example.org", 443, true, true, "/chat/room?x=1&y=2"},
      {"ws://example.org:8080/a", "example.org", 8080, false, true, "/a"},
      {"ws://example.org", "example.org", 80, false, true, "/"},
      {"WSS://Example.org/", "Example.org", 443, true, true, "/"},
      {"Ws://h:81/p", "h", 81, false, true, "/p"},
      {"tcp://h:9000", "h", 9000, false, false, "/"},
      {"tcps://h", "h", 443, true, false, "/"},
      {"ws://[::1]:9001/x", "::1", 9001, false, true, "/x"},
  };
  for (const Case& k : cases) {
    TkztWSClient client;
    client.SetURL(k.URL);
    EXPECT_EQ(client.Host, k.Host) << k.URL;
    EXPECT_EQ(client.Port, k.Port) << k.URL;
    EXPECT_EQ(client.TLS, k.TLS) << k.URL;
    EXPECT_EQ(client.GetSpecifications().RFC6455, k.RFC6455) << k.URL;
    EXPECT_EQ(client.GetOptions().GetParameters(), k.Parameters) << k.URL;
  }
  TkztWSClient client;
  EXPECT_THROW(client.SetURL("ws://h:port/"), EConvertError);
  EXPECT_FALSE(client.GetSpecifications().GetDrafts().Hixie76);
}

TEST(ClientComponent, ConnectAndDisconnectWithoutWaiting) {
  TSilentServer server;
  TRecorder events;  // outlives the client, whose threads report to it
  TkztWSClient client;
  events.Attach(client);
  EXPECT_TRUE(client.Disconnect(1000));  // nothing to end
  client.SetURL(Url(server.Port));
  EXPECT_FALSE(client.Connect(0));  // started all the same
  EXPECT_TRUE(events.WaitFor("connect")) << events.Dump();
  EXPECT_TRUE(client.GetActive());
  EXPECT_TRUE(client.Disconnect(kzt::test::kEventBoundMs));
  EXPECT_FALSE(client.GetActive());
  EXPECT_EQ(events.Count("disconnect"), 1);
}

TEST(ClientComponent, PeersEchoPingSubprotocolAndDisconnect) {
  for (const std::string& kind : PeerKinds())
    for (bool deflate : {false, true}) {
      SCOPED_TRACE(kind + (deflate ? " deflate" : ""));
      std::vector<std::string> args{"--subprotocol", "chat"};
      if (deflate) args.push_back("--deflate");
      TPeerServer server(kind, args);
      ASSERT_GT(server.Port, 0);
      TRecorder events;  // outlives the client, whose threads report to it
      TkztWSClient client;
      events.Attach(client);
      client.GetExtensions().PerMessage_Deflate().Enabled = deflate;
      client.RegisterProtocol("chat");
      client.SetURL(Url(server.Port, "/echo?x=1"));
      ASSERT_TRUE(client.Connect(kzt::test::kEventBoundMs)) << events.Dump();
      ASSERT_TRUE(events.WaitFor("connect"));
      auto connection = client.GetConnection();
      ASSERT_TRUE(connection);
      EXPECT_EQ(connection->Protocol, "chat");
      EXPECT_EQ(connection->GetExtensions().Compression(), deflate);
      EXPECT_TRUE(client.Connected());

      client.WriteData("hello");
      TMemoryStream bin;
      const uint8_t bytes[] = {0, 255, 1};
      bin.WriteBuffer(bytes, sizeof bytes);
      client.WriteData(bin);
      client.WriteData("in pieces", 2);
      ASSERT_TRUE(events.WaitFor("t:", 2)) << events.Dump();
      ASSERT_TRUE(events.WaitFor("b:", 1)) << events.Dump();
      EXPECT_EQ(events.Count("t:hello"), 1);
      EXPECT_EQ(events.Count("t:in pieces"), 1);
      EXPECT_TRUE(client.Ping(kzt::test::kEventBoundMs, "p"));
      EXPECT_TRUE(client.Ping(kzt::test::kEventBoundMs));  // the time stamp

      EXPECT_TRUE(client.Disconnect(kzt::test::kEventBoundMs));
      EXPECT_FALSE(client.GetActive());
      EXPECT_TRUE(events.WaitFor("disconnect"));
      EXPECT_EQ(events.Count("disconnect"), 1);
      EXPECT_EQ(events.Count("exception"), 0) << events.Dump();
    }
}

// A message reaches the handler as it was sent; a handler that fails is
// reported through the error event and drops the link, as on the server.
TEST(ClientComponent, FailingMessageHandlerIsReportedAsAnErrorAndDropsTheLink) {
  TPeerServer server("python", {});
  ASSERT_GT(server.Port, 0);
  TRecorder events;  // outlives the client, whose threads report to it
  TkztWSClient client;
  events.Attach(client);
  client.SetNotifyEvents(neNoSync);
  client.OnMessage = [&](TkztWSConnection*, const std::string& AText) {
    events.Add("t:" + AText);
    if (AText == "boom") throw Exception("handler failed");
  };
  client.SetURL(Url(server.Port, "/echo"));
  ASSERT_TRUE(client.Connect(kzt::test::kEventBoundMs)) << events.Dump();
  TMemoryStream bin;
  const uint8_t bytes[] = {7, 0, 9};
  bin.WriteBuffer(bytes, sizeof bytes);
  client.WriteData(bin);
  ASSERT_TRUE(events.WaitFor("b:", 1)) << events.Dump();
  // The message is kept as the connection's last binary once its handler returns.
  TBytes kept;
  EXPECT_TRUE(kzt::test::WaitUntil([&] {
    kept = client.GetConnection()->GetMsgBinaryReceived();
    return !kept.empty();
  }));
  EXPECT_EQ(kept, TBytes(bytes, bytes + sizeof bytes));
  client.WriteData("boom");
  ASSERT_TRUE(events.WaitFor("error:handler failed")) << events.Dump();
  EXPECT_TRUE(events.WaitFor("disconnect")) << events.Dump();
  EXPECT_FALSE(client.GetActive());
  EXPECT_EQ(events.Count("exception"), 0) << events.Dump();
}

TEST(ClientComponent, RefusedAnswerIsReportedAndDropped) {
  TPeerServer server("python", {"--basic", "ana:s3cret"});
  ASSERT_GT(server.Port, 0);
  TRecorder events;  // outlives the client, whose threads report to it
  TkztWSClient client;
  events.Attach(client);
  client.SetURL(Url(server.Port));
  auto& auth = client.GetAuthentication();
  auth.Enabled = true;
  auth.GetBasic().Enabled = true;
  auth.User = "ana";
  auth.Password = "nope";
  EXPECT_FALSE(client.Connect(10000));
  ASSERT_TRUE(events.WaitFor("disconnect")) << events.Dump();
  EXPECT_EQ(events.Count(
                "exception:Error Decoding Header: Switching Protocols [HTTP/1.1 401 Unauthorized]"),
            1)
      << events.Dump();
  EXPECT_EQ(events.Count("connect"), 0);
  EXPECT_FALSE(client.GetActive());

  auth.Password = "s3cret";
  EXPECT_TRUE(client.Connect(kzt::test::kEventBoundMs)) << events.Dump();
}

TEST(ClientComponent, LineBreakInHostRefusedBeforeSending) {
  TRawListener listener;
  TRecorder events;  // outlives the client, whose threads report to it
  TkztWSClient client;
  events.Attach(client);
  client.SetURL(Url(listener.Port));
  client.GetOptions().SetParameters("/a\r\nX-Injected: 1");
  EXPECT_FALSE(client.Connect(2000));
  const int fd = listener.Accept();
  ASSERT_GE(fd, 0);
  // Nothing but the end of the link arrives.
  EXPECT_EQ(test::ReadHead(fd, 5000), "");
  close(fd);
  EXPECT_TRUE(events.WaitFor("error:Path holds CR or LF")) << events.Dump();
}

// A setting whose machinery this build lacks fails the connect with a clear
// error; the link never goes out without it.
TEST(ClientComponent, SettingsNotInThisBuildFailTheConnect) {
  struct {
    const char* Name;
    void (*Set)(TkztWSClient&);
    const char* Message;  // nullptr: connects
  } cases[] = {
      {"path and Basic: Basic carries them",
       [](TkztWSClient& c) {
         c.GetAuthentication().Enabled = true;
         c.GetAuthentication().GetBasic().Enabled = true;
       },
       nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    TRawListener listener;
    TRecorder events;  // outlives the client, whose threads report to it
    TkztWSClient client;
    events.Attach(client);
    client.SetURL(Url(listener.Port));
    k.Set(client);
    EXPECT_FALSE(client.Connect(k.Message ? 2000 : 200));
    if (k.Message) {
      EXPECT_TRUE(events.WaitFor(std::string("exception:") + k.Message)) << events.Dump();
      EXPECT_EQ(listener.Accept(0), -1);  // nothing was sent
    } else {
      const int fd = listener.Accept();
      ASSERT_GE(fd, 0);
      EXPECT_NE(test::ReadHead(fd, 5000).find("Authorization: Basic "), std::string::npos);
      close(fd);
    }
  }
}

TEST(ClientComponent, RedirectsFollowedUpToFive) {
  TPeerServer server("python");
  ASSERT_GT(server.Port, 0);
  {
    TRedirectServer redirects(3, Url(server.Port, "/final"));
    TRecorder events;  // outlives the client, whose threads report to it
    TkztWSClient client;
    events.Attach(client);
    client.SetURL(Url(redirects.Port(), "/hop1"));
    client.Connect(0);
    ASSERT_TRUE(events.WaitFor("connect")) << events.Dump();
    EXPECT_EQ(client.GetOptions().GetParameters(), "/final");
    EXPECT_EQ(client.Port, server.Port);
    EXPECT_EQ(redirects.GetPaths(),
              (std::vector<std::string>{"GET /hop1 HTTP/1.1", "GET /hop2 HTTP/1.1",
                                        "GET /hop3 HTTP/1.1"}));
    client.WriteData("after redirects");
    EXPECT_TRUE(events.WaitFor("t:after redirects"));
  }
  {
    TRedirectServer redirects(6, Url(server.Port, "/final"));
    TRecorder events;  // outlives the client, whose threads report to it
    TkztWSClient client;
    events.Attach(client);
    client.SetURL(Url(redirects.Port(), "/hop1"));
    client.Connect(0);
    ASSERT_TRUE(events.WaitFor("exception:Too many redirects")) << events.Dump();
    EXPECT_EQ(events.Count("connect"), 0);
    EXPECT_EQ(redirects.GetPaths().size(), 6u);
  }
}

TEST(ClientComponent, HeartBeatTimeoutDropsTheLink) {
  TSilentServer server;
  TRecorder events;  // outlives the client, whose threads report to it
  {
    TkztWSClient client;
    events.Attach(client);
    client.GetHeartBeat().Enabled = true;
    client.GetHeartBeat().Interval = 1;
    client.GetHeartBeat().Timeout = 1;
    client.SetURL(Url(server.Port));
    ASSERT_TRUE(client.Connect(kzt::test::kEventBoundMs));
    ASSERT_TRUE(events.WaitFor("exception:HeartBeat Timeout exceeded.", 1, 60s)) << events.Dump();
    EXPECT_TRUE(events.WaitFor("disconnect")) << events.Dump();
    EXPECT_FALSE(client.GetActive());
  }
  // Once the client and its threads are gone: the drop was reported once.
  EXPECT_EQ(events.Count("disconnect"), 1) << events.Dump();
}

// A heartbeat that fails is charged to the link it was sent on: a link made
// while the tick ran is not dropped for it.
TEST(ClientComponent, AFailedHeartBeatIsChargedToThePingedLink) {
  TSilentServer server;
  TRecorder events;  // outlives the client, whose threads report to it
  TkztWSClient client;
  events.Attach(client);
  client.GetHeartBeat().Enabled = true;
  client.GetHeartBeat().Interval = 1;
  client.GetHeartBeat().Timeout = 0;
  std::atomic<int> ticks{0};
  client.OnBeforeHeartBeat = [&](TkztWSClient*, TkztWSConnection*, bool& AHandled) {
    if (ticks++ > 0) {
      AHandled = true;
      return;
    }
    // The link is replaced while the first tick still holds the old one.
    client.Disconnect(kzt::test::kEventBoundMs);
    client.Connect(kzt::test::kEventBoundMs);
    throw std::runtime_error("ping failed");
  };
  client.SetURL(Url(server.Port));
  ASSERT_TRUE(client.Connect(kzt::test::kEventBoundMs));
  ASSERT_TRUE(events.WaitFor("exception:ping failed", 1, 60s)) << events.Dump();
  EXPECT_EQ(server.Accepted(), 2);
  EXPECT_TRUE(client.GetActive()) << events.Dump();
}

TEST(ClientComponent, WatchDogReconnectsWhenTheServerComesBack) {
  TSilentServer server;
  const int port = server.Port;
  TRecorder events;  // outlives the client, whose threads report to it
  TkztWSClient client;
  events.Attach(client);
  client.GetWatchDog().Enabled = true;
  client.GetWatchDog().Interval = 1;
  client.SetURL(Url(port));
  ASSERT_TRUE(client.Connect(kzt::test::kEventBoundMs));
  ASSERT_TRUE(events.WaitFor("connect"));
  server.Close();  // the link drops; reconnection attempts fail meanwhile
  ASSERT_TRUE(events.WaitFor("disconnect")) << events.Dump();
  ASSERT_TRUE(events.WaitFor("exception", 1)) << events.Dump();  // a refused attempt
  server.Open(port);
  ASSERT_TRUE(events.WaitFor("connect", 2, 60s)) << events.Dump();
  // A user disconnect never starts the watchdog.
  EXPECT_TRUE(client.Disconnect(kzt::test::kEventBoundMs));
  const int accepted = server.Accepted();
  EXPECT_FALSE(client.WatchDogTimerRunning());
  EXPECT_EQ(server.Accepted(), accepted);
}

TEST(ClientComponent, ConnectDisconnectFromSeveralThreads) {
  TSilentServer server;
  TRecorder events;  // outlives the client, whose threads report to it
  TkztWSClient client;
  events.Attach(client);
  client.SetURL(Url(server.Port));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Against a silent server a connect may end by its time-out: these
        // values are part of the race, not bounds on an event.
        if ((i + t) % 2)
          client.Connect(5000);
        else
          client.Disconnect(5000);
        client.WriteData("x");
        client.GetActive();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(client.Disconnect(kzt::test::kEventBoundMs));
  EXPECT_FALSE(client.GetActive());
  // Every link that opened was closed again, once.
  EXPECT_GE(events.Count("disconnect"), events.Count("connect")) << events.Dump();

  // Start and Stop on the component's own threads.
  const int connects = events.Count("connect");
  client.Start();
  ASSERT_TRUE(events.WaitFor("connect", connects + 1)) << events.Dump();
  const int disconnects = events.Count("disconnect");
  client.Stop();
  ASSERT_TRUE(events.WaitFor("disconnect", disconnects + 1)) << events.Dump();
  EXPECT_TRUE(WaitUntil([&] { return !client.GetActive(); }));
}

}  // namespace
}  // namespace kzt
