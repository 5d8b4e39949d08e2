// threads: a real server on loopback takes HTTP/2 with prior knowledge from
// curl on the same port as HTTP/1.1 and hands the requests to the
// application's handlers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/kztBase_Helpers.h"
#include "io/kztIndy_IOHandler_IO.h"
#include "platform/Classes.h"
#include "server/kztWebSocket_Server.h"
#include "tests/support/kztTestChild.h"
#include "tests/support/kztTestWait.h"

using namespace kzt;
using namespace std::chrono_literals;

namespace {

// curl's output for the arguments (stdout only); bounded by --max-time.
std::string Curl(const std::string& AArgs) {
  const std::string command = "curl -s --max-time 60 --http2-prior-knowledge " + AArgs;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// Records whether the endpoints of the OAuth 2.0 components were reached.
class TOAuthProbeServer : public TkztWebSocketHTTPServer {
 public:
  std::atomic<int> EndpointCalls{0};
  // The connection threads call the overrides below: they end first.
  ~TOAuthProbeServer() override {
    ShutdownDelivery();
    ShutdownServer();
  }

 protected:
  bool OAuth2ProcessHTTP(TkztWSConnectionServer&, TkztHeaderLines) override {
    ++EndpointCalls;
    return false;
  }
  bool OAuth2ProviderProcessHTTP(TkztWSConnectionServer&, TkztHeaderLines) override {
    ++EndpointCalls;
    return false;
  }
};

// An OAuth 2.0 component that owns no endpoint and accepts no token.
class TRefusingOAuth2 : public IkztWSServerOAuth2Handler {
 public:
  bool DoProcessHTTP(TkztWSConnection*, TkztHeaderLines) override { return false; }
  bool IsOAuth2TokenValid(TkztWSConnection*, TkztHeaderLines) override { return false; }
  bool IsOAuth2TokenValid(TkztWSConnection*, const std::string&) override { return false; }
};

class THTTP2ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::system("command -v curl > /dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    Server = std::make_unique<TOAuthProbeServer>();
    auto& b = Server->GetBindings().Add();
    b.IP = "127.0.0.1";
    b.Port = 0;
    Server->GetHTTP2Options().Enabled = true;
  }
  void TearDown() override { Server.reset(); }

  void Activate() {
    Server->SetActive(true);
    ASSERT_TRUE(Server->GetActive());
    Base = "http://127.0.0.1:" + std::to_string(Server->GetBindings()[0].Port);
  }
  void Record(const std::string& ALine) {
    std::lock_guard<std::mutex> lock(FLock);
    FSeen.push_back(ALine);
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(FLock);
    return FSeen;
  }

  // An HTTP/2 client on python3-h2 connected to the server, driven line by
  // line (tests/peers/h2_client_peer.py).
  std::unique_ptr<test::TChild> StartH2Peer() {
    if (::system("/usr/bin/python3 -c 'import h2' > /dev/null 2>&1") != 0) return nullptr;
    return std::make_unique<test::TChild>(std::vector<std::string>{
        "/usr/bin/python3", std::string(KZT_SOURCE_DIR) + "/tests/peers/h2_client_peer.py",
        std::to_string(Server->GetBindings()[0].Port)});
  }

  std::unique_ptr<TOAuthProbeServer> Server;
  std::string Base;

 private:
  std::mutex FLock;
  std::vector<std::string> FSeen;  // guarded by FLock
};

TEST_F(THTTP2ServerFixture, RequestsReachTheHandlersAsHTTPRequests) {
  auto describe = [this](TIdContext*, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
    std::string params;
    for (int i = 0; i < rq.Params.Count(); ++i)
      params += rq.Params.Names(i) + "=" + rq.Params.ValueFromIndex(i) + ";";
    std::string body;
    if (rq.PostStream) {
      rq.PostStream->SetPosition(0);
      body.resize(static_cast<size_t>(rq.PostStream->GetSize()));
      if (!body.empty()) rq.PostStream->ReadBuffer(body.data(), static_cast<int64_t>(body.size()));
    }
    const std::string line = rq.Command + " " + rq.Version + " " + rq.Document +
                             " q=" + rq.QueryParams + " p=" + params + " h=" + rq.Host +
                             " ip=" + rq.RemoteIP + " b=" + body;
    Record(line);
    rs.ContentType = "text/plain";
    rs.ContentText = line;
  };
  Server->OnCommandGet = describe;
  Server->OnCommandOther = describe;
  Activate();
  const std::string host = Base.substr(7);
  struct TCase {
    std::string Args, Answer;
  } cases[] = {
      {"'" + Base + "/a%20b/c?x=1&y=two'",
       "GET HTTP/2 /a b/c q=x=1&y=two p=x=1;y=two; h=" + host + " ip=127.0.0.1 b="},
      {"-d 'f=3' '" + Base + "/form?q=4'",
       "POST HTTP/2 /form q=q=4 p=f=3;q=4; h=" + host + " ip=127.0.0.1 b=f=3"},
      {"-X DELETE '" + Base + "/item'", "DELETE HTTP/2 /item q= p= h=" + host + " ip=127.0.0.1 b="},
      {"-X PUT -H 'Content-Type: text/plain' --data-binary 'xyz' '" + Base + "/put'",
       "PUT HTTP/2 /put q= p= h=" + host + " ip=127.0.0.1 b=xyz"},
  };
  for (const TCase& c : cases) EXPECT_EQ(Curl(c.Args), c.Answer) << c.Args;
  EXPECT_EQ(Seen().size(), std::size(cases));
  // HTTP/1.1 on the same port goes the other road to the same handler.
  EXPECT_EQ(Curl("--http1.1 '" + Base + "/one'").substr(0, 13), "GET HTTP/1.1 ");
}

TEST_F(THTTP2ServerFixture, FilesFromARootWithATrailingSlashOnConnectionsAtOnce) {
  char dirName[] = "/tmp/kzt-h2-root-XXXXXX";
  ASSERT_NE(::mkdtemp(dirName), nullptr);
  const std::string dir = dirName;
  // More than one DATA frame's worth, so the length and the frames must agree.
  std::string big(40000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const std::pair<std::string, std::string> files[] = {{"a.txt", "abc"}, {"big.bin", big}};
  for (const auto& [name, content] : files) {
    FILE* f = ::fopen((dir + "/" + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(::fwrite(content.data(), 1, content.size(), f), content.size());
    ::fclose(f);
  }
  Server->DocumentRoot = dir + "/";
  Activate();
  // Connections of their own, served by threads of their own at the same time.
  std::string script = "cd " + dir + " && (";
  for (int i = 0; i < 4; ++i)
    script += "curl -s --max-time 60 --http2-prior-knowledge -o out" + std::to_string(i) + " '" +
              Base + (i % 2 ? "/big.bin" : "/a.txt") + "' & ";
  script += "wait)";
  ASSERT_EQ(::system(script.c_str()), 0);
  for (int i = 0; i < 4; ++i) {
    std::string got;
    if (FILE* f = ::fopen((dir + "/out" + std::to_string(i)).c_str(), "rb")) {
      char buf[4096];
      for (size_t n; (n = ::fread(buf, 1, sizeof buf, f)) > 0;) got.append(buf, n);
      ::fclose(f);
    }
    EXPECT_EQ(got, i % 2 ? big : std::string("abc")) << i;
  }
  const std::string head = Curl("-I '" + Base + "/big.bin'");
  EXPECT_NE(head.find("content-length: 40000\r\n"), std::string::npos) << head;
  // A file served before and then replaced or removed is served as it is now.
  {
    FILE* f = ::fopen((dir + "/new.txt").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ::fputs("replaced", f);
    ::fclose(f);
  }
  ASSERT_EQ(::rename((dir + "/new.txt").c_str(), (dir + "/a.txt").c_str()), 0);
  EXPECT_EQ(Curl("'" + Base + "/a.txt'"), "replaced");
  ASSERT_EQ(::unlink((dir + "/a.txt").c_str()), 0);
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' '" + Base + "/a.txt'"), "404");
  // The setting reads as it was set; the root it names is the same.
  EXPECT_EQ(Server->DocumentRoot, dir + "/");
  EXPECT_EQ(Server->GetDocumentRoot(), dir);
  Server->SetActive(false);
  EXPECT_EQ(::system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST_F(THTTP2ServerFixture, UnansweredRequestsStillEndTheirStreams) {
  Activate();
  // No handler: a GET gets 404 and another method 501 instead of an open stream.
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' '" + Base + "/nothing'"), "404");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -X DELETE '" + Base + "/nothing'"), "501");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -I '" + Base + "/nothing'"), "404");
}

// What a handler adds to its answer reaches the HEADERS frame as over
// HTTP/1.1; what would break the framing or split a field does not.
TEST_F(THTTP2ServerFixture, HandlersHeadersAndCookiesGoInTheHeadersFrame) {
  Server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& Rs) {
    Rs.ContentType = "text/plain";
    Rs.ContentText = "body";
    Rs.CustomHeaders.AddValue("X-App", "yes");
    Rs.CustomHeaders.AddValue("X-Split", std::string("a\r\nInjected: 1"));
    Rs.CustomHeaders.AddValue("Connection", "close");
    Rs.CustomHeaders.AddValue("Content-Length", "999");
    Rs.Cookies.Add("flavour", "oat").Path = "/";
  };
  Activate();
  const std::string answer = Curl("-i '" + Base + "/h'");
  EXPECT_EQ(answer.substr(0, 10), "HTTP/2 200") << answer;
  EXPECT_NE(answer.find("\nx-app: yes\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\nx-split: aInjected: 1\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("\ninjected:"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("\nconnection:"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("999"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\nset-cookie: flavour=oat"), std::string::npos) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 4), "body") << answer;
}

TEST_F(THTTP2ServerFixture, CleartextHTTP2NeverReachesTheOAuthEndpoints) {
  Server->GetAuthentication().Enabled = true;
  static TRefusingOAuth2 component;
  Server->GetAuthentication().GetOAuth().OAuth2 = &component;
  Activate();
  // Refused (no token), and the endpoint handler was never asked.
  const std::string code = Curl("-o /dev/null -w '%{http_code}' '" + Base + "/oauth2/token'");
  EXPECT_NE(code, "200");
  EXPECT_EQ(Server->EndpointCalls.load(), 0);
}

// Sessions over HTTP/2: the cookie finds the session again, the
// application makes the session objects (one it names badly starts none), an
// unknown identifier reaches OnInvalidSession, which may end the request.
TEST_F(THTTP2ServerFixture, SessionsFollowTheCookie) {
  Server->SetSessionState(true);
  Server->SetAutoStartSession(true);
  // Owned by the handler: the server's threads may run it until the server goes.
  auto made = std::make_shared<std::atomic<int>>(0);
  Server->OnCreateSession = [made](TIdContext*, std::shared_ptr<TIdHTTPSession>& VSession) {
    const int n = ++*made;
    // The third one carries a blank: not a cookie value, so no session.
    VSession =
        std::make_shared<TIdHTTPSession>(n == 3 ? "app 3" : "app-" + std::to_string(n), "", 0);
  };
  Server->OnInvalidSession = [](TIdContext*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& Rs,
                                bool& VGoOn, const std::string& AId) {
    if (AId != "forgotten") return;
    Rs.ResponseNo = 403;
    VGoOn = false;
  };
  Server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo& Rs) {
    Rs.ContentType = "text/plain";
    if (!Rq.Session) {
      Rs.ContentText = "none";
      return;
    }
    std::lock_guard<std::mutex> lock(Rq.Session->Lock);
    const int n = std::atoi(Rq.Session->Content.Values("n").c_str()) + 1;
    Rq.Session->Content.SetValue("n", std::to_string(n));
    Rs.ContentText = Rq.Session->SessionID + " " + std::to_string(n);
  };
  Activate();
  const std::string jar = ::testing::TempDir() + "h2_session_jar_" + Base.substr(17);
  std::remove(jar.c_str());
  const std::string withJar = "-b " + jar + " -c " + jar + " '" + Base + "/count'";
  struct TCase {
    std::string Args, Answer;
  } cases[] = {
      {withJar, "app-1 1"},
      {withJar, "app-1 2"},
      {"'" + Base + "/count'", "app-2 1"},
      {"'" + Base + "/count'", "none"},
      // An identifier the list does not know: a new session, or the end.
      {"-b 'IDHTTPSESSIONID=stale' '" + Base + "/count'", "app-4 1"},
      {"-o /dev/null -w '%{http_code}' -b 'IDHTTPSESSIONID=forgotten' '" + Base + "/count'", "403"},
      {withJar, "app-1 3"},
  };
  for (const TCase& c : cases) EXPECT_EQ(Curl(c.Args), c.Answer) << c.Args;
  std::remove(jar.c_str());
}

// A request the sign-in refuses is answered 401 on its own stream; the
// connection stays and serves the next request, signed in, on another.
TEST_F(THTTP2ServerFixture, ARefusedRequestEndsItsStreamNotTheConnection) {
  auto& auth = Server->GetAuthentication();
  auth.Enabled = true;
  auth.GetBasic().Enabled = true;
  auth.GetAuthUsers().Add("ann=secret");
  std::atomic<int> connections{0};
  Server->OnTCPConnect = [&connections](TkztWSConnection*, bool&) { ++connections; };
  Server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
    rs.ContentText = "hello " + rq.AuthUsername;
  };
  Activate();
  std::unique_ptr<test::TChild> peer = StartH2Peer();
  if (!peer) GTEST_SKIP() << "python3-h2 is not installed";
  const std::string good = "authorization=Basic " + kztEncodeBase64("ann:secret", true);
  const std::string wrong = "authorization=Basic " + kztEncodeBase64("ann:guess", true);
  // No credentials, then a wrong password, then the right one, all on one
  // connection.
  peer->WriteLine("get 1 /page");
  ASSERT_TRUE(peer->ReadUntil("END 1", kzt::test::kEventBound)) << peer->Output;
  peer->WriteLine("get 3 /page " + wrong);
  ASSERT_TRUE(peer->ReadUntil("END 3", kzt::test::kEventBound)) << peer->Output;
  peer->WriteLine("get 5 /page " + good);
  ASSERT_TRUE(peer->ReadUntil("END 5", kzt::test::kEventBound)) << peer->Output;
  const std::string& out = peer->Output;
  EXPECT_NE(out.find("HEADERS 1 401 "), std::string::npos) << out;
  EXPECT_NE(out.find("www-authenticate=Basic realm="), std::string::npos) << out;
  EXPECT_NE(out.find("HEADERS 3 401 "), std::string::npos) << out;
  EXPECT_NE(out.find("HEADERS 5 200 "), std::string::npos) << out;
  EXPECT_NE(out.find("DATA 5 hello ann"), std::string::npos) << out;
  EXPECT_EQ(out.find("GOAWAY"), std::string::npos) << out;
  EXPECT_EQ(out.find("CLOSED"), std::string::npos) << out;
  EXPECT_EQ(connections.load(), 1);
}

// Frames of a raw connection's input: (type, stream, payload).
struct TRawFrame {
  uint8_t Type;
  uint32_t Stream;
  std::string Payload;
};
std::vector<TRawFrame> CutFrames(const std::string& AIn) {
  std::vector<TRawFrame> frames;
  for (size_t at = 0; at + 9 <= AIn.size();) {
    const size_t len = size_t(uint8_t(AIn[at])) << 16 | size_t(uint8_t(AIn[at + 1])) << 8 |
                       size_t(uint8_t(AIn[at + 2]));
    if (at + 9 + len > AIn.size()) break;
    const uint32_t stream =
        (uint32_t(uint8_t(AIn[at + 5])) << 24 | uint32_t(uint8_t(AIn[at + 6])) << 16 |
         uint32_t(uint8_t(AIn[at + 7])) << 8 | uint8_t(AIn[at + 8])) &
        0x7FFFFFFFu;
    frames.push_back({uint8_t(AIn[at + 3]), stream, AIn.substr(at + 9, len)});
    at += 9 + len;
  }
  return frames;
}

uint32_t U32Of(const std::string& AText, size_t AAt) {
  return uint32_t(uint8_t(AText[AAt])) << 24 | uint32_t(uint8_t(AText[AAt + 1])) << 16 |
         uint32_t(uint8_t(AText[AAt + 2])) << 8 | uint8_t(AText[AAt + 3]);
}

// Records what the application hears of event streams: one line per
// connect, message and disconnect, with the connection's identifier.
class TEventStreamLog {
 public:
  void Attach(TkztWebSocketHTTPServer& AServer) {
    AServer.GetFallBack().GetServerSentEvents().Enabled = true;
    AServer.OnConnect = [this](TkztWSConnection* c) {
      Add("connect " + c->GetGuid() + (c->Transport.load() == trpSSE ? " sse" : " other"));
    };
    AServer.OnMessage = [this](TkztWSConnection* c, const std::string& t) {
      Add("message " + c->GetGuid() + " " + t);
    };
    AServer.OnDisconnect = [this](TkztWSConnection* c, int32_t) {
      Add("disconnect " + c->GetGuid());
    };
  }
  void Add(const std::string& ALine) {
    std::lock_guard<std::mutex> lock(FLock);
    FLines.push_back(ALine);
  }
  int Count(const std::string& ALine) {
    std::lock_guard<std::mutex> lock(FLock);
    return int(std::count(FLines.begin(), FLines.end(), ALine));
  }
  // The identifiers of the event streams connected so far, in order.
  std::vector<std::string> Connected() {
    std::lock_guard<std::mutex> lock(FLock);
    std::vector<std::string> ids;
    for (const std::string& l : FLines)
      if (l.rfind("connect ", 0) == 0 && l.size() > 12 && l.substr(l.size() - 4) == " sse")
        ids.push_back(l.substr(8, l.size() - 12));
    return ids;
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(FLock);
    std::string all;
    for (const std::string& l : FLines) all += l + "\n";
    return all;
  }

 private:
  std::mutex FLock;
  std::vector<std::string> FLines;  // guarded by FLock
};

// The event-stream fallback on an HTTP/2 stream: its head and the
// identifier as over HTTP/1.1, a message posted over HTTP/2 on the same
// connection delivered and answered, writes and broadcasts reaching it, and
// each way its stream ends (the peer's RST_STREAM, the server's Disconnect,
// the connection's end, the server's stop) releasing it exactly once.
TEST_F(THTTP2ServerFixture, TheEventStreamFallbackRunsOnAnHTTP2Stream) {
  TEventStreamLog log;
  log.Attach(*Server);
  Activate();
  std::unique_ptr<test::TChild> peer = StartH2Peer();
  if (!peer) GTEST_SKIP() << "python3-h2 is not installed";
  const std::string accept = " accept=text/event-stream";

  peer->WriteLine("get 1 /chat" + accept);
  ASSERT_TRUE(test::WaitUntil([&] { return log.Connected().size() == 1; }, kzt::test::kEventBound))
      << log.All();
  const std::string id = log.Connected()[0];
  ASSERT_TRUE(peer->ReadUntil("DATA 1 data: " + id, kzt::test::kEventBound)) << peer->Output;
  EXPECT_NE(peer->Output.find("HEADERS 1 200 content-type=text/event-stream"), std::string::npos)
      << peer->Output;
  EXPECT_NE(peer->Output.find("DATA 1 retry: 3000"), std::string::npos) << peer->Output;

  // A message posted on another stream of the same connection.
  peer->WriteLine("post 3 /kzt/xhr/" + id + " hello over h2");
  ASSERT_TRUE(peer->ReadUntil("END 3", kzt::test::kEventBound)) << peer->Output;
  EXPECT_NE(peer->Output.find("HEADERS 3 200 "), std::string::npos) << peer->Output;
  EXPECT_EQ(log.Count("message " + id + " hello over h2"), 1) << log.All();

  // A write to it by identifier, and a broadcast.
  EXPECT_TRUE(Server->WriteData(id, "to you"));
  ASSERT_TRUE(peer->ReadUntil("DATA 1 data: to you", kzt::test::kEventBound)) << peer->Output;
  Server->Broadcast("to all", "", "", "", "");
  ASSERT_TRUE(peer->ReadUntil("DATA 1 data: to all", kzt::test::kEventBound)) << peer->Output;

  // The peer resets its stream: the connection ends, the link stays.
  peer->WriteLine("reset 1");
  ASSERT_TRUE(
      test::WaitUntil([&] { return log.Count("disconnect " + id) == 1; }, kzt::test::kEventBound))
      << log.All();
  EXPECT_EQ(Server->GetConnectionByGuid(id), nullptr);

  // The server ends one: its stream ends, the others go on.
  peer->WriteLine("get 5 /" + accept);
  peer->WriteLine("get 7 /" + accept);
  ASSERT_TRUE(test::WaitUntil([&] { return log.Connected().size() == 3; }, kzt::test::kEventBound))
      << log.All();
  const std::string second = log.Connected()[1], third = log.Connected()[2];
  TkztWSConnectionServerRef ended = Server->GetConnectionByGuid(second);
  ASSERT_TRUE(ended);
  ended->Disconnect();
  ended.reset();
  ASSERT_TRUE(test::WaitUntil([&] { return log.Count("disconnect " + second) == 1; },
                              kzt::test::kEventBound))
      << log.All();
  EXPECT_TRUE(Server->WriteData(third, "still here"));
  ASSERT_TRUE(peer->ReadUntil("data: still here", kzt::test::kEventBound)) << peer->Output;
  EXPECT_TRUE(peer->Output.find("END 5") != std::string::npos ||
              peer->Output.find("END 7") != std::string::npos)
      << peer->Output;

  // The connection ends: the event stream left on it goes with it.
  peer->WriteLine("close");
  ASSERT_TRUE(test::WaitUntil([&] { return log.Count("disconnect " + third) == 1; },
                              kzt::test::kEventBound))
      << log.All();
  peer.reset();

  // A stopping server ends the event streams on its HTTP/2 connections.
  peer = StartH2Peer();
  peer->WriteLine("get 1 /" + accept);
  ASSERT_TRUE(test::WaitUntil([&] { return log.Connected().size() == 4; }, kzt::test::kEventBound))
      << log.All();
  const std::string fourth = log.Connected()[3];
  Server->SetActive(false);
  ASSERT_TRUE(test::WaitUntil([&] { return log.Count("disconnect " + fourth) == 1; },
                              kzt::test::kEventBound))
      << log.All();
  peer.reset();
  Server.reset();
  for (const std::string& each : {id, second, third, fourth})
    EXPECT_EQ(log.Count("disconnect " + each), 1) << log.All();
}

// A peer that posts the moment it reads its identifier, while the
// application's connect handler is still running (it pauses: a slow handler
// is the case under test): the post finds the event stream, is answered,
// and reaches the application after the connect event.
TEST_F(THTTP2ServerFixture, APostMadeTheMomentTheIdentifierIsReadWaitsForTheConnectEvent) {
  TEventStreamLog log;
  log.Attach(*Server);
  auto connect = Server->OnConnect;
  Server->OnConnect = [connect](TkztWSConnection* c) {
    std::this_thread::sleep_for(20ms);
    connect(c);
  };
  Activate();
  std::unique_ptr<test::TChild> peer = StartH2Peer();
  if (!peer) GTEST_SKIP() << "python3-h2 is not installed";
  // Posts come on a connection of their own: the event stream's connection
  // is busy with the connect event.
  std::unique_ptr<test::TChild> poster = StartH2Peer();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int get = 1 + 2 * round, post = get;
    const std::string marker = "DATA " + std::to_string(get) + " data: ";
    peer->WriteLine("get " + std::to_string(get) + " /chat accept=text/event-stream");
    size_t at = std::string::npos;
    auto identifierRead = [&] {
      at = peer->Output.find(marker);
      return at != std::string::npos && peer->Output.find('\n', at) != std::string::npos;
    };
    // Each short read returns as soon as more output has come.
    const auto deadline = std::chrono::steady_clock::now() + kzt::test::kEventBound;
    while (!identifierRead() && std::chrono::steady_clock::now() < deadline)
      peer->ReadUntil(std::string(1, '\0'), 100ms);
    ASSERT_TRUE(identifierRead()) << peer->Output;
    const size_t from = at + marker.size();
    // The peer prints the line's end escaped.
    const std::string id = peer->Output.substr(from, peer->Output.find("\\r", from) - from);
    poster->WriteLine("post " + std::to_string(post) + " /kzt/xhr/" + id + " early " +
                      std::to_string(round));
    ASSERT_TRUE(poster->ReadUntil("END " + std::to_string(post), kzt::test::kEventBound))
        << poster->Output;
    EXPECT_NE(poster->Output.find("HEADERS " + std::to_string(post) + " 200 "), std::string::npos)
        << poster->Output;
    const std::string message = "message " + id + " early " + std::to_string(round);
    ASSERT_TRUE(test::WaitUntil([&] { return log.Count(message) == 1; }, kzt::test::kEventBound))
        << log.All();
    const std::string all = log.All();
    EXPECT_LT(all.find("connect " + id + " sse"), all.find(message)) << all;
  }
  // The server's events reach the log: it goes before the log does.
  peer.reset();
  poster.reset();
  Server.reset();
}

// A peer that takes nothing (its windows shut) while events keep coming:
// what its event streams hold back stays within MaxEventStreamBacklog; past
// it the stream is reset (CANCEL) and its connection ends, once.
TEST_F(THTTP2ServerFixture, AnEventStreamThatTakesNothingIsBounded) {
  TEventStreamLog log;
  log.Attach(*Server);
  Server->GetHTTP2Options().MaxEventStreamBacklog = 64 * 1024;
  Activate();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  timeval tv{30, 0};  // failure detectors only
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(Server->GetBindings()[0].Port));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // SETTINGS with INITIAL_WINDOW_SIZE 0, then a GET of "/" on stream 1 with
  // "accept: text/event-stream" (a literal with the static table's name).
  const uint8_t settings[9 + 6] = {0, 0, 6, 4, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0};
  std::string block = "\x82\x84\x86\x41\x01h\x0f\x04\x11text/event-stream";
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  out.append(reinterpret_cast<const char*>(settings), sizeof settings);
  const uint8_t head[9] = {0, 0, uint8_t(block.size()), 1, 5, 0, 0, 0, 1};
  out.append(reinterpret_cast<const char*>(head), sizeof head);
  out += block;
  ASSERT_EQ(::send(fd, out.data(), out.size(), MSG_NOSIGNAL), ssize_t(out.size()));
  ASSERT_TRUE(test::WaitUntil([&] { return log.Connected().size() == 1; }, kzt::test::kEventBound))
      << log.All();
  const std::string id = log.Connected()[0];
  // 1 MB of events, far past the bound; the writes stop counting once the
  // stream is gone.
  const std::string event(1000, 'e');
  int written = 0;
  for (int i = 0; i < 1000 && Server->WriteData(id, event); ++i) ++written;
  ASSERT_TRUE(
      test::WaitUntil([&] { return log.Count("disconnect " + id) == 1; }, kzt::test::kEventBound))
      << log.All();
  EXPECT_LT(written, 1000);
  std::string in;
  char buf[4096];
  auto reset = [&] {
    for (const TRawFrame& f : CutFrames(in))
      if (f.Type == 3 && f.Stream == 1 && f.Payload.size() == 4) return U32Of(f.Payload, 0);
    return 0u;
  };
  while (reset() == 0) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << in.size();
    in.append(buf, size_t(n));
  }
  EXPECT_EQ(reset(), uint32_t(h2erCANCEL));
  ::close(fd);
  Server.reset();
  EXPECT_EQ(log.Count("disconnect " + id), 1);
}

// A stopping server tells its HTTP/2 peers with GOAWAY NO_ERROR, naming the
// last request it took.
TEST_F(THTTP2ServerFixture, AStoppingServerSaysGoAway) {
  std::atomic<int> answered{0};
  Server->OnCommandGet = [&answered](TIdContext*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& Rs) {
    Rs.ContentText = "x";
    ++answered;
  };
  Activate();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(Server->GetBindings()[0].Port));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // SETTINGS, then a GET of "/" on stream 3 (":method GET", ":path /",
  // ":scheme http", ":authority" "h", all from the static table).
  const uint8_t settings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
  const uint8_t get[9 + 6] = {0, 0, 6, 1, 5, 0, 0, 0, 3, 0x82, 0x84, 0x86, 0x41, 0x01, 'h'};
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  out.append(reinterpret_cast<const char*>(settings), sizeof settings);
  out.append(reinterpret_cast<const char*>(get), sizeof get);
  ASSERT_EQ(::send(fd, out.data(), out.size(), MSG_NOSIGNAL), ssize_t(out.size()));
  std::string in;
  char buf[4096];
  auto answers = [&] {
    for (const TRawFrame& f : CutFrames(in))
      if (f.Type == 0 && f.Stream == 3) return true;
    return false;
  };
  while (!answers()) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << in.size();
    in.append(buf, size_t(n));
  }
  Server->SetActive(false);
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) in.append(buf, size_t(n));
  const int lastErrno = n < 0 ? errno : 0;
  ::close(fd);
  std::string kinds;
  for (const TRawFrame& f : CutFrames(in))
    kinds += std::to_string(f.Type) + ":" + std::to_string(f.Stream) + " ";
  bool goAway = false;
  for (const TRawFrame& f : CutFrames(in))
    if (f.Type == 7 && f.Payload.size() >= 8) {
      goAway = true;
      EXPECT_EQ(U32Of(f.Payload, 0) & 0x7FFFFFFFu, 3u);
      EXPECT_EQ(U32Of(f.Payload, 4), uint32_t(h2erNO_ERROR));
    }
  EXPECT_TRUE(goAway) << kinds << "(errno " << lastErrno << ")";
  EXPECT_EQ(answered.load(), 1);
}

// A peer floods PINGs and reads its answers only later, through a small
// receive buffer: the server's GOAWAY waits in its send queue behind the
// PING answers. A close over the unread flood would reset the link and
// discard that queue; the GOAWAY must arrive, followed by the link's end.
TEST_F(THTTP2ServerFixture, GoAwayReachesAPeerThatReadsLate) {
  Activate();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  timeval tv{30, 0};  // failure detectors only
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int small = 2048;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(Server->GetBindings()[0].Port));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const uint8_t settings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
  const uint8_t ping[17] = {0, 0, 8, 6, 0, 0, 0, 0, 0};
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  out.append(reinterpret_cast<const char*>(settings), sizeof settings);
  for (int i = 0; i < 6000; ++i) out.append(reinterpret_cast<const char*>(ping), sizeof ping);
  size_t sent = 0;
  while (sent < out.size()) {
    const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  // The server meets the flood limit meanwhile and says GOAWAY. The pause
  // under test: this peer reads late.
  ::usleep(300 * 1000);
  std::string in;
  ssize_t last = 0;
  int lastErrno = 0;
  char buf[4096];
  while ((last = ::recv(fd, buf, sizeof buf, 0)) > 0) in.append(buf, size_t(last));
  if (last < 0) lastErrno = errno;
  ::close(fd);
  uint32_t goAwayCode = 0;
  bool goAway = false;
  for (size_t at = 0; at + 9 <= in.size();) {
    const size_t len = size_t(uint8_t(in[at])) << 16 | size_t(uint8_t(in[at + 1])) << 8 |
                       size_t(uint8_t(in[at + 2]));
    if (at + 9 + len > in.size()) break;
    if (in[at + 3] == 7 && len >= 8) {
      goAway = true;
      goAwayCode = uint32_t(uint8_t(in[at + 9 + 7]));
    }
    at += 9 + len;
  }
  EXPECT_TRUE(goAway) << in.size() << " bytes read, the last read gave " << last << " (errno "
                      << lastErrno << ")";
  EXPECT_EQ(goAwayCode, uint32_t(h2erENHANCE_YOUR_CALM));
  EXPECT_EQ(last, 0) << "errno " << lastErrno;
}

// On the epoll engine writes never wait: what the socket does not take waits
// in the connection's outbox. A peer whose windows allow a large answer whole
// but which reads nothing for a while asks for one far larger than the
// socket holds.
class THTTP2EngineBigAnswer : public THTTP2ServerFixture {
 protected:
  // A body stream whose end is seen.
  class TCountedStream : public TMemoryStream {
   public:
    explicit TCountedStream(std::atomic<int>& ALive) : FLive(ALive) { ++FLive; }
    ~TCountedStream() override { --FLive; }

   private:
    std::atomic<int>& FLive;
  };

  void SetUp() override {
    THTTP2ServerFixture::SetUp();
    if (IsSkipped()) return;
    Server->GetIOHandlerOptions().IOHandlerType = iohEPOLL;
    Body.resize(16 << 20);
    uint32_t seed = 43;
    for (char& c : Body) {
      seed = seed * 1664525u + 1013904223u;
      c = char(seed >> 24);
    }
    Server->OnCommandGet = [this](TIdContext* c, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
      if (rq.Document != "/big") {
        ++Second;
        rs.ContentText = "second";
        return;
      }
      auto stream = std::make_unique<TCountedStream>(LiveBodies);
      stream->Write(Body.data(), int64_t(Body.size()));
      stream->SetPosition(0);
      rs.ContentStream = std::move(stream);
      IO = dynamic_cast<TkztIndy_IOHandler_IO*>(c->Connection()->IOHandler.get());
    };
  }
  void TearDown() override {
    if (Fd >= 0) ::close(Fd);
    THTTP2ServerFixture::TearDown();
  }

  // GET APath on AStream (":method GET", ":scheme http", ":path" APath,
  // ":authority h").
  static std::string Get(uint8_t AStream, const std::string& APath) {
    std::string block = "\x82\x86\x04" + std::string(1, char(APath.size())) + APath + "\x41\x01h";
    const uint8_t head[9] = {0, 0, uint8_t(block.size()), 1, 5, 0, 0, 0, AStream};
    return std::string(reinterpret_cast<const char*>(head), sizeof head) + block;
  }
  void Send(const std::string& AOut) {
    ASSERT_EQ(::send(Fd, AOut.data(), AOut.size(), MSG_NOSIGNAL), ssize_t(AOut.size()));
  }

  // Starts the server, connects with the largest windows there are (SETTINGS_INITIAL_WINDOW_SIZE
  // and the connection's WINDOW_UPDATE), asks for /big on stream 1 and reads
  // nothing until the server has stopped making the answer: its outbox has
  // passed the mark.
  void AskAndWaitForThePause() {
    ASSERT_NO_FATAL_FAILURE(Activate());
    Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(Fd, 0);
    timeval tv{60, 0};  // failure detectors only
    ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int small = 32 * 1024;  // the server's socket fills soon
    ::setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(Server->GetBindings()[0].Port));
    ASSERT_EQ(::connect(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const uint32_t grow = 0x7FFFFFFFu - 65535u;
    const uint8_t settings[9 + 6] = {0, 0, 6, 4, 0, 0, 0, 0, 0, 0, 4, 0x7F, 0xFF, 0xFF, 0xFF};
    const uint8_t update[9 + 4] = {0,
                                   0,
                                   4,
                                   8,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   uint8_t(grow >> 24),
                                   uint8_t(grow >> 16),
                                   uint8_t(grow >> 8),
                                   uint8_t(grow)};
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    out.append(reinterpret_cast<const char*>(settings), sizeof settings);
    out.append(reinterpret_cast<const char*>(update), sizeof update);
    out += Get(1, "/big");
    Send(out);
    ASSERT_TRUE(test::WaitUntil([&] { return IO.load() && IO.load()->OutboxPeak() > kMark; },
                                kzt::test::kEventBound));
  }

  static constexpr size_t kMark = TkztWSConnection_Base_HTTP2::kztHTTP2OutboxMark;
  // The mark, one piece of DATA made before the outbox was looked at again,
  // and a few small frames.
  static constexpr size_t kBound =
      kMark + size_t(TkztHTTP2_Write_Data_Frames::kHoldStep) + 16 * 1024;
  std::string Body;
  std::atomic<TkztIndy_IOHandler_IO*> IO{nullptr};  // the connection's, while it is open
  std::atomic<int> Second{0};
  std::atomic<int> LiveBodies{0};
  int Fd = -1;
};

// The outbox stays near its mark while the peer does not read, and the body
// arrives whole once it does, as does the answer of a second stream asked
// for meanwhile.
TEST_F(THTTP2EngineBigAnswer, ItIsMadeAsTheSocketDrains) {
  ASSERT_NO_FATAL_FAILURE(AskAndWaitForThePause());
  // A second request, raised on a later pass of the connection than the
  // first: once the application has it, the first answer's pass is over.
  Send(Get(3, "/second"));
  ASSERT_TRUE(test::WaitUntil([&] { return Second.load() == 1; }, kzt::test::kEventBound));
  EXPECT_LE(IO.load()->OutboxPeak(), kBound) << "while the peer read nothing";
  std::string in, got, other;
  size_t at = 0;
  bool ended = false, otherEnded = false;
  std::vector<char> buf(256 * 1024);
  while (!(ended && otherEnded)) {
    const ssize_t n = ::recv(Fd, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0) << got.size() << " bytes of the body came";
    in.append(buf.data(), size_t(n));
    while (in.size() - at >= 9) {
      const size_t len = size_t(uint8_t(in[at])) << 16 | size_t(uint8_t(in[at + 1])) << 8 |
                         size_t(uint8_t(in[at + 2]));
      if (in.size() - at < 9 + len) break;
      const uint8_t type = uint8_t(in[at + 3]), flags = uint8_t(in[at + 4]);
      const uint32_t stream = U32Of(in, at + 5) & 0x7FFFFFFFu;
      ASSERT_NE(type, 3) << "RST_STREAM on stream " << stream;
      ASSERT_NE(type, 7) << "GOAWAY";
      if (type == 0 && stream == 1) {
        got.append(in, at + 9, len);
        ended = ended || (flags & 1) != 0;
      } else if (type == 0 && stream == 3) {
        other.append(in, at + 9, len);
        otherEnded = otherEnded || (flags & 1) != 0;
      }
      at += 9 + len;
    }
    if (at > (1u << 20)) {
      in.erase(0, at);
      at = 0;
    }
  }
  EXPECT_EQ(got.size(), Body.size());
  EXPECT_EQ(std::hash<std::string>{}(got), std::hash<std::string>{}(Body));
  EXPECT_EQ(other, "second");
  EXPECT_LE(IO.load()->OutboxPeak(), kBound) << "while the peer read";
  EXPECT_TRUE(test::WaitUntil([&] { return LiveBodies.load() == 0; }, kzt::test::kEventBound));
}

// A peer that goes while its answer waits: the answer (and its source: an
// open file) goes when the connection ends.
TEST_F(THTTP2EngineBigAnswer, APausedAnswerGoesWithItsConnection) {
  // Ended connections are kept for the free timer's round: the answer must
  // not wait for it.
  Server->GetOptimizations().GetConnectionsFree().Interval = 3600;
  ASSERT_NO_FATAL_FAILURE(AskAndWaitForThePause());
  EXPECT_EQ(LiveBodies.load(), 1);
  ::close(Fd);
  Fd = -1;
  IO = nullptr;
  EXPECT_TRUE(test::WaitUntil([&] { return LiveBodies.load() == 0; }, kzt::test::kEventBound));
  // The server goes on serving.
  EXPECT_EQ(Curl("'" + Base + "/other'"), "second");
}

}  // namespace
