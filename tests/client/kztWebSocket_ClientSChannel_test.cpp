// threads: wss from the client over the SChannel handler to the library's own server and to
// python3-websockets
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/kztWebSocket_Client.h"
#include "io/kztSSL_SChannel.h"
#include "server/kztWebSocket_Server.h"
#include "tests/client/kztHTTPTestPeers.h"
#include "tests/io/kztSChannelTestPeers.h"
#include "tests/support/kztClientTestPeers.h"
#include "tests/support/kztTLSEchoPeer.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using namespace kzt::test;

// Built on first use and then shared by all the tests in the process, so the certificates and
// stores are set up only once.
kzt_sc::TSChannelCerts& Certs() {
  static kzt_sc::TSChannelCerts certs;
  return certs;
}

// Error holds the first error reported, or nothing; it is filled in whether or not the echo came
// back.
struct TOutcome {
  bool Echoed = false;
  std::string Error;
};

// Runs one wss round trip: connect, send a text, wait for the same text, disconnect. It asserts
// nothing itself, so callers can use it for connections that should fail as well as for those that
// should work.
TOutcome Exchange(int APort, const std::function<void(TkztWSClient&)>& ASetup) {
  TOutcome outcome;
  std::mutex lock;  // guards messages, errors
  std::vector<std::string> messages, errors;
  {
    // The inner block destroys the client before the results are read, so no callback can still be
    // adding to the lists.
    TkztWSClient client;
    client.OnMessage = [&](TkztWSConnection*, const std::string& AText) {
      std::lock_guard l(lock);
      messages.push_back(AText);
    };
    client.OnError = [&](TkztWSConnection*, const std::string& AError) {
      std::lock_guard l(lock);
      errors.push_back(AError);
    };
    client.OnException = [&](TkztWSConnection*, Exception& E) {
      std::lock_guard l(lock);
      errors.push_back(E.Message);
    };
    // The name in the URL is the one the server's certificate has to match, so it is localhost and
    // not 127.0.0.1.
    client.SetURL("wss://localhost:" + std::to_string(APort) + "/");
    client.GetTLSOptions().IOHandler = iohSChannel;
    client.GetTLSOptions().VerifyCertificate = true;
    // Comes after the defaults, so a caller can override them, for instance to turn verification
    // off; a null function leaves them as they are.
    if (ASetup) ASetup(client);
    if (client.Connect(kzt::test::kEventBoundMs)) {
      client.WriteData(std::string("over SChannel"));
      // The lock is taken anew for each poll, which lets the read thread add the message between
      // two looks.
      outcome.Echoed = WaitFor([&] {
        std::lock_guard l(lock);
        for (auto& m : messages)
          if (m == "over SChannel") return true;
        return false;
      });
      client.Disconnect(kzt::test::kEventBoundMs);
    }
  }
  std::lock_guard l(lock);
  // The first error is the one closest to the cause; later ones may only follow from it.
  if (!errors.empty()) outcome.Error = errors.front();
  return outcome;
}

class ClientSChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works with
    // certificates that were not made.
    ASSERT_TRUE(Certs().Ok);
    kztSetCertStoreRoot(Certs().Stores);  // the test CA is in the user's Root store
    kztSetSystemRootsFile("");
  }
};

TEST_F(ClientSChannel, WssToBothServers) {
  struct {
    const char* Kind;
    TwsTLSVersions Version;
  } cases[] = {{"library", tlsUndefined}, {"library", tls1_2}, {"python", tlsUndefined}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.Kind);
    TTLSPeer peer(c.Kind, Certs().File("server.pem"), Certs().File("server.key"));
    ASSERT_GT(peer.Port, 0);
    // The lambda holds c by reference, which is fine because Exchange is done with it before the
    // loop moves on.
    TOutcome o = Exchange(
        peer.Port, [&](TkztWSClient& AClient) { AClient.GetTLSOptions().Version = c.Version; });
    EXPECT_TRUE(o.Echoed) << o.Error;
  }
}

// Takes the same peer twice: first with verification, where the name must be refused, then
// without, where the echo must come back. The second round shows that the name check alone caused
// the first failure.
TEST_F(ClientSChannel, ACertificateForAnotherNameIsRefused) {
  for (const char* kind : {"library", "python"}) {
    SCOPED_TRACE(kind);
    TTLSPeer peer(kind, Certs().File("wrongname.pem"), Certs().File("server.key"));
    ASSERT_GT(peer.Port, 0);
    TOutcome o = Exchange(peer.Port, nullptr);
    EXPECT_FALSE(o.Echoed);
    // 800B010F is the Windows code CERT_E_CN_NO_MATCH: the certificate's name does not match the
    // host asked for.
    EXPECT_NE(o.Error.find("SChannel initialization error: "
                           "CertVerifyCertificateChainPolicy.vStatus = 800B010F"),
              std::string::npos)
        << o.Error;
    // Without verification the same server is taken.
    o = Exchange(peer.Port,
                 [](TkztWSClient& AClient) { AClient.GetTLSOptions().VerifyCertificate = false; });
    EXPECT_TRUE(o.Echoed) << o.Error;
  }
}

TEST_F(ClientSChannel, AClientCertificateFromThePasswordOption) {
  // The library's server asking for a client certificate signed by the CA.
  TkztWebSocketHTTPServer server;
  auto& binding = server.GetBindings().Add();
  binding.IP = "127.0.0.1";
  // Port 0 lets the system pick a free port; the real one can be read from the binding only after
  // the server is active.
  binding.Port = 0;
  server.OnMessage = [](TkztWSConnection* c, const std::string& t) { c->WriteData(t); };
  server.GetSSLOptions().CertFile = Certs().File("server.pem");
  server.GetSSLOptions().KeyFile = Certs().File("server.key");
  server.GetSSLOptions().RootCertFile = Certs().File("ca.pem");
  server.GetSSLOptions().VerifyCertificate = true;
  // Without a client certificate the handshake must fail, so an echo proves that the client sent
  // one.
  server.GetSSLOptions().GetVerifyCertificate_Options().FailIfNoCertificate = true;
  server.SetSSL(true);
  server.SetActive(true);
  ASSERT_TRUE(server.GetActive());
  const int port = server.GetBindings()[0].Port;
  // The PFX holds the certificate together with its key, so no separate key file is set, and the
  // password is needed to open it.
  TOutcome o = Exchange(port, [](TkztWSClient& AClient) {
    AClient.GetTLSOptions().CertFile = Certs().File("client.pfx");
    AClient.GetTLSOptions().Password = "secret";
  });
  EXPECT_TRUE(o.Echoed) << o.Error;
  // A wrong password: the PFX road is the one taken, and it says why it failed.
  o = Exchange(port, [](TkztWSClient& AClient) {
    AClient.GetTLSOptions().CertFile = Certs().File("client.pfx");
    AClient.GetTLSOptions().Password = "wrong";
  });
  EXPECT_FALSE(o.Echoed);
  // This text comes from importing the file on the client's side, which sets it apart from a
  // server that rejects the certificate.
  EXPECT_NE(o.Error.find("SChannel initialization error: Cannot import the certificate."),
            std::string::npos)
      << o.Error;
}

}  // namespace
}  // namespace kzt
