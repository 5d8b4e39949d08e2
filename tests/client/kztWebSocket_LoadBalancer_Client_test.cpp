// threads: the link's events run on its read thread.
#include "client/kztWebSocket_LoadBalancer_Client.h"

#include <gtest/gtest.h>

#include <mutex>

#include "tests/client/kztHTTPTestPeers.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using namespace kzt::test;

const std::string kGuid = "0123456789ABCDEF0123456789ABCDEF";

// What the link's four events reported, one line each.
class TLinkEvents {
 public:
  // The handlers capture this object, so it has to outlive every event the client can still raise.
  // Each line starts with a tag for the event that wrote it, so one list shows both which handler
  // ran and in what order.
  void Attach(TkztWSLoadBalancerClient& AClient) {
    AClient.OnWriteDataText = [this](const std::string& g, const std::string& t) {
      Add("wt:" + g + ":" + t);
    };
    AClient.OnBroadCastText = [this](const std::string& t, const std::string& c,
                                     const std::string& p, const std::string& e,
                                     const std::string& i) {
      Add("bt:" + t + "|" + c + "|" + p + "|" + e + "|" + i);
    };
    AClient.OnWriteDataBinary = [this](const std::string& g, TStream& s) {
      Add("wb:" + g + ":" + Rest(s));
    };
    AClient.OnBroadCastBinary = [this](TStream& s, const std::string& c, const std::string& p,
                                       const std::string& e, const std::string& i, int32_t n,
                                       TwsStreaming st) {
      // The position is logged before the bytes to show where the handler finds the stream. Rest
      // puts the position back, so the text is the same whichever of the two calls is evaluated
      // first.
      Add("bb:" + std::to_string(s.GetPosition()) + ":" + Rest(s) + "|" + c + p + e + i +
          std::to_string(n) + std::to_string(int(st)));
    };
    // Ordinary messages are logged too, so a record that reached OnMessage would show up as an
    // extra line.
    AClient.OnMessage = [this](TkztWSConnection*, const std::string& t) { Add("message:" + t); };
  }
  // Polls under the lock until at least ACount lines are there; the result is false if they do not
  // come in time.
  bool WaitCount(size_t ACount) {
    return WaitFor([&] {
      std::lock_guard<std::mutex> lock(FLock);
      return FLines.size() >= ACount;
    });
  }
  // Returns a copy, so a test can compare lines without holding the lock while the read thread may
  // still add some.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(FLock);
    return FLines;
  }

 private:
  // Reads from the current position to the end and then restores the position, leaving the stream
  // as the handler got it.
  static std::string Rest(TStream& s) {
    int64_t at = s.GetPosition();
    std::string out(size_t(s.GetSize() - at), '\0');
    s.ReadBuffer(out.data(), int64_t(out.size()));
    s.SetPosition(at);
    return out;
  }
  void Add(const std::string& ALine) {
    std::lock_guard<std::mutex> lock(FLock);
    FLines.push_back(ALine);
  }
  std::mutex FLock;
  std::vector<std::string> FLines;  // guarded by FLock
};

// The peer sends the records back, so one client exercises both directions. Each send waits for
// its event before the next one starts, which fixes the order of the four lines compared at the
// end.
TEST(LoadBalancerClient, RecordsGoOutFramedAndComeBackAsTheirEvents) {
  TChild balancer({"/usr/bin/python3", std::string(KZT_SOURCE_DIR) + "/tests/peers/lb_balancer.py",
                   "--echo", "--fragment"});
  int port = balancer.ReadPort();
  ASSERT_GT(port, 0);
  TLinkEvents events;
  TkztWSLoadBalancerClient client;
  EXPECT_EQ(client.GetNotifyEvents(), neNoSync);
  events.Attach(client);
  // Whatever the option says, records arrive as whole messages.
  client.GetOptions().FragmentedMessages = frgOnlyFragmented;
  client.SetURL("ws://127.0.0.1:" + std::to_string(port) + "/kzt@load_balancer_client");
  ASSERT_TRUE(client.Connect(kzt::test::kEventBoundMs));
  EXPECT_TRUE(balancer.ReadUntil("PATH /kzt@load_balancer_client"));

  client.Broadcast("hello all", "news", "chat", "EX", "IN");
  ASSERT_TRUE(events.WaitCount(1));
  client.WriteData(kGuid, "just you");
  ASSERT_TRUE(events.WaitCount(2));
  TStringStream b1(std::string("\x01\x02", 2));
  // A channel and a size of 2 are passed, but the echoed event shows an empty channel and a 0: the
  // binary header does not carry them.
  client.Broadcast(b1, "ignored", "", "", "", 2, stmNone);
  ASSERT_TRUE(events.WaitCount(3));
  TStringStream b2("bytes");
  // With a guid the same kind of stream comes back through OnWriteDataBinary instead of the
  // broadcast event.
  client.WriteData(kGuid, b2, 0, stmNone);
  ASSERT_TRUE(events.WaitCount(4));
  client.WriteData("{\"method\":\"kzt@lb@server@data\",\"guid\":\"\"}");
  EXPECT_TRUE(balancer.ReadUntil("RECORD {\"method\":\"kzt@lb@server@data\""));

  std::vector<std::string> lines = events.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "bt:hello all|news|chat|EX|IN");
  EXPECT_EQ(lines[1], "wt:" + kGuid + ":just you");
  // The length of 10 is "bb:0:" (5), the two data bytes, the bar and two zeros. The first zero is
  // the size and the second is stmNone.
  EXPECT_EQ(lines[2], std::string("bb:0:\x01\x02|00", 10));
  EXPECT_EQ(lines[3], "wb:" + kGuid + ":bytes");
  EXPECT_TRUE(client.Disconnect(kzt::test::kEventBoundMs));
}

TEST(LoadBalancerClient, AMalformedRecordDropsTheLink) {
  TChild balancer(
      {"/usr/bin/python3", std::string(KZT_SOURCE_DIR) + "/tests/peers/lb_balancer.py", "--echo"});
  int port = balancer.ReadPort();
  ASSERT_GT(port, 0);
  TkztWSLoadBalancerClient client;
  std::mutex lock;
  std::string error;
  client.OnException = [&](TkztWSConnection*, Exception& E) {
    std::lock_guard<std::mutex> guard(lock);
    error = E.Message;
  };
  TLinkEvents events;
  events.Attach(client);
  client.SetURL("ws://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(client.Connect(kzt::test::kEventBoundMs));
  // Framed by its digits for the balancer, but its length runs past the end.
  client.TkztWSClient::WriteData("999{}");
  // The peer echoes the text unchanged. Its first three digits announce 999 bytes of JSON but only
  // "{}" follows, so reading it raises an error and the link goes down.
  EXPECT_TRUE(WaitFor([&] { return !client.GetActive(); }));
  // OnException writes the text from the read thread, so it is read under the same lock.
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(error, "Invalid load-balancer message length 999.");
  // The record is refused before it is handed to a handler, so not even OnMessage sees it.
  EXPECT_TRUE(events.Lines().empty());
}

}  // namespace
}  // namespace kzt
