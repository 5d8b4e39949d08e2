// threads: an echo server on its own threads, proxies as child processes
#include "platform/net/IdCustomTransparentProxy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/net/IdTCPClient.h"
#include "platform/net/IdTCPServer.h"
#include "tests/client/kztHTTPTestPeers.h"

namespace kzt {
namespace {

using namespace kzt::test;

// A line echo server on 127.0.0.1 with a kernel-chosen port.
class TEchoServer {
 public:
  TEchoServer() {
    auto& binding = Server.Bindings.Add();
    binding.IP = "127.0.0.1";
    binding.Port = 0;
    Server.OnExecute = [](TIdContext* AContext) {
      auto& io = *AContext->Connection()->IOHandler;
      std::string line = io.ReadLn();
      if (!io.ReadLnTimedOut()) io.WriteLn("echo " + line);
    };
    Server.SetActive(true);
    Port = Server.Bindings[0].Port;
  }
  ~TEchoServer() { Server.SetActive(false); }
  TIdTCPServer Server;
  TIdPort Port = 0;
};

std::string EchoThrough(TIdCustomTransparentProxy& AProxy, const std::string& AHost,
                        TIdPort APort) {
  TIdTCPClient client;
  client.ReadTimeout = 10000;
  client.ConnectTimeout = 10000;
  client.TransparentProxy = &AProxy;
  client.Connect(AHost, APort);
  client.IOHandler->WriteLn("hello");
  std::string reply = client.IOHandler->ReadLn();
  client.Disconnect();
  return reply;
}

class TunnelTest : public ::testing::Test {
 protected:
  TTempDir Dir;
  TEchoServer Echo;
};

TEST_F(TunnelTest, HttpConnectWithAndWithoutCredentials) {
  for (bool withUser : {false, true}) {
    SCOPED_TRACE(withUser ? "with a user" : "open proxy");
    TTempDir dir;
    TTinyProxy tiny(dir, withUser ? "puser" : "", withUser ? "ppass" : "");
    ASSERT_TRUE(tiny.Ready);
    TIdConnectThroughHttpProxy proxy;
    proxy.Enabled = true;
    proxy.Host = "127.0.0.1";
    proxy.Port = TIdPort(tiny.Port);
    if (withUser) {
      proxy.Username = "puser";
      proxy.Password = "ppass";
    }
    EXPECT_EQ(EchoThrough(proxy, "127.0.0.1", Echo.Port), "echo hello") << ReadFile(tiny.Log);
    if (withUser) {
      proxy.Password = "wrong";
      try {
        EchoThrough(proxy, "127.0.0.1", Echo.Port);
        ADD_FAILURE() << "a wrong password opened the tunnel";
      } catch (const EIdHTTPProxyError& e) {
        // tinyproxy answers 401 rather than 407; either way the status is in the message.
        EXPECT_NE(e.Message.find(" 40"), std::string::npos) << e.Message;
      }
    }
  }
}

TEST_F(TunnelTest, SocksThroughDante) {
  TDante dante(Dir);
  ASSERT_TRUE(dante.Ready);
  for (TSocksVersion version : {svSocks4, svSocks5}) {
    SCOPED_TRACE(version);
    TIdSocksInfo proxy;
    proxy.Version = version;
    proxy.Host = "127.0.0.1";
    proxy.Port = TIdPort(dante.Port);
    // SOCKS 4 resolves "localhost" here, SOCKS 5 hands the name to the proxy.
    EXPECT_EQ(EchoThrough(proxy, "localhost", Echo.Port), "echo hello") << ReadFile(dante.Log);
  }
  // A port nothing listens on: the proxy's refusal comes back as an error.
  TIdSocksInfo proxy;
  proxy.Version = svSocks5;
  proxy.Host = "127.0.0.1";
  proxy.Port = TIdPort(dante.Port);
  TRefusedPort nobody;
  EXPECT_THROW(EchoThrough(proxy, "127.0.0.1", TIdPort(nobody.Port)), EIdSocksError);
}

TEST_F(TunnelTest, Socks4AHandsTheNameToTheProxy) {
  TChild socks({"/usr/bin/python3", PeerScript(), "socks4a"});
  int port = socks.ReadPort();
  ASSERT_GT(port, 0);
  TIdSocksInfo proxy;
  proxy.Version = svSocks4A;
  proxy.Host = "127.0.0.1";
  proxy.Port = TIdPort(port);
  EXPECT_EQ(EchoThrough(proxy, "localhost", Echo.Port), "echo hello");
  EXPECT_TRUE(socks.ReadUntil("CONNECT localhost:" + std::to_string(Echo.Port)));
}

// Names and credentials the protocols cannot carry are refused before the
// proxy sees a byte (the echo server stands in for the proxy and would
// answer anything it receives).
TEST_F(TunnelTest, RefusesWhatCannotBeCarried) {
  TIdConnectThroughHttpProxy http;
  http.Enabled = true;
  TIdSocksInfo socks5;
  socks5.Version = svSocks5;
  socks5.Authentication = saUsernamePassword;
  TIdSocksInfo socks4a;
  socks4a.Version = svSocks4A;
  struct TCase {
    TIdCustomTransparentProxy* Proxy;
    std::string Host, User, Password;
  } cases[] = {
      {&http, "example.org\r\nX-Injected: 1", "", ""},
      {&http, "example.org", "user\r\n", "x"},
      {&http, "example.org", "us:er", "x"},  // Basic splits at the first colon
      {&socks5, "example.org", "", "x"},     // user name and password asked, none given
      {&socks5, "example.org", std::string(256, 'u'), "x"},
      {&socks5, std::string(256, 'h'), "u", "x"},
      {&socks4a, std::string(1, '\0'), "", ""},
      {&socks4a, "example.org", std::string("a\0b", 3), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Host.substr(0, 20) + " / " + c.User.substr(0, 20));
    c.Proxy->Host = "127.0.0.1";
    c.Proxy->Port = Echo.Port;
    c.Proxy->Username = c.User;
    c.Proxy->Password = c.Password;
    TIdTCPClient client;
    client.ReadTimeout = 10000;
    client.TransparentProxy = c.Proxy;
    EXPECT_THROW(client.Connect(c.Host, 80), EIdTunnelError);
    EXPECT_FALSE(client.IOHandler->Opened());
  }
}

TEST(ProxyReplyTest, StatusLineCodes) {
  struct {
    const char* Line;
    int Code;
  } cases[] = {{"HTTP/1.1 200 Connection established", 200},
               {"HTTP/1.0 407 Proxy Authentication Required", 407},
               {"HTTP/1.1 200", 200},
               {"HTTP/1.1 20", -1},
               {"HTTP/1.1 2000 x", -1},
               {"HTTP/1.1 2x0 x", -1},
               {"SSH-2.0-OpenSSH", -1},
               {"", -1}};
  for (auto& c : cases) EXPECT_EQ(IdProxyReplyCode(c.Line), c.Code) << c.Line;
}

}  // namespace
}  // namespace kzt
