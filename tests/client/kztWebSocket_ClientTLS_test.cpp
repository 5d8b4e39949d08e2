// threads: wss from the client to the library's server and to python3-websockets, directly and
// through proxies
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/kztWebSocket_Client.h"
#include "server/kztWebSocket_Server.h"
#include "tests/client/kztHTTPTestPeers.h"
#include "tests/platform/net/kztTLSTestCerts.h"
#include "tests/support/kztClientTestPeers.h"
#include "tests/support/kztTLSEchoPeer.h"
#include "tests/support/kztTestText.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using namespace kzt::test;
using kzt_test::Certs;

// What one connection attempt showed.
struct TOutcome {
  bool Echoed = false;
  std::string Error;                // the first error or exception reported
  std::vector<std::string> Checks;  // "depth:ok:error" per certificate seen by OnSSLVerifyPeer
};

class TRecorder {
 public:
  void Attach(TkztWSClient& AClient) {
    AClient.OnMessage = [this](TkztWSConnection*, const std::string& AText) {
      Add(Messages, AText);
    };
    AClient.OnError = [this](TkztWSConnection*, const std::string& AError) { Add(Errors, AError); };
    AClient.OnException = [this](TkztWSConnection*, Exception& E) { Add(Errors, E.Message); };
  }
  void Add(std::vector<std::string>& AList, const std::string& AText) {
    std::lock_guard lock(FLock);
    AList.push_back(AText);
  }
  bool HasMessage(const std::string& AText) {
    std::lock_guard lock(FLock);
    for (auto& m : Messages)
      if (m == AText) return true;
    return false;
  }
  std::string FirstError() {
    std::lock_guard lock(FLock);
    return Errors.empty() ? std::string() : Errors.front();
  }

  std::vector<std::string> Messages, Errors;  // guarded by FLock

 private:
  std::mutex FLock;  // guards Messages and Errors
};

// Connects to wss://AHost:APort/ with the CA of the test certificates (unless
// ASetup changes it), sends a text and waits for its echo.
TOutcome Exchange(int APort, const std::function<void(TkztWSClient&)>& ASetup,
                  const std::string& AHost = "localhost") {
  TOutcome outcome;
  TRecorder recorder;  // outlives the client, whose threads report to it
  std::mutex checksLock;
  {
    TkztWSClient client;
    recorder.Attach(client);
    client.SetURL("wss://" + AHost + ":" + std::to_string(APort) + "/");
    client.GetTLSOptions().RootCertFile = Certs().CA;
    client.OnSSLVerifyPeer = [&](TkztWSClient*, X509*, bool AOk, int32_t ADepth, int32_t AError,
                                 bool&) {
      std::lock_guard lock(checksLock);
      outcome.Checks.push_back(std::to_string(ADepth) + ":" + (AOk ? "ok" : "refused") + ":" +
                               std::to_string(AError));
    };
    if (ASetup) ASetup(client);
    if (client.Connect(kzt::test::kEventBoundMs)) {
      client.WriteData(std::string("over TLS"));
      outcome.Echoed = WaitFor([&] { return recorder.HasMessage("over TLS"); });
      client.Disconnect(kzt::test::kEventBoundMs);
    }
  }
  outcome.Error = recorder.FirstError();
  return outcome;
}

// Chain and name checks against both servers: the verdict, and what reached
// the application when the link was refused.
TEST(ClientTLS, CertificateChecksAgainstBothServers) {
  ASSERT_TRUE(Certs().Ok);
  struct {
    const char* Name;
    bool OtherNameCert;  // the server shows a certificate for another name
    std::function<void(TkztWSClient&)> Setup;
    bool Echoed;
    const char* ErrorPart;  // in the reported error when refused
  } cases[] = {
      {"the right CA", false, nullptr, true, nullptr},
      {"a CA that signed nothing here", false,
       [](TkztWSClient& c) { c.GetTLSOptions().RootCertFile = Certs().UnknownCA; }, false,
       "certificate verify failed"},
      {"a certificate for another name", true, nullptr, false, "certificate verify failed"},
      {"OnSSLVerifyPeer refuses the server", false,
       [](TkztWSClient& c) {
         c.OnSSLVerifyPeer = [](TkztWSClient*, X509*, bool, int32_t ADepth, int32_t, bool& Accept) {
           if (ADepth == 0) Accept = false;
         };
       },
       false, "certificate verify failed"},
      {"OnSSLVerifyPeer accepts an unknown CA", false,
       [](TkztWSClient& c) {
         c.GetTLSOptions().RootCertFile = Certs().UnknownCA;
         c.OnSSLVerifyPeer = [](TkztWSClient*, X509*, bool, int32_t, int32_t, bool& Accept) {
           Accept = true;
         };
       },
       true, nullptr},
      {"OnSSLVerifyPeer accepts another name", true,
       [](TkztWSClient& c) {
         c.OnSSLVerifyPeer = [](TkztWSClient*, X509*, bool, int32_t, int32_t, bool& Accept) {
           Accept = true;
         };
       },
       true, nullptr},
      {"verification off", true,
       [](TkztWSClient& c) {
         c.GetTLSOptions().RootCertFile = Certs().UnknownCA;
         c.GetTLSOptions().VerifyCertificate = false;
       },
       true, nullptr},
  };
  for (const char* kind : {"ours", "python"}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(kind) + ": " + k.Name);
      TTLSPeer peer(kind, k.OtherNameCert ? Certs().OtherNameCert : Certs().ServerCert,
                    k.OtherNameCert ? Certs().OtherNameKey : Certs().ServerKey);
      ASSERT_GT(peer.Port, 0);
      TOutcome outcome = Exchange(peer.Port, k.Setup);
      EXPECT_EQ(outcome.Echoed, k.Echoed) << outcome.Error;
      if (k.ErrorPart) {
        EXPECT_TRUE(Contains(outcome.Error, k.ErrorPart)) << outcome.Error;
      }
    }
  }
}

// The verify event sees each certificate of the chain with OpenSSL's verdict.
TEST(ClientTLS, VerifyEventSeesTheChainWithOpenSSLsVerdict) {
  ASSERT_TRUE(Certs().Ok);
  TTLSPeer peer("ours", Certs().ServerCert, Certs().ServerKey);
  ASSERT_GT(peer.Port, 0);
  TOutcome good = Exchange(peer.Port, nullptr);
  EXPECT_TRUE(good.Echoed);
  EXPECT_EQ(good.Checks, (std::vector<std::string>{"1:ok:0", "0:ok:0"}));
  // Unknown issuer (20: unable to get local issuer certificate) at the server's own certificate.
  TOutcome unknown = Exchange(
      peer.Port, [](TkztWSClient& c) { c.GetTLSOptions().RootCertFile = Certs().UnknownCA; });
  ASSERT_FALSE(unknown.Checks.empty());
  EXPECT_EQ(unknown.Checks.front(), "0:refused:20");
  // An address is checked against the certificate's IP entries.
  EXPECT_TRUE(Exchange(peer.Port, nullptr, "127.0.0.1").Echoed);
}

// VerifyDepth 0 (the default) sets no limit, so a chain through an
// intermediate CA passes; a limit the chain exceeds refuses it.
TEST(ClientTLS, VerifyDepthAndIntermediateCAs) {
  ASSERT_TRUE(Certs().Ok);
  TTLSPeer peer("ours", Certs().ChainCert, Certs().ChainKey);
  ASSERT_GT(peer.Port, 0);
  struct {
    int32_t Depth;
    bool Echoed;
  } cases[] = {{0, true}, {-1, true}, {2, true}, {1, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Depth);
    TOutcome outcome =
        Exchange(peer.Port, [&](TkztWSClient& c) { c.GetTLSOptions().VerifyDepth = k.Depth; });
    EXPECT_EQ(outcome.Echoed, k.Echoed) << outcome.Error;
    if (k.Echoed) {
      EXPECT_EQ(outcome.Checks.size(), 3u);
    }
  }
}

// The client's own certificate, with a key behind a password that comes from
// TLSOptions.Password.
TEST(ClientTLS, ClientCertificateWithAKeyPassword) {
  ASSERT_TRUE(Certs().Ok);
  TTLSPeer peer("ours", Certs().ServerCert, Certs().ServerKey, [](TkztWebSocketHTTPServer& s) {
    s.GetSSLOptions().RootCertFile = Certs().CA;
    s.GetSSLOptions().VerifyCertificate = true;
    s.GetSSLOptions().GetVerifyCertificate_Options().FailIfNoCertificate = true;
  });
  ASSERT_GT(peer.Port, 0);
  struct {
    const char* Name;
    const char* Password;  // nullptr: no client certificate
    bool Echoed;
    const char* ErrorPart;
  } cases[] = {
      {"no certificate", nullptr, false, nullptr},
      {"the right password", "secret", true, nullptr},
      {"a wrong password", "wrong", false, "Could not load key"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    TOutcome outcome = Exchange(peer.Port, [&](TkztWSClient& c) {
      if (!k.Password) return;
      c.GetTLSOptions().CertFile = Certs().ServerCert;  // issued by the CA the server trusts
      c.GetTLSOptions().KeyFile = Certs().ServerKeyEncrypted;
      c.GetTLSOptions().Password = k.Password;
    });
    EXPECT_EQ(outcome.Echoed, k.Echoed) << outcome.Error;
    if (k.ErrorPart) {
      EXPECT_TRUE(Contains(outcome.Error, k.ErrorPart)) << outcome.Error;
    }
  }
}

// A handler from OnSSLGetHandler is used as it is: none of the TLS options
// reach it and OnSSLAfterCreateHandler stays silent; a handler the component
// makes is announced, once per activation.
TEST(ClientTLS, HandlerEventsAndALPNAcrossActivations) {
  ASSERT_TRUE(Certs().Ok);
  TTLSPeer peer("ours", Certs().ServerCert, Certs().ServerKey);
  ASSERT_GT(peer.Port, 0);
  int created = 0;
  std::vector<TwsSSLHandler> asked;
  {
    SCOPED_TRACE("the application's handler");
    TOutcome outcome = Exchange(peer.Port, [&](TkztWSClient& c) {
      c.GetTLSOptions().RootCertFile = Certs().UnknownCA;  // would refuse the server
      c.OnSSLGetHandler = [&](TkztWSClient*, TwsSSLHandler AType,
                              std::shared_ptr<TIdIOHandlerSocket>& AHandler) {
        asked.push_back(AType);
        auto own = std::make_shared<TkztIdSSLIOHandlerSocketOpenSSL>();
        own->SSLOptions.SetMethod(sslvSSLv23);
        own->SSLOptions.Mode = sslmClient;
        own->SSLOptions.RootCertFile = Certs().CA;
        own->SetPassThrough(false);
        AHandler = own;
      };
      c.OnSSLAfterCreateHandler = [&](TkztWSClient*, TwsSSLHandler, TIdIOHandlerSocket*) {
        ++created;
      };
    });
    EXPECT_TRUE(outcome.Echoed) << outcome.Error;
    EXPECT_EQ(asked, std::vector<TwsSSLHandler>{sslClient});
    EXPECT_EQ(created, 0);
  }
  {
    SCOPED_TRACE("the component's handler, twice, with RFC8441");
    TRecorder recorder;
    TkztWSClient client;
    recorder.Attach(client);
    client.SetURL("wss://localhost:" + std::to_string(peer.Port) + "/");
    client.GetTLSOptions().RootCertFile = Certs().CA;
    client.GetSpecifications().RFC8441 = true;
    client.OnSSLAfterCreateHandler = [&](TkztWSClient*, TwsSSLHandler AType,
                                         TIdIOHandlerSocket* AHandler) {
      EXPECT_EQ(AType, sslClient);
      EXPECT_NE(dynamic_cast<TkztIdSSLIOHandlerSocketOpenSSL*>(AHandler), nullptr);
      ++created;
    };
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(client.Connect(kzt::test::kEventBoundMs)) << recorder.FirstError();
      ASSERT_TRUE(client.Disconnect(kzt::test::kEventBoundMs));
    }
    EXPECT_EQ(created, 2);
    const TStringList& alpn = client.GetTLSOptions().GetALPNProtocols();
    int h2 = 0;
    for (int i = 0; i < alpn.Count(); ++i) h2 += alpn[i] == "h2";
    EXPECT_EQ(h2, 1);
  }
}

// wss through each proxy kind: the tunnel goes to the server's name, and the
// certificate is checked against that name, never the proxy's address.
TEST(ClientTLS, WssThroughEachProxyKind) {
  ASSERT_TRUE(Certs().Ok);
  TTLSPeer good("ours", Certs().ServerCert, Certs().ServerKey);
  TTLSPeer otherName("python", Certs().OtherNameCert, Certs().OtherNameKey);
  ASSERT_GT(good.Port, 0);
  ASSERT_GT(otherName.Port, 0);
  TTempDir dir;
  TTinyProxy tiny(dir, "puser", "ppass");
  TDante dante(dir);
  TChild socks4a({"/usr/bin/python3", PeerScript(), "socks4a"});
  const int socks4aPort = socks4a.ReadPort();
  TChild socks5({"/usr/bin/python3", PeerScript(), "socks5", "suser:spass"});
  const int socks5Port = socks5.ReadPort();
  ASSERT_TRUE(tiny.Ready);
  ASSERT_TRUE(dante.Ready);
  ASSERT_GT(socks4aPort, 0);
  ASSERT_GT(socks5Port, 0);
  struct {
    const char* Name;
    TwsProxy Type;
    int Port;
    const char* User;
    const char* Password;
  } proxies[] = {
      {"HTTP CONNECT with a user", pxyHTTP, tiny.Port, "puser", "ppass"},
      {"SOCKS 4", pxySocks4, dante.Port, "", ""},
      {"SOCKS 5", pxySocks5, dante.Port, "", ""},
      {"SOCKS 4A", pxySocks4A, socks4aPort, "", ""},
      {"SOCKS 5 with a user name and password", pxySocks5, socks5Port, "suser", "spass"},
  };
  for (const auto& p : proxies) {
    SCOPED_TRACE(p.Name);
    auto viaProxy = [&](TkztWSClient& c) {
      c.GetProxy().Enabled = true;
      c.GetProxy().ProxyType = p.Type;
      c.GetProxy().Host = "127.0.0.1";
      c.GetProxy().Port = p.Port;
      c.GetProxy().Username = p.User;
      c.GetProxy().Password = p.Password;
    };
    TOutcome outcome = Exchange(good.Port, viaProxy);
    EXPECT_TRUE(outcome.Echoed) << outcome.Error;
    TOutcome refused = Exchange(otherName.Port, viaProxy);
    EXPECT_FALSE(refused.Echoed);
    EXPECT_TRUE(Contains(refused.Error, "certificate verify failed")) << refused.Error;
  }
  EXPECT_TRUE(socks4a.ReadUntil("CONNECT localhost:" + std::to_string(good.Port)));
}

}  // namespace
}  // namespace kzt
