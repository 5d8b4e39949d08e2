/*
 * Checks the functions that classify the head of an incoming request (WebSocket upgrade, event
 * stream, XHR, authorization, library paths), the HTTP/2 preface check and the WebSocket address
 * parser. Most classifiers take the head as a vector of lines with the request line first.
 * Captured heads are loaded from fixture files, split into such lines and compared with one row of
 * a table, while edge cases are written inline as short line lists. Some inline heads use the
 * "name=value" pseudo-header form of HTTP/2, which the same functions must understand.
 */
#include "core/kztWebSocket_Helpers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/SysUtils.h"

namespace kzt {
namespace {

std::vector<std::string> LoadFixture(const std::string& name) {
  // Binary mode keeps the CR LF line ends as they are in the file. A missing file fails the
  // expectation but does not stop here: the caller goes on with whatever empty text splits into.
  std::ifstream in(std::string(KZT_SOURCE_DIR) + "/tests/core/fixtures/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return kztSplitHeaderLines(ss.str());
}

// Request heads captured from real clients: python3-websockets 10.4, node 'ws'
// 8, curl 7.88 (with upgrade headers, through a proxy, SSE, POST, DELETE).
struct FixtureCase {
  const char* file;
  bool webSocket;
  bool http1;
  // The request target as sent, with its query string, and in absolute form when the client talks
  // to a proxy, as in the curl-proxy row.
  const char* requestPath;
  const char* query;
  bool hasAuthorization;
  // Narrower than hasAuthorization: the node-ws and curl-delete rows carry a bearer token, so they
  // set that one and leave this false.
  bool hasBasic;
  const char* credentials;
  const char* bearer;
  bool eventStream;
  bool xhr;
  bool authURL;
  // -1 means that no length was found, which keeps it apart from a real length of 0.
  int64_t contentLength;
};

const FixtureCase kFixtures[] = {
    {"python3-websockets.http", true, true, "/chat?room=1", "room=1", true, true, "user-1:pass1",
     "", false, false, false, -1},
    {"node-ws.http", true, true, "/kzt/protocol/chat", "", true, false, "",
     "eyJhbGciOiJIUzI1NiJ9.e30.c2lnbmF0dXJl", false, false, false, -1},
    {"curl-upgrade.http", true, true, "/kzt/auth/url/", "", true, true, "user-2:pass2", "", false,
     false, true, -1},
    // Proxy-Authorization is no Authorization header.
    {"curl-proxy.http", true, true, "http://example.test/ws", "", false, false, "", "", false,
     false, false, -1},
    {"curl-sse.http", false, true, "/events?topic=news", "topic=news", false, false, "", "", true,
     false, false, -1},
    {"curl-post.http", false, true, "/kzt/xhr/send?id=7", "id=7", false, false, "", "", false, true,
     false, 1},
    {"curl-delete.http", false, true, "/kzt/oauth2/token?x=1", "x=1", true, false, "", "tok.en-1",
     false, false, false, -1},
};

TEST(RequestClassifiers, RealClientHeads) {
  for (const FixtureCase& c : kFixtures) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> lines = LoadFixture(c.file);
    // Guards the lines[0] access below. Being an ASSERT, it also ends the test, so later fixtures
    // are not tried.
    ASSERT_GT(lines.size(), 2u);
    EXPECT_EQ(kztIsWebSocketRequest(lines), c.webSocket);
    EXPECT_EQ(kztIsHTTP1Request(lines), c.http1);
    EXPECT_EQ(kztGetRequestPath(lines), c.requestPath);
    EXPECT_EQ(kztGetRequestQueryString(lines), c.query);
    EXPECT_EQ(kztHasAuthorization(lines), c.hasAuthorization);
    EXPECT_EQ(kztHasBasicAuthorization(lines), c.hasBasic);
    EXPECT_EQ(kztGetBasicCredentials(lines), c.credentials);
    EXPECT_EQ(kztGetBearerToken(lines), c.bearer);
    EXPECT_EQ(kztIsEventStreamRequest(lines), c.eventStream);
    EXPECT_EQ(kztIsXHRRequest(lines), c.xhr);
    EXPECT_FALSE(kztIsProtocolRequest(lines));
    EXPECT_EQ(kztIsAuthURL(lines), c.authURL);
    EXPECT_FALSE(kztIsAuthSession(lines));
    EXPECT_FALSE(kztIsFlashPolicyRequest(lines));
    EXPECT_EQ(kztGetContentLength(lines), c.contentLength);
    // The GET helpers must give an empty result for another method. For curl-post.http the path is
    // "/kzt/xhr/send?id=7", yet kztGetGETPath has to return "".
    bool get = lines[0].starts_with("GET ");
    EXPECT_EQ(kztGetGETPath(lines), get ? c.requestPath : "");
    EXPECT_EQ(kztGetGETLine(lines).empty(), !get);
  }
}

TEST(RequestClassifiers, FixtureDetails) {
  auto post = LoadFixture("curl-post.http");
  EXPECT_EQ(kztGetPOSTPath(post), "/kzt/xhr/send?id=7");
  // The boundary contains a blank, so cutting the value at white space would lose its second half.
  // The header name is looked up in lower case.
  EXPECT_EQ(kztGetMultipartBoundary(*kztGetHeaderValue(post, "content-type")), "----kzt boundary");
  // The given path needs to match only the beginning of the request's path, here "/kzt/xhr/"
  // against "/kzt/xhr/send?id=7", but the method must agree too.
  EXPECT_TRUE(kztMatchesRequest(post, "/kzt/xhr/", "POST"));
  EXPECT_FALSE(kztMatchesRequest(post, "/kzt/xhr/", "GET"));

  auto del = LoadFixture("curl-delete.http");
  EXPECT_TRUE(kztMatchesRequest(del, "/kzt/oauth2/token", "delete"));
  EXPECT_FALSE(kztMatchesRequest(del, "/kzt/oauth2/auth", "DELETE"));
  // The method must be the request's, not text elsewhere in the head.
  auto py = LoadFixture("python3-websockets.http");
  EXPECT_FALSE(kztMatchesRequest(py, "/chat", "POST"));
  EXPECT_FALSE(kztMatchesRequest(py, "127.0.0.1", ""));  // the Host line is not the path
  // The path is searched without regard to case and needs no leading slash. The next check uses a
  // word from the upgrade header to show that only the request line counts.
  EXPECT_TRUE(kztRequestLineHasPath(py, "CHAT"));
  EXPECT_FALSE(kztRequestLineHasPath(py, "websocket"));
}

TEST(RequestClassifiers, WebSocketUpgradeVariants) {
  struct Case {
    std::vector<std::string> lines;
    bool expected;
  } cases[] = {
      {{"GET /chat HTTP/1.1", "upgrade: WebSocket"}, true},
      {{"GET /chat HTTP/1.1", "Upgrade:websocket"}, true},
      {{"GET /chat HTTP/1.1", "Upgrade: h2c, websocket"}, true},
      {{"GET /chat HTTP/1.0", "UPGRADE: websocket"}, true},
      {{"GET /chat", "Upgrade: websocket"}, false},             // no HTTP/1. in the line
      {{"POST /chat HTTP/1.1", "Upgrade: websocket"}, false},   // not a GET
      {{"GET /chat HTTP/1.1", "X-Upgrade: websocket"}, false},  // name must start the line
      {{"GET /chat HTTP/1.1", "Upgrade: websocketx"}, false},
      {{"GET /chat HTTP/1.1", "Upgrade: h2c"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    // back() on an empty vector is undefined, and the last case has no lines.
    SCOPED_TRACE(c.lines.empty() ? "" : c.lines.back());
    EXPECT_EQ(kztIsWebSocketRequest(c.lines), c.expected);
  }
}

TEST(RequestClassifiers, LibraryPathsAndFallbacks) {
  using L = std::vector<std::string>;
  EXPECT_TRUE(kztIsFlashPolicyRequest(L{"<policy-file-request/>"}));
  EXPECT_FALSE(kztIsFlashPolicyRequest(L{"<POLICY-file-request/>"}));
  // The two session paths differ only by "/req", so each classifier must refuse the other's path.
  EXPECT_TRUE(kztIsRequestAuthSession(L{"GET /kzt/req/auth/session/ HTTP/1.1"}));
  EXPECT_FALSE(kztIsAuthSession(L{"GET /kzt/req/auth/session/ HTTP/1.1"}));
  EXPECT_TRUE(kztIsAuthSession(L{"get /KZT/auth/session/abc HTTP/1.1"}));
  EXPECT_FALSE(kztIsAuthURL(L{"POST /kzt/auth/url/u/p HTTP/1.1"}));
  EXPECT_TRUE(kztIsProtocolRequest(L{"POST /kzt/protocol/x HTTP/1.1"}));
  // Over HTTP/2 the method and path come as separate lines, and the library path may follow a
  // prefix such as "/app".
  EXPECT_TRUE(kztIsProtocolRequest(L{":method=POST", ":path=/app/kzt/protocol/x"}));
  EXPECT_FALSE(kztIsProtocolRequest(L{":method=GET", ":path=/kzt/protocol/x"}));
  EXPECT_TRUE(kztIsXHRRequest(L{":method=POST", ":scheme=https", ":path=/kzt/xhr/1"}));
  EXPECT_FALSE(kztIsEventStreamRequest(L{"GET / HTTP/1.1", "Accept: text/html"}));
  EXPECT_TRUE(kztIsEventStreamRequest(L{":method=GET", "accept=text/event-stream"}));
  EXPECT_FALSE(kztIsEventStreamRequest(L{"GET / HTTP/1.1", "X-Accept: text/event-stream"}));
  // The media type counts, parameters aside: the library's own client sends
  // a charset.
  for (const char* accept :
       {"Accept: text/event-stream;charset=UTF-8", "Accept: Text/Event-Stream ; charset=utf-8",
        "Accept: text/html, text/event-stream;q=0.9"})
    EXPECT_TRUE(kztIsEventStreamRequest(L{"GET / HTTP/1.1", accept})) << accept;
  // Near misses: a longer subtype, a wildcard, and the right type appearing only as a parameter
  // value.
  for (const char* accept :
       {"Accept: text/event-streams", "Accept: */*", "Accept: text/html;a=text/event-stream"})
    EXPECT_FALSE(kztIsEventStreamRequest(L{"GET / HTTP/1.1", accept})) << accept;
}

TEST(RequestClassifiers, HTTP2Preface) {
  const std::string preface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);
  EXPECT_TRUE(kztIsHTTP2Preface(preface));
  // The explicit length is needed because the extra bytes start with a NUL, which would end a
  // plain C string. Data behind the preface must not spoil the match.
  EXPECT_TRUE(kztIsHTTP2Preface(preface + std::string("\0\0\x12\x04", 4)));
  EXPECT_FALSE(kztIsHTTP2Preface("PRI * HTTP/2.0\r\n"));
  EXPECT_FALSE(kztIsHTTP2Preface(preface.substr(0, 23)));
  EXPECT_FALSE(kztIsHTTP2Preface(""));
}

TEST(ParseWSAddress, Cases) {
  std::string host = "unchanged";
  // No valid port is negative, so a port left unassigned would show. tls is later expected to go
  // from true back to false, so the parser must write it in both cases.
  int32_t port = -7;
  bool tls = false;
  EXPECT_TRUE(kztParseWSAddress("wss://lb.example.test:443", host, port, tls));
  EXPECT_EQ(host, "lb.example.test");
  EXPECT_EQ(port, 443);
  EXPECT_TRUE(tls);
  EXPECT_TRUE(kztParseWSAddress("ws://10.0.0.1:8080", host, port, tls));
  EXPECT_EQ(host, "10.0.0.1");
  EXPECT_EQ(port, 8080);
  EXPECT_FALSE(tls);

  // Rejected shapes leave the outputs alone.
  for (const char* bad : {"ws://host", "host", "", "ws://[::1]:80", "a:b:c:d"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(kztParseWSAddress(bad, host, port, tls));
    EXPECT_EQ(host, "10.0.0.1");
  }
  // Here the shape is right but the port is not a number from 0 to 65535, which raises instead of
  // returning false. 65536 is the first value past the range.
  for (const char* bad :
       {"ws://h:http", "ws://h:", "ws://h:-1", "ws://h:65536", "ws://h:99999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(kztParseWSAddress(bad, host, port, tls), EConvertError);
  }
}

}  // namespace
}  // namespace kzt
