/*
 * Checks the functions that pick a request apart: path and query, method, content length,
 * credentials, URL parts, scope encoding and multipart boundary. Requests are lists of lines in
 * two forms, HTTP/1 text ("GET /a HTTP/1.1", "Host: h") and decoded HTTP/2 fields (":path=/a"),
 * and the request functions have to read both. Most tests walk a table of cases, with a trace
 * naming the failing one. What is absent usually gives an empty string, while a malformed content
 * length throws.
 */
#include "core/kztHTTP_Helpers.h"

#include <gtest/gtest.h>

#include "platform/Classes.h"
#include "platform/SysUtils.h"

namespace kzt {
namespace {

using L = std::vector<std::string>;

TEST(HTTPHelpers, RequestPathOfAnyMethod) {
  // The path keeps its query, and the query function returns what follows the question mark. A
  // request line without an HTTP version is not accepted, so "GET /nohttp" gives two empty
  // strings.
  struct Case {
    L lines;
    const char* path;
    const char* query;
  } cases[] = {
      {{"GET /a?x=1&y=2 HTTP/1.1"}, "/a?x=1&y=2", "x=1&y=2"},
      {{"DELETE /items/7 HTTP/1.1", "Host: h"}, "/items/7", ""},
      {{"PATCH /p?q HTTP/1.1"}, "/p?q", "q"},
      {{"OPTIONS * HTTP/1.1"}, "*", ""},
      {{"M /x HTTP/1.0"}, "/x", ""},
      {{":method=POST", ":scheme=https", ":path=/h2/up?id=3", ":authority=h"},
       "/h2/up?id=3",
       "id=3"},
      {{":method=GET", ":path=/"}, "/", ""},
      {{"GET /nohttp"}, "", ""},  // not an HTTP/1 line and no ":path"
      {{}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.empty() ? "" : c.lines[0]);
    EXPECT_EQ(kztGetRequestPath(c.lines), c.path);
    EXPECT_EQ(kztGetRequestQueryString(c.lines), c.query);
  }
}

TEST(HTTPHelpers, ReadsStringLists) {
  TStringList lines;
  lines.Add("PUT /up?id=1 HTTP/1.1");
  lines.Add("Content-Length: 12");
  EXPECT_EQ(kztGetRequestPath(lines), "/up?id=1");
  EXPECT_EQ(kztGetContentLength(lines), 12);
  EXPECT_EQ(kztGetHeaderValue(lines, "content-length"), "12");
  // A missing header is nullopt, which keeps it apart from a header with an empty value.
  EXPECT_EQ(kztGetHeaderValue(lines, "Host"), std::nullopt);
}

TEST(HTTPHelpers, GetAndPostLines) {
  L get{"GET /js/app.js?v=2 HTTP/1.1", "Host: h"};
  EXPECT_EQ(kztGetGETLine(get), get[0]);
  // A line with another method gives an empty string, not an error.
  EXPECT_EQ(kztGetPOSTLine(get), "");
  EXPECT_EQ(kztGetGETPath(get), "/js/app.js?v=2");
  EXPECT_EQ(kztGetGETQuery(get), "v=2");
  // The resource is what follows the last slash, query included.
  EXPECT_EQ(kztGetRequestResource(get[0]), "app.js?v=2");
  EXPECT_EQ(kztGetRequestResource("GET /kztWebSockets.js HTTP/1.1"), "kztWebSockets.js");
  EXPECT_EQ(kztGetRequestResource(""), "");

  L post{"POST /kzt/xhr/1 HTTP/1.1"};
  EXPECT_EQ(kztGetPOSTPath(post), "/kzt/xhr/1");
  EXPECT_EQ(kztGetGETPath(post), "");
  // In the HTTP/2 form the method and path stand in separate lines, and both must be consulted:
  // the same path under :method=GET gives nothing below.
  EXPECT_EQ(kztGetPOSTPath(L{":method=POST", ":path=/up"}), "/up");
  EXPECT_EQ(kztGetPOSTPath(L{":method=GET", ":path=/up"}), "");
}

TEST(HTTPHelpers, MatchesRequestLooksAtTheRequestOnly) {
  struct Case {
    L lines;
    const char* path;
    const char* method;
    bool expected;
  } cases[] = {
      {{"GET /kzt/oauth2/auth?client_id=1 HTTP/1.1"}, "/kzt/oauth2/auth", "GET", true},
      {{"POST /kzt/oauth2/auth HTTP/1.1"}, "/kzt/oauth2/auth", "GET", false},
      {{"GETX /kzt/oauth2/auth HTTP/1.1"}, "/kzt/oauth2/auth", "GET", false},
      // Neither the method nor the path may come from some other line.
      {{"GET /other HTTP/1.1", "Referer: http://h/kzt/oauth2/auth"},
       "/kzt/oauth2/auth",
       "GET",
       false},
      {{"PUT /x HTTP/1.1", "X-Note: GET /kzt/oauth2/token"}, "/kzt/oauth2/token", "GET", false},
      {{":method=POST", ":path=/kzt/oauth2/token"}, "/kzt/oauth2/token", "POST", true},
      {{":method=GET", ":path=/kzt/oauth2/token"}, "/kzt/oauth2/token", "POST", false},
      {{":method=GET", ":path=/kzt/oauth2/token"}, "/kzt/oauth2/token", "", true},
      {{}, "/", "GET", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.empty() ? "" : c.lines[0]);
    // An empty method matches any request, and a query after the path does not prevent a match.
    // GETX shows that the method is compared as a whole word, not as a prefix.
    EXPECT_EQ(kztMatchesRequest(c.lines, c.path, c.method), c.expected);
  }
}

TEST(HTTPHelpers, ContentLength) {
  // -1 means that there is no such header, which callers must tell apart from a declared length of
  // 0.
  EXPECT_EQ(kztGetContentLength(L{"POST / HTTP/1.1", "Host: h"}), -1);
  EXPECT_EQ(kztGetContentLength(L{"POST / HTTP/1.1", "content-length:  42 "}), 42);
  EXPECT_EQ(kztGetContentLength(L{":method=POST", "content-length=42"}), 42);
  EXPECT_EQ(kztGetContentLength(L{"POST / HTTP/1.1", "Content-Length: 0"}), 0);
  EXPECT_EQ(kztGetContentLength(L{"P / HTTP/1.1", "Content-Length: 9223372036854775807"}),
            INT64_MAX);
  // Repeats are accepted while they agree; differing values throw, as the last check shows, even
  // when the names differ in case.
  EXPECT_EQ(kztGetContentLength(L{"P / HTTP/1.1", "Content-Length: 5", "Content-Length: 5"}), 5);
  EXPECT_EQ(kztGetContentLength(L{"P / HTTP/1.1", "X-Content-Length: 5"}), -1);
  // Digits only: signs, inner spaces and hex are refused, and so is an empty value, which is not
  // treated as a missing header. 9223372036854775808 is one more than INT64_MAX and must throw
  // instead of wrapping.
  for (const char* bad :
       {"-5", "+5", "abc", "", "5 5", "9223372036854775808", "99999999999999999999999", "0x10"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(kztGetContentLength(L{"POST / HTTP/1.1", std::string("Content-Length: ") + bad}),
                 EConvertError);
  }
  EXPECT_THROW(kztGetContentLength(L{"POST / HTTP/1.1", "Content-Length: 5", "content-length: 6"}),
               EConvertError);
}

TEST(HTTPHelpers, AuthorizationHeaders) {
  // The scheme is compared without regard to case but as a whole word, so Basicx is an
  // authorization without being a basic one. Proxy-Authorization and X-Authorization do not count.
  // "Bearer" without a token is still an authorization, with an empty token.
  struct Case {
    L lines;
    bool has;
    bool basic;
    const char* bearer;
  } cases[] = {
      {{"GET / HTTP/1.1", "Authorization: Bearer abc.def"}, true, false, "abc.def"},
      {{"GET / HTTP/1.1", "authorization: bearer   abc \t"}, true, false, "abc"},
      {{":method=GET", "authorization=bearer tok"}, true, false, "tok"},
      {{"GET / HTTP/1.1", "Proxy-Authorization: Bearer p", "Authorization: Bearer a"},
       true,
       false,
       "a"},
      {{"GET / HTTP/1.1", "Proxy-Authorization: Basic dTpw"}, false, false, ""},
      {{"GET / HTTP/1.1", "AUTHORIZATION: BASIC dTpw"}, true, true, ""},
      {{"GET / HTTP/1.1", "Authorization: Basicx dTpw"}, true, false, ""},
      {{"GET / HTTP/1.1", "Authorization: Bearer"}, true, false, ""},
      {{"GET / HTTP/1.1", "X-Authorization: Bearer x"}, false, false, ""},
      {{}, false, false, ""},
  };
  for (const Case& c : cases) {
    // The last line is traced here because most cases share the same first line.
    SCOPED_TRACE(c.lines.empty() ? "" : c.lines.back());
    EXPECT_EQ(kztHasAuthorization(c.lines), c.has);
    EXPECT_EQ(kztHasBasicAuthorization(c.lines), c.basic);
    EXPECT_EQ(kztGetBearerToken(c.lines), c.bearer);
  }
}

TEST(HTTPHelpers, ParseURL) {
  // Brackets around an IPv6 host are removed, and user information and the fragment are dropped. A
  // port that is not written stays empty; no default is filled in. With a host but no path the
  // path becomes "/", while an empty URL leaves it empty.
  struct Case {
    const char* url;
    const char* protocol;
    const char* host;
    const char* port;
    const char* path;
    const char* params;
  } cases[] = {
      {"http://127.0.0.1:8080/cb/done.html?a=1&b=2", "http", "127.0.0.1", "8080", "/cb/done.html",
       "a=1&b=2"},
      {"https://[::1]:443/x", "https", "::1", "443", "/x", ""},
      {"wss://[2001:db8::1]/", "wss", "2001:db8::1", "", "/", ""},
      {"http://user:pw@host/p#frag", "http", "host", "", "/p", ""},
      {"http://host", "http", "host", "", "/", ""},
      {"http://host:81?x", "http", "host", "81", "/", "x"},
      {"/relative/path?q=1", "", "", "", "/relative/path", "q=1"},
      {"", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Filled beforehand so that an output the parser fails to clear shows up as "old".
    std::string protocol = "old", host = "old", port = "old", path = "old", params = "old";
    kztParseURL(c.url, &protocol, &host, &port, &path, &params);
    EXPECT_EQ(protocol, c.protocol);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(params, c.params);
  }
  std::string path;
  // Outputs that are not wanted may be passed as nullptr, and the last one left out.
  kztParseURL("http://h/only", nullptr, nullptr, nullptr, &path);
  EXPECT_EQ(path, "/only");
}

TEST(HTTPHelpers, EncodeScopeURL) {
  // A space becomes %20, not a plus sign; a real plus is written as %2B, so the two stay distinct.
  EXPECT_EQ(kztEncodeScopeURL("openid profile https://api.test/read:all"),
            "openid%20profile%20https%3A%2F%2Fapi.test%2Fread%3Aall");
  EXPECT_EQ(kztEncodeScopeURL("a&b=c+d#e?"), "a%26b%3Dc%2Bd%23e%3F");
  // Each octet of a UTF-8 character is escaped by itself, and the marks - . _ ~ pass through
  // unchanged.
  EXPECT_EQ(kztEncodeScopeURL("\xC3\xA9-._~"), "%C3%A9-._~");
  EXPECT_EQ(kztEncodeScopeURL(""), "");
}

TEST(HTTPHelpers, MultipartBoundary) {
  // Parameters are split at semicolons outside quotes, so the boundary=no inside the quoted
  // charset is skipped. Names match in any case, spaces around the equals sign and the value are
  // trimmed, and a backslash in quotes keeps the next character. A missing closing quote takes the
  // rest of the text.
  struct Case {
    const char* contentType;
    const char* boundary;
  } cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxk",
       "----WebKitFormBoundary7MA4YWxk"},
      {"multipart/form-data; boundary=\"a b;c\"", "a b;c"},
      {"multipart/form-data;charset=utf-8;BOUNDARY=xyz", "xyz"},
      {"multipart/form-data; charset=\"x;boundary=no\"; boundary=yes", "yes"},
      {"multipart/form-data; boundary=\"q\\\"uote\"", "q\"uote"},
      {"multipart/form-data; flag; boundary = sp ", "sp"},
      {"multipart/form-data", ""},
      {"multipart/form-data; boundary", ""},
      {"multipart/form-data; boundary=\"unterminated", "unterminated"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentType);
    EXPECT_EQ(kztGetMultipartBoundary(c.contentType), c.boundary);
  }
}

}  // namespace
}  // namespace kzt
