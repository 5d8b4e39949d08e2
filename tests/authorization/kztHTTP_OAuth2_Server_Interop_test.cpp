// threads: the authorization server behind a real TLS server on loopback,
// driven by python3-oauthlib, curl, the library's own OAuth 2.0 client and a
// WebSocket client that signs in with the token it issued.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "authorization/kztHTTP_OAuth2_Client.h"
#include "authorization/kztHTTP_OAuth2_Server.h"
#include "client/kztWebSocket_Client.h"
#include "server/kztWebSocket_Server.h"
#include "tests/client/kztHTTPTestPeers.h"
#include "tests/platform/net/kztTLSTestCerts.h"
#include "tests/support/kztTestText.h"
#include "tests/support/kztTestWait.h"

using namespace kzt;
using namespace std::chrono_literals;
using kzt::test::TChild;
using kzt::test::WaitUntil;
using kzt_test::RunShell;

namespace {

using kzt::test::Contains;
using kzt::test::PeerResults;
using kzt_test::Certs;

// The authorization server with a clock the test moves.
class TClockedOAuth2 : public TkztHTTPComponentServer_OAuth2 {
 public:
  // In days, the unit of TDateTime. Atomic because the test thread moves it while server threads
  // may be reading the clock.
  std::atomic<double> SkewDays{0};

 protected:
  TDateTime GetNow() const override { return Now() + SkewDays.load(); }
};

// Every test starts with a running server that has one cleartext and one TLS port, and with one
// registered app whose credentials are in ClientId and ClientSecret.
class OAuth2ServerInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Certs().Ok);
    Server = std::make_unique<TkztWebSocketHTTPServer>();
    // TLS on the second binding only: the first takes cleartext. The TLS
    // port is set before the listeners start, so it is taken free now.
    const int tlsPort = kzt::test::FreePort();
    // The order matters: binding 0 is the cleartext one and binding 1 the TLS one, and the ports
    // are read back by these indexes below.
    for (int port : {0, tlsPort}) {
      auto& b = Server->GetBindings().Add();
      b.IP = "127.0.0.1";
      b.Port = port;
    }
    // Ties TLS to the second binding by its number, which is why that port cannot be left at 0
    // like the first.
    Server->GetSSLOptions().Port = tlsPort;
    Server->GetSSLOptions().CertFile = Certs().ServerCert;
    Server->GetSSLOptions().KeyFile = Certs().ServerKey;
    Server->SetSSL(true);
    auto& auth = Server->GetAuthentication();
    auth.Enabled = true;
    auth.GetBasic().Enabled = false;
    auth.GetOAuth().OAuth2 = &OAuth2;
    Server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
      rs.ContentType = "text/plain";
      rs.ContentText = "private " + rq.Document;
    };
    // The echo names the way the connection signed in: "hello" comes back as "hello by oauth2"
    // after a token sign-in and unchanged otherwise.
    Server->OnMessage = [](TkztWSConnection* c, const std::string& AText) {
      auto* server = static_cast<TkztWSConnectionServer*>(c);
      c->WriteData(AText +
                   (server->GetAuthentication().AuthType == authOAuth2 ? " by oauth2" : ""));
    };
    // One user is accepted, and the python and curl sign-ins must use the same name and password.
    OAuth2.OnOAuth2Authentication = [](TkztWSConnection*, TkztHTTPOAuth2Request*,
                                       const std::string& user, const std::string& password,
                                       bool& ok) { ok = user == "alice" && password == "pw"; };
    // The id and secret are empty before this call and are filled in by it; the clients started
    // later pass them on.
    ASSERT_TRUE(OAuth2.RegisterApp("Test App", kRedirect, ClientId, ClientSecret));
    Server->SetActive(true);
    ASSERT_TRUE(Server->GetActive());
    // Read after activation, when the first binding has its real port instead of 0.
    PlainPort = Server->GetBindings()[0].Port;
    TLSPort = Server->GetBindings()[1].Port;
  }
  // Stops the server while OAuth2, to which it holds a pointer, still exists.
  void TearDown() override { Server.reset(); }

  std::string Base() const { return "https://localhost:" + std::to_string(TLSPort); }
  // Starts the python app and returns at once, so a test can wait for a line of its output, change
  // something and then let it go on with WriteLine. The arguments are positional, and h2 is added
  // last only when asked for.
  std::unique_ptr<TChild> AppClient(const std::string& AScenario, bool AHTTP2 = false) {
    std::vector<std::string> argv{"/usr/bin/python3",
                                  std::string(KZT_SOURCE_DIR) + "/tests/peers/oauth2_app_client.py",
                                  Base(),
                                  ClientId,
                                  ClientSecret,
                                  kRedirect,
                                  Certs().CA,
                                  AScenario};
    if (AHTTP2) argv.push_back("h2");
    return std::make_unique<TChild>(std::move(argv), false);
  }
  std::string Curl(const std::string& AArgs) {
    return RunShell("curl -s -k -i --max-time 60 " + AArgs + " 2>&1");
  }

  // Registered with the app and sent by the python client, so the two match. The parallel exchange
  // test repeats it by hand in percent-encoded form.
  const std::string kRedirect = "https://app.example/callback";
  // Declared before Server, so it outlives the server that points to it.
  TClockedOAuth2 OAuth2;
  std::unique_ptr<TkztWebSocketHTTPServer> Server;
  int PlainPort = 0, TLSPort = 0;
  std::string ClientId, ClientSecret;
};

}  // namespace

TEST_F(OAuth2ServerInterop, OAuthlibClientSignsInExchangesRefreshesAndIsRefused) {
  auto app = AppClient("flow");
  ASSERT_TRUE(app->ReadUntil("DONE", kzt::test::kEventBound)) << app->Output;
  auto r = PeerResults(app->Output);
  EXPECT_EQ(r["PAGE"], "200 no-store") << app->Output;
  EXPECT_EQ(r["SIGNIN"], "302");
  // The result is the status followed by the body. The first four characters check the status, and
  // the next line searches the body for the error name.
  EXPECT_EQ(r["WRONGSECRET"].substr(0, 4), "400 ") << app->Output;
  EXPECT_TRUE(Contains(r["WRONGSECRET"], "\"error\": \"invalid_request\""));
  EXPECT_EQ(r["ECHOED"], "no");
  EXPECT_EQ(r["ACCESS"].size(), 64u);
  EXPECT_EQ(r["STORE"], "no-store");
  // A code is good for one exchange; the second try with the same code is refused.
  EXPECT_EQ(r["REUSE"], "400 Invalid request");
  // Fatal on a mismatch, since the token goes into the request headers below.
  ASSERT_EQ(r["REFRESHED"].size(), 64u);
  EXPECT_NE(r["REFRESHED"], r["ACCESS"]);

  // The refreshed token opens the private pages; the replaced one and none do not.
  const std::string url = Base() + "/doc";
  EXPECT_TRUE(
      Contains(Curl("-H 'Authorization: Bearer " + r["REFRESHED"] + "' " + url), "private /doc"));
  // A refresh retires the access token it replaces, even though that token's own lifetime is not
  // over.
  EXPECT_TRUE(
      Contains(Curl("-H 'Authorization: Bearer " + r["ACCESS"] + "' " + url), "HTTP/1.1 401"));
  EXPECT_TRUE(Contains(Curl(url), "HTTP/1.1 401"));
}

// Browsers choose HTTP/2 by ALPN: the whole flow works over it as well,
// and the tokens it issues open the private pages over HTTP/2.
TEST_F(OAuth2ServerInterop, TheFlowOverHTTP2) {
  // SetUp has already started the server, so it is stopped before the option changes and then
  // started again. The TLS port is a fixed number, so Base() still holds after the restart.
  Server->SetActive(false);
  Server->GetHTTP2Options().Enabled = true;
  Server->SetActive(true);
  ASSERT_TRUE(Server->GetActive());
  auto app = AppClient("flow", true);
  ASSERT_TRUE(app->ReadUntil("DONE", kzt::test::kEventBound)) << app->Output;
  auto r = PeerResults(app->Output);
  EXPECT_EQ(r["PAGE"], "200 no-store") << app->Output;
  EXPECT_EQ(r["SIGNIN"], "302");
  EXPECT_EQ(r["WRONGSECRET"].substr(0, 4), "400 ") << app->Output;
  EXPECT_EQ(r["ACCESS"].size(), 64u);
  EXPECT_EQ(r["STORE"], "no-store");
  EXPECT_EQ(r["REUSE"], "400 Invalid request");
  ASSERT_EQ(r["REFRESHED"].size(), 64u);

  const std::string url = Base() + "/doc";
  const std::string allowed =
      Curl("--http2 -H 'Authorization: Bearer " + r["REFRESHED"] + "' " + url);
  // The status line proves that HTTP/2 was really negotiated; the body check alone would also pass
  // over HTTP/1.1.
  EXPECT_TRUE(Contains(allowed, "HTTP/2 200")) << allowed;
  EXPECT_TRUE(Contains(allowed, "private /doc")) << allowed;
  EXPECT_TRUE(Contains(Curl("--http2 " + url), "HTTP/2 401"));
}

TEST_F(OAuth2ServerInterop, WrongRedirectAndExpiredRequestAreRefused) {
  auto wrong = AppClient("wrong-redirect");
  ASSERT_TRUE(wrong->ReadUntil("DONE", kzt::test::kEventBound)) << wrong->Output;
  // An unregistered redirect address gets a plain 404 without a Location header, so the browser is
  // not sent to it.
  EXPECT_EQ(PeerResults(wrong->Output)["STATUS"], "404 no-location");
  // The refused request is not kept either, so nothing is left that could be signed in to later.
  EXPECT_EQ(OAuth2.GetRequests().Count(), 0);

  auto expired = AppClient("expired");
  // The app now holds a code and waits for a line on its input, which leaves room to move the
  // clock between issue and exchange.
  ASSERT_TRUE(expired->ReadUntil("CODE-READY", kzt::test::kEventBound)) << expired->Output;
  // The clock adds days, so eleven minutes are 11 / 1440, about 0.0076. The code outlives its term
  // without any real waiting.
  OAuth2.SkewDays = 11.0 / (24 * 60);  // eleven minutes on
  expired->WriteLine("go");
  ASSERT_TRUE(expired->ReadUntil("DONE", kzt::test::kEventBound)) << expired->Output;
  const std::string result = PeerResults(expired->Output)["EXPIRED"];
  // Only the beginning is compared, because the message continues with the code itself, which
  // differs on each run.
  EXPECT_EQ(result.rfind("400 invalid_request Authorization Code not found", 0), 0u) << result;
}

TEST_F(OAuth2ServerInterop, RawAnswersOverTLSAndNothingOverCleartext) {
  // The scope decodes to a script element. The page shows the scope to the user, so it has to come
  // back as escaped text, as checked below.
  const std::string page =
      Curl("'" + Base() + "/kzt/oauth2/auth?response_type=code&client_id=" + ClientId +
           "&scope=%3Cscript%3Ealert(1)%3C/script%3E'");
  EXPECT_TRUE(Contains(page, "HTTP/1.1 200 OK")) << page;
  for (const char* header :
       {"Cache-Control: no-store", "Referrer-Policy: no-referrer", "X-Frame-Options: DENY"})
    EXPECT_TRUE(Contains(page, header)) << header;
  EXPECT_TRUE(Contains(page, "&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_FALSE(Contains(page, "<script>alert(1)"));

  // The -d option makes this a POST. The code "nope" was never issued, and the error text quotes
  // it back.
  const std::string token =
      Curl("-d 'grant_type=authorization_code&code=nope&client_id=" + ClientId + "' " + Base() +
           "/kzt/oauth2/token");
  EXPECT_TRUE(Contains(token, "HTTP/1.1 400 Bad Request")) << token;
  EXPECT_TRUE(Contains(token, "Content-Type: application/json"));
  EXPECT_TRUE(Contains(token, "Cache-Control: no-store"));
  EXPECT_TRUE(Contains(token,
                       "{\"error\":\"invalid_request\",\"error_description\":"
                       "\"Authorization Code not found nope\"}"));

  // The same requests in cleartext never reach the endpoints.
  const int before = OAuth2.GetRequests().Count();
  const std::string plain = "http://127.0.0.1:" + std::to_string(PlainPort);
  const std::string clearPage =
      Curl("'" + plain + "/kzt/oauth2/auth?response_type=code&client_id=" + ClientId + "'");
  EXPECT_FALSE(Contains(clearPage, "HTTP/1.1 200")) << clearPage;
  // Compared with the earlier count and not with zero, because the page opened over TLS above may
  // have left its own request in the list.
  EXPECT_EQ(OAuth2.GetRequests().Count(), before);
  // Over TLS a failed token request is answered with JSON that has this field, so its absence
  // shows the endpoint did not handle the request.
  EXPECT_FALSE(Contains(Curl("-d 'grant_type=refresh_token' " + plain + "/kzt/oauth2/token"),
                        "error_description"));
}

TEST_F(OAuth2ServerInterop, ParallelExchangesOfOneCodeIssueOneToken) {
  auto app = AppClient("expired");  // stops with its code unexchanged
  ASSERT_TRUE(app->ReadUntil("CODE-READY", kzt::test::kEventBound)) << app->Output;
  // The code the sign-in minted is the only one listed.
  std::string code;
  {
    // The list may be walked only between LockList and UnlockList, as server threads use it too.
    // The code is copied out so that nothing refers to an item afterwards.
    TkztQueueItems& items = OAuth2.GetRequests().LockList();
    for (auto& item : items)
      code = static_cast<TkztHTTPOAuth2Request*>(item.get())->GetAuthorizationCode();
    OAuth2.GetRequests().UnlockList();
  }
  // Also catches an empty list, where the loop would leave the code empty.
  ASSERT_EQ(code.size(), 32u);
  // Sized before the threads start, so each one writes its own element without a lock and no
  // element moves.
  std::vector<std::string> answers(6);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop variable goes on changing while the threads
  // run.
  for (size_t i = 0; i < answers.size(); ++i)
    threads.emplace_back([&, i] {
      answers[i] = Curl("-d 'grant_type=authorization_code&code=" + code +
                        "&redirect_uri=https%3A%2F%2Fapp.example%2Fcallback&client_id=" + ClientId +
                        "&client_secret=" + ClientSecret + "' " + Base() + "/kzt/oauth2/token");
    });
  // The answers may be read only after every thread has finished.
  for (auto& t : threads) t.join();
  int issued = 0, refused = 0;
  for (const std::string& a : answers) {
    // Each match adds 1. One issued and five refused make six, so every answer is accounted for
    // and none failed in some other way.
    issued += Contains(a, "\"access_token\"");
    refused += Contains(a, "Invalid request");
  }
  EXPECT_EQ(issued, 1);
  EXPECT_EQ(refused, 5);
  // Releases the app from its wait. Its code is already spent, so what it gets back is not
  // checked.
  app->WriteLine("go");
}

TEST_F(OAuth2ServerInterop, LibraryClientGetsATokenAndAWebSocketClientSignsInWithIt) {
  TkztHTTPComponentClient_OAuth2 client;
  client.GetAuthorizationServerOptions().AuthURL = Base() + "/kzt/oauth2/auth";
  client.GetAuthorizationServerOptions().TokenURL = Base() + "/kzt/oauth2/token";
  client.GetAuthorizationServerOptions().Scope.Add("chat");
  client.GetHTTPClientOptions().GetTLSOptions().RootCertFile = Certs().CA;
  // Chosen ahead of time, because the redirect address built from it must be registered before the
  // listener starts.
  client.GetLocalServerOptions().Port = kzt::test::FreePort();
  // The app's registered address is the client's listener.
  std::string id, secret;
  ASSERT_TRUE(OAuth2.RegisterApp("Local", client.GetLocalServerOptions().GetURL(), id, secret));
  client.GetOAuth2Options().ClientId = id;
  client.GetOAuth2Options().ClientSecret = secret;
  // The browser: open the page, read the request id, sign in and follow the
  // redirect to the client's listener.
  std::mutex browsersLock;
  std::vector<std::thread> browsers;  // guarded by browsersLock
  // Stands in for opening a real browser. The work runs on its own thread so that the hook returns
  // at once and the client can go on to receive the redirect.
  kztSetLaunchBrowserHook([&](const std::string& url) {
    std::lock_guard<std::mutex> guard(browsersLock);
    browsers.emplace_back([url] {
      const std::string curl = "curl -s --max-time 60 --cacert '" + Certs().CA + "' ";
      const std::string page = RunShell(curl + "'" + url + "'");
      const size_t at = page.find("name=\"id\" value=\"");
      if (at != std::string::npos) {
        // The marker found above is 17 characters long, so the request id starts right after it
        // and takes the next 64. If the marker is absent, nothing is submitted and the wait for
        // "connect" below runs out.
        const std::string rid = page.substr(at + 17, 64);
        // Cutting the address at the question mark leaves the endpoint alone, to which the sign-in
        // fields are added. The -L option follows the redirect and so delivers the code to the
        // client's listener.
        RunShell(curl + "-L '" + url.substr(0, url.find('?')) +
                 "?request_type=sign-in&username=alice&password=pw&id=" + rid + "'");
      }
    });
    return true;
  });

  TkztWSClient ws;
  std::mutex lock;
  std::vector<std::string> events;  // guarded by lock
  auto add = [&](const std::string& e) {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back(e);
  };
  // Takes the lock itself, so it must not be called with the lock held.
  auto has = [&](const std::string& e) {
    std::lock_guard<std::mutex> guard(lock);
    for (auto& x : events)
      if (x == e) return true;
    return false;
  };
  ws.OnConnect = [&](TkztWSConnection*) { add("connect"); };
  ws.OnMessage = [&](TkztWSConnection*, const std::string& t) { add("t:" + t); };
  // The token is obtained over TLS, but the WebSocket uses the cleartext port: a token is accepted
  // there although the OAuth2 endpoints are not served.
  ws.SetURL("ws://127.0.0.1:" + std::to_string(PlainPort) + "/chat");
  ws.GetAuthentication().Enabled = true;
  ws.GetAuthentication().GetToken().Enabled = true;
  // The WebSocket client keeps a pointer to the OAuth client, which is declared earlier and
  // therefore destroyed later.
  ws.GetAuthentication().GetToken().OAuth = &client;
  ws.SetActive(true);  // starts the provider; the token connects the client
  EXPECT_TRUE(WaitUntil([&] { return has("connect"); }, kzt::test::kEventBound));
  // A failed connection must not leave the test early, because the cleanup below has to run:
  // destroying a thread that was not joined ends the whole process.
  if (has("connect")) {
    ws.WriteData("hello");
    EXPECT_TRUE(WaitUntil([&] { return has("t:hello by oauth2"); }, kzt::test::kEventBound));
  }
  ws.Disconnect(kzt::test::kEventBoundMs);
  client.Stop();
  // The hook refers to local variables of this test, so it is removed before they go out of scope.
  // After that no new browser thread can be added.
  kztSetLaunchBrowserHook(nullptr);
  std::lock_guard<std::mutex> guard(browsersLock);
  // Joining under the lock cannot deadlock, since the browser threads do not take it themselves.
  for (auto& t : browsers) t.join();
}
