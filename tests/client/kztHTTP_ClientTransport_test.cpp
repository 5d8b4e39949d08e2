// threads: the HTTP client's SChannel road (its bridge threads), python HTTP peers, tinyproxy
// and a silent listener
#include <gtest/gtest.h>

#include <string>

#include "client/kztHTTP_Client.h"
#include "io/kztSSL_SChannel.h"
#include "io/kztSSL_SChannel_Indy.h"
#include "tests/client/kztHTTPTestPeers.h"
#include "tests/io/kztSChannelTestPeers.h"
#include "tests/support/kztClientTestPeers.h"

namespace kzt {
namespace {

using namespace kzt::test;

bool Contains(const std::string& AText, const std::string& APart) {
  return AText.find(APart) != std::string::npos;
}

kzt_sc::TSChannelCerts& Certs() {
  static kzt_sc::TSChannelCerts certs;
  return certs;
}

class HTTPClientTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Certs().Ok);
    kztSetCertStoreRoot(Certs().Stores);  // the test CA is in the user's Root store
    kztSetSystemRootsFile("");
  }
};

// https over the SChannel handler: the page comes through TLS with the
// server's certificate and name checked, directly and through a proxy.
TEST_F(HTTPClientTransport, SChannelFetchesAPageAndVerifiesTheServer) {
  THTTPPeer good({"--tls", Certs().File("server.pem"), Certs().File("server.key")});
  ASSERT_GT(good.Port, 0);
  THTTPPeer wrongName({"--tls", Certs().File("wrongname.pem"), Certs().File("server.key")});
  ASSERT_GT(wrongName.Port, 0);
  TTempDir dir;
  TTinyProxy proxy(dir, "puser", "ppass");
  ASSERT_TRUE(proxy.Ready);
  const std::string goodURL = "https://localhost:" + std::to_string(good.Port) + "/echo?a=1";
  const std::string wrongURL = "https://localhost:" + std::to_string(wrongName.Port) + "/echo";
  {
    SCOPED_TRACE("direct");
    TkztIdHTTP http;
    http.GetTLSOptions().IOHandler = iohSChannel;
    const std::string page = http.Get(goodURL);
    EXPECT_TRUE(Contains(page, "\"path\": \"/echo?a=1\"")) << page;
    EXPECT_TRUE(Contains(page, "\"Host\", \"localhost:" + std::to_string(good.Port) + "\""))
        << page;
    // A second request on the same client.
    EXPECT_TRUE(Contains(http.Get(goodURL), "\"method\": \"GET\""));
  }
  {
    SCOPED_TRACE("through an HTTP proxy");
    TkztIdHTTP http;
    http.GetTLSOptions().IOHandler = iohSChannel;
    http.GetProxy().Enabled = true;
    http.GetProxy().Host = "127.0.0.1";
    http.GetProxy().Port = proxy.Port;
    http.GetProxy().Username = "puser";
    http.GetProxy().Password = "ppass";
    EXPECT_TRUE(Contains(http.Get(goodURL), "\"path\": \"/echo?a=1\""));
  }
  {
    SCOPED_TRACE("a certificate for another name");
    TkztIdHTTP http;
    http.GetTLSOptions().IOHandler = iohSChannel;
    try {
      http.Get(wrongURL);
      ADD_FAILURE() << "no exception";
    } catch (const SChannelError& E) {
      EXPECT_EQ(E.CertStatus, 0x800B010Fu);
      EXPECT_TRUE(Contains(E.Message, "CertVerifyCertificateChainPolicy.vStatus = 800B010F"))
          << E.Message;
    }
  }
  {
    SCOPED_TRACE("verification switched off");
    TkztIdHTTP http;
    http.GetTLSOptions().IOHandler = iohSChannel;
    http.GetTLSOptions().VerifyCertificate = false;
    EXPECT_TRUE(Contains(http.Get(wrongURL), "\"method\": \"GET\""));
  }
}

// A cookie one answer sets goes back with the next request of the client,
// on the plain, the OpenSSL and the SChannel roads.
TEST_F(HTTPClientTransport, CookiesAreKeptBetweenRequests) {
  THTTPPeer plain;
  ASSERT_GT(plain.Port, 0);
  THTTPPeer tls({"--tls", Certs().File("server.pem"), Certs().File("server.key")});
  ASSERT_GT(tls.Port, 0);
  struct {
    const char* Name;
    std::string Base;
    TwsTLSIOHandler Road;
  } cases[] = {
      {"plain", "http://localhost:" + std::to_string(plain.Port), iohOpenSSL},
      {"OpenSSL", "https://localhost:" + std::to_string(tls.Port), iohOpenSSL},
      {"SChannel", "https://localhost:" + std::to_string(tls.Port), iohSChannel},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TkztIdHTTP http;
    http.GetTLSOptions().IOHandler = c.Road;
    http.GetTLSOptions().RootCertFile = Certs().File("ca.pem");
    EXPECT_FALSE(Contains(http.Get(c.Base + "/echo"), "kzt=crumb"));
    http.Get(c.Base + "/setcookie");
    EXPECT_TRUE(Contains(http.Get(c.Base + "/echo"), "\"Cookie\", \"kzt=crumb\""));
    // Another client does not have it.
    TkztIdHTTP other;
    other.GetTLSOptions().IOHandler = c.Road;
    other.GetTLSOptions().RootCertFile = Certs().File("ca.pem");
    EXPECT_FALSE(Contains(other.Get(c.Base + "/echo"), "kzt=crumb"));
  }
}

// A server that accepts and never answers the TLS handshake: the request
// ends by its read time-out, on both roads.
TEST_F(HTTPClientTransport, TheReadTimeOutCoversTheTLSHandshake) {
  for (TwsTLSIOHandler road : {iohOpenSSL, iohSChannel}) {
    SCOPED_TRACE(road == iohSChannel ? "SChannel" : "OpenSSL");
    TRawListener silent;
    ASSERT_GT(silent.Port, 0);
    TkztIdHTTP http;
    http.GetTLSOptions().IOHandler = road;
    http.ReadTimeout = 300;
    try {
      http.Get("https://localhost:" + std::to_string(silent.Port) + "/");
      ADD_FAILURE() << "no exception";
    } catch (const Exception& E) {
      EXPECT_TRUE(Contains(E.Message, "timed out")) << E.ClassName() << ": " << E.Message;
    }
  }
}

}  // namespace
}  // namespace kzt
