// threads
// WebSocket over HTTP/2 (extended CONNECT) from the client component against
// a python3-h2 server: the handshake, text, binary, messages larger than the
// flow-control windows both ways, ping, close, and the refused handshakes.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "client/kztWebSocket_Client.h"
#include "tests/support/kztClientRecorder.h"
#include "tests/support/kztClientTestPeers.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using namespace std::chrono_literals;
using test::TPeerServer;
using test::TRecorder;
using test::WaitUntil;

void UseHTTP2(TkztWSClient& AClient, int APort, const std::string& APath) {
  AClient.GetSpecifications().RFC8441 = true;
  AClient.HTTP2PriorKnowledge = true;
  AClient.SetURL("ws://127.0.0.1:" + std::to_string(APort) + APath);
}

// A python3-h2 server started with AArgs and a client set up for WebSocket
// over HTTP/2 to APath on it, not yet connected.
struct TH2Link {
  explicit TH2Link(std::vector<std::string> AArgs = {}, const std::string& APath = "/")
      : Server("h2", std::move(AArgs)) {
    Events.Attach(Client);
    UseHTTP2(Client, Server.Port, APath);
  }
  TPeerServer Server;
  TRecorder Events;  // outlives the client, whose threads report to it
  TkztWSClient Client;
};

std::string Pattern(size_t ASize) {
  std::string s(ASize, '\0');
  for (size_t i = 0; i < ASize; ++i) s[i] = char((i * 7) & 0xFF);
  return s;
}

TEST(ClientHTTP2, MessagesTravelInDataFramesBothWays) {
  // The server's window: the default, and one so small that every larger
  // message waits for its WINDOW_UPDATE frames.
  for (const char* window : {"65535", "1000"}) {
    SCOPED_TRACE(window);
    TH2Link link({"--window", window}, "/chat?room=1");
    ASSERT_GT(link.Server.Port, 0);
    TkztWSClient& client = link.Client;
    TRecorder& events = link.Events;
    client.RegisterProtocol("chat");
    ASSERT_TRUE(client.Connect(kzt::test::kEventBoundMs)) << events.Dump();
    ASSERT_TRUE(events.WaitFor("connect"));
    auto connection = client.GetConnection();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->Transport.load(), trpRFC8441);
    EXPECT_EQ(connection->Protocol, "chat");

    // The request as the server decoded it.
    client.WriteData("request");
    ASSERT_TRUE(events.WaitFor("t:")) << events.Dump();
    const std::string request = events.First("t:");
    for (const std::string& line : std::vector<std::string>{
             ":method: CONNECT", ":protocol: websocket", ":scheme: http", ":path: /chat?room=1",
             ":authority: 127.0.0.1:" + std::to_string(link.Server.Port), "origin: 127.0.0.1",
             "sec-websocket-protocol: chat", "sec-websocket-version: 13"})
      EXPECT_NE(("\n" + request + "\n").find("\n" + line + "\n"), std::string::npos)
          << line << " in\n"
          << request;

    client.WriteData("hello");
    TMemoryStream bin;
    const uint8_t bytes[] = {0, 255, 1};
    bin.WriteBuffer(bytes, sizeof bytes);
    client.WriteData(bin);
    client.WriteData("in pieces", 3);
    ASSERT_TRUE(events.WaitFor("t:", 3)) << events.Dump();
    ASSERT_TRUE(events.WaitFor("b:", 1)) << events.Dump();
    EXPECT_EQ(events.Count("t:hello"), 1);
    EXPECT_EQ(events.Count("t:in pieces"), 1);
    EXPECT_EQ(events.First("b:"), std::string("\0\xff\x01", 3));

    // Larger than both sides' windows: the server's WINDOW_UPDATE frames
    // let ours through, ours let its answer through.
    const std::string large = Pattern(300000);
    TMemoryStream big;
    big.WriteBuffer(large.data(), int64_t(large.size()));
    client.WriteData(big);
    ASSERT_TRUE(events.WaitFor("b:", 2, kzt::test::kEventBound)) << events.Dump();
    client.WriteData("big 200000");
    ASSERT_TRUE(events.WaitFor("b:", 3, kzt::test::kEventBound)) << events.Dump();
    std::vector<std::string> binaries;
    for (const std::string& e : events.Events())
      if (e.rfind("b:", 0) == 0) binaries.push_back(e.substr(2));
    ASSERT_EQ(binaries.size(), 3u);
    EXPECT_TRUE(binaries[1] == large) << binaries[1].size();
    EXPECT_TRUE(binaries[2] == Pattern(200000)) << binaries[2].size();

    EXPECT_TRUE(client.Ping(kzt::test::kEventBoundMs, "p"));

    EXPECT_TRUE(client.Disconnect(kzt::test::kEventBoundMs));
    EXPECT_TRUE(events.WaitFor("disconnect"));
    EXPECT_EQ(events.Count("disconnect"), 1);
    EXPECT_EQ(events.Count("exception"), 0) << events.Dump();
    EXPECT_EQ(events.Count("error"), 0) << events.Dump();
  }
}

// Either side closes: our close frame travels in a DATA frame and our
// stream ends with it, the server answers and ends its side, and the link
// goes (GOAWAY, socket closed); a close of the server's is answered the same
// way and its code kept.
TEST(ClientHTTP2, ClosingEitherWay) {
  struct TCase {
    const char* Name;
    std::function<void(TkztWSClient&, TkztWSConnectionClient&)> Close;
    int32_t Code;  // 0: not checked
  } cases[] = {
      {"ours", [](TkztWSClient&, TkztWSConnectionClient& C) { C.Close(); }, 0},
      {"the server's", [](TkztWSClient& C, TkztWSConnectionClient&) { C.WriteData("close 4001"); },
       4001},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    TH2Link link;
    ASSERT_GT(link.Server.Port, 0);
    TRecorder& events = link.Events;
    ASSERT_TRUE(link.Client.Connect(kzt::test::kEventBoundMs)) << events.Dump();
    auto connection = link.Client.GetConnection();
    ASSERT_TRUE(connection);
    k.Close(link.Client, *connection);
    ASSERT_TRUE(events.WaitFor("disconnect")) << events.Dump();
    EXPECT_EQ(events.Count("exception"), 0) << events.Dump();
    if (k.Code) {
      EXPECT_EQ(connection->CloseCode.load(), k.Code);
    }
  }
}

// The server pings while our message waits for its window, and opens the
// window only behind the ping: the read thread answers without waiting for
// the writer, reads the window, and the pong follows the message.
TEST(ClientHTTP2, PingWhileTheWriterWaitsForTheWindow) {
  TH2Link link({"--window", "1000", "--ping-first"});
  ASSERT_GT(link.Server.Port, 0);
  TRecorder& events = link.Events;
  ASSERT_TRUE(link.Client.Connect(kzt::test::kEventBoundMs)) << events.Dump();
  const std::string large = Pattern(5000);
  TMemoryStream big;
  big.WriteBuffer(large.data(), int64_t(large.size()));
  link.Client.WriteData(big);
  ASSERT_TRUE(events.WaitFor("b:", 1, kzt::test::kEventBound)) << events.Dump();
  EXPECT_TRUE(events.First("b:") == large);
  link.Client.WriteData("pongs");
  ASSERT_TRUE(events.WaitFor("t:pongs", 1, kzt::test::kEventBound)) << events.Dump();
  EXPECT_EQ(events.First("t:"), "pongs 1");
  EXPECT_EQ(events.Count("error"), 0) << events.Dump();
}

// The application answers from its message handler, on the read thread,
// with more than the server's window: the rest leaves as the read thread
// reads the window, instead of that thread waiting for itself; past the
// outbox's limit the write fails instead.
TEST(ClientHTTP2, LargeAnswerFromTheMessageHandler) {
  struct TCase {
    int64_t MaxOutbox;
    bool Delivered;
  } cases[] = {{16 * 1024 * 1024, true}, {3000, false}};
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.MaxOutbox);
    TH2Link link({"--window", "1000"});
    ASSERT_GT(link.Server.Port, 0);
    TRecorder& events = link.Events;
    const std::string large = Pattern(5000);
    link.Client.OnMessage = [&events, large](TkztWSConnection* AConnection,
                                             const std::string& AText) {
      events.Add("t:" + AText);
      if (AText != "go") return;
      TMemoryStream big;
      big.WriteBuffer(large.data(), int64_t(large.size()));
      AConnection->WriteData(big);
    };
    ASSERT_TRUE(link.Client.Connect(kzt::test::kEventBoundMs)) << events.Dump();
    link.Client.GetConnection()->HTTP2MaxOutbox = k.MaxOutbox;
    link.Client.WriteData("say go");
    if (k.Delivered) {
      ASSERT_TRUE(events.WaitFor("b:", 1, kzt::test::kEventBound)) << events.Dump();
      EXPECT_TRUE(events.First("b:") == large);
      EXPECT_EQ(events.Count("error"), 0) << events.Dump();
    } else {
      EXPECT_TRUE(WaitUntil(
          [&] { return events.Dump().find("The HTTP/2 outbox is full.") != std::string::npos; },
          kzt::test::kEventBound))
          << events.Dump();
    }
  }
}

// A message right behind the answer, in the same read as the HEADERS frame,
// is delivered without waiting for more bytes from the server.
TEST(ClientHTTP2, MessageBehindTheAnswer) {
  TH2Link link({"--greet", "welcome"});
  ASSERT_GT(link.Server.Port, 0);
  TkztWSClient& client = link.Client;
  TRecorder& events = link.Events;
  ASSERT_TRUE(client.Connect(kzt::test::kEventBoundMs)) << events.Dump();
  EXPECT_TRUE(events.WaitFor("t:welcome", 1, kzt::test::kEventBound)) << events.Dump();
  EXPECT_TRUE(client.Disconnect(kzt::test::kEventBoundMs));
}

// PRIORITY and frames of unknown types before the answer are ignored.
TEST(ClientHTTP2, FramesToIgnoreBeforeTheAnswer) {
  TH2Link link({"--noise", "--greet", "through"});
  ASSERT_GT(link.Server.Port, 0);
  ASSERT_TRUE(link.Client.Connect(kzt::test::kEventBoundMs)) << link.Events.Dump();
  EXPECT_TRUE(link.Events.WaitFor("t:through", 1, 60s)) << link.Events.Dump();
  EXPECT_TRUE(link.Client.Disconnect(kzt::test::kEventBoundMs));
}

TEST(ClientHTTP2, RefusedHandshakes) {
  struct TCase {
    std::vector<std::string> Args;
    std::string Exception;
  } cases[] = {
      {{"--no-connect"}, "Error reading Frame Settings: connect is not enabled."},
      {{"--status", "403"}, "Error reading Frame Headers: status <> 200"},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Exception);
    TH2Link link(k.Args);
    ASSERT_GT(link.Server.Port, 0);
    TkztWSClient& client = link.Client;
    TRecorder& events = link.Events;
    EXPECT_FALSE(client.Connect(10000));
    ASSERT_TRUE(events.WaitFor("disconnect")) << events.Dump();
    EXPECT_EQ(events.Count("exception:" + k.Exception), 1) << events.Dump();
    EXPECT_EQ(events.Count("connect"), 0);
  }
}

TEST(ClientHTTP2, WithoutPriorKnowledgeCleartextFallsBackToTheUpgrade) {
  TPeerServer server("python");
  ASSERT_GT(server.Port, 0);
  TRecorder events;
  TkztWSClient client;
  events.Attach(client);
  client.GetSpecifications().RFC8441 = true;
  client.SetURL("ws://127.0.0.1:" + std::to_string(server.Port) + "/");
  ASSERT_TRUE(client.Connect(kzt::test::kEventBoundMs)) << events.Dump();
  auto connection = client.GetConnection();
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->Transport.load(), trpRFC6455);
  client.WriteData("hello");
  ASSERT_TRUE(events.WaitFor("t:hello")) << events.Dump();
  EXPECT_TRUE(client.Disconnect(kzt::test::kEventBoundMs));
}

}  // namespace
}  // namespace kzt
