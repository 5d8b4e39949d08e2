// threads: the client's connect road against TLS servers, proxies (tinyproxy, danted, the
// python SOCKS peers) and a silent listener, on both TLS roads
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/kztWebSocket_Client.h"
#include "io/kztSSL_SChannel.h"
#include "io/kztSSL_SChannel_Indy.h"
#include "tests/client/kztHTTPTestPeers.h"
#include "tests/io/kztSChannelTestPeers.h"
#include "tests/support/kztClientTestPeers.h"
#include "tests/support/kztTLSEchoPeer.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using namespace kzt::test;

kzt_sc::TSChannelCerts& Certs() {
  static kzt_sc::TSChannelCerts certs;
  return certs;
}

// What one connect attempt gave: whether the echo came back, and the first
// exception the client reported (its text, class and certificate status).
struct TOutcome {
  bool Echoed = false;
  std::string Error;
  std::string ClassName;
  uint32_t CertStatus = 0;
};

TOutcome Exchange(int APort, TwsTLSIOHandler ARoad,
                  const std::function<void(TkztWSClient&)>& ASetup) {
  TOutcome outcome;
  std::mutex lock;  // guards messages, outcome's error fields
  std::vector<std::string> messages;
  {
    TkztWSClient client;
    client.OnMessage = [&](TkztWSConnection*, const std::string& AText) {
      std::lock_guard l(lock);
      messages.push_back(AText);
    };
    client.OnException = [&](TkztWSConnection*, Exception& E) {
      std::lock_guard l(lock);
      if (!outcome.Error.empty()) return;
      outcome.Error = E.Message;
      outcome.ClassName = E.ClassName();
      if (auto* s = dynamic_cast<SChannelError*>(&E)) outcome.CertStatus = s->CertStatus;
    };
    client.SetURL("wss://localhost:" + std::to_string(APort) + "/");
    client.GetTLSOptions().IOHandler = ARoad;
    client.GetTLSOptions().VerifyCertificate = true;
    client.GetTLSOptions().RootCertFile = Certs().File("ca.pem");  // the OpenSSL road's trust
    if (ASetup) ASetup(client);
    if (client.Connect(kzt::test::kEventBoundMs)) {
      client.WriteData(std::string("through"));
      outcome.Echoed = WaitFor([&] {
        std::lock_guard l(lock);
        for (auto& m : messages)
          if (m == "through") return true;
        return false;
      });
      client.Disconnect(kzt::test::kEventBoundMs);
    }
  }
  return outcome;
}

std::function<void(TkztWSClient&)> Through(TwsProxy AType, int APort, const std::string& AUser = "",
                                           const std::string& APassword = "") {
  return [=](TkztWSClient& AClient) {
    AClient.GetProxy().Enabled = true;
    AClient.GetProxy().ProxyType = AType;
    AClient.GetProxy().Host = "127.0.0.1";
    AClient.GetProxy().Port = APort;
    AClient.GetProxy().Username = AUser;
    AClient.GetProxy().Password = APassword;
  };
}

class ClientTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Certs().Ok);
    kztSetCertStoreRoot(Certs().Stores);  // the test CA is in the user's Root store
    kztSetSystemRootsFile("");
  }
};

// The proxy's CONNECT or SOCKS bytes go out in plain and TLS starts inside
// the tunnel, with the server's name checked, on both roads.
TEST_F(ClientTransport, WssThroughEveryProxyKindOnBothRoads) {
  TTLSPeer server("library", Certs().File("server.pem"), Certs().File("server.key"));
  ASSERT_GT(server.Port, 0);
  TTempDir dir;
  TTinyProxy tinyAuth(dir, "puser", "ppass");
  ASSERT_TRUE(tinyAuth.Ready);
  TTempDir dir2;
  TTinyProxy tiny(dir2);
  ASSERT_TRUE(tiny.Ready);
  TDante dante(dir);
  ASSERT_TRUE(dante.Ready);
  TChild socks5({"/usr/bin/python3", PeerScript(), "socks5", "suser:spass"});
  const int socks5Port = socks5.ReadPort();
  ASSERT_GT(socks5Port, 0);
  TChild socks4a({"/usr/bin/python3", PeerScript(), "socks4a"});
  const int socks4aPort = socks4a.ReadPort();
  ASSERT_GT(socks4aPort, 0);
  struct {
    const char* Name;
    std::function<void(TkztWSClient&)> Setup;
  } cases[] = {
      {"HTTP CONNECT with Basic credentials", Through(pxyHTTP, tinyAuth.Port, "puser", "ppass")},
      {"HTTP CONNECT without credentials", Through(pxyHTTP, tiny.Port)},
      {"SOCKS 4", Through(pxySocks4, dante.Port)},
      {"SOCKS 4 with a user id", Through(pxySocks4, dante.Port, "someone")},
      {"SOCKS 4A", Through(pxySocks4A, socks4aPort)},
      {"SOCKS 5", Through(pxySocks5, dante.Port)},
      {"SOCKS 5 with user name and password", Through(pxySocks5, socks5Port, "suser", "spass")},
  };
  for (TwsTLSIOHandler road : {iohSChannel, iohOpenSSL}) {
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(c.Name) +
                   (road == iohSChannel ? " over SChannel" : " over OpenSSL"));
      TOutcome o = Exchange(server.Port, road, c.Setup);
      EXPECT_TRUE(o.Echoed) << o.Error;
    }
  }
  EXPECT_TRUE(socks5.ReadUntil("CONNECT localhost:" + std::to_string(server.Port)));
  EXPECT_TRUE(socks4a.ReadUntil("CONNECT localhost:" + std::to_string(server.Port)));
}

// A proxy that refuses the tunnel, or that cannot be reached, is named in
// the error, so it is not taken for the server behind it.
TEST_F(ClientTransport, AProxyThatFailsIsNamedInTheError) {
  TTempDir dir;
  TTinyProxy tiny(dir, "puser", "ppass");
  ASSERT_TRUE(tiny.Ready);
  const int nobody = FreePort();
  struct {
    const char* Name;
    std::function<void(TkztWSClient&)> Setup;
    int ProxyPort;
    std::string Expected;
  } cases[] = {
      {"refused credentials", Through(pxyHTTP, tiny.Port, "puser", "wrong"), tiny.Port,
       "The proxy refused the tunnel"},
      {"unreachable HTTP proxy", Through(pxyHTTP, nobody), nobody,
       "Could not connect to the proxy"},
      {"unreachable SOCKS proxy", Through(pxySocks5, nobody), nobody,
       "Could not connect to the proxy"},
  };
  const int target = FreePort();
  for (TwsTLSIOHandler road : {iohSChannel, iohOpenSSL}) {
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(c.Name) +
                   (road == iohSChannel ? " over SChannel" : " over OpenSSL"));
      TOutcome o = Exchange(target, road, c.Setup);
      EXPECT_FALSE(o.Echoed);
      EXPECT_NE(o.Error.find(c.Expected), std::string::npos) << o.Error;
      EXPECT_NE(o.Error.find("127.0.0.1:" + std::to_string(c.ProxyPort)), std::string::npos)
          << o.Error;
    }
  }
}

// A server that accepts and never answers ends the handshake within the
// connect time-out, or else the read time-out, on both roads.
TEST_F(ClientTransport, ASilentServerEndsTheHandshake) {
  struct {
    const char* Name;
    TwsTLSIOHandler Road;
    int ConnectTimeout, ReadTimeout;
  } cases[] = {
      {"SChannel, connect time-out", iohSChannel, 300, 0},
      {"SChannel, read time-out", iohSChannel, 0, 300},
      {"OpenSSL, connect time-out", iohOpenSSL, 300, 0},
      {"OpenSSL, read time-out", iohOpenSSL, 0, 300},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRawListener silent;  // its accepted sockets stay open and quiet
    ASSERT_GT(silent.Port, 0);
    TOutcome o = Exchange(silent.Port, c.Road, [&](TkztWSClient& AClient) {
      AClient.ConnectTimeout = c.ConnectTimeout;
      AClient.ReadTimeout = c.ReadTimeout;
    });
    EXPECT_FALSE(o.Echoed);
    EXPECT_NE(o.Error.find("The TLS handshake timed out."), std::string::npos) << o.Error;
  }
}

// A disconnect from another thread ends a connect that waits for a silent
// server, however long its own time-outs are.
TEST_F(ClientTransport, DisconnectEndsAHandshakeInProgress) {
  for (TwsTLSIOHandler road : {iohSChannel, iohOpenSSL}) {
    SCOPED_TRACE(road == iohSChannel ? "SChannel" : "OpenSSL");
    TRawListener silent;
    ASSERT_GT(silent.Port, 0);
    TkztWSClient client;
    client.SetURL("wss://localhost:" + std::to_string(silent.Port) + "/");
    client.GetTLSOptions().IOHandler = road;
    client.GetTLSOptions().VerifyCertificate = false;
    client.ConnectTimeout = 600000;  // the handshake alone would wait ten minutes
    std::atomic<bool> ended{false};
    std::thread connecting([&] {
      client.SetActive(true);
      ended.store(true);
    });
    const int peer = silent.Accept(kzt::test::kEventBoundMs);
    EXPECT_GE(peer, 0);
    // The client's hello arrives: the handshake is under way.
    std::string hello;
    EXPECT_TRUE(ReadExactly(peer, hello, 5));
    EXPECT_TRUE(client.Disconnect(kzt::test::kEventBoundMs));
    EXPECT_TRUE(WaitFor([&] { return ended.load(); }, kzt::test::kEventBound));
    connecting.join();
    EXPECT_FALSE(client.Connected());
    if (peer >= 0) ::close(peer);
  }
}

// A refused certificate reaches OnException as SChannelError with its
// status; an OpenSSL refusal says why it refused.
TEST_F(ClientTransport, ARefusedCertificateSaysWhy) {
  struct {
    const char* Cert;
    uint32_t Status;
    const char* OpenSSLReason;
  } cases[] = {
      {"wrongname.pem", 0x800B010F, "hostname mismatch"},
      {"expired.pem", 0x800B0101, "certificate has expired"},
      {"selfsigned.pem", 0x800B0109, "self-signed certificate"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Cert);
    TTLSPeer server("library", Certs().File(c.Cert), Certs().File("server.key"));
    ASSERT_GT(server.Port, 0);
    TOutcome o = Exchange(server.Port, iohSChannel, nullptr);
    EXPECT_FALSE(o.Echoed);
    EXPECT_EQ(o.ClassName, "SChannelError") << o.Error;
    EXPECT_EQ(o.CertStatus, c.Status) << o.Error;
    EXPECT_NE(o.Error.find("CertVerifyCertificateChainPolicy.vStatus = " + kztSSLHex8(c.Status)),
              std::string::npos)
        << o.Error;
    o = Exchange(server.Port, iohOpenSSL, nullptr);
    EXPECT_FALSE(o.Echoed);
    EXPECT_NE(o.Error.find(c.OpenSSLReason), std::string::npos) << o.Error;
  }
}

}  // namespace
}  // namespace kzt
