// threads: the sign-in through an external provider end to end: a fake
// provider (python3-oauthlib over local https), our TLS server with the
// provider component, and a python cookie-jar browser.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "authorization/kztHTTP_OAuth2_Server.h"
#include "core/kztJSON.h"
#include "server/kztWebSocket_Server.h"
#include "tests/client/kztHTTPTestPeers.h"
#include "tests/platform/net/kztTLSTestCerts.h"
#include "tests/support/kztTestText.h"
#include "tests/support/kztTestWait.h"

using namespace kzt;
using namespace std::chrono_literals;
using kzt::test::TChild;
using kzt_test::RunShell;

namespace {

using kzt::test::Contains;
using kzt::test::PeerResults;
using kzt_test::Certs;

// Both sides of the sign-in get this pair: the fake provider on its command line and the component
// through RegisterProvider, so they agree by construction.
const char* kClientId = "our-server";
const char* kClientSecret = "our-secret";

// Each test picks a provider mode, calls Start itself and then drives the running pair with Browse
// and Curl. Start is not in SetUp because the mode, and for one test the HTTP2 flag, must be known
// first.
class OAuth2ProviderSignIn : public ::testing::Test {
 protected:
  void Start(const std::string& AMode) {
    ASSERT_TRUE(Certs().Ok);
    Provider = std::make_unique<TChild>(
        std::vector<std::string>{
            "/usr/bin/python3", std::string(KZT_SOURCE_DIR) + "/tests/peers/oauth2_server.py",
            Certs().ServerCert, Certs().ServerKey, kClientId, kClientSecret, AMode},
        false);
    // The port comes from the child, and the endpoint addresses registered below are built from
    // it.
    ProviderPort = Provider->ReadPort();
    ASSERT_GT(ProviderPort, 0);

    Server = std::make_unique<TkztWebSocketHTTPServer>();
    auto& b = Server->GetBindings().Add();
    b.IP = "127.0.0.1";
    // Port 0 lets the system choose a free port; the real number is read back from the binding
    // once the server is active.
    b.Port = 0;
    Server->GetSSLOptions().CertFile = Certs().ServerCert;
    Server->GetSSLOptions().KeyFile = Certs().ServerKey;
    Server->SetSSL(true);
    Server->GetHTTP2Options().Enabled = HTTP2;
    auto& auth = Server->GetAuthentication();
    auth.Enabled = true;
    auth.GetBasic().Enabled = false;
    auth.GetOAuth().OAuth2Provider = &Component;
    Server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
      rs.ContentType = "text/plain";
      rs.ContentText = "page " + rq.Document;
    };
    // The component is itself an HTTPS client of the fake provider, so it needs the test CA to
    // verify that certificate.
    Component.GetOAuth2Options().GetHTTPClientOptions().GetTLSOptions().RootCertFile = Certs().CA;
    // A prefix test: rfind from position 0 matches only at the start, so /private/doc is private
    // while /public and /cb/fake are open to anyone.
    Component.OnOAuth2IsPrivateEndpoint = [](auto*, const std::string& path, bool& isPrivate) {
      isPrivate = path.rfind("/private", 0) == 0;
    };
    // This text becomes the body of the callback answer, which the tests see as "200 signed in".
    Component.OnOAuth2ProviderTokenValid =
        [](auto*, TkztWSConnection*, TkztHTTPOAuth2ProviderToken*,
           TkztHTTPOAuth2ProviderResponse& r) { r.Content = "signed in"; };
    Server->SetActive(true);
    ASSERT_TRUE(Server->GetActive());
    Port = Server->GetBindings()[0].Port;
    const std::string provider = "https://localhost:" + std::to_string(ProviderPort);
    ASSERT_TRUE(Component.RegisterProvider("fake", kClientId, kClientSecret,
                                           provider + "/authorize", provider + "/token", "read",
                                           "/login/fake", Base() + "/cb/fake"));
  }
  // The server goes first, since it holds a pointer to Component. Provider is still null if Start
  // stopped early.
  void TearDown() override {
    Server.reset();
    if (Provider) Provider->Stop();
  }
  std::string Base() const { return "https://localhost:" + std::to_string(Port); }
  // Runs one browser scenario to its end and returns its output as named results. ASecond depends
  // on the scenario: the private page for a login, the callback address for a forged state, empty
  // for csrf. A result that was not printed reads as an empty string, so the comparison fails in
  // the test.
  std::map<std::string, std::string> Browse(const std::string& AScenario,
                                            const std::string& ASecond) {
    TChild browser(
        {"/usr/bin/python3", std::string(KZT_SOURCE_DIR) + "/tests/peers/oauth2_browser.py",
         Base() + "/login/fake", ASecond, Certs().CA, AScenario},
        false);
    EXPECT_TRUE(browser.ReadUntil("DONE", kzt::test::kEventBound)) << browser.Output;
    return PeerResults(browser.Output);
  }
  // The -i option puts the status line and headers in the output, which is what lets the tests
  // look for texts such as "HTTP/1.1 401".
  std::string Curl(const std::string& AArgs) {
    return RunShell("curl -s -k -i --max-time 60 " + AArgs + " 2>&1");
  }

  bool HTTP2 = false;  // the server offers h2 by ALPN
  // Declared before Server, so it is destroyed after it.
  TkztHTTPComponentServer_OAuth2_Provider Component;
  std::unique_ptr<TChild> Provider;
  std::unique_ptr<TkztWebSocketHTTPServer> Server;
  int Port = 0, ProviderPort = 0;
};

}  // namespace

TEST_F(OAuth2ProviderSignIn, LoginCallbackCookiePrivatePageBearerAndRESTCalls) {
  Start("normal");
  auto r = Browse("login", Base() + "/private/doc");
  EXPECT_EQ(r["CALLBACK"], "200 signed in");
  const std::string id = r["COOKIE_kztOAuth2Token"];
  // Fatal on a mismatch, because the id is used in every authorized request below.
  ASSERT_EQ(id.size(), 64u);
  EXPECT_EQ(r["PRIVATE"], "200 page /private/doc");
  EXPECT_EQ(Component.GetTokens().Count(), 1);

  // The id as a bearer token; nothing and an unknown id are refused.
  EXPECT_TRUE(Contains(Curl("-H 'Authorization: Bearer " + id + "' " + Base() + "/private/x"),
                       "page /private/x"));
  EXPECT_TRUE(Contains(Curl(Base() + "/private/x"), "HTTP/1.1 401"));
  // Sixty-four letters f have the length of a real id, so the refusal is for an unknown id and not
  // for a short one.
  EXPECT_TRUE(Contains(
      Curl("-H 'Cookie: kztOAuth2Token=" + std::string(64, 'f') + "' " + Base() + "/private/x"),
      "HTTP/1.1 401"));
  EXPECT_TRUE(Contains(Curl(Base() + "/public"), "page /public"));

  // The provider's REST endpoints with its own token behind our id.
  const std::string api = "https://localhost:" + std::to_string(ProviderPort) + "/api/me";
  TkztJSON got;
  // The caller passes our id, and the provider answers with the bearer it received. That must
  // equal the access token stored under the id, which shows the swap took place.
  got.Read(Component.Get(id, api, nullptr));
  ASSERT_TRUE(got.GetNode("bearer"));
  EXPECT_EQ(got.GetNode("bearer")->GetValue(), Component.GetTokens().GetTokenByID(id)->AccessToken);
  TkztJSON put;
  put.Read(Component.Put(id, api, "the body", nullptr));
  ASSERT_TRUE(put.GetNode("body"));
  EXPECT_EQ(put.GetNode("body")->GetValue(), "the body");
  EXPECT_EQ(put.GetNode("method")->GetValue(), "PUT");
}

// A browser that chose HTTP/2: the login, the callback with its state
// cookie, the sign-in cookie and the private page all go over it.
TEST_F(OAuth2ProviderSignIn, LoginOverHTTP2) {
  // Must precede Start, which copies the flag into the server options before activation.
  HTTP2 = true;
  Start("normal");
  auto r = Browse("login-h2", Base() + "/private/doc");
  EXPECT_EQ(r["LOGIN"], "HTTP/2 302");
  EXPECT_EQ(r["CALLBACK"], "HTTP/2 200 signed in");
  EXPECT_EQ(r["COOKIE_kztOAuth2Token"].size(), 64u);
  EXPECT_EQ(r["PRIVATE"], "HTTP/2 200 page /private/doc");
  EXPECT_EQ(Component.GetTokens().Count(), 1);
  EXPECT_TRUE(Contains(Curl("--http2 " + Base() + "/private/x"), "HTTP/2 401"));
}

TEST_F(OAuth2ProviderSignIn, MissingExpiryTakesTheDefaultLifetime) {
  Start("noexpiry");
  auto r = Browse("login", Base() + "/private/doc");
  EXPECT_EQ(r["CALLBACK"], "200 signed in");
  EXPECT_EQ(r["PRIVATE"], "200 page /private/doc");
  ASSERT_EQ(Component.GetTokens().Count(), 1);
  auto record = Component.GetTokens().GetTokenByID(r["COOKIE_kztOAuth2Token"]);
  ASSERT_TRUE(record);
  // Times are counted in days, so the difference times 24 gives hours. The default is one hour;
  // the lower bound of 0.9 leaves six minutes for the sign-in to run.
  const double hours = (record->Expires - Now()) * 24;
  EXPECT_TRUE(hours > 0.9 && hours <= 1.0) << hours;
}

TEST_F(OAuth2ProviderSignIn, TextExpiryLoginCSRFAndForgedStateAreRefused) {
  Start("badexpiry");
  auto r = Browse("login", Base() + "/private/doc");
  EXPECT_EQ(r["CALLBACK"].substr(0, 3), "401") << r["CALLBACK"];
  // Uses count and not the index operator, which would insert the missing key.
  EXPECT_EQ(r.count("COOKIE_kztOAuth2Token"), 0u);
  EXPECT_EQ(Component.GetTokens().Count(), 0);

  // Someone else's code, in a browser that did not start that sign-in.
  auto csrf = Browse("csrf", "");
  // Confirms that a code was really obtained, so the 401 that follows is about the browser
  // presenting it.
  EXPECT_EQ(csrf["CODE"], "yes");
  EXPECT_EQ(csrf["VICTIM"], "401");
  EXPECT_EQ(csrf["VICTIM_COOKIES"], "none");
  // A state no login produced is not the component's: the callback path is
  // then served as any public page.
  auto forged = Browse("forged", Base() + "/cb/fake");
  EXPECT_EQ(forged["FORGED"], "200 page /cb/fake");
  EXPECT_EQ(Component.GetTokens().Count(), 0);
  // No pending sign-in is left behind by the refused attempts either.
  EXPECT_EQ(Component.GetProviders().GetProvider("fake")->GetClients().Count(), 0);
}
