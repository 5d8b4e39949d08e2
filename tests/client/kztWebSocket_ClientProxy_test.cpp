// threads: the client's read thread, proxies and a peer server as child processes
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "client/kztWebSocket_Client.h"
#include "tests/client/kztHTTPTestPeers.h"
#include "tests/support/kztClientTestPeers.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using namespace kzt::test;

// Messages and errors a client reported.
class TInbox {
 public:
  // The handlers capture this inbox, so it must live longer than the client. The prefixes "t:" and
  // "error:" keep texts and errors apart in the one list.
  void Attach(TkztWSClient& AClient) {
    AClient.OnMessage = [this](TkztWSConnection*, const std::string& AText) { Add("t:" + AText); };
    AClient.OnError = [this](TkztWSConnection*, const std::string& AError) {
      Add("error:" + AError);
    };
  }
  // Runs on the client's read thread while the test thread polls Has, hence the lock in both.
  void Add(const std::string& AText) {
    std::lock_guard lock(FLock);
    FEvents.push_back(AText);
  }
  bool Has(const std::string& AText) {
    std::lock_guard lock(FLock);
    for (auto& e : FEvents)
      if (e == AText) return true;
    return false;
  }

 private:
  std::mutex FLock;  // guards FEvents
  std::vector<std::string> FEvents;
};

// Connects through the proxy, sends a text and waits for its echo.
void EchoThrough(TPeerServer& AServer, TwsProxy AType, int AProxyPort,
                 const std::string& AUser = "", const std::string& APassword = "") {
  TInbox inbox;  // outlives the client, whose thread reports to it
  TkztWSClient client;
  inbox.Attach(client);
  client.GetProxy().Enabled = true;
  client.GetProxy().ProxyType = AType;
  client.GetProxy().Host = "127.0.0.1";
  client.GetProxy().Port = AProxyPort;
  client.GetProxy().Username = AUser;
  client.GetProxy().Password = APassword;
  client.SetURL("ws://localhost:" + std::to_string(AServer.Port) + "/");
  // A failed ASSERT leaves only this helper; the calling test goes on with its next proxy.
  ASSERT_TRUE(client.Connect(kzt::test::kEventBoundMs));
  auto connection = client.GetConnection();
  ASSERT_TRUE(connection);
  connection->WriteData(std::string("through the tunnel"));
  // The echo arrives on the read thread some time after the write, so the inbox is polled instead
  // of checked once.
  EXPECT_TRUE(WaitUntil([&] { return inbox.Has("t:through the tunnel"); }));
  client.Disconnect(kzt::test::kEventBoundMs);
}

// One echo server stands behind all the proxies. Each kind has its own block, so its proxy is gone
// before the next one starts.
TEST(ClientProxyTest, WebSocketThroughEachProxyKind) {
  TPeerServer server("python");
  ASSERT_GT(server.Port, 0);
  TTempDir dir;
  {
    SCOPED_TRACE("HTTP CONNECT with a user");
    TTinyProxy tiny(dir, "puser", "ppass");
    ASSERT_TRUE(tiny.Ready);
    EchoThrough(server, pxyHTTP, tiny.Port, "puser", "ppass");
  }
  {
    TDante dante(dir);
    ASSERT_TRUE(dante.Ready);
    // The same proxy process speaks both versions, so only the client's ProxyType changes between
    // the rounds.
    for (TwsProxy type : {pxySocks4, pxySocks5}) {
      SCOPED_TRACE(type);
      EchoThrough(server, type, dante.Port);
    }
  }
  {
    SCOPED_TRACE("SOCKS 5 with a user name and password");
    TChild socks({"/usr/bin/python3", PeerScript(), "socks5", "suser:spass"});
    int port = socks.ReadPort();
    ASSERT_GT(port, 0);
    EchoThrough(server, pxySocks5, port, "suser", "spass");
    // The proxy saw the name localhost, not an address, so the client left resolving the name to
    // the proxy.
    EXPECT_TRUE(socks.ReadUntil("CONNECT localhost:" + std::to_string(server.Port)));
    // The same proxy and server as before with only the password changed, so a failed connect can
    // be put down to the login.
    TkztWSClient refused;
    refused.GetProxy().Enabled = true;
    refused.GetProxy().ProxyType = pxySocks5;
    refused.GetProxy().Host = "127.0.0.1";
    refused.GetProxy().Port = port;
    refused.GetProxy().Username = "suser";
    refused.GetProxy().Password = "wrong";
    refused.SetURL("ws://localhost:" + std::to_string(server.Port) + "/");
    EXPECT_FALSE(refused.Connect(10000));
    // Shows that the user name did reach the proxy and was turned down there, rather than the
    // connect failing earlier.
    EXPECT_TRUE(socks.ReadUntil("REFUSED suser"));
  }
  {
    SCOPED_TRACE("SOCKS 4A");
    TChild socks({"/usr/bin/python3", PeerScript(), "socks4a"});
    int port = socks.ReadPort();
    ASSERT_GT(port, 0);
    EchoThrough(server, pxySocks4A, port);
    // Passing a host name is what 4A adds to SOCKS 4, so the name must arrive unresolved here too.
    EXPECT_TRUE(socks.ReadUntil("CONNECT localhost:" + std::to_string(server.Port)));
  }
}

// A proxy that refuses the tunnel leaves the client unconnected, with the
// proxy's answer in OnException.
TEST(ClientProxyTest, RefusedTunnelReachesOnError) {
  TTempDir dir;
  TTinyProxy tiny(dir, "puser", "ppass");
  ASSERT_TRUE(tiny.Ready);
  std::string error;
  // Declared before the client, as is the text it guards, so both still exist while the client is
  // being destroyed and its thread may call the handler.
  std::mutex lock;
  TkztWSClient client;
  client.OnException = [&](TkztWSConnection*, Exception& E) {
    std::lock_guard guard(lock);
    error = E.Message;
  };
  client.GetProxy().Enabled = true;
  client.GetProxy().ProxyType = pxyHTTP;
  client.GetProxy().Host = "127.0.0.1";
  client.GetProxy().Port = tiny.Port;
  client.GetProxy().Username = "puser";
  client.GetProxy().Password = "wrong";
  // The target needs no server behind it, since the proxy is to turn the client away over the
  // password.
  TRefusedPort nobody;
  client.SetURL("ws://127.0.0.1:" + std::to_string(nobody.Port) + "/");
  EXPECT_FALSE(client.Connect(10000));
  // The client still exists at this point, so the text is read under the same lock its handler
  // uses.
  std::lock_guard guard(lock);
  EXPECT_NE(error.find("The proxy refused the tunnel"), std::string::npos) << error;
}

}  // namespace
}  // namespace kzt
