// threads: token providers report from their own threads.
#include "client/kztHTTP_Client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/kztWebSocket_Classes_LogFile.h"
#include "tests/client/kztHTTPTestPeers.h"
#include "tests/support/kztTestText.h"

namespace kzt {
namespace {

using namespace kzt::test;

// The echo peer writes headers as ["Name", "value"] pairs.
std::string HeaderPair(const std::string& AName, const std::string& AValue) {
  // Builds the exact text to search for, so case and spacing count: X-Test and one give ["X-Test",
  // "one"]. Nothing is escaped, so a value with a quote in it would not match the peer's JSON.
  return "[\"" + AName + "\", \"" + AValue + "\"]";
}

class HTTPClientTest : public THTTPPeerTest {};

TEST_F(HTTPClientTest, EveryMethodWithItsBodyAndHeaders) {
  TkztIdHTTP http;
  http.Request.CustomHeaders.Add("X-Test: one");
  struct Case {
    const char* Method;
    std::function<std::string(TkztIdHTTP&, const std::string&)> Call;
    const char* Body;  // what the server saw
  };
  // Where a case has a body, its stream is local to the lambda and lives until the call returns.
  // The replies are compared later, as plain strings.
  const Case cases[] = {
      {"GET", [](TkztIdHTTP& h, const std::string& u) { return h.Get(u); }, ""},
      {"POST",
       [](TkztIdHTTP& h, const std::string& u) {
         TStringStream s("posted");
         return h.Post(u, s);
       },
       "posted"},
      {"PUT",
       [](TkztIdHTTP& h, const std::string& u) {
         TStringStream s("put body");
         return h.Put(u, s);
       },
       "put body"},
      {"PATCH",
       [](TkztIdHTTP& h, const std::string& u) {
         TStringStream s("patched");
         return h.Patch(u, s);
       },
       "patched"},
      {"DELETE",
       [](TkztIdHTTP& h, const std::string& u) {
         TStringStream s("gone now");
         return h.Delete(u, s);
       },
       "gone now"},
      {"DELETE", [](TkztIdHTTP& h, const std::string& u) { return h.Delete(u); }, ""},
      {"OPTIONS", [](TkztIdHTTP& h, const std::string& u) { return h.Options(u); }, ""},
      {"TRACE", [](TkztIdHTTP& h, const std::string& u) { return h.Trace(u); }, ""},
  };
  // One client runs all the cases in turn, so anything left from one request would show in the
  // next. The DELETE without a body follows the one that sent "gone now" and must still be echoed
  // with an empty body.
  for (const Case& c : cases) {
    std::string reply = c.Call(http, Peer->URL("/echo"));
    EXPECT_TRUE(Contains(reply, std::string("\"method\": \"") + c.Method + "\"")) << reply;
    // The closing quote is part of the search text, so an empty expected body matches only an
    // empty echoed one, not the start of a longer one.
    EXPECT_TRUE(Contains(reply, std::string("\"body\": \"") + c.Body + "\"")) << reply;
    EXPECT_TRUE(Contains(reply, HeaderPair("X-Test", "one"))) << reply;
    EXPECT_TRUE(Contains(reply, HeaderPair("User-Agent", "Mozilla/5.0 (kztWebSockets 2023.2.0)")));
    EXPECT_EQ(http.Response.ResponseCode, 200);
    EXPECT_EQ(http.Response.ContentType, "application/json");
  }
  // A HEAD reply has no body to search, so the result is read from the status and the announced
  // length.
  http.Head(Peer->URL("/echo"));
  EXPECT_EQ(http.Response.ResponseCode, 200);
  EXPECT_GT(http.Response.ContentLength, 0);
}

TEST_F(HTTPClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  TkztIdHTTP http;
  try {
    http.Get(Peer->URL("/redirect"));
    FAIL() << "no exception";
  } catch (const EIdHTTPProtocolException& e) {
    // With HandleRedirects off, a 302 is raised like an error status. The same client then follows
    // it once the option is set.
    EXPECT_EQ(e.ErrorCode, 302);
  }
  http.HandleRedirects = true;
  std::string reply = http.Get(Peer->URL("/redirect"));
  EXPECT_TRUE(Contains(reply, "\"path\": \"/echo\"")) << reply;
  EXPECT_EQ(http.Response.ResponseCode, 200);
}

TEST_F(HTTPClientTest, NotFoundCarriesTheReplyText) {
  TkztIdHTTP http;
  try {
    http.Get(Peer->URL("/gone"));
    FAIL() << "no exception";
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ErrorCode, 404);
    EXPECT_EQ(e.ErrorMessage, "gone");
  }
}

TEST_F(HTTPClientTest, ReadTimeOutEndsASilentReply) {
  TkztIdHTTP http;
  http.ReadTimeout = 300;
  // The limit of 300 ms has to stay shorter than the silence of the /slow page, or the reply would
  // arrive and nothing would be raised.
  EXPECT_THROW(http.Get(Peer->URL("/slow")), EIdReadTimeout);
  // The object serves the next request.
  EXPECT_TRUE(Contains(http.Get(Peer->URL("/echo")), "\"method\": \"GET\""));
}

TEST_F(HTTPClientTest, LogOnOffOnLogsTheFirstAndThirdRequests) {
  TTempDir dir;
  TkztIdHTTP http;
  http.GetLogOptions().FileName = dir.File("http.log");
  // Counts logged requests by rereading the file on each call. The search includes the question
  // mark, so each request needs a query; the digits after it only tell the three requests apart.
  auto count = [&] {
    std::string text = ReadFile(dir.File("http.log"));
    int n = 0;
    for (size_t at = text.find("GET /echo?"); at != std::string::npos;
         at = text.find("GET /echo?", at + 1))
      ++n;
    return n;
  };
  http.SetLog(true);
  http.Get(Peer->URL("/echo?1"));
  EXPECT_EQ(count(), 1);
  std::string text = ReadFile(dir.File("http.log"));
  EXPECT_TRUE(Contains(text, "Recv ")) << text;
  EXPECT_TRUE(Contains(text, "HTTP/1.1 200 OK\r\n")) << "line breaks are written as they are";
  http.SetLog(false);
  // Switching the log off must detach the interceptor at once, not at the next request.
  EXPECT_EQ(http.Intercept, nullptr);
  http.Get(Peer->URL("/echo?2"));
  EXPECT_EQ(count(), 1);
  http.SetLog(true);
  http.Get(Peer->URL("/echo?3"));
  // Two, not three, because the second request ran with the log off. It also shows that switching
  // the log on again appends: a file started afresh would hold only the third request and give 1.
  EXPECT_EQ(count(), 2);
}

// ---- Server-Sent Events ----

TEST(HTTPClientSSE, StreamIsReadIncrementallyAndCancelled) {
  TChild peer({"/usr/bin/python3", PeerScript(), "sse"});
  int port = peer.ReadPort();
  ASSERT_GT(port, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/events";
  // Cancels once at the very first block and once in mid-stream. With 4, the handler leaves Cancel
  // false for three blocks and sets it on the fourth, which makes GetSSE return.
  for (int cancelAt : {1, 4}) {
    TkztIdHTTP http;
    std::vector<std::string> blocks;
    http.OnSSEMessage = [&](TkztIdHTTP* Sender, const std::string& aMessage, bool& Cancel) {
      EXPECT_EQ(Sender, &http);
      blocks.push_back(aMessage);
      Cancel = int(blocks.size()) == cancelAt;
    };
    http.GetSSE(url, "anything");
    // An exact count, since a block delivered after the cancel would make the list longer than
    // cancelAt. It is an ASSERT because the lines below index into the list.
    ASSERT_EQ(int(blocks.size()), cancelAt);
    // The peer's first event repeats the Accept header it received. The second argument of GetSSE
    // was "anything", yet the header says UTF-8: a non-empty value adds this charset, and the
    // empty one further down leaves it out.
    EXPECT_EQ(blocks[0], "data: accept=text/event-stream;charset=UTF-8\n\n");
    if (cancelAt > 1) {
      EXPECT_EQ(blocks[1], "data: 1\n\n");
    }
    EXPECT_EQ(http.Request.CacheControl, "no-store");
  }
  // The server saw the client go.
  EXPECT_TRUE(peer.ReadUntil("CLOSED"));
  // No charset: the plain type.
  TkztIdHTTP http;
  std::string first;
  http.OnSSEMessage = [&](TkztIdHTTP*, const std::string& aMessage, bool& Cancel) {
    first = aMessage;
    Cancel = true;
  };
  http.GetSSE(url, "");
  EXPECT_EQ(first, "data: accept=text/event-stream\n\n");
}

TEST(HTTPClientSSE, AnErrorStatusStillRaises) {
  THTTPPeer peer;
  ASSERT_GT(peer.Port, 0);
  TkztIdHTTP http;
  EXPECT_THROW(http.GetSSE(peer.URL("/gone"), ""), EIdHTTPProtocolException);
}

// ---- TLS ----

class HTTPClientTLSTest : public ::testing::Test {
 protected:
  // The order matters: the certificate files are written into Dir, and the peer is started with
  // their paths. The teardown goes the other way round, so the folder is released last.
  static void SetUpTestSuite() {
    Dir = new TTempDir();
    Cert = new TTestCertificate(*Dir);
    Peer = new THTTPPeer({"--tls", Cert->CertFile, Cert->KeyFile});
  }
  static void TearDownTestSuite() {
    delete Peer;
    delete Cert;
    delete Dir;
  }
  // Neither constructor raises when openssl or the peer fails to start properly, so each test
  // first checks that the files exist and that a port was read.
  void SetUp() override {
    ASSERT_TRUE(Cert->Made());
    ASSERT_GT(Peer->Port, 0);
  }
  static std::string URL(const std::string& AHost, const std::string& AScheme = "https") {
    return AScheme + "://" + AHost + ":" + std::to_string(Peer->Port) + "/echo";
  }
  static TTempDir* Dir;
  static TTestCertificate* Cert;
  static THTTPPeer* Peer;
};
TTempDir* HTTPClientTLSTest::Dir = nullptr;
TTestCertificate* HTTPClientTLSTest::Cert = nullptr;
THTTPPeer* HTTPClientTLSTest::Peer = nullptr;

TEST_F(HTTPClientTLSTest, VerificationByCAAndHostNameUnlessSwitchedOff) {
  struct Case {
    const char* Name;
    std::string URL;
    bool GiveCA;
    bool Verify;
    bool Passes;
  };
  // The failing rows each break one thing. The wrong host name has a known CA, and the unknown CA
  // has the right name. The last row has both faults at once and passes only because verification
  // is off.
  const Case cases[] = {
      {"CA given", URL("localhost"), true, true, true},
      {"scheme in upper case", URL("localhost", "HTTPS"), true, true, true},
      {"wrong host name", URL("127.0.0.1"), true, true, false},
      {"unknown CA", URL("localhost"), false, true, false},
      {"verification off", URL("127.0.0.1"), false, false, true},
  };
  for (const Case& c : cases) {
    // A new client for each row, because a client keeps the TLS handler made from its first
    // options and would carry one row's CA into the next.
    TkztIdHTTP http;
    EXPECT_TRUE(http.GetTLSOptions().VerifyCertificate) << "verification is on by default";
    if (c.GiveCA) http.GetTLSOptions().RootCertFile = Cert->CertFile;
    http.GetTLSOptions().VerifyCertificate = c.Verify;
    if (c.Passes) {
      EXPECT_TRUE(Contains(http.Get(c.URL), "\"method\": \"GET\"")) << c.Name;
    } else {
      EXPECT_THROW(http.Get(c.URL), EIdOSSLConnectError) << c.Name;
    }
  }
}

TEST_F(HTTPClientTLSTest, APlainRequestReleasesTheTLSHandler) {
  THTTPPeer plain;
  ASSERT_GT(plain.Port, 0);
  TkztIdHTTP http;
  http.GetTLSOptions().RootCertFile = Cert->CertFile;
  http.Get(URL("localhost"));
  // The handler made from the first options serves later HTTPS requests...
  http.GetTLSOptions().RootCertFile.clear();
  http.Get(URL("localhost"));
  // ...until a plain request releases it; the next one is made anew.
  http.Get(plain.URL("/echo"));
  EXPECT_EQ(http.GetIOHandler(), nullptr);
  // RootCertFile was cleared before the second request, which still passed. Failing now shows that
  // the handler was rebuilt from the current options; a kept one would have accepted the server
  // again.
  EXPECT_THROW(http.Get(URL("localhost")), EIdOSSLConnectError);
}

TEST_F(HTTPClientTLSTest, AChosenVersion) {
  TkztIdHTTP http;
  http.GetTLSOptions().RootCertFile = Cert->CertFile;
  http.GetTLSOptions().Version = tls1_2;
  EXPECT_TRUE(Contains(http.Get(URL("localhost")), "GET"));
}

// libcurl's OpenSSL is the system's generation 3.0: another generation or
// library folder is refused, never silently ignored.
TEST_F(HTTPClientTLSTest, OpenSSLOptionsLibcurlCannotFollowAreRefused) {
  struct {
    const char* Name;
    TwsOpenSSLAPI API;
    TwsOpenSSLLibPath Path;
    const char* Expected;
  } cases[] = {
      {"generation 1.1", oslAPI_1_1, oslpNone,
       "OpenSSL API generation 1.1 for the HTTP client is not available in this build."},
      {"generation 1.0", oslAPI_1_0, oslpNone,
       "OpenSSL API generation 1.0 for the HTTP client is not available in this build."},
      {"a library folder", oslAPI_3_0, oslpCustomPath,
       "An OpenSSL library folder for the HTTP client is not available in this build."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TkztIdHTTP http;
    // With the CA set, the request would succeed if the unsupported option were merely ignored,
    // and the test would then report the missing exception.
    http.GetTLSOptions().RootCertFile = Cert->CertFile;
    http.GetTLSOptions().GetOpenSSL_Options().APIVersion = c.API;
    http.GetTLSOptions().GetOpenSSL_Options().LibPath = c.Path;
    // Set in every row, but the generation rows have LibPath at oslpNone, so their message must
    // still be about the generation and not about the folder.
    http.GetTLSOptions().GetOpenSSL_Options().LibPathCustom = "/nowhere";
    try {
      http.Get(URL("localhost"));
      ADD_FAILURE() << "no exception";
    } catch (const EIdException& e) {
      EXPECT_EQ(e.Message, c.Expected);
    }
  }
  // The generation libcurl has is taken.
  TkztIdHTTP http;
  http.GetTLSOptions().RootCertFile = Cert->CertFile;
  http.GetTLSOptions().GetOpenSSL_Options().APIVersion = oslAPI_3_0;
  EXPECT_TRUE(Contains(http.Get(URL("localhost")), "GET"));
}

// ---- Proxies ----

// TTinyProxy and TDante come from kztHTTPTestPeers.h.

TEST_F(HTTPClientTest, HTTPProxyWithCredentials) {
  TTempDir dir;
  TTinyProxy proxy(dir, "puser", "ppass");
  ASSERT_TRUE(proxy.Ready);
  TkztIdHTTP http;
  // A reference into the client's own options, so the password changed through it below takes
  // effect on the same client.
  TkztHTTPProxy_Options& p = http.GetProxy();
  p.Enabled = true;
  p.Host = "127.0.0.1";
  p.Port = proxy.Port;
  p.Username = "puser";
  p.Password = "ppass";
  EXPECT_TRUE(Contains(http.Get(Peer->URL("/echo")), "\"method\": \"GET\""));
  // The peer is plain HTTP, yet the log must show a CONNECT: the client tunnels through the proxy
  // for http URLs as well.
  std::string target = "CONNECT 127.0.0.1:" + std::to_string(Peer->Port);
  // The proxy is a separate process and may write its log after the reply has arrived, so the file
  // is polled instead of read once.
  EXPECT_TRUE(WaitFor([&] { return Contains(ReadFile(proxy.Log), target); }));
  // Wrong credentials: the proxy refuses the tunnel.
  p.Password = "wrong";
  EXPECT_THROW(http.Get(Peer->URL("/echo")), EIdException);
}

TEST_F(HTTPClientTest, SocksProxiesOfEachVersion) {
  TTempDir dir;
  TDante dante(dir);
  ASSERT_TRUE(dante.Ready);
  for (TwsProxy type : {pxySocks4, pxySocks5}) {
    TkztIdHTTP http;
    http.GetProxy().Enabled = true;
    http.GetProxy().ProxyType = type;
    http.GetProxy().Host = "127.0.0.1";
    http.GetProxy().Port = dante.Port;
    // SOCKS 5 leaves the name to the proxy.
    std::string host = type == pxySocks5 ? "localhost" : "127.0.0.1";
    try {
      EXPECT_TRUE(Contains(http.Get(Peer->URL("/echo", host)), "\"method\": \"GET\"")) << type;
    } catch (const Exception& e) {
      // Catching here adds danted's own log to the failure and lets the loop go on to the other
      // version.
      ADD_FAILURE() << type << ": " << e.Message << "\n" << ReadFile(dante.Log);
    }
  }
  // danted's log joins address and port with a dot, so a peer on port 8080 appears as
  // 127.0.0.1.8080.
  std::string target = "127.0.0.1." + std::to_string(Peer->Port);
  EXPECT_TRUE(WaitFor([&] {
    std::string log = ReadFile(dante.Log);
    int n = 0;
    for (size_t at = log.find(target); at != std::string::npos; at = log.find(target, at + 1)) ++n;
    // One mention for each of the two SOCKS versions is the least expected; more are accepted, as
    // the log may name the target again.
    return n >= 2;
  })) << ReadFile(dante.Log);
}

TEST_F(HTTPClientTest, Socks4AHandsTheNameToTheProxy) {
  TChild proxy({"/usr/bin/python3", PeerScript(), "socks4a"});
  int port = proxy.ReadPort();
  ASSERT_GT(port, 0);
  TkztIdHTTP http;
  http.GetProxy().Enabled = true;
  http.GetProxy().ProxyType = pxySocks4A;
  http.GetProxy().Host = "127.0.0.1";
  http.GetProxy().Port = port;
  EXPECT_TRUE(Contains(http.Get(Peer->URL("/echo", "localhost")), "\"method\": \"GET\""));
  // The proxy must report the name localhost, not an address, which shows that the client did not
  // resolve it first.
  EXPECT_TRUE(proxy.ReadUntil("CONNECT localhost:" + std::to_string(Peer->Port)));
}

TEST_F(HTTPClientTLSTest, HttpsThroughAProxyThenDirectOnceItIsSwitchedOff) {
  TTempDir dir;
  TTinyProxy proxy(dir);
  ASSERT_TRUE(proxy.Ready);
  TkztIdHTTP http;
  http.GetTLSOptions().RootCertFile = Cert->CertFile;
  http.GetProxy().Enabled = true;
  http.GetProxy().Host = "127.0.0.1";
  http.GetProxy().Port = proxy.Port;
  EXPECT_TRUE(Contains(http.Get(URL("localhost")), "GET"));
  EXPECT_TRUE(WaitFor([&] {
    return Contains(ReadFile(proxy.Log), "CONNECT localhost:" + std::to_string(Peer->Port));
  }));
  proxy.Stop();
  // The peer is still up and reachable directly, so this failure shows that the client does not
  // fall back to a direct connection when its proxy is down.
  EXPECT_THROW(http.Get(URL("localhost")), EIdException);
  // Only the switch is cleared; Host and Port still name the stopped proxy and must now be
  // ignored.
  http.GetProxy().Enabled = false;
  EXPECT_TRUE(Contains(http.Get(URL("localhost")), "GET"));
}

// ---- The token road ----

// A provider that answers as its Mode says, counting its starts.
class TFakeProvider : public TkztHTTPComponentClientAuthToken_Base {
 public:
  // The two "Now" modes answer inside Start, on the caller's thread, and the two "Later" modes
  // from FThread. mdSilent never answers, and mdRaise throws out of Start itself.
  enum TMode { mdNow, mdLater, mdErrorNow, mdErrorLater, mdSilent, mdRaise };
  ~TFakeProvider() override {
    // The thread uses this object, and destroying a std::thread that is still joinable ends the
    // program, so it is waited for first.
    if (FThread.joinable()) FThread.join();
  }
  void Start() override {
    // The token carries the number of the start that made it, so a test can tell a fresh token
    // from a kept one: tok1 comes from the first start, tok2 from the second.
    int n = ++Starts;
    std::string token = "tok" + std::to_string(n);
    // Assigning a new thread over a joinable one would end the program, so an earlier run is
    // finished before the switch.
    if (FThread.joinable()) FThread.join();
    switch (Mode) {
      case mdNow:
        DoAuthToken("Bearer", token, "");
        break;
      case mdLater:
        FThread = std::thread([this, token] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a provider that is late
          DoAuthToken("Bearer", token, "");
        });
        break;
      case mdErrorNow:
        DoAuthTokenError("invalid_client", "no such client", "");
        break;
      case mdErrorLater:
        FThread = std::thread([this] {
          // An exception that leaves a thread's function ends the program, so it has to be caught
          // here.
          try {
            DoAuthTokenError("access_denied", "the user said no", "");
          } catch (const Exception&) {
            // The consumer's handler raises on this thread, as it should.
          }
        });
        break;
      case mdSilent:
        break;
      case mdRaise:
        throw Exception("Missing client id.");
    }
  }
  int32_t GetRefreshTokenAfter() const override { return RefreshAfter; }
  // A renewal reported on the provider's own thread.
  void Renew(const std::string& AToken) {
    // Joined at once, so the client has been told of the new token by the time Renew returns.
    // Starts does not change, which lets a test tell a renewal from a new start.
    std::thread([this, AToken] { DoAuthToken("Bearer", AToken, ""); }).join();
  }

  TMode Mode = mdNow;
  int32_t RefreshAfter = 0;
  std::atomic<int> Starts{0};

 private:
  std::thread FThread;
};

// Returns the value of the first Authorization pair in an echo reply, or an empty string when
// there is none. The search skips past the key and reads up to the next quote, so
// ["Authorization", "Bearer tok1"] gives Bearer tok1.
std::string AuthorizationOf(const std::string& AReply) {
  const std::string key = "[\"Authorization\", \"";
  size_t at = AReply.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return AReply.substr(at, AReply.find('"', at) - at);
}

TEST_F(HTTPClientTest, TokenReplacesAnyAuthorizationLine) {
  TFakeProvider provider;
  TkztIdHTTP http;
  http.Request.CustomHeaders.Add("Authorization: Basic old");
  http.Request.CustomHeaders.Add("X-Keep: 1");
  // No provider: the custom lines are left alone.
  EXPECT_EQ(AuthorizationOf(http.Get(Peer->URL("/echo"))), "Basic old");
  for (auto mode : {TFakeProvider::mdNow, TFakeProvider::mdLater}) {
    TkztIdHTTP http2;
    // Written in capitals to show that the old line is found whatever its case.
    http2.Request.CustomHeaders.Add("AUTHORIZATION: Basic old");
    provider.Mode = mode;
    // The provider is shared by both rounds, so the count is reset to make each round's first
    // token tok1 again.
    provider.Starts = 0;
    http2.GetAuthentication().GetToken().OAuth = &provider;
    std::string reply = http2.Get(Peer->URL("/echo"));
    EXPECT_EQ(AuthorizationOf(reply), "Bearer tok1") << mode;
    // Still one line after the request: the token did not leave a second Authorization line in the
    // caller's list.
    EXPECT_EQ(http2.Request.CustomHeaders.Count(), 1);
  }
}

TEST_F(HTTPClientTest, OAuthTokenIsKeptUntilTheProviderRenewsIt) {
  TFakeProvider provider;
  provider.Mode = TFakeProvider::mdLater;
  TkztIdHTTP http;
  http.GetAuthentication().GetToken().OAuth = &provider;
  EXPECT_EQ(AuthorizationOf(http.Get(Peer->URL("/echo"))), "Bearer tok1");
  EXPECT_EQ(AuthorizationOf(http.Get(Peer->URL("/echo"))), "Bearer tok1");
  // Both requests used the token of a single start; a second start would have produced tok2.
  EXPECT_EQ(provider.Starts, 1);
  provider.Renew("renewed");
  EXPECT_EQ(AuthorizationOf(http.Get(Peer->URL("/echo"))), "Bearer renewed");
  EXPECT_EQ(provider.Starts, 1);
}

TEST_F(HTTPClientTest, JWTTokenIsRenewedAfterItsTime) {
  for (int32_t after : {0, 3600}) {
    TFakeProvider provider;
    provider.RefreshAfter = after;
    TkztIdHTTP http;
    http.GetAuthentication().GetToken().JWT = &provider;
    EXPECT_EQ(AuthorizationOf(http.Get(Peer->URL("/echo"))), "Bearer tok1");
    std::string second = AuthorizationOf(http.Get(Peer->URL("/echo")));
    // With 0 the token is already due at the second request, so the provider is started again and
    // gives tok2. With 3600 it is still good, and tok1 is sent with no new start.
    EXPECT_EQ(second, after == 0 ? "Bearer tok2" : "Bearer tok1");
    EXPECT_EQ(provider.Starts, after == 0 ? 2 : 1);
  }
}

TEST(HTTPClientToken, FailuresAndSilenceNeverSendTheRequest) {
  struct Case {
    TFakeProvider::TMode Mode;
    std::string Message;  // empty: a read time-out
  };
  const Case cases[] = {
      {TFakeProvider::mdErrorNow, "Error invalid_client. no such client"},
      {TFakeProvider::mdErrorLater, "Error access_denied. the user said no"},
      {TFakeProvider::mdRaise, "Missing client id."},
      {TFakeProvider::mdSilent, ""},
  };
  // A listener that never accepts: a request sent would leave a connection
  // pending on it.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero here, so the system picks a free one at bind, and getsockname reads it
  // back for the URL.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The system completes connections on its own up to the backlog, so a stray request is noticed
  // without any accept. Eight leaves room for one from each of the four cases.
  listen(fd, 8);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  for (const Case& c : cases) {
    TFakeProvider provider;
    provider.Mode = c.Mode;
    TkztIdHTTP http;
    http.GetAuthentication().GetToken().OAuth = &provider;
    // Long enough that only the provider's answer can end the wait in time.
    http.GetAuthentication().GetToken().ReadTimeout = c.Message.empty() ? 200 : 30000;
    try {
      http.Get(url);
      ADD_FAILURE() << "no exception for mode " << c.Mode;
    } catch (const EIdReadTimeout& e) {
      // A time-out is right only for the silent provider, whose Message is empty; in the other
      // cases it would mean that the provider's error never reached the waiting request.
      EXPECT_TRUE(c.Message.empty()) << e.Message;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message, c.Message);
    }
  }
  // A listening socket turns readable when a connection is waiting. Nothing is ever accepted, so
  // one look at the end covers all the cases, and 0 means that 200 ms passed with none pending.
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 200), 0) << "a request went out";
  close(fd);
}

TEST(HTTPClientToken, AProviderThatOutlivesItsClientReachesNobody) {
  TFakeProvider provider;
  {
    TkztIdHTTP http;
    http.GetAuthentication().GetToken().OAuth = &provider;
    // No time to wait at all, which is enough because mdNow delivers the token before Start
    // returns.
    http.GetAuthentication().GetToken().ReadTimeout = 0;
    EXPECT_NO_THROW(http.PrepareAuthToken());  // answered inside Start
  }
  provider.Renew("late");  // the client is gone: nothing happens
  // The renewal came from another thread and this error comes from the test's own; neither may
  // reach the destroyed client.
  EXPECT_NO_THROW(provider.DoAuthTokenError("e", "d", ""));
}

TEST(HTTPClientOptions, DefaultsAndCopies) {
  TkztIdHTTP http;
  EXPECT_EQ(http.GetVersion(), "2023.2.0");
  EXPECT_EQ(http.Request.UserAgent, "Mozilla/5.0 (kztWebSockets 2023.2.0)");
  EXPECT_FALSE(http.GetLog());
  EXPECT_FALSE(http.GetProxy().Enabled);
  EXPECT_EQ(http.GetProxy().ProxyType, pxyHTTP);
  EXPECT_EQ(http.GetAuthentication().GetToken().ReadTimeout, 60000);
  std::string password;
  http.GetTLSOptions().Password = "secret";
  http.OnGetPasswordEvent(password);
  EXPECT_EQ(password, "secret");

  TkztTCPTLS_Options source;
  source.CertFile = "c.pem";
  source.VerifyDepth = 7;
  source.Version = tls1_3;
  source.IOHandler = iohSChannel;
  http.SetTLSOptions(source);
  EXPECT_EQ(http.GetTLSOptions().CertFile, "c.pem");
  EXPECT_EQ(http.GetTLSOptions().Version, tls1_3);
  EXPECT_EQ(http.GetTLSOptions().IOHandler, iohSChannel);
  // The source never set this field, so its own default of false replaces the true that a fresh
  // client has.
  EXPECT_FALSE(http.GetTLSOptions().VerifyCertificate);  // copied as given
  // The source had 7, so this pins that SetTLSOptions leaves VerifyDepth out of the copy.
  EXPECT_EQ(http.GetTLSOptions().VerifyDepth, 0);

  TFakeProvider provider;
  TkztIdHTTPAuthentication_Options auth;
  auth.GetToken().JWT = &provider;
  auth.GetToken().ReadTimeout = 5;
  http.SetAuthentication(auth);
  // The options are copied, but the provider is carried over as the same pointer.
  EXPECT_EQ(http.GetAuthentication().GetToken().JWT, &provider);
  EXPECT_EQ(http.GetAuthentication().GetToken().ReadTimeout, 5);
}

}  // namespace
}  // namespace kzt
