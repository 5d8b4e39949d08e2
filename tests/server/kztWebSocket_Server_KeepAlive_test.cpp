// threads
// Later requests on a kept-alive HTTP connection, on the thread-per-connection
// road and on the event engine: each request that comes in time is answered,
// however long the connection has lived; a later head left half-sent and an
// idle connection are closed once the head time-out has passed since the
// previous answer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/kztWebSocket_Server.h"
#include "tests/support/kztTestRawClient.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using namespace std::chrono_literals;
using test::Contains;
using test::TRawClient;

// Wide enough that the steps below stay on their side of it on a loaded machine.
constexpr int kHeadTimeOutMS = 600;

std::string Get(int AIndex) {
  return "GET /n" + std::to_string(AIndex) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// How many answers ("HTTP/1.x 200 OK" status lines) are in AText.
size_t Answers(const std::string& AText) {
  size_t n = 0;
  for (size_t at = AText.find(" 200 OK\r\n"); at != std::string::npos;
       at = AText.find(" 200 OK\r\n", at + 1))
    ++n;
  return n;
}

class ServerKeepAlive : public ::testing::TestWithParam<TwsIOHandler> {
 protected:
  void TearDown() override { Server.reset(); }
  // A fresh server on the road under test.
  void Start(bool AKeepAlive) {
    Server.reset();
    Server = std::make_unique<TkztWebSocketHTTPServer>();
    auto& binding = Server->GetBindings().Add();
    binding.IP = "127.0.0.1";
    binding.Port = 0;
    Server->GetIOHandlerOptions().IOHandlerType = GetParam();
    if (GetParam() == iohEPOLL) Server->GetIOHandlerOptions().GetEPOLL().EPOLLThreads = 2;
    Server->SetKeepAlive(AKeepAlive);
    Server->RequestHeadTimeOut = kHeadTimeOutMS;
    Server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
      rs.ContentType = "text/plain";
      rs.ContentText = "handler " + rq.Document;
    };
    Server->SetActive(true);
    ASSERT_TRUE(Server->GetActive());
    Port = Server->GetBindings()[0].Port;
  }

  std::unique_ptr<TkztWebSocketHTTPServer> Server;
  int Port = 0;
};

TEST_P(ServerKeepAlive, LaterRequestsAreAnsweredAndStalledOrIdleConnectionsClosed) {
  struct TStep {
    int PauseMS;       // before sending
    std::string Sent;  // empty: nothing (the connection just idles)
  };
  struct TCase {
    const char* Name;
    std::vector<TStep> Steps;
    size_t Answered;  // whole answers expected, each to its own request
    bool Closed;      // the server closes the connection afterwards (no answer owed)
  } cases[] = {
      // Well past the time-out counted from accept, every request came in time.
      {"a request every 150 ms for longer than the time-out",
       {{0, Get(1)},
        {150, Get(2)},
        {150, Get(3)},
        {150, Get(4)},
        {150, Get(5)},
        {150, Get(6)},
        {150, Get(7)},
        {150, Get(8)}},
       8,
       false},
      {"a second request just inside the time-out after the first answer",
       {{0, Get(1)}, {300, Get(2)}, {300, Get(3)}},
       3,
       false},
      {"a head sent in two halves, both inside the time-out",
       {{0, Get(1)}, {150, Get(2).substr(0, 20)}, {150, Get(2).substr(20)}},
       2,
       false},
      // The time-out runs from the previous answer: bytes that keep coming do not extend it.
      {"a later head left half-sent", {{0, Get(1)}, {100, Get(2).substr(0, 20)}}, 1, true},
      {"a later head dripped slower than the time-out",
       {{0, Get(1)},
        {100, Get(2).substr(0, 6)},
        {150, Get(2).substr(6, 6)},
        {150, Get(2).substr(12, 6)},
        {150, Get(2).substr(18, 6)},
        {150, Get(2).substr(24, 6)},
        {150, Get(2).substr(30, 6)},
        {150, Get(2).substr(36)}},
       1,
       true},
      // Several requests in one send: none is left unanswered in the buffer.
      {"three requests sent together", {{0, Get(1) + Get(2) + Get(3)}}, 3, false},
      {"an idle connection after its answers", {{0, Get(1)}, {100, Get(2)}}, 2, true},
  };
  Start(true);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRawClient client(Port);
    ASSERT_TRUE(client.Connected);
    size_t requests = 0;
    for (const TStep& step : c.Steps) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step.PauseMS));  // the peer's pause
      if (client.PeerClosed) break;
      // A send into a connection the server has just closed may fail: that
      // shows as the missing answer below.
      ::send(client.Socket(), step.Sent.data(), step.Sent.size(), MSG_NOSIGNAL);
      for (size_t at = step.Sent.find("\r\n\r\n"); at != std::string::npos;
           at = step.Sent.find("\r\n\r\n", at + 1))
        ++requests;
      // The whole requests so far are answered before the next step.
      if (requests > 0 && requests <= c.Answered)
        client.ReadUntil("handler /n" + std::to_string(requests), kzt::test::kEventBound);
    }
    if (c.Closed) {
      // The server closes within a bounded wait; nothing more comes.
      client.ReadUntil("", 60s);
      EXPECT_TRUE(client.PeerClosed) << client.Received;
    } else {
      client.ReadUntil("handler /n" + std::to_string(c.Answered), kzt::test::kEventBound);
      EXPECT_FALSE(client.PeerClosed) << client.Received;
    }
    EXPECT_EQ(Answers(client.Received), c.Answered) << client.Received;
    for (size_t i = 1; i <= c.Answered; ++i)
      EXPECT_TRUE(Contains(client.Received, "handler /n" + std::to_string(i))) << i;
    EXPECT_FALSE(Contains(client.Received, "Connection: close")) << client.Received;
  }
}

// Without keep-alive on both sides the answer says so and the connection
// closes after it: a request sent behind the first one is not served.
TEST_P(ServerKeepAlive, OneAnswerThenCloseWhenEitherSideDeclines) {
  struct TCase {
    const char* Name;
    bool KeepAlive;  // the server's setting
    std::string First;
  } cases[] = {
      {"keep-alive off on the server", false, Get(1)},
      {"the request asks to close", true,
       "GET /n1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"},
      {"an HTTP/1.0 request without keep-alive", true, "GET /n1 HTTP/1.0\r\n\r\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Start(c.KeepAlive);
    TRawClient client(Port);
    ASSERT_TRUE(client.Connected);
    client.Send(c.First + Get(2));
    client.ReadUntil("", 60s);
    EXPECT_TRUE(client.PeerClosed);
    EXPECT_EQ(Answers(client.Received), 1u) << client.Received;
    EXPECT_TRUE(Contains(client.Received, "handler /n1")) << client.Received;
    EXPECT_TRUE(Contains(client.Received, "Connection: close")) << client.Received;
    EXPECT_FALSE(Contains(client.Received, "handler /n2")) << client.Received;
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, ServerKeepAlive, ::testing::Values(iohDefault, iohEPOLL),
                         [](const ::testing::TestParamInfo<TwsIOHandler>& AInfo) {
                           return std::string(AInfo.param == iohEPOLL ? "Engine" : "Threads");
                         });

}  // namespace
}  // namespace kzt
