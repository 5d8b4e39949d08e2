/*
 * Checks the HTTP client at two levels. The header tests pass single lines to IdHTTPReadHeaderLine
 * and look at the fields it fills in, without a socket. The client tests call Get: requests that
 * must be refused are aimed at a listener that would show a connection attempt, while size limits,
 * error statuses and credentials are checked against the replies of a local peer. Settings live in
 * the client object, and each test builds its own, so none carry over.
 */
#include "platform/net/IdHTTP.h"

#include <gtest/gtest.h>

#include "tests/client/kztHTTPTestPeers.h"

namespace kzt {
namespace {

using namespace kzt::test;

TEST(IdHTTPHeaderLines, StatusLinesHeadersAndContentType) {
  // Code 0 means the status line held no usable code, and Length -1 that no valid Content-Length
  // was read.
  struct Case {
    std::vector<std::string> Lines;
    int32_t Code;
    std::string Text, ContentType, CharSet;
    int64_t Length;
    int Headers;
  };
  const Case cases[] = {
      {{"HTTP/1.1 200 OK\r\n", "Content-Type: text/html; charset=\"ISO-8859-1\"\r\n",
        "Content-Length: 12\r\n", "\r\n"},
       200,
       "HTTP/1.1 200 OK",
       "text/html",
       "ISO-8859-1",
       12,
       2},
      // A followed redirect: the second block replaces the first.
      {{"HTTP/1.1 302 Found", "Location: /x", "Content-Length: 5", "", "HTTP/1.1 404 Not Found",
        "content-type: text/plain;CharSet=utf-8 ; q=1"},
       404,
       "HTTP/1.1 404 Not Found",
       "text/plain",
       "utf-8",
       -1,
       1},
      // Malformed: no code, a bad length, a header line without a colon.
      {{"HTTP/1.1 abc", "Content-Length: -3", "junk"}, 0, "HTTP/1.1 abc", "", "", -1, 2},
      {{"HTTP/1.0 2000 Huge", "Content-Length: 99999999999999999999999"},
       0,
       "HTTP/1.0 2000 Huge",
       "",
       "",
       -1,
       1},
  };
  for (const Case& c : cases) {
    TIdHTTPResponse r;
    // The limit of 10 exceeds the header count of every case, so even malformed lines must be
    // accepted here; they show up only as default values in the response.
    for (const std::string& line : c.Lines) EXPECT_TRUE(IdHTTPReadHeaderLine(r, line, 10));
    EXPECT_EQ(r.ResponseCode, c.Code) << c.Lines[0];
    EXPECT_EQ(r.ResponseText, c.Text);
    EXPECT_EQ(r.ContentType, c.ContentType);
    EXPECT_EQ(r.CharSet, c.CharSet);
    EXPECT_EQ(r.ContentLength, c.Length);
    // Status and blank lines are not counted. After the redirect only the second block's
    // Content-Type is left, hence 1, and the first block's length of 5 is gone too. A line without
    // a colon still counts: the bad length plus "junk" make 2.
    EXPECT_EQ(r.RawHeaders.Count(), c.Headers);
  }
}

TEST(IdHTTPHeaderLines, LinesBeyondTheLimitAreRefused) {
  TIdHTTPResponse r;
  // The status line does not use up the limit: with a limit of 2, two headers still fit after it.
  IdHTTPReadHeaderLine(r, "HTTP/1.1 200 OK", 2);
  EXPECT_TRUE(IdHTTPReadHeaderLine(r, "A: 1", 2));
  EXPECT_TRUE(IdHTTPReadHeaderLine(r, "B: 2", 2));
  EXPECT_FALSE(IdHTTPReadHeaderLine(r, "C: 3", 2));
  EXPECT_EQ(r.RawHeaders.Count(), 2);
}

// A listening socket that never accepts: a request that reached the network
// leaves a connection pending on it.
class TSilentListener {
 public:
  // The zeroed sin_port asks the kernel for a free port, and getsockname reads back which one it
  // chose. After listen the kernel completes connections by itself, so a client can connect
  // although accept is never called.
  TSilentListener() {
    FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(FFd, 8);
    getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len);
    Port = ntohs(a.sin_port);
  }
  ~TSilentListener() { close(FFd); }
  // A listening socket polls readable once a connection waits to be accepted. The wait of up to
  // 200 ms gives a late one time to show up; the connection is not taken off the queue.
  bool HasPending() const {
    pollfd p{FFd, POLLIN, 0};
    return poll(&p, 1, 200) > 0;
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(Port) + "/"; }
  int Port = 0;

 private:
  int FFd = -1;
};

TEST(IdHTTP, LineBreaksInHeadersAreRefusedBeforeAnythingIsSent) {
  // Set is a plain function pointer, so the lambdas in the table must not capture anything.
  struct Case {
    const char* Name;
    void (*Set)(TIdHTTP&);
  };
  const Case cases[] = {
      {"custom value", [](TIdHTTP& h) { h.Request.CustomHeaders.Add("X-A: 1\r\nX-B: 2"); }},
      {"custom name", [](TIdHTTP& h) { h.Request.CustomHeaders.Add("X\n-A: 1"); }},
      {"accept", [](TIdHTTP& h) { h.Request.Accept = "text/html\r\nX: y"; }},
      {"cache control", [](TIdHTTP& h) { h.Request.CacheControl = "no-store\n"; }},
      {"content type", [](TIdHTTP& h) { h.Request.ContentType = "a/b\rX: y"; }},
      {"user agent", [](TIdHTTP& h) { h.Request.UserAgent = "me\r\n"; }},
  };
  TSilentListener listener;
  for (const Case& c : cases) {
    // A new client for each case, so the exception can only come from the one field that Set
    // changed.
    TIdHTTP http;
    c.Set(http);
    EXPECT_THROW(http.Get(listener.URL()), EIdHTTPRequestError) << c.Name;
  }
  // One check covers all the cases, since a connection made by any of them would still be pending.
  EXPECT_FALSE(listener.HasPending());
}

TEST(IdHTTP, HttpsWithoutATLSHandlerIsRefused) {
  TSilentListener listener;
  TIdHTTP http;
  // The port belongs to a live listener, so a client that fell back to an unencrypted connection
  // would get through and be noticed below.
  EXPECT_THROW(http.Get("https://127.0.0.1:" + std::to_string(listener.Port) + "/"),
               EIdHTTPRequestError);
  EXPECT_FALSE(listener.HasPending());
}

TEST(IdHTTP, TextRepliesAreLimitedStreamsAreNot) {
  THTTPPeer peer;
  // Stops the test at once if the peer has no port, instead of letting each request fail for an
  // unrelated reason.
  ASSERT_GT(peer.Port, 0);
  TIdHTTP http;
  // The limit is inclusive: a body of 1000 bytes is returned and one of 1001 throws. The overload
  // that writes to a stream takes 5000 bytes under the same setting.
  http.MaxResponseSize = 1000;
  EXPECT_EQ(http.Get(peer.URL("/big?n=1000")).size(), 1000u);
  EXPECT_THROW(http.Get(peer.URL("/big?n=1001")), EIdHTTPRequestError);
  TMemoryStream stream;
  http.Get(peer.URL("/big?n=5000"), stream);
  EXPECT_EQ(stream.GetSize(), 5000);
  // The client is usable after a refused reply.
  EXPECT_EQ(http.Get(peer.URL("/big?n=10")), "xxxxxxxxxx");
}

TEST(IdHTTP, ErrorStatusCarriesStatusLineAndBodyUnlessIgnored) {
  THTTPPeer peer;
  ASSERT_GT(peer.Port, 0);
  TIdHTTP http;
  TStringStream out;
  try {
    http.Get(peer.URL("/gone"), out);
    FAIL() << "no exception";
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ErrorCode, 404);
    EXPECT_EQ(e.Message, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(e.ErrorMessage, "gone");
  }
  EXPECT_EQ(out.DataString(), "");  // the error body went into the exception
  // With 404 in the ignore list the same reply is an ordinary result: its body is returned, and
  // the status can still be read from Response.
  EXPECT_EQ(http.Get(peer.URL("/gone"), {404}), "gone");
  EXPECT_EQ(http.Response.ResponseCode, 404);
}

TEST(IdHTTP, BasicCredentialsAreSent) {
  THTTPPeer peer;
  ASSERT_GT(peer.Port, 0);
  TIdHTTP http;
  http.Request.BasicAuthentication = true;
  http.Request.Username = "user-1";
  http.Request.Password = "pw";
  std::string reply = http.Get(peer.URL("/echo"));
  // Basic authentication joins name and password with a colon and encodes them as Base64, so
  // changing either field above means changing this text too. The peer's reply lists the headers
  // it received as name and value pairs.
  EXPECT_NE(reply.find("[\"Authorization\", \"Basic dXNlci0xOnB3\"]"), std::string::npos) << reply;
}

TEST(IdHTTP, ConnectionRefusedIsASocketError) {
  TIdHTTP http;
  TRefusedPort nobody;
  // A failed connection surfaces as a socket error, so callers can tell it from the
  // EIdHTTPRequestError of a request the client itself refuses.
  EXPECT_THROW(http.Get("http://127.0.0.1:" + std::to_string(nobody.Port) + "/"), EIdSocketError);
}

}  // namespace
}  // namespace kzt
