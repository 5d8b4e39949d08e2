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
#include "tests/support/kztTestServer.h"

namespace kzt {
namespace {

using namespace std::chrono_literals;
using test::Contains;
using test::TRawClient;

constexpr int kHeadTimeOutMS = 300;

std::string Get(int AIndex) {
  return "GET /n" + std::to_string(AIndex) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// How many whole answers ("HTTP/1.1 200" .. body "handler /nK") are in AText.
size_t Answers(const std::string& AText) {
  size_t n = 0;
  for (size_t at = AText.find("HTTP/1.1 200"); at != std::string::npos;
       at = AText.find("HTTP/1.1 200", at + 1))
    ++n;
  return n;
}

class ServerKeepAlive : public test::TLoopbackServerTest,
                        public ::testing::WithParamInterface<TwsIOHandler> {
 protected:
  void SetUp() override {
    TLoopbackServerTest::SetUp();
    Server->GetIOHandlerOptions().IOHandlerType = GetParam();
    if (GetParam() == iohEPOLL) Server->GetIOHandlerOptions().GetEPOLL().EPOLLThreads = 2;
    Server->SetKeepAlive(true);
    Server->RequestHeadTimeOut = kHeadTimeOutMS;
    Server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
      rs.ContentType = "text/plain";
      rs.ContentText = "handler " + rq.Document;
    };
    Activate();
  }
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
        {150, Get(7)}},
       7,
       false},
      {"a second request just inside the time-out after the first answer",
       {{0, Get(1)}, {200, Get(2)}, {200, Get(3)}},
       3,
       false},
      {"a head sent in two halves, both inside the time-out",
       {{0, Get(1)}, {150, Get(2).substr(0, 20)}, {50, Get(2).substr(20)}},
       2,
       false},
      // The time-out runs from the previous answer: bytes that keep coming do not extend it.
      {"a later head left half-sent", {{0, Get(1)}, {100, Get(2).substr(0, 20)}}, 1, true},
      {"a later head dripped slower than the time-out",
       {{0, Get(1)},
        {100, Get(2).substr(0, 10)},
        {150, Get(2).substr(10, 10)},
        {150, Get(2).substr(20, 10)},
        {150, Get(2).substr(30)}},
       1,
       true},
      // Several requests in one send: none is left unanswered in the buffer.
      {"three requests sent together", {{0, Get(1) + Get(2) + Get(3)}}, 3, false},
      {"an idle connection after its answers", {{0, Get(1)}, {100, Get(2)}}, 2, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRawClient client(Port);
    ASSERT_TRUE(client.Connected);
    size_t requests = 0;
    for (const TStep& step : c.Steps) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step.PauseMS));
      if (client.PeerClosed) break;
      // A send into a connection the server has just closed may fail: that
      // shows as the missing answer below.
      ::send(client.Socket(), step.Sent.data(), step.Sent.size(), MSG_NOSIGNAL);
      for (size_t at = step.Sent.find("\r\n\r\n"); at != std::string::npos;
           at = step.Sent.find("\r\n\r\n", at + 1))
        ++requests;
      // The whole requests so far are answered before the next step.
      if (requests > 0 && requests <= c.Answered)
        client.ReadUntil("handler /n" + std::to_string(requests), 5s);
    }
    if (c.Closed) {
      // The server closes within a bounded wait; nothing more comes.
      client.ReadUntil("", 10s);
      EXPECT_TRUE(client.PeerClosed) << client.Received;
    } else {
      client.ReadUntil("handler /n" + std::to_string(c.Answered), 5s);
      EXPECT_FALSE(client.PeerClosed) << client.Received;
    }
    EXPECT_EQ(Answers(client.Received), c.Answered) << client.Received;
    for (size_t i = 1; i <= c.Answered; ++i)
      EXPECT_TRUE(Contains(client.Received, "handler /n" + std::to_string(i))) << i;
    EXPECT_FALSE(Contains(client.Received, "Connection: close")) << client.Received;
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, ServerKeepAlive, ::testing::Values(iohDefault, iohEPOLL),
                         [](const ::testing::TestParamInfo<TwsIOHandler>& AInfo) {
                           return std::string(AInfo.param == iohEPOLL ? "Engine" : "Threads");
                         });

}  // namespace
}  // namespace kzt
