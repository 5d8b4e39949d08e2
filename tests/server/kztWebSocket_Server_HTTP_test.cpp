// threads: a real server on loopback answers the built-in files and the
// fallbacks (Flash policy, Server-Sent Events, messages posted over HTTP,
// subprotocol requests) to raw sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/Classes.h"
#include "platform/Masks.h"
#include "platform/Resources.h"
#include "server/kztWebSocket_HTTPResponse.h"
#include "server/kztWebSocket_Server.h"
#include "tests/support/kztTestRawClient.h"
#include "tests/support/kztTestServer.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using namespace std::chrono_literals;
using test::Contains;
using test::TRawClient;

// Expected texts come from the resources themselves, so an edit to a page or script leaves the
// comparisons valid and only the joining around them is tested.
std::string Resource(const char* AName) {
  return kztGetResourceText(AName);
}

// A program's own file class, registered beside the library's.
class TAppExtraFile : public TkztWSHTTPResponse_Base {
 public:
  // No line end here: the "\r\n" after "extra" in the expected answers is added by
  // GetResponseMessage, once per file found.
  std::string GetContent() override { return "extra"; }
  // Static, so the name can be had from the class alone. The lookup below spells it in other
  // letter cases and must still find it.
  static std::string GetFileName() { return "app-extra-file-of-the-test.txt"; }
};

TEST(BuiltInFiles, RegistryAndResources) {
  TkztWSHTTPResponse::RegisterFileName<TAppExtraFile>();
  const std::string page = Resource("KZT_HTML_KZTWEBSOCKETS");
  ASSERT_TRUE(Contains(page, "<title>kztWebSockets</title>"));
  // Names is a comma-separated list, answered in the order given. A name nobody registered adds
  // nothing, not even an empty line: "unknown.html,kztWebSockets.html" gives just the page and one
  // "\r\n".
  struct TCase {
    std::string Names;
    std::string Expected;
  } cases[] = {
      {"KZTWEBSOCKETS.HTML", page + "\r\n"},
      {"unknown.html,kztWebSockets.html", page + "\r\n"},
      {"kztWebSocketsEventSource.js,kztWebSockets.js",
       Resource("KZT_JS_KZTWEBSOCKETSEVENTSOURCE") + "\r\n" + Resource("KZT_JS_KZTWEBSOCKETS") +
           "\r\n"},
      {"App-Extra-File-Of-The-Test.TXT,kztWebSockets.html", "extra\r\n" + page + "\r\n"},
      {" kztWebSockets.html", ""},  // blanks are part of the name
      {"", ""},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(TkztWSHTTPResponse::GetResponseMessage(c.Names), c.Expected) << c.Names;

  EXPECT_EQ(kztGetResourceText(""), "");
  // The text lookup throws on an unknown name but returns an empty text for an empty one, while
  // the stream lookup below answers false for both.
  EXPECT_THROW(kztGetResourceText("KZT_NO_SUCH_RESOURCE"), EResNotFound);
  TMemoryStream stream;
  // Old bytes are put in first, so the last comparison also proves that loading replaces the
  // content instead of appending to it, and that the position goes back to 0.
  stream.WriteBuffer("old", 3);
  EXPECT_FALSE(kztGetResourceStream("KZT_WEBSOCKETMAIN_SWF", stream));  // not in this build
  EXPECT_FALSE(kztGetResourceStream("", stream));
  ASSERT_TRUE(kztGetResourceStream("KZT_HTML_KZTWEBSOCKETS", stream));
  EXPECT_EQ(stream.GetPosition(), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(stream.Memory()), size_t(stream.GetSize())), page);
}

// Classes registered while other threads answer requests: each reader finds
// every class registered before it looked, whole, and the library's own.
template <int N>
class TNumberedFile : public TkztWSHTTPResponse_Base {
 public:
  // The number is part of both name and content, so an answer from the wrong class cannot pass for
  // the right one.
  std::string GetContent() override { return "numbered " + std::to_string(N); }
  static std::string GetFileName() { return "numbered-file-" + std::to_string(N) + ".txt"; }
};

// The fold over the comma operator runs strictly left to right, and each count is stored only
// after its class is registered. A reader that loads n may therefore rely on classes 0 to n - 1
// being there.
template <int... N>
void RegisterNumbered(std::atomic<int>& ARegistered, std::integer_sequence<int, N...>) {
  ((TkztWSHTTPResponse::RegisterFileName<TNumberedFile<N>>(), ARegistered.store(N + 1)), ...);
}

TEST(BuiltInFiles, RegisteringWhileRequestsAreAnswered) {
  constexpr int kClasses = 24;
  std::atomic<int> registered{0};
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  const std::string page = Resource("KZT_HTML_KZTWEBSOCKETS") + "\r\n";
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!done.load()) {
        // Read once per pass: classes registered after this load are not demanded until the next
        // one.
        const int n = registered.load();
        for (int i = 0; i < n; ++i) {
          const std::string name = "numbered-file-" + std::to_string(i) + ".txt";
          if (TkztWSHTTPResponse::GetResponseMessage(name) !=
              "numbered " + std::to_string(i) + "\r\n")
            ++faults;
        }
        // The library's own page must stay reachable while the registry grows.
        if (TkztWSHTTPResponse::GetResponseMessage("kztWebSockets.html") != page) ++faults;
      }
    });
  RegisterNumbered(registered, std::make_integer_sequence<int, kClasses>());
  // The readers hold references to the locals above, so they are told to stop and joined before
  // the test may return.
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);
  // With 24 classes the last is number 23; it is asked for in capitals to cover the case-blind
  // lookup as well.
  EXPECT_EQ(TkztWSHTTPResponse::GetResponseMessage("NUMBERED-FILE-23.TXT"), "numbered 23\r\n");
}

TEST(BuiltInFiles, RequestLinesAndPlaceholders) {
  // The two flags put the fallback scripts ahead of kztWebSockets.js, event source first, then
  // Flash. The row with another folder and letter case gets its single file even with both flags
  // on. "?v=1" gives bfNone because the script mask wants a blank straight after ".js".
  struct TCase {
    const char* Line;
    bool Flash, SSE;
    TkztBuiltInFileKind Kind;
    const char* Names;
  } cases[] = {
      {"GET /kztWebSockets.js HTTP/1.1", true, true, bfScript,
       "kztWebSocketsEventSource.js,kztWebSocketsFlash.js,kztWebSockets.js"},
      {"GET /kztWebSockets.js HTTP/1.1", false, true, bfScript,
       "kztWebSocketsEventSource.js,kztWebSockets.js"},
      {"GET /a/kztwebsockets.js HTTP/1.1", true, true, bfScript, "kztwebsockets.js"},
      {"GET /x.JS HTTP/1.1", false, false, bfScript, "x.JS"},
      {"GET /kztWebSockets.js?v=1 HTTP/1.1", true, true, bfNone, ""},
      {"GET /kztWebSockets.html HTTP/1.1", false, false, bfPage, "kztWebSockets.html"},
      {"GET /site.css HTTP/1.1", false, false, bfStyle, "site.css"},
      {"GET /WebSocketMain.swf HTTP/1.1", false, false, bfFlashMovie, ""},
      {"GET /favicon.ico HTTP/1.1", false, false, bfFavicon, ""},
      {"POST /kztWebSockets.js HTTP/1.1", false, false, bfNone, ""},
      {"", false, false, bfNone, ""},
  };
  for (const TCase& c : cases) {
    TkztBuiltInFileRequest r = kztMatchBuiltInFile(c.Line, c.Flash, c.SSE);
    EXPECT_EQ(r.Kind, c.Kind) << c.Line;
    EXPECT_EQ(r.FileNames, c.Names) << c.Line;
  }
  // The classification is the masks' alone, in every letter case (a letter
  // outside ASCII that folds to an ASCII one included).
  const char* masks[] = {"GET *.js *", "GET *.html *", "GET *.css *", "GET *WebSocketMain.swf *",
                         "GET *favicon*"};
  // Runs parallel to masks: entry i is the kind for mask i, so both lists must be changed
  // together.
  const TkztBuiltInFileKind kinds[] = {bfScript, bfPage, bfStyle, bfFlashMovie, bfFavicon};
  // The lines probe doubled blanks, missing blanks and texts shorter than a mask. The FAV literal
  // is split in two because the C of "CON" is a hex digit and would otherwise be taken into the
  // \xB0 escape.
  for (const char* line :
       {"get /a.HTML http/2", "GET /x.j\xC5\xBF HTTP/1.1", "GET /a.js.html HTTP/2", "GET  .css  x",
        "gEt /WEBSOCKETMAIN.SWF x", "GET /FavIcon", "GET/x.js x", "GET /x.css",
        "GET /FAV\xC4\xB0"
        "CON",
        "GET /x.\xE2\x84\xAAs x", "GET /a.js?b.css x", "GET .js x", "GET.js x", "GET .js",
        "GET favicon", "GETfavicon", "GE", "GET ", "get  websocketmain.swf  "}) {
    // The expectation is worked out with MatchesMask, the first matching mask winning, so the
    // matcher is held to the masks and not to a handwritten list. "GET /a.js?b.css x" is a style:
    // ".js" is followed by "?", ".css" by a blank.
    TkztBuiltInFileKind expected = bfNone;
    for (size_t i = 0; i < std::size(masks) && expected == bfNone; ++i)
      if (MatchesMask(line, masks[i])) expected = kinds[i];
    EXPECT_EQ(kztMatchBuiltInFile(line, false, false).Kind, expected) << line;
  }
  // The values are host, port and the "s" that turns http into https. Known names are replaced in
  // any letter case and at each occurrence; an unknown name and an unfinished "{%" stay as they
  // are.
  EXPECT_EQ(kztReplaceBuiltInPlaceholders("http{%SSL%}://{%host%}:{%Port%}/{%ssl%}{%other%}{%",
                                          "[::1]", "5422", "s"),
            "https://[::1]:5422/s{%other%}{%");
}

// A subprotocol object that answers plain HTTP requests.
class TEchoProtocol : public TkztWSProtocol {
 public:
  explicit TEchoProtocol(std::string ATag) : FTag(std::move(ATag)) { Protocol = "chat"; }
  std::string DoHTTPRequest(TkztWSConnection*, const std::string& APath,
                            const std::string& ABody) override {
    // Tag, path and body all show in the answer, which tells which object was asked, in what order
    // and with what data.
    return FTag + "(" + APath + ":" + ABody + ")";
  }

 private:
  std::string FTag;
};

class THTTPServerFixture : public test::TLoopbackServerTest {
 protected:
  // Handlers are set here but the server is not started: each test first sets its own options and
  // then calls Activate.
  void SetUp() override {
    TLoopbackServerTest::SetUp();
    Server->OnMessage = [this](TkztWSConnection* c, const std::string& t) {
      {
        // The lock covers only the list and is released before the echo is written. As the message
        // is stored first, a test that has read the echo will find it in Messages().
        std::lock_guard<std::mutex> lock(FLock);
        FMessages.push_back(c->GetGuid() + " " + t);
      }
      c->WriteData("echo " + t);
    };
    Server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
      // The "handler " prefix marks a request that got past the built-in files to the application.
      // Document comes without the query, as the "?v=2" row further down shows.
      rs.ContentType = "text/plain";
      rs.ContentText = "handler " + rq.Document;
    };
  }
  // One request on a fresh connection; the whole answer.
  std::string Request(const std::string& AText, std::string* ABody = nullptr) {
    TRawClient client(Port);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(client.Connected);
    client.Send(AText);
    // With an empty marker the read goes on to the end of the connection, so an empty result
    // stands for a request that ended unanswered.
    client.ReadUntil("");
    if (ABody) *ABody = client.Body();
    return client.Received;
  }
  // Hands out a copy made under the lock, so the caller can compare it while handlers go on
  // adding.
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(FLock);
    return FMessages;
  }

 private:
  std::mutex FLock;
  std::vector<std::string> FMessages;  // guarded by FLock
};

// An upload whose file cannot be saved: the application hears of it and the
// peer gets its 500 answer, not a dropped connection.
TEST_F(THTTPServerFixture, AFailedUploadSaveIsAnswered500) {
  // A writable array, not a pointer to a literal: mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/kzt-upload-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  auto& files = Server->GetHTTPUploadFiles();
  files.StreamType = pstFileStream;
  files.SaveDirectory = std::string(dir) + "/";
  files.RemoveBoundaries = true;
  // SaveDirectory is a real folder; only the final path is redirected to one that does not exist,
  // so the failure arises at the save and not while the upload is received.
  Server->OnHTTPUploadBeforeSaveFile = [](TkztWSHTTPServer*, std::string&, std::string& APath) {
    APath = "/nonexistent-kzt-folder/";
  };
  // Atomic because the handler may run on a server thread while the test polls the count.
  std::atomic<int> errors{0};
  Server->OnError = [&errors](TkztWSConnection*, const std::string&) { ++errors; };
  Activate();
  // Boundary "b" appears as "--b" before the part and as "--b--" at the end. Content-Length is
  // taken from this text, so the two cannot drift apart.
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\n\r\nabc\r\n"
      "--b--\r\n";
  const std::string answer = Request(
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
      "boundary=b\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 500")) << answer;
  // Polled, since the answer may be read before the error event has been counted.
  EXPECT_TRUE(test::WaitUntil([&] { return errors.load() >= 1; }));
  // Stops the server while the error counter, which its handler refers to, still exists.
  Server->SetActive(false);
  ::rmdir(dir);  // the temporary upload file is gone: the folder is empty
}

TEST_F(THTTPServerFixture, BuiltInFilesByRequestLine) {
  Server->GetOptions().HTMLFiles = true;
  Server->GetFallBack().GetFlash().Enabled = true;
  Server->GetFallBack().GetServerSentEvents().Enabled = true;
  Activate();
  const std::string source = Resource("KZT_JS_KZTWEBSOCKETSEVENTSOURCE");
  const std::string flash = Resource("KZT_JS_KZTWEBSOCKETSFLASH");
  const std::string wrapper = Resource("KZT_JS_KZTWEBSOCKETS");
  // The requests carry "Host: x", yet the page must name this address, so the placeholders are not
  // filled from the Host header.
  const std::string host = "127.0.0.1:" + std::to_string(Port);
  // With both fallbacks on, the plain script name brings all three scripts and the one in another
  // folder only the wrapper. A query, an unknown script and the favicon reach the application's
  // handler.
  struct TCase {
    const char* Line;
    std::string Status;
    std::string Body;  // exact; empty: see Contains
    std::string Holds = {};
  } cases[] = {
      {"GET /kztWebSockets.js HTTP/1.1", "200 OK",
       source + "\r\n" + flash + "\r\n" + wrapper + "\r\n"},
      {"GET /lib/KZTWEBSOCKETS.JS HTTP/1.1", "200 OK", wrapper + "\r\n"},
      {"GET /kztWebSockets.js?v=2 HTTP/1.1", "200 OK", "handler /kztWebSockets.js"},
      {"GET /kztWebSockets.html HTTP/1.1", "200 OK", "",
       "src=\"http://" + host + "/kztWebSockets.js\""},
      {"GET /other.js HTTP/1.1", "200 OK", "handler /other.js"},
      {"GET /favicon.ico HTTP/1.1", "200 OK", "handler /favicon.ico"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Line);
    std::string body;
    const std::string answer = Request(std::string(c.Line) + "\r\nHost: x\r\n\r\n", &body);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.Status)) << answer.substr(0, 80);
    if (!c.Body.empty()) {
      EXPECT_EQ(body, c.Body);
    }
    if (!c.Holds.empty()) {
      EXPECT_TRUE(Contains(body, c.Holds)) << body;
      EXPECT_TRUE(Contains(body, "\"ws://" + host + "\"")) << body;
      // No "{%" may be left, which shows that every placeholder in the page was filled in.
      EXPECT_FALSE(Contains(body, "{%")) << body;
    }
  }
  // The Flash movie is not part of this build: the request ends unanswered.
  EXPECT_EQ(Request("GET /WebSocketMain.swf HTTP/1.1\r\n\r\n"), "");
}

TEST_F(THTTPServerFixture, WithoutHTMLFilesThePageGoesToTheHandler) {
  // HTMLFiles is not touched here, so the test also relies on the option being off by default.
  Activate();
  std::string body;
  Request("GET /kztWebSockets.html HTTP/1.1\r\n\r\n", &body);
  EXPECT_EQ(body, "handler /kztWebSockets.html");
}

TEST_F(THTTPServerFixture, FlashPolicyThenIdleDrop) {
  Server->GetFallBack().GetFlash().Enabled = true;
  Server->GetFallBack().GetFlash().Ports = "5422";
  Server->FlashPolicyTimeOut = 300;
  Activate();
  TRawClient client(Port);
  // The request ends with a zero byte, added separately because building a string from a literal
  // stops before the literal's own terminator. The expected policy gets its zero the same way.
  client.Send(std::string("<policy-file-request/>") + '\0');
  const std::string policy =
      "<cross-domain-policy><allow-access-from domain=\"*\" to-ports=\"5422\" />"
      "</cross-domain-policy>" +
      std::string(1, '\0') + "\r\n";
  // Comparing all that was received shows that the policy comes bare, with no HTTP header before
  // it.
  EXPECT_EQ(client.ReadUntil(policy), policy);
  EXPECT_FALSE(client.PeerClosed);
  // Idle after its answer, the connection is dropped although ReadEmptySource is 0.
  client.ReadUntil("", 60s);
  EXPECT_TRUE(client.PeerClosed);
  // Still equal after the close: the drop itself sends nothing more.
  EXPECT_EQ(client.Received, policy);
}

TEST_F(THTTPServerFixture, EventStreamAndMessagesPostedOverHTTP) {
  Server->GetFallBack().GetServerSentEvents().Enabled = true;
  Server->MaxHTTPMessageSize = 1000;
  Activate();
  TRawClient stream(Port);
  stream.Send("GET /chat HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n");
  // The retry is in milliseconds; the identifier comes twice.
  const std::string opening = stream.ReadUntil("\r\n\r\ndata: ");
  ASSERT_TRUE(opening.starts_with("HTTP/1.1 200 OK\r\n")) << opening;
  ASSERT_TRUE(Contains(opening, "Content-Type: text/event-stream\r\n")) << opening;
  const size_t retry = opening.find("\r\n\r\n") + 4;
  // "retry: 3000" is 11 characters and the two line ends add 4, hence 15.
  EXPECT_EQ(opening.substr(retry, 15), "retry: 3000\r\n\r\n") << opening;
  const size_t at = stream.ReadUntil("data: ").find("data: ");
  ASSERT_NE(at, std::string::npos) << opening;
  const std::string idLine = stream.ReadUntil("\r\n").substr(at + 6);
  const std::string id = idLine.substr(0, idLine.find('\r'));
  ASSERT_EQ(id.size(), 32u) << idLine;
  const std::string twice = "data: " + id + "\r\n\r\ndata: " + id + "\r\n\r\n";
  EXPECT_TRUE(Contains(stream.ReadUntil(twice), twice));

  // Each post uses a connection of its own, so the server can tie it to the open stream only
  // through the identifier in the path.
  auto post = [&](const std::string& APath, const std::string& ABody) {
    return Request("POST " + APath + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                   std::to_string(ABody.size()) + "\r\n\r\n" + ABody);
  };
  std::string answer = post("/kzt/xhr/" + id, "hello");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << "the answer has a body: " << answer;
  // The reply takes the other way back: OnMessage gets the stream's connection, and its WriteData
  // comes out as an event on the stream, while the POST itself is answered without a body.
  EXPECT_TRUE(Contains(stream.ReadUntil("data: echo hello\r\n"), "data: echo hello\r\n"));
  EXPECT_EQ(Messages(), std::vector<std::string>{id + " hello"});

  // No such connection: the request ends unanswered. Too large: 413.
  EXPECT_EQ(post("/kzt/xhr/0123456789abcdef0123456789abcdef", "x"), "");
  EXPECT_EQ(post("/kzt/xhr/", "x"), "");
  // One byte over the limit of 1000 set above.
  answer = post("/kzt/xhr/" + id, std::string(1001, 'b'));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
  // A body still coming after its 413 is dropped until the peer ends: the
  // answer and the end of the server's side come first, and the peer's later
  // sends meet no reset (which could destroy the answer before it is read).
  TRawClient late(Port);
  // Only the header is sent, so the 413 must rest on the announced length alone.
  late.Send("POST /kzt/xhr/" + id + " HTTP/1.1\r\nHost: x\r\nContent-Length: 30000\r\n\r\n");
  EXPECT_TRUE(late.ReadUntil("").starts_with("HTTP/1.1 413")) << late.Received;
  EXPECT_TRUE(late.PeerClosed);
  // Ten times 3000 bytes make up exactly the 30000 announced.
  for (int i = 0; i < 10; ++i) late.Send(std::string(3000, 'c'));
  // Still only "hello": neither refused message reached the application.
  EXPECT_EQ(Messages().size(), 1u);
}

// A peer that posts a message the moment it reads its event stream's
// identifier: the message is found, answered 200 and reaches the application
// after the connection's connect event, though that handler takes a while.
// For connections found through the cache or by a walk, on both engines.
class TPostAtOnceFixture : public THTTPServerFixture,
                           public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(TPostAtOnceFixture, AMessagePostedAsSoonAsTheIdentifierIsReadIsDelivered) {
  // The first value switches the connection cache, the second selects epoll; when it is false the
  // server keeps its default engine.
  const auto [cache, engine] = GetParam();
  Server->GetFallBack().GetServerSentEvents().Enabled = true;
  Server->GetOptimizations().GetConnections().Enabled = cache;
  if (engine) Server->GetIOHandlerOptions().IOHandlerType = iohEPOLL;
  std::mutex lock;
  // Connects and messages share one list, because their order relative to each other is what is
  // tested.
  std::vector<std::string> events;  // guarded by lock
  auto record = [&](const std::string& AEvent) {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back(AEvent);
  };
  auto snapshot = [&] {
    std::lock_guard<std::mutex> guard(lock);
    return events;
  };
  Server->OnConnect = [&](TkztWSConnection* c) {
    // Recorded only after the pause, so a message let through while the handler is still running
    // would land ahead of its connect entry.
    std::this_thread::sleep_for(20ms);  // an application's connect handler at work
    record("connect " + c->GetGuid());
  };
  // Replaces the fixture's handler: nothing is echoed, and Messages() stays empty in this test.
  Server->OnMessage = [&](TkztWSConnection* c, const std::string& t) {
    record(c->GetGuid() + " " + t);
  };
  Activate();
  for (int round = 0; round < 5; ++round) {
    TRawClient stream(Port);
    stream.Send("GET /chat HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n");
    const size_t at = stream.ReadUntil("data: ").find("data: ") + 6;
    // The identifier's 32 characters may arrive in pieces, so the read waits until the received
    // text reaches at + 32. The post then follows at once, without waiting for the second copy.
    const std::string id = stream.Read(at + 32).substr(at, 32);
    ASSERT_EQ(id.size(), 32u) << stream.Received;
    const std::string text = "m" + std::to_string(round);
    const std::string answer =
        Request("POST /kzt/xhr/" + id + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                std::to_string(text.size()) + "\r\n\r\n" + text);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << round << ": " << answer;
    const std::string message = id + " " + text;
    // The 200 answer may be read before the handler has recorded the message, so its entry is
    // waited for.
    ASSERT_TRUE(test::WaitUntil([&] {
      const auto seen = snapshot();
      return std::find(seen.begin(), seen.end(), message) != seen.end();
    })) << round;
    const auto seen = snapshot();
    const auto connect = std::find(seen.begin(), seen.end(), "connect " + id);
    // A connect entry that is missing altogether fails too: find then gives the end, whose index
    // lies beyond that of the message.
    EXPECT_LT(connect - seen.begin(), std::find(seen.begin(), seen.end(), message) - seen.begin())
        << round << ": the message came before the connect event";
  }
  // The handlers refer to the local lock and list, so the server is stopped before these go out of
  // scope.
  Server->SetActive(false);
}

// Two switches with two values each: the test runs four times.
INSTANTIATE_TEST_SUITE_P(LookupAndEngine, TPostAtOnceFixture,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()));

TEST_F(THTTPServerFixture, SubprotocolRequestsReadTheBodyOnce) {
  TEchoProtocol first("A"), second("B"), other("C");
  other.Protocol = "other";
  // The order of attaching sets the order of the answers: A comes before B in the joined body.
  first.AttachComponent(Server.get());
  second.AttachComponent(Server.get());
  other.AttachComponent(Server.get());
  Activate();
  std::string body;
  const std::string answer = Request(
      "POST /kzt/protocol/chat/x/y HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\ndata", &body);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  // Both "chat" objects see the full body "data", although it can be read from the connection only
  // once, and C with its other name is not asked. The path they get is what follows "chat/".
  EXPECT_EQ(body, "A(x/y:data)B(x/y:data)");
  // A name without an attached object, and an empty name, both end the connection unanswered.
  EXPECT_EQ(Request("POST /kzt/protocol/nobody/x HTTP/1.1\r\nContent-Length: 0\r\n\r\n"), "");
  EXPECT_EQ(Request("POST /kzt/protocol/ HTTP/1.1\r\nContent-Length: 0\r\n\r\n"), "");
  // The three protocol objects are locals and are destroyed before the fixture's server, so it is
  // stopped while they still exist.
  Server->SetActive(false);
}

}  // namespace
}  // namespace kzt
