// threads
// The registry over loopback: broadcasts filtered by subprotocol, channel and
// identifier lists, groups, writes by identifier and pings, each reaching
// exactly the peers it should, once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/kztWebSocket_Server.h"
#include "tests/support/kztTestRawClient.h"
#include "tests/support/kztTestServer.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using namespace std::chrono_literals;
using test::TWSClient;

// Connects real WebSocket clients to a loopback server, drives the registry from the test thread
// and compares the frames each client received with an exact list. A test first activates the
// server, then opens its clients, then calls MapConnections; only after that does ConnectionOf
// turn a client's URL path into its server-side connection. Tests that check frames finish by
// writing "end" to each client. Reading up to that marker yields whatever came before it, so a
// missing, repeated, misdirected or reordered frame makes the comparison fail.
class TRegistryTest : public test::TLoopbackServerTest {
 protected:
  void SetUp() override {
    TLoopbackServerTest::SetUp();
    Server->RegisterProtocol("chat");
    Server->RegisterProtocol("game");
  }
  // Waits until ACount connections are upgraded, then maps them by path
  // (subprotocol connections reach their protocol objects, not OnConnect).
  bool MapConnections(int ACount) {
    return test::WaitUntil(
        [&] {
          // Built afresh on each poll and moved into Connections only on an exact match, so a wait
          // that times out leaves the earlier map alone. Paths are the keys: two clients sharing
          // one would count once, and ACount would not be reached.
          std::map<std::string, TkztWSConnectionServerRef> found;
          for (int i = 0; i < Server->Count(); ++i)
            if (auto c = Server->GetConnectionByIndex(i))
              if (c->GetEnabled()) found[c->GetURL()] = c;
          if (int(found.size()) != ACount) return false;
          Connections = std::move(found);
          return true;
        },
        kzt::test::kEventBound);
  }
  // Gives null for a path that was not mapped. Callers dereference the result directly, so
  // MapConnections must have succeeded first.
  TkztWSConnectionServerRef ConnectionOf(const std::string& APath) {
    auto it = Connections.find(APath);
    return it == Connections.end() ? nullptr : it->second;
  }

  std::map<std::string, TkztWSConnectionServerRef> Connections;  // test thread only
};

std::string PathOf(int i) {
  return "/c" + std::to_string(i);
}

TEST_F(TRegistryTest, BroadcastsGroupsAndWritesReachExactlyTheirPeersOnce) {
  Activate();
  // Subprotocols repeat every 3 clients, while the channel and groups below take every 2nd, 5th
  // and 7th, so memberships overlap in many ways. Client 70, for example, speaks chat, hears
  // "news" and sits in both groups.
  constexpr int kClients = 200;
  const char* protocols[] = {"", "chat", "game"};
  std::vector<std::unique_ptr<TWSClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TWSClient>(Port, PathOf(i), protocols[i % 3]));
    ASSERT_TRUE(clients.back()->Open) << i;
  }
  ASSERT_TRUE(MapConnections(kClients));
  EXPECT_EQ(Server->Count(), kClients);

  for (int i = 0; i < kClients; i += 2) ConnectionOf(PathOf(i))->DoSubscribe("news");
  for (int i = 0; i < kClients; i += 5)
    ASSERT_TRUE(Server->GetGroups().Add("g1", ConnectionOf(PathOf(i))));
  for (int i = 0; i < kClients; i += 7)
    ASSERT_TRUE(Server->GetGroups().Add("G2", ConnectionOf(PathOf(i))));
  const std::string guid0 = ConnectionOf(PathOf(0))->GetGuid();
  const std::string guid3 = ConnectionOf(PathOf(3))->GetGuid();
  const std::string guid6 = ConnectionOf(PathOf(6))->GetGuid();
  EXPECT_EQ(Server->GetConnectionByGuid(guid6), ConnectionOf(PathOf(6)));
  EXPECT_EQ(Server->GetConnectionByGuid("0000"), nullptr);
  EXPECT_NE(Server->GetConnectionByIndex(kClients - 1), nullptr);
  EXPECT_EQ(Server->GetConnectionByIndex(kClients), nullptr);

  // An empty subprotocol is a filter too: this reaches only the clients opened without one.
  Server->Broadcast("all-plain", "", "", "", "");
  Server->Broadcast("chat", "", "CHAT", "", "");
  Server->Broadcast("game-news", "news", "game", "", "");
  // Exclude wins over include; lists ignore case and blanks.
  const std::string lower0 = [&] {
    std::string s = guid0;
    for (char& c : s) c = char(tolower(c));
    return s;
  }();
  // Client 0 is both excluded and included and must get nothing; client 3 is only included and
  // gets the text.
  Server->Broadcast("listed", "", "", lower0, lower0 + " , " + guid3);
  Server->Broadcast("listed-chat", "", "chat", "",
                    guid3);  // 3 has no subprotocol
  // The mask ignores case, so it covers g1 and G2. A client in both, such as 35, receives the text
  // twice, once per group.
  Server->GetGroups().BroadCast("g*", "group");
  EXPECT_TRUE(Server->WriteData(guid6, "direct"));
  EXPECT_FALSE(Server->WriteData("NOSUCHCONNECTION", "lost"));
  TStringStream stream("stream");
  Server->Broadcast(stream, "news", "chat", "", "", 0, stmNone);
  EXPECT_EQ(stream.DataString(), "stream");
  Server->PingAll("p1");
  for (int i = 0; i < kClients; ++i)
    EXPECT_TRUE(Server->WriteData(ConnectionOf(PathOf(i))->GetGuid(), "end"));

  // The list below follows the order of the sends above, so moving a send means moving its line
  // here. Client 4 (chat, even, no group) expects chat, op2:stream, ping:p1, end.
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> expected;
    const int kind = i % 3;
    if (kind == 0) expected.push_back("text:all-plain");
    if (kind == 1) expected.push_back("text:chat");
    if (kind == 2 && i % 2 == 0) expected.push_back("text:game-news");
    if (i == 3) expected.push_back("text:listed");
    // Groups are walked last to first: G2 (made second) before g1.
    if (i % 7 == 0) expected.push_back("text:group");
    if (i % 5 == 0) expected.push_back("text:group");
    if (i == 6) expected.push_back("text:direct");
    if (kind == 1 && i % 2 == 0) expected.push_back("op2:stream");
    expected.push_back("ping:p1");
    expected.push_back("text:end");
    EXPECT_EQ(clients[i]->ReadUntil("text:end"), expected);
  }
}

// Binary data never goes into an event stream: a broadcast skips such a
// connection and a direct write fails and says so, leaving the stream open.
TEST_F(TRegistryTest, BinaryWritesSkipEventStreamConnections) {
  Activate();
  TWSClient events(Port, "/events", ""), plain(Port, "/plain", "");
  ASSERT_TRUE(events.Open && plain.Open);
  ASSERT_TRUE(MapConnections(2));
  // The stream's transport, on a connection whose socket the test can read.
  ConnectionOf("/events")->Transport.store(trpSSE);
  TStringStream stream("bin");
  Server->Broadcast(stream, "", "", "", "", 0, stmNone);
  // The refusal arrives as an exception, not as a false result, so reaching the line after the
  // write is itself the failure.
  try {
    Server->WriteData(ConnectionOf("/events")->GetGuid(), stream, 0, stmNone);
    ADD_FAILURE() << "written";
  } catch (const TkztWSException& e) {
    EXPECT_EQ(e.Message, kztSSEBinaryRefused);
  }
  // The WebSocket transport must be back before the marker is written, because the client waits
  // for it as a text frame.
  ConnectionOf("/events")->Transport.store(trpRFC6455);
  for (const char* path : {"/events", "/plain"})
    EXPECT_TRUE(Server->WriteData(ConnectionOf(path)->GetGuid(), "end"));
  EXPECT_EQ(events.ReadUntil("text:end"), std::vector<std::string>{"text:end"});
  EXPECT_EQ(plain.ReadUntil("text:end"), (std::vector<std::string>{"op2:bin", "text:end"}));
}

// The component base reaches the registry through its locked list.
TEST_F(TRegistryTest, RegistryIsWalkedThroughTheComponentBase) {
  Activate();
  TWSClient a(Port, "/a", ""), b(Port, "/b", "chat");
  ASSERT_TRUE(a.Open && b.Open);
  ASSERT_TRUE(MapConnections(2));
  TkztWSComponent_Server& base = *Server;
  std::vector<std::string> paths;
  // The list stays locked until UnLockList, so nothing that could leave the test early belongs in
  // this loop. A context may have no connection, hence the null test.
  for (const auto& context : base.LockList())
    if (auto connection = TkztWSServer_Indy_Base::ConnectionOf(context.get()))
      paths.push_back(connection->GetURL());
  base.UnLockList();
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/b"}));
}

TEST_F(TRegistryTest, PingAllWithoutTextSendsTheTime) {
  Activate();
  TWSClient client(Port, "/t", "");
  ASSERT_TRUE(client.Open);
  ASSERT_TRUE(MapConnections(1));
  std::atomic<int> asked{0};
  Server->OnBeforeHeartBeat = [&](TkztWSServer_Indy_Base*, TkztWSConnection*, bool& handled) {
    // fetch_add returns the count before adding: 0 for the first ping, which the server sends, and
    // 1 for the second, which is marked handled and must not go out.
    handled = asked.fetch_add(1) == 1;  // the second ping is the application's
  };
  Server->PingAll("");
  Server->PingAll("skipped");
  EXPECT_TRUE(ConnectionOf("/t")->CustomHeartBeat.load());
  Server->WriteData(ConnectionOf("/t")->GetGuid(), "end");
  std::vector<std::string> frames = client.ReadUntil("text:end");
  // One ping and the marker; a third frame would mean "skipped" was sent.
  ASSERT_EQ(frames.size(), 2u);
  // The prefix "ping:" takes 5 characters and the payload 17, so 22 in all, and the search from
  // position 5 accepts digits only.
  EXPECT_EQ(frames[0].size(), 5u + 17u) << frames[0];
  EXPECT_EQ(frames[0].find_first_not_of("0123456789", 5), std::string::npos) << frames[0];
}

}  // namespace
}  // namespace kzt
