// threads: a throttled client and the project's server, each logging the traffic
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "client/kztWebSocket_Client.h"
#include "server/kztWebSocket_Server.h"
#include "tests/client/kztHTTPTestPeers.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using namespace kzt::test;

// 64 KB at 64 kbit/s is 8.2 s on the wire, a lower bound that holds on any
// machine; both traffic logs hold the exchange, the client's with the
// message unmasked, the server's with the decoded message.
TEST(ClientThrottleTest, ThrottledSendAndBothTrafficLogs) {
  TTempDir dir;
  // 5 + 65528 + 3 bytes make 65536, or 524288 bits, which take 8.19 s at 64000 bits per second.
  // BEGIN gives the log checks something to look for, and END makes a cut message differ.
  const std::string message = "BEGIN" + std::string(64 * 1024 - 8, 'm') + "END";
  std::atomic<bool> received{false};

  TkztWebSocketHTTPServer server;
  const int port = FreePort();
  server.SetPort(port);
  server.GetLogFile().Enabled = true;
  server.GetLogFile().FileName = dir.File("server.log");
  // The reply goes out whether or not the text matched, so received is checked separately. It is
  // set before the reply is written, which makes it final by the time the client sees "got it".
  server.OnMessage = [&](TkztWSConnection* AConnection, const std::string& AText) {
    if (AText == message) received.store(true);
    AConnection->WriteData(std::string("got it"));
  };
  server.SetActive(true);

  std::atomic<bool> answered{false};
  {
    // Lives in a block of its own, so the client is gone before the server stops and the logs are
    // read.
    TkztWSClient client;
    client.OnMessage = [&](TkztWSConnection*, const std::string& AText) {
      if (AText == "got it") answered.store(true);
    };
    client.GetThrottle().Enabled = true;
    client.GetThrottle().BitsPerSec = 64000;
    client.GetLogFile().Enabled = true;
    client.GetLogFile().FileName = dir.File("client.log");
    client.SetURL("ws://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_TRUE(client.Connect(kzt::test::kEventBoundMs));
    auto connection = client.GetConnection();
    ASSERT_TRUE(connection);
    // Taken before WriteData, since the throttle may hold the caller inside that call and this
    // time has to count.
    const auto start = std::chrono::steady_clock::now();
    connection->WriteData(message);
    EXPECT_TRUE(WaitFor([&] { return answered.load(); }, kzt::test::kEventBound));
    // A little under the computed 8.19 s, which leaves room for how the throttle divides its time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(7));
    EXPECT_TRUE(received.load());
    client.Disconnect(kzt::test::kEventBoundMs);
  }
  server.SetActive(false);

  const std::string clientLog = ReadFile(dir.File("client.log"));
  const std::string serverLog = ReadFile(dir.File("server.log"));
  // A client masks its frames on the wire, so readable text here shows that the log takes the
  // message before masking.
  EXPECT_NE(clientLog.find("[text] BEGIN"), std::string::npos) << clientLog.substr(0, 500);
  EXPECT_NE(clientLog.find("got it"), std::string::npos);
  EXPECT_NE(serverLog.find("<<-- "), std::string::npos) << serverLog.substr(0, 500);
  EXPECT_NE(serverLog.find("[text] BEGIN"), std::string::npos);
  EXPECT_NE(serverLog.find("got it"), std::string::npos);
}

// The server's throttle holds each connection's answer to its rate: 32 KB
// at 64 kbit/s is 4.1 s on the wire; the server's log holds what it sent.
TEST(ClientThrottleTest, ServerThrottleHoldsEachConnection) {
  TTempDir dir;
  // 32768 bytes are 262144 bits, or 4.10 s at 64000 bits per second; the check below asks for 3.5
  // s.
  const std::string answer = "BEGIN" + std::string(32 * 1024 - 8, 's') + "END";
  TkztWebSocketHTTPServer server;
  const int port = FreePort();
  server.SetPort(port);
  server.GetThrottle().Enabled = true;
  server.GetThrottle().BitsPerSec = 64000;
  server.GetLogFile().Enabled = true;
  server.GetLogFile().FileName = dir.File("server.log");
  server.OnMessage = [&](TkztWSConnection* AConnection, const std::string&) {
    AConnection->WriteData(answer);
  };
  server.SetActive(true);
  ASSERT_TRUE(server.GetActive());
  std::atomic<bool> answered{false};
  {
    // This client has no throttle, so the delay measured comes from the server's side.
    TkztWSClient client;
    client.OnMessage = [&](TkztWSConnection*, const std::string& AText) {
      // Compares the full text, so the wait ends when the last byte is in and not at the first
      // part.
      if (AText == answer) answered.store(true);
    };
    client.SetURL("ws://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_TRUE(client.Connect(kzt::test::kEventBoundMs));
    const auto start = std::chrono::steady_clock::now();
    client.WriteData(std::string("send"));
    EXPECT_TRUE(WaitFor([&] { return answered.load(); }, kzt::test::kEventBound));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
    client.Disconnect(kzt::test::kEventBoundMs);
  }
  server.SetActive(false);
  const std::string log = ReadFile(dir.File("server.log"));
  EXPECT_NE(log.find("BEGIN"), std::string::npos) << log.substr(0, 800);
}

}  // namespace
}  // namespace kzt
