// threads: the local listener and the refresh timer report on their own threads.
#include "authorization/kztHTTP_OAuth2_Client.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>

#include "server/kztWebSocket_Server.h"
#include "tests/client/kztHTTPTestPeers.h"
#include "tests/support/kztTestWait.h"

using namespace kzt;
using namespace kzt::test;
using namespace std::chrono_literals;

namespace {

// Values that break a form or a query when they are not encoded one by one.
const std::string kClientId = "cl&i=e+n%t x";
const std::string kClientSecret = "s&e=c+r%t y:/";

// Runs curl as the user's browser: follows the redirects, prints the last
// answer's body and then "STATUS n TYPE content-type".
std::string Browse(const std::string& AURL, const std::string& ACertFile) {
  TChild curl({"/usr/bin/curl", "-s", "-L", "-m", "60", "--cacert", ACertFile, "-w",
               "\nSTATUS %{http_code} TYPE %{content_type}\n", AURL});
  curl.ReadUntil("\n", kzt::test::kEventBound);
  while (curl.Output.find("STATUS ") == std::string::npos || curl.Output.back() != '\n')
    if (!curl.ReadUntil("STATUS ", kzt::test::kEventBound) ||
        !curl.ReadUntil("\n", kzt::test::kEventBound))
      break;
  return curl.Output;
}

class TEvents {
 public:
  void Add(const std::string& AEvent) {
    std::lock_guard<std::mutex> lock(FLock);
    FItems.push_back(AEvent);
    FChanged.notify_all();
  }
  // Waits (bounded) until ACount events start with APrefix.
  bool WaitFor(const std::string& APrefix, size_t ACount = 1) {
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_for(lock, 60s, [&] { return CountLocked(APrefix) >= ACount; });
  }
  std::vector<std::string> Items() {
    std::lock_guard<std::mutex> lock(FLock);
    return FItems;
  }

 private:
  size_t CountLocked(const std::string& APrefix) {
    size_t n = 0;
    for (auto& e : FItems) n += e.rfind(APrefix, 0) == 0;
    return n;
  }
  std::mutex FLock;  // guards FItems
  std::condition_variable FChanged;
  std::vector<std::string> FItems;
};

class OAuth2Client : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Cert.Made());
    Server = std::make_unique<TChild>(std::vector<std::string>{
        "/usr/bin/python3", std::string(KZT_SOURCE_DIR) + "/tests/peers/oauth2_server.py",
        Cert.CertFile, Cert.KeyFile, kClientId, kClientSecret});
    Port = Server->ReadPort();
    ASSERT_GT(Port, 0);
    auto& server = Client.GetAuthorizationServerOptions();
    server.AuthURL = Base() + "/authorize";
    server.TokenURL = Base() + "/token";
    server.Scope.Add("read");
    Client.GetOAuth2Options().ClientId = kClientId;
    Client.GetOAuth2Options().ClientSecret = kClientSecret;
    Client.GetHTTPClientOptions().GetTLSOptions().RootCertFile = Cert.CertFile;
    Client.GetLocalServerOptions().Port = FreePort();
    Client.SetOnAuthToken([this](TkztHTTPComponentClientAuthToken_Base*, const std::string& type,
                                 const std::string& token, const std::string&) {
      Events.Add("token " + type + " " + token);
    });
    Client.SetOnAuthTokenError(
        [this](TkztHTTPComponentClientAuthToken_Base*, const std::string& error,
               const std::string& description,
               const std::string&) { Events.Add("error " + error + " " + description); });
    Client.OnErrorAuthorizeCode = [this](TkztHTTPComponentClient_OAuth2*, const std::string& e,
                                         const std::string& d, const std::string&,
                                         const std::string& state, const std::string&) {
      Events.Add("authorize-error " + e + "|" + d + "|" + state);
    };
    kztSetLaunchBrowserHook([this](const std::string& url) {
      BrowserURL = url;
      BrowserOutput = Browse(url, Cert.CertFile);
      return true;
    });
  }
  void TearDown() override {
    Client.Stop();
    kztSetLaunchBrowserHook(nullptr);
  }
  std::string Base() const { return "https://localhost:" + std::to_string(Port); }
  std::string LocalURL() {
    return "http://127.0.0.1:" + std::to_string(Client.GetLocalServerOptions().Port);
  }
  bool ListenerActive() { return Client.GetLocalServer() && Client.GetLocalServer()->GetActive(); }

  TTempDir Dir;
  TTestCertificate Cert{Dir};
  std::unique_ptr<TChild> Server;
  int Port = 0;
  TkztHTTPComponentClient_OAuth2 Client;
  TEvents Events;
  std::string BrowserURL, BrowserOutput;
};

}  // namespace

TEST_F(OAuth2Client, CodeFlowEndToEndThenRefreshes) {
  Client.Start();
  EXPECT_NE(BrowserOutput.find("The operation was successful, you can close your browser now."),
            std::string::npos)
      << BrowserOutput;
  EXPECT_NE(BrowserOutput.find("STATUS 200"), std::string::npos) << BrowserOutput;
  ASSERT_TRUE(Events.WaitFor("token Bearer ")) << ::testing::PrintToString(Events.Items());
  // The odd client id and secret were accepted, so each travelled intact.
  EXPECT_TRUE(ListenerActive());
  const std::string refresh = Client.GetRefreshToken();
  ASSERT_FALSE(refresh.empty());
  EXPECT_EQ(Client.GetExpiry(), 3600);
  EXPECT_EQ(Client.GetRefreshTimerInterval(), 1800 * 1000);

  // The server gives refreshed tokens two seconds: the timer renews each
  // at half its life, so new tokens keep coming without a call.
  Client.Refresh(refresh);
  ASSERT_TRUE(Events.WaitFor("token Bearer ", 2));
  EXPECT_EQ(Client.GetExpiry(), 2);
  ASSERT_TRUE(Events.WaitFor("token Bearer ", 3)) << ::testing::PrintToString(Events.Items());
  for (auto& e : Events.Items()) EXPECT_EQ(e.rfind("error", 0), std::string::npos) << e;
  Client.Stop();
  EXPECT_EQ(Client.GetRefreshTimerInterval(), 0);
  EXPECT_FALSE(ListenerActive());
}

TEST_F(OAuth2Client, WrongStateAndDeniedRequestStopTheListener) {
  // The browser comes back with a state that was never sent.
  kztSetLaunchBrowserHook([this](const std::string&) {
    BrowserOutput = Browse(LocalURL() + "/?code=abc&state=wrong", Cert.CertFile);
    return true;
  });
  Client.Start();
  // One whole answer: the error page once, then the status.
  EXPECT_NE(BrowserOutput.find("STATUS 500"), std::string::npos) << BrowserOutput;
  EXPECT_EQ(BrowserOutput.find("<HTML>"), BrowserOutput.rfind("<HTML>")) << BrowserOutput;
  ASSERT_TRUE(Events.WaitFor("authorize-error "));
  const std::string state = Client.GetOAuth2Options().GetState();
  EXPECT_EQ(Events.Items()[0],
            "authorize-error |State Value wrong is different from request " + state + "|wrong");
  EXPECT_TRUE(WaitFor([this] { return !ListenerActive(); }, kzt::test::kEventBound));

  // The authorization server denies the request.
  kztSetLaunchBrowserHook([this](const std::string& url) {
    BrowserOutput = Browse(url, Cert.CertFile);
    return true;
  });
  Client.GetAuthorizationServerOptions().Scope.Clear();
  Client.GetAuthorizationServerOptions().Scope.Add("deny");
  Client.Start();
  ASSERT_TRUE(Events.WaitFor("authorize-error access_denied|The user said no.|"))
      << ::testing::PrintToString(Events.Items());
  EXPECT_TRUE(Events.WaitFor("error access_denied The user said no."));
  for (auto& e : Events.Items()) EXPECT_EQ(e.rfind("token", 0), std::string::npos) << e;
}

// The state of a flow is spent by the redirect that brought it: replayed
// with another code, it installs no second (foreign) token. The listener
// answers in plain text, so a token server's error text that echoes what the
// redirect carried never runs as a page of the listener's origin.
TEST_F(OAuth2Client, StateIsSpentOnceAndAnswersArePlainText) {
  Client.Start();
  ASSERT_TRUE(Events.WaitFor("token Bearer ")) << ::testing::PrintToString(Events.Items());
  EXPECT_NE(BrowserOutput.find("STATUS 200 TYPE text/plain"), std::string::npos) << BrowserOutput;
  const size_t at = BrowserURL.find("&state=");
  ASSERT_NE(at, std::string::npos) << BrowserURL;
  const std::string state = BrowserURL.substr(at + 7);
  ASSERT_EQ(state.size(), 32u) << BrowserURL;

  const std::string replay = Browse(
      LocalURL() + "/?code=%3Cscript%3Ealert(1)%3C%2Fscript%3E&state=" + state, Cert.CertFile);
  EXPECT_NE(replay.find("STATUS 500"), std::string::npos) << replay;
  ASSERT_TRUE(Events.WaitFor("authorize-error "));
  size_t tokens = 0;
  for (auto& e : Events.Items()) tokens += e.rfind("token", 0) == 0;
  EXPECT_EQ(tokens, 1u) << ::testing::PrintToString(Events.Items());

  // A fresh flow whose redirect brings a code the token server refuses: the
  // server's error text reaches the browser as text, not as a page.
  kztSetLaunchBrowserHook([this](const std::string& url) {
    const size_t s = url.find("&state=");
    BrowserOutput = Browse(LocalURL() + "/?code=%3Cb%3Eforged%3C%2Fb%3E&state=" + url.substr(s + 7),
                           Cert.CertFile);
    return true;
  });
  Client.Start();
  ASSERT_TRUE(Events.WaitFor("error ", 2)) << ::testing::PrintToString(Events.Items());
  EXPECT_NE(BrowserOutput.find("STATUS 400 TYPE text/plain"), std::string::npos) << BrowserOutput;
}

// A flow started from the last flow's error event keeps its listener: the
// stop that error asked for was meant for the flow that ended.
TEST_F(OAuth2Client, AFlowStartedFromAnErrorEventKeepsItsListener) {
  std::mutex lock;
  std::string url;           // guarded by lock: the last flow's authorization URL
  std::future<void> second;  // guarded by lock
  kztSetLaunchBrowserHook([&](const std::string& u) {
    std::lock_guard<std::mutex> guard(lock);
    url = u;
    return true;
  });
  Client.OnErrorAuthorizeCode = [&](TkztHTTPComponentClient_OAuth2*, const std::string&,
                                    const std::string&, const std::string&, const std::string&,
                                    const std::string&) {
    // The second flow starts on another thread, as an application's would, and
    // is under way before this handler returns.
    std::future<void> started = std::async(std::launch::async, [this] { Client.Start(); });
    started.wait_for(kzt::test::kEventBound);
    std::lock_guard<std::mutex> guard(lock);
    second = std::move(started);
  };
  Client.Start();
  const std::string forged = Browse(LocalURL() + "/?code=abc&state=wrong", Cert.CertFile);
  EXPECT_NE(forged.find("STATUS 500"), std::string::npos) << forged;
  std::string next;
  {
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_TRUE(second.valid());
    second.get();
    next = url;
  }
  // The forged redirect's answer is written and its stop decided: the second
  // flow's redirect still finds the listener.
  BrowserOutput = Browse(next, Cert.CertFile);
  EXPECT_TRUE(Events.WaitFor("token Bearer ")) << ::testing::PrintToString(Events.Items()) << "\n"
                                               << BrowserOutput;
}

TEST_F(OAuth2Client, FaviconIsNotFoundAndChangesNothing) {
  kztSetLaunchBrowserHook([this](const std::string&) {
    BrowserOutput = Browse(LocalURL() + "/favicon.ico", Cert.CertFile);
    return true;
  });
  Client.Start();
  EXPECT_NE(BrowserOutput.find("STATUS 404"), std::string::npos) << BrowserOutput;
  EXPECT_TRUE(ListenerActive());
  EXPECT_TRUE(Events.Items().empty());
}

TEST_F(OAuth2Client, ClientCredentialsGrant) {
  Client.GetOAuth2Options().GrantType = auth2ClientCredentials;
  std::string form;
  Client.OnBeforeAccessToken = [&](TkztHTTPComponentClient_OAuth2*, std::string&,
                                   std::string& params, bool&) { form = params; };
  Client.Start();  // the token arrives before Start returns
  ASSERT_EQ(Events.Items().size(), 1u);
  EXPECT_EQ(Events.Items()[0].rfind("token Bearer ", 0), 0u) << Events.Items()[0];
  EXPECT_TRUE(ListenerActive());
  EXPECT_EQ(form, "grant_type=client_credentials&scope=read&redirect_uri=" + LocalURL() +
                      "&client_id=cl%26i%3De%2Bn%25t%20x&client_secret=s%26e%3Dc%2Br%25t%20y:/");
}

TEST_F(OAuth2Client, TokenURLMustBeHTTPS) {
  Client.GetOAuth2Options().GrantType = auth2ClientCredentials;
  for (const std::string& url : {"http://localhost:" + std::to_string(Port) + "/token",
                                 std::string("httpsx://localhost/token")}) {
    Client.GetAuthorizationServerOptions().TokenURL = url;
    Client.Start();
    ASSERT_FALSE(Events.Items().empty()) << url;
    EXPECT_EQ(Events.Items().back(),
              "error invalid_request The token URL must be an https address.")
        << url;
  }
  // In the code flow the browser learns of it too.
  Client.GetOAuth2Options().GrantType = auth2Code;
  Client.Start();
  EXPECT_NE(BrowserOutput.find("STATUS 500"), std::string::npos) << BrowserOutput;
}

TEST_F(OAuth2Client, UnverifiedServerGetsNoSecrets) {
  // Without the test CA the server's certificate does not verify.
  Client.GetHTTPClientOptions().GetTLSOptions().RootCertFile.clear();
  Client.GetOAuth2Options().GrantType = auth2ClientCredentials;
  Client.Start();
  ASSERT_EQ(Events.Items().size(), 1u);
  EXPECT_EQ(Events.Items()[0].rfind("error invalid_request ", 0), 0u) << Events.Items()[0];
}

TEST_F(OAuth2Client, MissingSettingsRaiseAndLeaveNoListener) {
  struct TCase {
    std::string AuthURL, TokenURL, ClientId, Message;
  } cases[] = {
      {"", "https://t", "c", "Authentication URL must not be empty."},
      {"https://a", "", "c", "Token URL must not be empty."},
      {"https://a", "https://t", "", "Client ID must not be empty."},
  };
  for (const TCase& c : cases) {
    Client.GetAuthorizationServerOptions().AuthURL = c.AuthURL;
    Client.GetAuthorizationServerOptions().TokenURL = c.TokenURL;
    Client.GetOAuth2Options().ClientId = c.ClientId;
    try {
      Client.Start();
      ADD_FAILURE() << c.Message;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message, c.Message);
    }
    EXPECT_FALSE(ListenerActive());
  }
  Client.GetAuthorizationServerOptions().AuthURL = "https://a";
  Client.GetOAuth2Options().ClientId = "c";
  kztSetLaunchBrowserHook([](const std::string&) { return false; });
  try {
    Client.Start();
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "WebBrowser cannot be opened.");
  }
  EXPECT_FALSE(ListenerActive());
}

// ---- Pieces without a server --------------------------------------------------------

namespace {
class TReplyProbe : public TkztHTTPComponentClient_OAuth2 {
 public:
  using TkztHTTPComponentClient_OAuth2::ReadAccessTokenResponse;
};
}  // namespace

TEST(OAuth2ClientPieces, ReplyWithoutAccessTokenIsAnError) {
  TReplyProbe probe;
  std::vector<std::string> events;
  probe.SetOnAuthToken([&](auto*, const std::string&, const std::string&, const std::string&) {
    events.push_back("token");
  });
  probe.SetOnAuthTokenError([&](auto*, const std::string& e, const std::string&,
                                const std::string&) { events.push_back("error " + e); });
  int32_t status = 200;
  std::string text = "ok";
  probe.ReadAccessTokenResponse(R"({"token_type":"Bearer","expires_in":3600})", status, text);
  EXPECT_EQ(events, std::vector<std::string>{"error invalid_request"});
  EXPECT_EQ(status, 500);
  EXPECT_EQ(probe.GetRefreshTimerInterval(), 0);

  // A token with a refresh token but a short life arms nothing; a long one
  // arms the timer at half its life.
  status = 200;
  probe.ReadAccessTokenResponse(R"({"access_token":"a","refresh_token":"r","expires_in":60})",
                                status, text);
  EXPECT_EQ(probe.GetRefreshTimerInterval(), 0);
  probe.ReadAccessTokenResponse(R"({"access_token":"a","refresh_token":"r","expires_in":61})",
                                status, text);
  EXPECT_EQ(probe.GetRefreshTimerInterval(), 30000);
  probe.Stop();
  EXPECT_EQ(probe.GetRefreshTimerInterval(), 0);
}

TEST(OAuth2ClientPieces, AuthorizeURLAndEncoding) {
  TkztHTTPComponentClient_OAuth2 client;
  client.GetAuthorizationServerOptions().AuthURL = "https://a/auth";
  client.GetAuthorizationServerOptions().Scope.Add("  openid ");
  client.GetAuthorizationServerOptions().Scope.Add("profile");
  client.GetOAuth2Options().ClientId = "x&y";
  client.GetOAuth2Options().SetState("S=1");
  EXPECT_EQ(client.GetAuthorizeURL(),
            "https://a/auth?response_type=code&client_id=x%26y&redirect_uri=http://127.0.0.1:8080"
            "&scope=openid%20profile&state=S%3D1");
  EXPECT_EQ(kztOAuth2EncodeValue("a&b=c+d%e f:/~"), "a%26b%3Dc%2Bd%25e%20f:/~");
  // A new state is made when it is read while empty.
  client.GetOAuth2Options().SetState("");
  EXPECT_EQ(client.GetOAuth2Options().GetState().size(), 32u);
}

// The launcher is not waited for: one that stays (a browser started in the
// foreground) leaves the caller free at once; one that cannot be started
// gives way to the next of $BROWSER, and none at all is a failure.
TEST(OAuthClientBase, LaunchBrowserDoesNotWaitForALauncherThatStays) {
  TTempDir dir;
  const std::string fifo = dir.File("fifo");
  const std::string script = dir.File("launcher.sh");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    std::ofstream out(script);
    out << "#!/bin/sh\necho \"$1\" > " << dir.File("url") << "\nread x < " << fifo << "\n";
  }
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  const char* old = std::getenv("BROWSER");
  const std::string saved = old ? old : "";
  ::setenv("BROWSER", ("/nonexistent/kzt-launcher:" + script).c_str(), 1);
  auto call = std::async(std::launch::async,
                         [] { return kztLaunchBrowserDefault("https://example.test/a?b=c"); });
  const bool returned = call.wait_for(kzt::test::kEventBound) == std::future_status::ready;
  // The launcher ends once told to, whatever happened.
  {
    std::ofstream release(fifo);
    release << "x\n";
  }
  EXPECT_TRUE(returned) << "the caller waited for the launcher";
  EXPECT_TRUE(call.get());
  std::ifstream url(dir.File("url"));
  std::string line;
  std::getline(url, line);
  EXPECT_EQ(line, "https://example.test/a?b=c");

  ::setenv("BROWSER", "/nonexistent/kzt-launcher", 1);
  EXPECT_FALSE(kztLaunchBrowserDefault("https://example.test/"));
  if (old)
    ::setenv("BROWSER", saved.c_str(), 1);
  else
    ::unsetenv("BROWSER");
}

TEST(OAuthClientBase, RedirectAddressAndScope) {
  TkztHTTPOAuth_LocalServerOptions options;
  EXPECT_EQ(options.GetURL(), "http://127.0.0.1:8080");
  options.SSL = true;
  EXPECT_EQ(options.GetURL(), "https://127.0.0.1:8080");
  options.RedirectURL = "http://example.test/cb";
  EXPECT_EQ(options.GetURL(), "http://example.test/cb");
  TkztHTTPOAuth_LocalServerOptions copy;
  options.GetLogOptions().FileName = "x.log";
  copy.Assign(options);
  EXPECT_EQ(copy.GetURL(), "http://example.test/cb");
  EXPECT_EQ(copy.GetLogOptions().FileName, "x.log");

  struct TCase {
    std::vector<std::string> Lines;
    std::string UnEncoded, Encoded;
  } cases[] = {
      {{" a ", "\tb"}, "a b", "a%20b"},
      {{"", "", "a"}, "a", "a"},
      {{"a", "", "b"}, "a  b", "a%20%20b"},
      {{"https://x/y"}, "https://x/y", "https%3A%2F%2Fx%2Fy"},
  };
  for (const TCase& c : cases) {
    TkztHTTPOAuth_AuthorizationServer server;
    for (auto& l : c.Lines) server.Scope.Add(l);
    EXPECT_EQ(server.GetScopeUnEncoded(), c.UnEncoded);
    EXPECT_EQ(server.GetScope(), c.Encoded);
  }
}

TEST(OAuthClientBase, TLSListenerBindsTheTLSPort) {
  TkztHTTPComponentClient_OAuth2 client;
  client.GetLocalServerOptions().SSL = true;
  const int port = FreePort();
  client.GetLocalServerOptions().GetSSLOptions().Port = port;
  client.StartLocalServer();
  ASSERT_EQ(client.GetLocalServer()->GetBindings().Count(), 1u);
  EXPECT_EQ(client.GetLocalServer()->GetBindings()[0].Port, port);
  EXPECT_TRUE(client.GetLocalServer()->GetSSL());
  // The redirect address still names Port.
  EXPECT_EQ(client.GetLocalServerOptions().GetURL(), "https://127.0.0.1:8080");
  client.StopLocalServer();
}

TEST(OAuthClientBase, ListenerStartsOnceAndRebindsAfterStop) {
  TkztHTTPComponentClient_OAuth2 client;
  client.GetLocalServerOptions().Port = FreePort();
  client.StartLocalServer();
  client.StartLocalServer();
  EXPECT_EQ(client.GetLocalServer()->GetBindings().Count(), 1u);
  client.StopLocalServer();
  EXPECT_EQ(client.GetLocalServer()->GetBindings().Count(), 0u);
  client.StartLocalServer();
  EXPECT_EQ(client.GetLocalServer()->GetBindings().Count(), 1u);
  EXPECT_TRUE(CanConnect(client.GetLocalServerOptions().Port));
}
