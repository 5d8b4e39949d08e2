// threads
// WebSocket over HTTP/2 (extended CONNECT) from the client component against
// a python3-h2 server: the handshake, text, binary, messages larger than the
// flow-control windows both ways, ping, close, and the refused handshakes.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "client/kztWebSocket_Client.h"
#include "tests/support/kztClientTestPeers.h"

namespace kzt {
namespace {

using namespace std::chrono_literals;
using test::TPeerServer;
using test::WaitUntil;

class TRecorder {
 public:
  void Attach(TkztWSClient& AClient) {
    AClient.OnConnect = [this](TkztWSConnection*) { Add("connect"); };
    AClient.OnDisconnect = [this](TkztWSConnection*, int32_t) { Add("disconnect"); };
    AClient.OnMessage = [this](TkztWSConnection*, const std::string& AText) { Add("t:" + AText); };
    AClient.OnBinary = [this](TkztWSConnection*, TMemoryStream& AStream) {
      Add("b:" +
          std::string(reinterpret_cast<const char*>(AStream.Memory()), size_t(AStream.GetSize())));
    };
    AClient.OnError = [this](TkztWSConnection*, const std::string& AError) {
      Add("error:" + AError);
    };
    AClient.OnException = [this](TkztWSConnection*, Exception& E) {
      Add("exception:" + E.Message);
    };
  }
  void Add(const std::string& AEvent) {
    std::lock_guard<std::mutex> lock(FLock);
    FEvents.push_back(AEvent);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(FLock);
    return FEvents;
  }
  int Count(const std::string& APrefix) {
    int n = 0;
    for (const std::string& e : Events())
      if (e.rfind(APrefix, 0) == 0) ++n;
    return n;
  }
  // The first event with the prefix, without it; empty when none.
  std::string First(const std::string& APrefix) {
    for (const std::string& e : Events())
      if (e.rfind(APrefix, 0) == 0) return e.substr(APrefix.size());
    return {};
  }
  bool WaitFor(const std::string& APrefix, int ACount = 1,
               std::chrono::milliseconds ATimeout = 10s) {
    return WaitUntil([&] { return Count(APrefix) >= ACount; }, ATimeout);
  }
  std::string Dump() {
    std::string out;
    for (const std::string& e : Events()) out += (e.size() > 80 ? e.substr(0, 80) : e) + " | ";
    return out;
  }

 private:
  std::mutex FLock;  // guards FEvents
  std::vector<std::string> FEvents;
};

void UseHTTP2(TkztWSClient& AClient, int APort, const std::string& APath) {
  AClient.GetSpecifications().RFC8441 = true;
  AClient.HTTP2PriorKnowledge = true;
  AClient.SetURL("ws://127.0.0.1:" + std::to_string(APort) + APath);
}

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
    TPeerServer server("h2", {"--window", window});
    ASSERT_GT(server.Port, 0);
    TRecorder events;  // outlives the client, whose threads report to it
    TkztWSClient client;
    events.Attach(client);
    client.RegisterProtocol("chat");
    UseHTTP2(client, server.Port, "/chat?room=1");
    ASSERT_TRUE(client.Connect(10000)) << events.Dump();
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
             ":authority: 127.0.0.1:" + std::to_string(server.Port), "origin: 127.0.0.1",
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
    ASSERT_TRUE(events.WaitFor("b:", 2, 20s)) << events.Dump();
    client.WriteData("big 200000");
    ASSERT_TRUE(events.WaitFor("b:", 3, 20s)) << events.Dump();
    std::vector<std::string> binaries;
    for (const std::string& e : events.Events())
      if (e.rfind("b:", 0) == 0) binaries.push_back(e.substr(2));
    ASSERT_EQ(binaries.size(), 3u);
    EXPECT_TRUE(binaries[1] == large) << binaries[1].size();
    EXPECT_TRUE(binaries[2] == Pattern(200000)) << binaries[2].size();

    EXPECT_TRUE(client.Ping(5000, "p"));

    EXPECT_TRUE(client.Disconnect(5000));
    EXPECT_TRUE(events.WaitFor("disconnect"));
    EXPECT_EQ(events.Count("disconnect"), 1);
    EXPECT_EQ(events.Count("exception"), 0) << events.Dump();
    EXPECT_EQ(events.Count("error"), 0) << events.Dump();
  }
}

TEST(ClientHTTP2, CloseEndsTheStreamAndTheLink) {
  TPeerServer server("h2");
  ASSERT_GT(server.Port, 0);
  TRecorder events;
  TkztWSClient client;
  events.Attach(client);
  UseHTTP2(client, server.Port, "/");
  ASSERT_TRUE(client.Connect(10000)) << events.Dump();
  auto connection = client.GetConnection();
  ASSERT_TRUE(connection);
  // Our close frame in a DATA frame, the end of our stream and GOAWAY: the
  // server answers and closes the connection.
  connection->Close();
  ASSERT_TRUE(events.WaitFor("disconnect")) << events.Dump();
  EXPECT_EQ(events.Count("exception"), 0) << events.Dump();
}

TEST(ClientHTTP2, ServerCloseIsAnswered) {
  TPeerServer server("h2");
  ASSERT_GT(server.Port, 0);
  TRecorder events;
  TkztWSClient client;
  events.Attach(client);
  UseHTTP2(client, server.Port, "/");
  ASSERT_TRUE(client.Connect(10000)) << events.Dump();
  auto connection = client.GetConnection();
  ASSERT_TRUE(connection);
  client.WriteData("close 4001");
  ASSERT_TRUE(events.WaitFor("disconnect")) << events.Dump();
  EXPECT_EQ(connection->CloseCode.load(), 4001);
}

// A message right behind the answer, in the same read as the HEADERS frame,
// is delivered without waiting for more bytes from the server.
TEST(ClientHTTP2, MessageBehindTheAnswer) {
  TPeerServer server("h2", {"--greet", "welcome"});
  ASSERT_GT(server.Port, 0);
  TRecorder events;
  TkztWSClient client;
  events.Attach(client);
  UseHTTP2(client, server.Port, "/");
  ASSERT_TRUE(client.Connect(10000)) << events.Dump();
  EXPECT_TRUE(events.WaitFor("t:welcome", 1, 5s)) << events.Dump();
  EXPECT_TRUE(client.Disconnect(5000));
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
    TPeerServer server("h2", k.Args);
    ASSERT_GT(server.Port, 0);
    TRecorder events;
    TkztWSClient client;
    events.Attach(client);
    UseHTTP2(client, server.Port, "/");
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
  ASSERT_TRUE(client.Connect(10000)) << events.Dump();
  auto connection = client.GetConnection();
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->Transport.load(), trpRFC6455);
  client.WriteData("hello");
  ASSERT_TRUE(events.WaitFor("t:hello")) << events.Dump();
  EXPECT_TRUE(client.Disconnect(5000));
}

}  // namespace
}  // namespace kzt
