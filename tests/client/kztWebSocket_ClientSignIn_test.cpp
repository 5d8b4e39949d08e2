// threads: the client signs in to the library's server (session, path, Basic, tokens from a
// provider's thread)
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/kztWebSocket_Client.h"
#include "server/kztWebSocket_Server.h"
#include "tests/client/kztHTTPTestPeers.h"
#include "tests/platform/net/kztTLSTestCerts.h"
#include "tests/support/kztClientTestPeers.h"
#include "tests/support/kztTestServer.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using namespace std::chrono_literals;

// A token provider that reports on a thread of its own after ADelay (or at
// once, inside Start, with ADelay below 0).
class TFakeProvider : public TkztHTTPComponentClientAuthToken_Base {
 public:
  // Joins before the members go, because the thread's lambda uses this, and destroying a
  // std::thread that is still joinable ends the process.
  ~TFakeProvider() override { Join(); }
  // Returns at once with Delay at 0 or above and reports later from FThread. Below 0 the report
  // runs on the caller's thread, so the client gets its token while it is still inside its own
  // call to Start.
  void Start() override {
    ++Starts;
    // An earlier report has to finish first: assigning a new thread to FThread while it is
    // joinable would call std::terminate.
    Join();
    if (Delay < 0ms) {
      Report();
      return;
    }
    // The thread reads Delay, Type, Token and Error without a lock. A test may change them before
    // Start or after Join, not in between.
    FThread = std::thread([this] {
      std::this_thread::sleep_for(Delay);  // a provider that is late
      // An exception that left the thread's function would call std::terminate and take the whole
      // test program down.
      try {
        Report();
      } catch (...) {
        // A failed connect goes back to the provider: here, nowhere.
      }
    });
  }
  // Waits for the report to be over. The joinable check makes it harmless when no thread was
  // started or when it was joined before.
  void Join() {
    if (FThread.joinable()) FThread.join();
  }

  std::string Type = "Token", Token = "abc", Error;  // Error set: reports it
  std::chrono::milliseconds Delay = -1ms;
  std::atomic<int> Starts{0};

 private:
  // Error takes precedence over Token. An empty Token is still reported through DoAuthToken, so
  // the check for emptiness falls to the receiving side.
  void Report() {
    if (!Error.empty())
      DoAuthTokenError(Error, "the provider refused", "");
    else
      DoAuthToken(Type, Token, "");
  }
  std::thread FThread;
};

// Keeps messages and errors in one list in order of arrival. Errors carry the prefix "error:", so
// a caller picks the kind of event it wants by the prefix it asks for.
class TRecorder {
 public:
  // The handlers hold a plain pointer to this recorder, so it must be declared before the client
  // and so be destroyed after it.
  void Attach(TkztWSClient& AClient) {
    AClient.OnMessage = [this](TkztWSConnection*, const std::string& AText) { Add(AText); };
    AClient.OnError = [this](TkztWSConnection*, const std::string& AText) {
      Add("error:" + AText);
    };
    // Exceptions get the same prefix as errors, so a wait for "error:" ends whichever of the two
    // events the client raises.
    AClient.OnException = [this](TkztWSConnection*, Exception& E) { Add("error:" + E.Message); };
  }
  void Add(const std::string& AText) {
    std::lock_guard lock(FLock);
    FEvents.push_back(AText);
  }
  // Looks once without waiting, which lets SignIn use it inside its own wait. rfind with position
  // 0 can match at the start of the text and nowhere else, so it serves as a starts-with test.
  bool Has(const std::string& APrefix) {
    std::lock_guard lock(FLock);
    for (auto& e : FEvents)
      if (e.rfind(APrefix, 0) == 0) return true;
    return false;
  }
  // The first event that starts with APrefix, waiting up to 60 s.
  std::string Wait(const std::string& APrefix) {
    // Stays empty when the time runs out. Callers compare the result with a non-empty prefix, so a
    // timeout fails their expectation.
    std::string found;
    test::WaitFor([&] {
      std::lock_guard lock(FLock);
      for (auto& e : FEvents)
        if (e.rfind(APrefix, 0) == 0) {
          // Copied while the lock is held, since a later push_back may move the strings of the
          // vector.
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  std::mutex FLock;  // guards FEvents
  std::vector<std::string> FEvents;
};

// Runs a server that accepts session, path and Basic sign-in for two users, and one token through
// an event. It answers any text with the user name it holds for the connection, so a test sees who
// was signed in and not just that a link came up.
class TClientSignIn : public test::TLoopbackServerTest {
 protected:
  void SetUp() override {
    TLoopbackServerTest::SetUp();
    auto& auth = Server->GetAuthentication();
    auth.Enabled = true;
    auth.GetBasic().Enabled = true;
    auth.GetURL().Enabled = true;
    auth.GetSession().Enabled = true;
    // The colon in the password matters for Basic, which joins name and password with a colon:
    // "alice:pa:ss" must be split at the first one to give "alice" and "pa:ss".
    auth.GetAuthUsers().Add("alice=pa:ss");
    // The space and the percent sign have to be percent-encoded in a request path, as
    // "bob%20smith" and "100%25". A side that skips the encoding or decodes twice would not find
    // this user.
    auth.GetAuthUsers().Add("bob smith=100%");
    // Decides on the token: type "Token" with data "abc" passes and gets a user name for the
    // answer, anything else stays refused.
    Server->OnUnknownAuthentication = [](TkztWSConnection*, const std::string& type,
                                         const std::string& data, std::string& user, std::string&,
                                         bool& authenticated) {
      authenticated = type == "Token" && data == "abc";
      if (authenticated) user = "token-user";
    };
    // Counted on the server's threads and read by the test's, hence the atomic. The token test
    // uses it to notice a second connection.
    Server->OnConnect = [this](TkztWSConnection*) { ++Connections; };
    Server->OnMessage = [](TkztWSConnection* c, const std::string&) {
      c->WriteData("user=" + static_cast<TkztWSConnectionServer*>(c)->GetAuthentication().User);
    };
    Activate();
  }

  // Signs in as ASetup says, sends a text and returns the server's answer,
  // or the first error reported.
  std::string SignIn(const std::function<void(TkztWSClient&)>& ASetup) {
    TRecorder recorder;  // outlives the client, whose threads report to it
    TkztWSClient client;
    recorder.Attach(client);
    client.SetURL("ws://127.0.0.1:" + std::to_string(Port) + "/");
    // Switched on before ASetup, which then picks the mode and fills in the credentials.
    client.GetAuthentication().Enabled = true;
    ASetup(client);
    client.Start();
    bool enabled = false;
    // Ends on success or on the first error, so a refused sign-in does not use up the whole
    // waiting time.
    test::WaitFor([&] {
      // The connection is null until the client has made one, so it is tested before its Enabled
      // flag is read.
      auto connection = client.GetConnection();
      enabled = connection && connection->GetEnabled();
      return enabled || recorder.Has("error:");
    });
    // Reached after an error or after a timeout. In the second case Wait returns an empty string
    // unless an error still arrives.
    if (!enabled) return recorder.Wait("error:");
    client.WriteData(std::string("who"));
    std::string answer = recorder.Wait("user=");
    client.Disconnect(kzt::test::kEventBoundMs);
    return answer;
  }

  std::atomic<int> Connections{0};
};

TEST_F(TClientSignIn, EachModeWithRightAndWrongCredentials) {
  // Shared by the token cases, whose setups capture it by reference. It outlives every client,
  // since SignIn destroys its client before returning.
  TFakeProvider provider;
  struct {
    const char* Name;
    std::function<void(TkztWSClient&)> Setup;
    const char* Expect;  // the answer, or the start of the error
  } cases[] = {
      {"session",
       [](TkztWSClient& c) {
         c.GetAuthentication().GetSession().Enabled = true;
         c.GetAuthentication().User = "alice";
         c.GetAuthentication().Password = "pa:ss";
       },
       "user=alice"},
      {"session, wrong password",
       [](TkztWSClient& c) {
         c.GetAuthentication().GetSession().Enabled = true;
         c.GetAuthentication().User = "alice";
         c.GetAuthentication().Password = "nope";
       },
       "error:HTTP/1.1 404"},
      {"session, a name and password that need encoding",
       [](TkztWSClient& c) {
         c.GetAuthentication().GetSession().Enabled = true;
         c.GetAuthentication().User = "bob smith";
         c.GetAuthentication().Password = "100%";
       },
       "user=bob smith"},
      {"path",
       [](TkztWSClient& c) {
         // None of the session, Basic or token modes is enabled here, which leaves the credentials
         // to travel in the request path.
         c.GetAuthentication().User = "bob smith";
         c.GetAuthentication().Password = "100%";
       },
       "user=bob smith"},
      {"path, wrong password",
       [](TkztWSClient& c) {
         c.GetAuthentication().User = "alice";
         c.GetAuthentication().Password = "pa:sss";
       },
       "error:"},
      {"Basic",
       [](TkztWSClient& c) {
         c.GetAuthentication().GetBasic().Enabled = true;
         c.GetAuthentication().User = "alice";
         c.GetAuthentication().Password = "pa:ss";
       },
       "user=alice"},
      {"Basic, wrong password",
       [](TkztWSClient& c) {
         c.GetAuthentication().GetBasic().Enabled = true;
         c.GetAuthentication().User = "alice";
         c.GetAuthentication().Password = "x";
       },
       "error:"},
      {"token from the provider's thread",
       [&](TkztWSClient& c) {
         provider.Delay = 20ms;
         c.GetAuthentication().GetToken().Enabled = true;
         c.GetAuthentication().GetToken().OAuth = &provider;
       },
       "user=token-user"},
      {"token reported inside Start",
       [&](TkztWSClient& c) {
         // A negative delay makes DoAuthToken run inside the client's start, on the same thread. A
         // lock held across the provider's Start and taken again in the token handler would hang
         // here.
         provider.Delay = -1ms;
         c.GetAuthentication().GetToken().Enabled = true;
         c.GetAuthentication().GetToken().JWT = &provider;
       },
       "user=token-user"},
      {"a token the server refuses",
       [&](TkztWSClient& c) {
         // The type stays "Token", so the server's refusal rests on the data alone.
         provider.Token = "xyz";
         c.GetAuthentication().GetToken().Enabled = true;
         c.GetAuthentication().GetToken().OAuth = &provider;
       },
       "error:"},
      {"an empty token",
       [&](TkztWSClient& c) {
         provider.Token = "";
         c.GetAuthentication().GetToken().Enabled = true;
         c.GetAuthentication().GetToken().OAuth = &provider;
       },
       "error:OAuth Error Token is empty"},
      {"the provider's error",
       [&](TkztWSClient& c) {
         provider.Error = "invalid_client";
         c.GetAuthentication().GetToken().Enabled = true;
         c.GetAuthentication().GetToken().OAuth = &provider;
       },
       "error:invalid_client the provider refused"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    // The cases alter the shared provider, so its fields are put back each time. Without this, the
    // "xyz" of one case or the Error of another would leak into whatever runs next.
    provider.Token = "abc";
    provider.Error.clear();
    provider.Delay = 20ms;
    const std::string answer = SignIn(k.Setup);
    // Needed before the next round writes the provider's strings, which its thread might otherwise
    // still be reading.
    provider.Join();
    EXPECT_EQ(answer.rfind(k.Expect, 0), 0u) << answer;
    // A bare "error:" in the table would also match an error without any text, so these cases
    // additionally require that something follows the prefix.
    if (std::string(k.Expect) == "error:") {
      EXPECT_NE(answer, "error:") << answer;
    }
  }
}

// Credentials that a sign-in path cannot carry are refused before anything
// goes out.
TEST(ClientSignInPath, UnsafeCredentialsAreRefusedBeforeSending) {
  // Each row holds a character that would change the meaning of the request: a slash adds a path
  // segment, a question mark starts a query, a hash starts a fragment, and a line break ends the
  // request line so that "X: 1" would become a header.
  struct {
    const char* Name;
    bool Session;
    const char* User;
    const char* Password;
  } cases[] = {
      {"path, slash in the password", false, "ana", "a/b"},
      {"path, line break in the user", false, "ana\r\nX: 1", "p"},
      {"session, question mark", true, "ana?", "p"},
      {"session, hash in the password", true, "ana", "p#1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    test::TRawListener listener;
    TRecorder recorder;
    TkztWSClient client;
    recorder.Attach(client);
    client.SetURL("ws://127.0.0.1:" + std::to_string(listener.Port) + "/");
    client.GetAuthentication().Enabled = true;
    client.GetAuthentication().GetSession().Enabled = k.Session;
    client.GetAuthentication().User = k.User;
    client.GetAuthentication().Password = k.Password;
    EXPECT_FALSE(client.Connect(2000));
    EXPECT_NE(recorder.Wait("error:").find("a sign-in path cannot carry"), std::string::npos);
    // Accept returns a descriptor of 0 or more on success, so -1 shows that not even a TCP
    // connection was opened.
    EXPECT_EQ(listener.Accept(0), -1);  // nothing was sent
  }
}

// A session answer without its three lines leaves the path as it was and
// the connect goes ahead.
TEST(ClientSignInPath, ShortSessionAnswerKeepsThePath) {
  test::TRawListener listener;
  TRecorder recorder;
  TkztWSClient client;
  recorder.Attach(client);
  client.SetURL("ws://127.0.0.1:" + std::to_string(listener.Port) + "/room");
  client.GetAuthentication().Enabled = true;
  client.GetAuthentication().GetSession().Enabled = true;
  client.GetAuthentication().User = "ana";
  // Start and not Connect, because this same thread has to play the server in the steps below.
  client.Start();
  int fd = listener.Accept();
  ASSERT_GE(fd, 0);
  const std::string request = test::ReadHead(fd);
  // No password was set, so the path ends in an empty segment after "ana/".
  EXPECT_EQ(request.rfind("GET /kzt/req/auth/session/ana/ HTTP/1.1", 0), 0u) << request;
  EXPECT_NE(request.find("User-Agent: Mozilla/5.0 (kztWebSockets 2023.2.0)"), std::string::npos);
  // The body has the two lines "id" and "x" where the client looks for three.
  test::WriteAll(fd,
                 "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nid\r\nx\r\n");
  close(fd);
  // The upgrade comes on a second connection, as the first was closed after the session answer.
  fd = listener.Accept();
  ASSERT_GE(fd, 0);
  const std::string upgrade = test::ReadHead(fd);
  // The path is the one from the URL, with nothing of the session answer added to it.
  EXPECT_EQ(upgrade.rfind("GET /room HTTP/1.1", 0), 0u) << upgrade;
  close(fd);
}

// The session request goes through the link's proxy, SOCKS as SOCKS.
TEST_F(TClientSignIn, SessionRequestThroughEachProxyKind) {
  test::TTempDir dir;
  test::TTinyProxy tiny(dir);
  test::TDante dante(dir);
  ASSERT_TRUE(tiny.Ready);
  ASSERT_TRUE(dante.Ready);
  struct {
    const char* Name;
    TwsProxy Type;
    int Port;
  } cases[] = {
      {"HTTP", pxyHTTP, tiny.Port},
      {"SOCKS 5", pxySocks5, dante.Port},
      {"SOCKS 4", pxySocks4, dante.Port},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    // Compares the whole answer. SignIn succeeds only after both the session request and the link
    // have worked with these proxy settings.
    EXPECT_EQ(SignIn([&](TkztWSClient& c) {
                c.GetAuthentication().GetSession().Enabled = true;
                c.GetAuthentication().User = "alice";
                c.GetAuthentication().Password = "pa:ss";
                c.GetProxy().Enabled = true;
                c.GetProxy().ProxyType = k.Type;
                c.GetProxy().Host = "127.0.0.1";
                c.GetProxy().Port = k.Port;
              }),
              "user=alice");
  }
  // The SOCKS proxy saw the session request and the link.
  EXPECT_NE(test::ReadFile(dante.Log).find(std::to_string(Port)), std::string::npos);
}

// A token reported after the application disconnected connects nothing; one
// reported while connected is kept for the next connect; a client freed
// while its provider reports is never called.
TEST_F(TClientSignIn, TokenHandlersAgainstDisconnectAndFree) {
  {
    SCOPED_TRACE("disconnect before the token");
    TFakeProvider provider;
    provider.Delay = 100ms;
    TkztWSClient client;
    client.SetURL("ws://127.0.0.1:" + std::to_string(Port) + "/");
    client.GetAuthentication().Enabled = true;
    client.GetAuthentication().GetToken().Enabled = true;
    client.GetAuthentication().GetToken().OAuth = &provider;
    client.SetActive(true);
    client.SetActive(false);
    // Waits until the late token has been delivered, so the two checks below look at the state
    // after the report and not before it.
    provider.Join();
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(client.GetAuthentication().GetToken().AuthToken, "abc");  // kept
  }
  {
    SCOPED_TRACE("a token while connected");
    TFakeProvider provider;
    TkztWSClient client;
    client.SetURL("ws://127.0.0.1:" + std::to_string(Port) + "/");
    client.GetAuthentication().Enabled = true;
    client.GetAuthentication().GetToken().Enabled = true;
    client.GetAuthentication().GetToken().OAuth = &provider;
    ASSERT_TRUE(client.Connect(kzt::test::kEventBoundMs));
    // The server counts the connection just after its answer went out.
    ASSERT_TRUE(kzt::test::WaitUntil([this] { return Connections.load() == 1; }));
    const int before = Connections.load();
    // Called directly on the test's thread, standing for a provider that renews its token while
    // the link is up.
    provider.DoAuthToken("Token", "def", "");
    EXPECT_EQ(client.GetAuthentication().GetToken().AuthToken, "def");
    EXPECT_TRUE(client.Connected());
    // The pause under test: no second connection comes within it.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Connections.load(), before);  // no second connection
    client.Disconnect(kzt::test::kEventBoundMs);
  }
  // Delay runs through 0 to 3 ms and the pause below through 0 to 2 ms in steps of 0.5. As 4 and 5
  // share no factor, 20 rounds meet each pair once. Round 7 frees at 1 ms, ahead of a report due
  // at 3 ms; round 9 frees at 2 ms, after one due at 1 ms.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("freed while the provider reports, round " + std::to_string(round));
    TFakeProvider provider;  // outlives the client
    provider.Delay = std::chrono::milliseconds(round % 4);
    auto client = std::make_unique<TkztWSClient>();
    client->SetURL("ws://127.0.0.1:" + std::to_string(Port) + "/");
    client->GetAuthentication().Enabled = true;
    client->GetAuthentication().GetToken().Enabled = true;
    client->GetAuthentication().GetToken().OAuth = &provider;
    client->SetActive(true);
    // The race under test: the free falls at varied points of the report.
    std::this_thread::sleep_for(std::chrono::microseconds(500 * (round % 5)));
    client.reset();
    // Lets a report that is still pending run against the freed client within this round. There is
    // no expectation: a call into the freed client would show as a crash or a sanitizer report.
    provider.Join();
  }
}

// Over TLS the session request is https with the link's TLS options: the
// test CA passes, another CA refuses the request before any upgrade.
TEST(ClientSignInTLS, SessionRequestUsesTheLinksTLSOptions) {
  kzt_test::TTestCerts certs;
  ASSERT_TRUE(certs.Ok);
  TkztWebSocketHTTPServer server;
  auto& binding = server.GetBindings().Add();
  binding.IP = "127.0.0.1";
  // Port 0 lets the system pick a free port. The real number is read back from the binding once
  // the server is active.
  binding.Port = 0;
  server.GetSSLOptions().CertFile = certs.ServerCert;
  server.GetSSLOptions().KeyFile = certs.ServerKey;
  server.SetSSL(true);
  server.GetAuthentication().Enabled = true;
  server.GetAuthentication().GetSession().Enabled = true;
  server.GetAuthentication().GetAuthUsers().Add("alice=pa:ss");
  server.OnMessage = [](TkztWSConnection* c, const std::string&) {
    c->WriteData("user=" + static_cast<TkztWSConnectionServer*>(c)->GetAuthentication().User);
  };
  server.SetActive(true);
  ASSERT_TRUE(server.GetActive());
  const int port = server.GetBindings()[0].Port;
  struct {
    const char* Name;
    std::string CA;
    const char* Expect;
  } cases[] = {
      {"the test CA", certs.CA, "user=alice"},
      {"another CA", certs.UnknownCA, "error:"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    TRecorder recorder;
    TkztWSClient client;
    recorder.Attach(client);
    client.SetURL("wss://localhost:" + std::to_string(port) + "/");
    client.GetTLSOptions().RootCertFile = k.CA;
    client.GetAuthentication().Enabled = true;
    client.GetAuthentication().GetSession().Enabled = true;
    client.GetAuthentication().User = "alice";
    client.GetAuthentication().Password = "pa:ss";
    // With the other CA Connect fails and nothing is written, and the Wait below then finds the
    // reported error.
    if (client.Connect(kzt::test::kEventBoundMs)) client.WriteData(std::string("who"));
    EXPECT_EQ(recorder.Wait(k.Expect).rfind(k.Expect, 0), 0u);
    client.Disconnect(kzt::test::kEventBoundMs);
  }
  EXPECT_EQ(server.GetSessionIDs().Count(), 0);  // the one id handed out was used
  server.SetActive(false);
}

}  // namespace
}  // namespace kzt
