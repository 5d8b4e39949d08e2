// threads: the client connects on its own read thread.
#include <gtest/gtest.h>

#include "client/kztWebSocket_Client.h"
#include "tests/client/kztHTTPTestPeers.h"
#include "tests/support/kztClientTestPeers.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using test::THTTPPeer;

// Makes the lookup callable from a test, so its result can be checked without connecting to the
// server it finds.
class TLookupClient : public TkztWSClient {
 public:
  using TkztWSClient::DoLoadBalancerLookup;
};

// Builds the balancer's JSON answer by hand. The host is put in unescaped, so it must not hold
// quotes or backslashes; the port is written as a number and ssl as a bare true or false.
std::string Binding(const std::string& AHost, int APort, bool ASSL) {
  return "{\"method\":\"kzt@lb@server@binding\",\"host\":\"" + AHost +
         "\",\"port\":" + std::to_string(APort) + ",\"ssl\":" + (ASSL ? "true" : "false") + "}";
}

TEST(ClientLoadBalancer, TheBalancersAnswerSetsTheServer) {
  THTTPPeer balancer({"--lb-answer", Binding("srv.example", 9443, true)});
  ASSERT_GT(balancer.Port, 0);
  TLookupClient client;
  client.GetLoadBalancer().Enabled = true;
  client.GetLoadBalancer().Host = "127.0.0.1";
  client.GetLoadBalancer().Port = balancer.Port;
  // A decoy: the list may be used only when the balancer gives no good answer, so this host must
  // not end up in the client.
  client.GetLoadBalancer().GetServers().Add("ws:never.example:1");
  int errors = 0;
  client.OnLoadBalancerError = [&](TkztWSClient*, const std::string&) { ++errors; };
  EXPECT_TRUE(client.DoLoadBalancerLookup());
  EXPECT_EQ(client.Host, "srv.example");
  EXPECT_EQ(client.Port, 9443);
  EXPECT_TRUE(client.TLS);
  EXPECT_EQ(errors, 0);
}

// An answer that names no usable server is reported and the server list
// is tried; the address is left alone.
TEST(ClientLoadBalancer, ABadAnswerIsReportedAndTheServerListTried) {
  // Each answer fails in its own way: no fields, no JSON at all, a port above 65535, port zero, an
  // empty host, and a host without a port.
  const std::string answers[] = {
      "{}",
      "<html><body>Welcome to some other service</body></html>",
      Binding("srv.example", 99999, false),
      Binding("srv.example", 0, false),
      Binding("", 8080, false),
      "{\"method\":\"kzt@lb@server@binding\",\"host\":\"srv.example\"}",
  };
  for (const std::string& answer : answers) {
    SCOPED_TRACE(answer);
    THTTPPeer balancer({"--lb-answer", answer});
    ASSERT_GT(balancer.Port, 0);
    TLookupClient client;
    client.Host = "original.example";
    client.Port = 1234;
    client.GetLoadBalancer().Enabled = true;
    client.GetLoadBalancer().Host = "127.0.0.1";
    client.GetLoadBalancer().Port = balancer.Port;
    // Differs from both the preset address and the host in the answers, so the final values show
    // that they came from the list.
    client.GetLoadBalancer().GetServers().Add("wss:list.example:8443");
    std::vector<std::string> errors;
    client.OnLoadBalancerError = [&](TkztWSClient*, const std::string& E) { errors.push_back(E); };
    // The lookup still succeeds, as the list supplied a server, even though the balancer's failure
    // was reported once.
    EXPECT_TRUE(client.DoLoadBalancerLookup());
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(client.Host, "list.example");
    EXPECT_EQ(client.Port, 8443);
    EXPECT_TRUE(client.TLS);
  }
}

// Nobody listens on the balancer's port here, so each lookup reports one error and then depends on
// the list alone.
TEST(ClientLoadBalancer, ServerListWhenTheBalancerIsDown) {
  struct Case {
    std::vector<std::string> Servers;
    bool Found;
    std::string Host;
    int Port;
    bool TLS;
  };
  // An entry is split at its colons into scheme, host and port. "WSS:/srv.example/:8443" gives
  // srv.example, 8443 and TLS, with the slashes dropped and the scheme's case ignored. Entries
  // with two, one or four parts, as in the third row, are passed over, and if none is left the
  // lookup returns false.
  const Case cases[] = {
      {{"WSS:/srv.example/:8443"}, true, "srv.example", 8443, true},
      {{"ws:a.example:80", "ws:a.example:80"}, true, "a.example", 80, false},
      {{"ws:hostonly", "nonsense", "ws:a:b:1"}, false, "", 0, false},
      {{}, false, "", 0, false},
  };
  for (const Case& c : cases) {
    TLookupClient client;
    client.GetLoadBalancer().Enabled = true;
    client.GetLoadBalancer().Host = "127.0.0.1";
    test::TRefusedPort nobody;
    client.GetLoadBalancer().Port = nobody.Port;
    for (const std::string& s : c.Servers) client.GetLoadBalancer().GetServers().Add(s);
    std::vector<std::string> errors;
    client.OnLoadBalancerError = [&](TkztWSClient* Sender, const std::string& E) {
      EXPECT_EQ(Sender, &client);
      errors.push_back(E);
    };
    EXPECT_EQ(client.DoLoadBalancerLookup(), c.Found);
    EXPECT_EQ(errors.size(), 1u);
    // Rows without a server hold only filler in the address fields, so those are not compared.
    if (c.Found) {
      EXPECT_EQ(client.Host, c.Host);
      EXPECT_EQ(client.Port, c.Port);
      EXPECT_EQ(client.TLS, c.TLS);
    }
  }
  TLookupClient client;
  test::TRefusedPort nobody;
  client.GetLoadBalancer().Host = "127.0.0.1";
  client.GetLoadBalancer().Port = nobody.Port;
  // This entry has the three parts an entry needs, but its port is not a number, so it is not
  // passed over: the conversion error reaches the caller.
  client.GetLoadBalancer().GetServers().Add("ws:host:port");
  EXPECT_THROW(client.DoLoadBalancerLookup(), EConvertError);
}

TEST(ClientLoadBalancer, ConnectGoesWhereTheBalancerSays) {
  // Started before the balancer, whose answer has to contain this server's port.
  test::TPeerServer server("python");
  ASSERT_GT(server.Port, 0);
  THTTPPeer balancer({"--lb-answer", Binding("127.0.0.1", server.Port, false)});
  ASSERT_GT(balancer.Port, 0);
  TkztWSClient client;
  client.Host = "127.0.0.1";
  test::TRefusedPort nobody;  // only the lookup can find the server
  client.Port = nobody.Port;
  client.GetLoadBalancer().Enabled = true;
  client.GetLoadBalancer().Host = "127.0.0.1";
  client.GetLoadBalancer().Port = balancer.Port;
  ASSERT_TRUE(client.Connect(kzt::test::kEventBoundMs));
  // The lookup has replaced the dead port set above, which shows that Connect ran it before
  // opening the connection.
  EXPECT_EQ(client.Port, server.Port);
  EXPECT_TRUE(client.Disconnect(kzt::test::kEventBoundMs));
}

// The balancer's answer is the only thing that asks for TLS here, so the test shows that its ssl
// value takes effect before the first byte is sent.
TEST(ClientLoadBalancer, AServerFoundWithTLSIsNeverReachedPlain) {
  test::TRawListener server;
  THTTPPeer balancer({"--lb-answer", Binding("127.0.0.1", server.Port, true)});
  ASSERT_GT(balancer.Port, 0);
  TkztWSClient client;
  client.GetLoadBalancer().Enabled = true;
  client.GetLoadBalancer().Host = "127.0.0.1";
  client.GetLoadBalancer().Port = balancer.Port;
  client.ConnectTimeout = 3000;
  client.Start();  // the handshake waits for the answer this test never gives
  const int fd = server.Accept();
  ASSERT_GE(fd, 0);
  // The first byte on the wire opens a TLS handshake record, not a request.
  std::string first;
  ASSERT_TRUE(test::ReadExactly(fd, first, 1));
  // 0x16 is the content type of a TLS handshake record; a plain request would begin with the G of
  // GET, 0x47.
  EXPECT_EQ(uint8_t(first[0]), 0x16);
  // Bytes have already arrived at the listener, so the lookup is over and TLS has its final value.
  EXPECT_TRUE(client.TLS);
  close(fd);
}

}  // namespace
}  // namespace kzt
