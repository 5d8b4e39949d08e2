/*
 * Checks HTTP request parsing, response writing and the choice of a MIME type by file extension,
 * all on strings in memory without a socket. Request tests run text through a parser and look at
 * the status, the error code, the bytes consumed and the fields filled in. The parser stops at the
 * empty line after the head, so a body is handed over afterwards through SetPostBody. Response
 * tests fill in an object and collect what it sends through its Sink, head first and then content.
 * The tests share no state, and nearly every case starts with a new request or response object.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/Classes.h"
#include "platform/net/IdHTTPRequestInfo.h"
#include "platform/net/IdHTTPResponseInfo.h"
#include "platform/net/IdMIME.h"

using namespace kzt;

namespace {

// Parses the data in one call with a new parser, so nothing carries over from an earlier case.
// FeedsByteByByteAndResumes covers a parser that is called again as data grows.
TIdHTTPParseResult ParseAll(std::string_view AData, TIdHTTPRequestInfo& ARequest,
                            TIdHTTPRequestLimits ALimits = {}) {
  TIdHTTPRequestParser parser(ALimits);
  return parser.Parse(AData, ARequest);
}

// Returns head and body as one string, in the order a client would receive them. The Sink left in
// AResponse refers to the local string, so a response goes through here once.
std::string Written(TIdHTTPResponseInfo& AResponse) {
  std::string out;
  AResponse.Sink = [&](std::string_view b) { out.append(b); };
  AResponse.WriteHeader();
  EXPECT_TRUE(AResponse.WriteContent());
  return out;
}

}  // namespace

TEST(IdHTTPRequestParser, ParsesAFullRequestHead) {
  const std::string head =
      "POST /a%20b/c.html?x=1&y=%C3%A9+z&flag HTTP/1.1\r\n"
      "Host: example.test:8080\r\n"
      "User-Agent:   curl/7.88  \r\n"
      "Accept: */*\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 9\r\n"
      "Cookie: a=1; b=\"two\"\r\n"
      "Cookie: c=3\r\n"
      "X-Custom: v\r\n"
      "\r\n";
  const std::string data = head + "name=J%26K";  // body bytes follow the head
  TIdHTTPRequestInfo r;
  auto res = ParseAll(data, r);
  ASSERT_EQ(res.Status, hpsComplete) << res.ErrorText;
  // Just the head is consumed; the body bytes behind it are left for the caller.
  EXPECT_EQ(res.Consumed, head.size());
  EXPECT_EQ(r.Command, "POST");
  EXPECT_EQ(r.CommandType, hcPOST);
  EXPECT_EQ(r.RawHTTPCommand, "POST /a%20b/c.html?x=1&y=%C3%A9+z&flag HTTP/1.1");
  // URI keeps the escapes of the target, while Document is the decoded path; both end before the
  // question mark.
  EXPECT_EQ(r.URI, "/a%20b/c.html");
  EXPECT_EQ(r.Document, "/a b/c.html");
  EXPECT_EQ(r.QueryParams, "x=1&y=%C3%A9+z&flag");
  EXPECT_EQ(r.Version, "HTTP/1.1");
  EXPECT_EQ(r.VersionMajor, 1);
  EXPECT_EQ(r.VersionMinor, 1);
  EXPECT_EQ(r.Host, "example.test:8080");
  EXPECT_EQ(r.UserAgent, "curl/7.88");
  EXPECT_EQ(r.Accept, "*/*");
  EXPECT_EQ(r.ContentLength, 9);
  // Repeated headers stay separate entries: the two Cookie lines make this 8. Their contents are
  // merged into one list of three cookies, with the quotes around "two" removed.
  EXPECT_EQ(r.RawHeaders.Count(), 8);
  EXPECT_EQ(r.RawHeaders.Values("x-custom"), "v");
  EXPECT_EQ(r.RawHeaders.Values("USER-AGENT"), "curl/7.88");
  ASSERT_EQ(r.Cookies.Count(), 3);
  EXPECT_EQ(r.Cookies.Values("b"), "two");
  EXPECT_EQ(r.Cookies.Values("c"), "3");
  EXPECT_TRUE(r.KeepAlive());
  // The escapes become the two UTF-8 bytes of one letter and the plus becomes a blank. A parameter
  // without an equals sign still counts as a name.
  EXPECT_EQ(r.Params.Values("y"), "\xC3\xA9 z");
  EXPECT_TRUE(r.Params.HasName("flag"));

  // Form parameters are added to those of the query, and come first in UnparsedParams. Splitting
  // has to precede decoding: name=J%26K gives "J&K", whereas decoding first would cut the value at
  // the ampersand.
  ASSERT_TRUE(r.SetPostBody(data.substr(res.Consumed), TIdHTTPRequestLimits{}));
  EXPECT_EQ(r.FormParams, "name=J%26K");
  EXPECT_EQ(r.UnparsedParams, "name=J%26K&x=1&y=%C3%A9+z&flag");
  EXPECT_EQ(r.Params.Values("name"), "J&K");
  EXPECT_EQ(r.Params.Values("x"), "1");
  ASSERT_TRUE(r.PostStream);
  // The stream stands at its start, so a handler can read it without seeking.
  EXPECT_EQ(r.PostStream->GetPosition(), 0);
  EXPECT_EQ(r.PostStream->GetSize(), 10);
  EXPECT_EQ(static_cast<TStringStream&>(*r.PostStream).DataString(), "name=J%26K");
}

TEST(IdHTTPRequestParser, FeedsByteByByteAndResumes) {
  // Starts with an empty line and then uses bare LF line ends, both of which the parser accepts.
  const std::string data = "\r\nGET /x HTTP/1.0\nConnection: keep-alive\n\nNEXT";
  TIdHTTPRequestParser parser;
  TIdHTTPRequestInfo r;
  TIdHTTPParseResult res;
  size_t n = 0;
  for (n = 1; n <= data.size(); ++n) {
    // Each call passes the data from its beginning, one byte longer than before, not just the new
    // byte. The head is complete at n = 42, with the 4 bytes of NEXT still unseen.
    res = parser.Parse(std::string_view(data).substr(0, n), r);
    if (res.Status != hpsNeedMore) break;
  }
  ASSERT_EQ(res.Status, hpsComplete);
  EXPECT_EQ(res.Consumed, data.size() - 4);  // leading empty line counted, NEXT not
  EXPECT_EQ(n, res.Consumed);                // complete as soon as the empty line arrived
  EXPECT_EQ(r.Document, "/x");
  // HTTP/1.0 closes by default, so this result comes from the Connection header.
  EXPECT_TRUE(r.KeepAlive());
}

TEST(IdHTTPRequestParser, RefusesBadAndOversizedRequests) {
  // Limits low enough for short inputs to cross them; each case below is meant to hit one rule.
  TIdHTTPRequestLimits small;
  small.MaxRequestLineLength = 64;
  small.MaxHeaderCount = 3;
  small.MaxHeaderBlockSize = 256;
  small.MaxBodySize = 100;
  struct Case {
    const char* Name;
    std::string Data;
    TIdHTTPParseStatus Status;
    int Code;
  };
  // 116 bytes with its line end, against a limit of 64.
  const std::string longTarget = "GET /" + std::string(100, 'a') + " HTTP/1.1\r\n";
  // A limit applies as soon as it is crossed, even if the head is incomplete: 16 + 300 bytes
  // already exceed 256 and give 431. The 55 bytes of the line still arriving are under 64, so the
  // parser asks for more. Body size is judged by Content-Length alone, before any body byte: 100
  // passes, 101 gives 413. Repeated lengths pass if they agree and are refused if they differ.
  // Code 0 goes with the results that are not errors.
  const Case cases[] = {
      {"request line too long, head incomplete", longTarget, hpsError, 414},
      {"request line too long, head complete", longTarget + "\r\n", hpsError, 414},
      {"long line still arriving", "GET /" + std::string(50, 'a'), hpsNeedMore, 0},
      {"too many headers", "GET / HTTP/1.1\r\na: 1\r\nb: 2\r\nc: 3\r\nd: 4\r\n\r\n", hpsError, 431},
      {"head too large, incomplete", "GET / HTTP/1.1\r\n" + std::string(300, 'h'), hpsError, 431},
      {"body above the limit", "POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", hpsError, 413},
      {"body at the limit", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n", hpsComplete, 0},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", hpsError, 400},
      {"absurd length", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", hpsError,
       400},
      {"conflicting lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       hpsError, 400},
      {"equal repeated lengths",
       "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n", hpsComplete, 0},
      {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", hpsError, 501},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", hpsError, 400},
      {"HTTP/2 over text", "GET / HTTP/2.0\r\n\r\n", hpsError, 505},
      {"no version", "GET /\r\n\r\n", hpsError, 400},
      {"extra blank in line", "GET / x HTTP/1.1\r\n\r\n", hpsError, 400},
      {"bad method", "G(T / HTTP/1.1\r\n\r\n", hpsError, 400},
      {"folded header", "GET / HTTP/1.1\r\nA: 1\r\n  more\r\n\r\n", hpsError, 400},
      {"space before colon", "GET / HTTP/1.1\r\nA : 1\r\n\r\n", hpsError, 400},
      {"no colon", "GET / HTTP/1.1\r\nAbc\r\n\r\n", hpsError, 400},
      {"bare CR in value", "GET / HTTP/1.1\r\nA: 1\r2\r\n\r\n", hpsError, 400},
      {"NUL in path", "GET /a%00b HTTP/1.1\r\n\r\n", hpsError, 400},
      {"control in target", "GET /a\x01 HTTP/1.1\r\n\r\n", hpsError, 400},
  };
  for (const Case& c : cases) {
    TIdHTTPRequestInfo r;
    auto res = ParseAll(c.Data, r, small);
    EXPECT_EQ(res.Status, c.Status) << c.Name;
    EXPECT_EQ(res.ErrorCode, c.Code) << c.Name;
    if (res.Status == hpsError) {
      EXPECT_FALSE(res.ErrorText.empty()) << c.Name;
      // A refusal is answered with its code, so each code needs a reason phrase of its own for the
      // status line.
      EXPECT_NE(IdHTTPReasonPhrase(res.ErrorCode), "Unknown") << c.Name;
    }
  }
}

TEST(IdHTTPRequestParser, LimitsParameterCount) {
  TIdHTTPRequestLimits limits;
  limits.MaxParamCount = 3;
  TIdHTTPRequestInfo r;
  // Three parameters are exactly at the limit and pass; the fourth in the next request is refused
  // with 400.
  EXPECT_EQ(ParseAll("GET /?a=1&b=2&c=3 HTTP/1.1\r\n\r\n", r, limits).Status, hpsComplete);
  TIdHTTPRequestInfo r2;
  auto res = ParseAll("GET /?a=1&b=2&c=3&d=4 HTTP/1.1\r\n\r\n", r2, limits);
  EXPECT_EQ(res.ErrorCode, 400);
  TIdHTTPRequestInfo r3;
  // Query and form parameters count together. The head passes with one parameter, then the three
  // in the body would make four, so SetPostBody returns false.
  ASSERT_EQ(ParseAll("POST /?q=1 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     "Content-Length: 11\r\n\r\n",
                     r3, limits)
                .Status,
            hpsComplete);
  EXPECT_FALSE(r3.SetPostBody("a=1&b=2&c=3", limits));
}

TEST(IdHTTPRequestParser, AbsoluteTargetAndHTTP10) {
  TIdHTTPRequestInfo r;
  // There is no Host header here: host and port come from the absolute target, and Document and
  // QueryParams from the rest of it.
  ASSERT_EQ(ParseAll("GET http://h.test:81/p/q?z=9 HTTP/1.0\r\n\r\n", r).Status, hpsComplete);
  EXPECT_EQ(r.Host, "h.test:81");
  EXPECT_EQ(r.Document, "/p/q");
  EXPECT_EQ(r.QueryParams, "z=9");
  // Without a Connection header HTTP/1.0 does not keep the connection.
  EXPECT_FALSE(r.KeepAlive());
  TIdHTTPRequestInfo c;
  // Connection holds a list compared without regard to case, so "Close" counts even in second
  // place and overrides the HTTP/1.1 default.
  ASSERT_EQ(ParseAll("GET / HTTP/1.1\r\nConnection: Upgrade, Close\r\n\r\n", c).Status,
            hpsComplete);
  EXPECT_FALSE(c.KeepAlive());
}

TEST(IdHTTPRequestInfo, BasicCredentials) {
  struct Case {
    const char* Header;
    bool Exists;
    const char* User;
    const char* Password;
  };
  // The scheme may be followed by several blanks, and an empty user name is accepted. Credentials
  // that cannot be decoded, have no colon or use another scheme leave the user name and password
  // empty.
  const Case cases[] = {
      {"Basic dXNlcjpwYXNz", true, "user", "pass"},           // user:pass
      {"basic   dXNlcjpwYTpzcw==  ", true, "user", "pa:ss"},  // split at the first colon
      {"Basic OnB3", true, "", "pw"},                         // :pw
      {"Basic w6lsw6g6bcO2dA==", true, "\xC3\xA9l\xC3\xA8", "m\xC3\xB6t"},  // UTF-8 kept
      {"Basic dXNlcg==", false, "", ""},                                    // no colon
      {"Basic dXNlcjpwYXNz=", false, "", ""},                               // bad length
      {"Basic dX*lcjpwYXNz", false, "", ""},                                // bad alphabet
      {"Basic dX=lcjpwYXNz", false, "", ""},                                // padding in the middle
      {"Basic", false, "", ""},
      {"Bearer dXNlcjpwYXNz", false, "", ""},
  };
  for (const Case& c : cases) {
    TIdHTTPRequestInfo r;
    std::string data = std::string("GET / HTTP/1.1\r\nAuthorization: ") + c.Header + "\r\n\r\n";
    // Unusable credentials do not fail the request: the head still parses, and AuthExists tells
    // the handler that there are none.
    ASSERT_EQ(ParseAll(data, r).Status, hpsComplete) << c.Header;
    EXPECT_EQ(r.AuthExists, c.Exists) << c.Header;
    EXPECT_EQ(r.AuthUsername, c.User) << c.Header;
    EXPECT_EQ(r.AuthPassword, c.Password) << c.Header;
  }
}

TEST(IdHTTPRequestInfo, URLDecode) {
  // Decoding is a single pass, so the plus that comes from %2B is not turned into a blank.
  // Incomplete or non-hex escapes such as %zz and %4 stay as they are.
  EXPECT_EQ(TIdHTTPRequestInfo::URLDecode("a+b%2Bc%zz%4", true), "a b+c%zz%4");
  EXPECT_EQ(TIdHTTPRequestInfo::URLDecode("a+b%2f", false), "a+b/");
  // Plain stretches are copied whole between the bytes that change.
  const struct {
    const char* In;
    bool Plus;
    const char* Out;
  } cases[] = {
      {"", true, ""},
      {"/plain/path.html", true, "/plain/path.html"},
      {"%41", false, "A"},
      {"%41%42c", false, "ABc"},
      {"x%4", false, "x%4"},
      {"%", true, "%"},
      {"%%41", false, "%A"},
      {"+", true, " "},
      {"+", false, "+"},
      {"ab+%20+cd", true, "ab   cd"},
      {"/a%2e%2E/b", false, "/a../b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TIdHTTPRequestInfo::URLDecode(c.In, c.Plus), c.Out) << c.In << " " << c.Plus;
}

TEST(IdHTTPResponseInfo, WritesHeadAndBody) {
  TIdHTTPResponseInfo r;
  r.ServerSoftware = "kztWebSockets 2023.2.0";
  r.ContentText = "hello";
  r.ContentType = "text/plain";
  r.CustomHeaders.AddValue("X-One", "1");
  // Add returns a reference to the stored cookie. With a copy, the Path and HttpOnly set below
  // would not reach the output.
  auto& c = r.Cookies.Add("sid", "abc");
  c.Path = "/";
  c.HttpOnly = true;
  std::string out = Written(r);
  // rfind from position 0 matches at the very start or not at all.
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("\r\nServer: kztWebSockets 2023.2.0\r\n"), std::string::npos);
  EXPECT_NE(out.find("\r\nContent-Type: text/plain\r\n"), std::string::npos);
  EXPECT_NE(out.find("\r\nContent-Length: 5\r\n"), std::string::npos);
  EXPECT_NE(out.find("\r\nX-One: 1\r\n"), std::string::npos);
  EXPECT_NE(out.find("\r\nSet-Cookie: sid=abc; Path=/; HttpOnly\r\n"), std::string::npos);
  EXPECT_NE(out.find("\r\nDate: "), std::string::npos);
  // The last 9 characters are the empty line (4) and the body (5), so nothing stands between them.
  EXPECT_EQ(out.substr(out.size() - 9), "\r\n\r\nhello");
  EXPECT_TRUE(r.HeaderHasBeenWritten());
}

TEST(IdHTTPResponseInfo, NoHeaderInjection) {
  // Every text a caller can set carries a line break here, and none may start a header line of its
  // own. Breaks inside a value are removed and the rest is kept; a header or cookie with an
  // unusable name is left out whole.
  TIdHTTPResponseInfo r;
  r.ResponseText = "OK\r\nX-Evil: 1";
  r.Location = "/a\r\nX-Evil: 2";
  r.ContentType = "text/plain\r\n\r\nbody";
  r.CustomHeaders.AddValue("X-Fine", "v\r\nX-Evil: 3");
  r.CustomHeaders.AddValue("Bad\r\nName", "v");
  // The length is worked out from the content, so a caller's own Content-Length is not written.
  r.CustomHeaders.AddValue("Content-Length", "999");
  r.Cookies.Add("c", "1\r\nX-Evil: 4; Path=/");
  r.Cookies.Add("bad name", "1");
  r.ContentText = "x";
  std::string out = Written(r);
  // The added 2 keeps the line end of the last header, so a search that ends in a line break can
  // match that header too.
  std::string head = out.substr(0, out.find("\r\n\r\n") + 2);
  // Searched with the line break in front, because the harmless remains of the text may still
  // stand inside a value.
  EXPECT_EQ(head.find("\r\nX-Evil"), std::string::npos) << head;
  EXPECT_EQ(head.find("Bad"), std::string::npos);
  EXPECT_EQ(head.find("999"), std::string::npos);
  EXPECT_EQ(head.find("bad name"), std::string::npos);
  // The semicolon goes as well as the line break, otherwise the cookie's value could add a Path
  // attribute.
  EXPECT_NE(head.find("\r\nSet-Cookie: c=1X-Evil: 4 Path=/\r\n"), std::string::npos) << head;
  EXPECT_EQ(out.substr(out.size() - 5), "\r\n\r\nx");
}

TEST(IdHTTPResponseInfo, StatusVariants) {
  {  // error without content: a small page naming the status
    TIdHTTPResponseInfo r;
    // No content is set, so the response supplies the page itself.
    r.ResponseNo = 404;
    std::string out = Written(r);
    EXPECT_EQ(out.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
    EXPECT_NE(out.find("<HTML><BODY><B>404 Not Found</B></BODY></HTML>"), std::string::npos);
  }
  {  // redirect
    TIdHTTPResponseInfo r;
    // Redirect sets both the 302 status and the Location header.
    r.Redirect("/elsewhere");
    std::string out = Written(r);
    EXPECT_EQ(out.rfind("HTTP/1.1 302 Found\r\n", 0), 0u);
    EXPECT_NE(out.find("\r\nLocation: /elsewhere\r\n"), std::string::npos);
  }
  {  // realm: 401 with the Basic challenge
    TIdHTTPResponseInfo r;
    // Setting the realm is enough to turn the response into a 401; ResponseNo is not touched here.
    r.AuthRealm = "kztWebSockets 2023.2.0";
    std::string out = Written(r);
    EXPECT_EQ(out.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u);
    EXPECT_NE(out.find("\r\nWWW-Authenticate: Basic realm=\"kztWebSockets 2023.2.0\"\r\n"),
              std::string::npos);
  }
  {  // 204 and 304 carry no body and no length
    TIdHTTPResponseInfo r;
    r.ResponseNo = 304;
    // Content set by a handler is dropped for this status, and the output ends with the empty
    // line.
    r.ContentText = "ignored";
    std::string out = Written(r);
    EXPECT_EQ(out.find("Content-Length"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 4), "\r\n\r\n");
  }
  {  // HEAD: the length of the GET twin, no body
    TIdHTTPResponseInfo r;
    // The length still has to be worked out from the content, although WriteContent sends none of
    // it and returns true.
    r.SendBody = false;
    r.ContentText = "12345";
    std::string out = Written(r);
    EXPECT_NE(out.find("\r\nContent-Length: 5\r\n"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 4), "\r\n\r\n");
  }
  {  // stream content with a charset, connection closing
    TIdHTTPResponseInfo r;
    // The response owns the stream. Its size gives the Content-Length, and Written joins the
    // pieces however many calls the Sink gets.
    r.ContentStream = std::make_unique<TStringStream>(std::string(100000, 'z'));
    r.ContentType = "text/plain";
    r.CharSet = "utf-8";
    r.CloseConnection = true;
    std::string out = Written(r);
    EXPECT_NE(out.find("\r\nContent-Length: 100000\r\n"), std::string::npos);
    EXPECT_NE(out.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(out.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), std::string(100000, 'z'));
  }
}

TEST(IdMIME, TypesByExtension) {
  // The last extension decides, without regard to case: "archive.tar.gz" goes by "gz" and "A.PNG"
  // by "png". A name with no extension, an empty one or an unknown one falls back to
  // application/octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html"},
      {"/www/A.PNG", "image/png"},
      {"C:\\dir.x\\app.js", "text/javascript"},
      {"archive.tar.gz", "application/gzip"},
      {"noext", "application/octet-stream"},
      {"dir.d/noext", "application/octet-stream"},
      {"trailingdot.", "application/octet-stream"},
      {"x.unknownext", "application/octet-stream"},
      {"WebSocketMain.swf", "application/x-shockwave-flash"},
  };
  for (const auto& [file, type] : cases) EXPECT_EQ(GetMIMETypeFromFile(file), type) << file;
}
