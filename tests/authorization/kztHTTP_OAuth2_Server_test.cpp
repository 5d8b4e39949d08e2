// The OAuth 2.0 server components driven with request heads over a memory
// connection: the registries, the authorization server's endpoints and
// token checks, the provider sign-in's records and cookies.
#include "authorization/kztHTTP_OAuth2_Server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/kztJSON.h"
#include "tests/support/kztWSMemoryConnection.h"

using namespace kzt;

namespace {

// Keeps every answer as text: status or redirect lines and the raw bytes.
class TRecordingConnection : public TkztWSMemoryConnection {
 public:
  // Each record opens with its kind and status, for instance "STATUS 404 Not Found", and any
  // header lines follow after line feeds. The tests compare this prefix with rfind(..., 0), which
  // succeeds when the text stands at position 0.
  void WriteHTTPStatus(int32_t AStatus, const std::string& AText,
                       const TStrings* AHeaders) override {
    Answers.push_back("STATUS " + std::to_string(AStatus) + " " + AText + Lines(AHeaders));
  }
  // The word "REDIRECT" and its space take nine characters, so callers get the address with
  // substr(9, find('\n') - 9). Changing this prefix means changing those offsets too. Without
  // headers find gives npos, and substr then simply runs to the end of the text.
  void WriteHTTPRedirect(const std::string& ALocation, const TStrings* AHeaders) override {
    Answers.push_back("REDIRECT " + ALocation + Lines(AHeaders));
  }
  void WriteHTTPResponseStream(std::unique_ptr<TStream> AStream, const std::string& AType, int32_t,
                               const TStrings* AHeaders) override {
    std::string body(static_cast<size_t>(AStream->GetSize()), '\0');
    // The stream may arrive with its position at the end of what was written, so it is rewound
    // before reading. Otherwise the body would stay filled with the zero bytes it was created
    // with.
    AStream->SetPosition(0);
    AStream->ReadBuffer(body.data(), static_cast<int64_t>(body.size()));
    Answers.push_back("200 " + AType + Lines(AHeaders) + "\n" + body);
  }
  // The raw answers written in one piece (pages and JSON).
  std::string Raw() {
    TBytes out = TakeOutput();
    return std::string(out.begin(), out.end());
  }
  // An empty history gives an empty string, because back() on an empty vector is undefined. A
  // prefix check on that result fails as an ordinary test failure.
  std::string Last() const { return Answers.empty() ? std::string() : Answers.back(); }

  std::vector<std::string> Answers;

 private:
  // A null list stands for an answer without extra headers. Each line gets its line feed in front,
  // so the first line feed in a record marks the end of the status text or redirect address.
  static std::string Lines(const TStrings* AHeaders) {
    std::string text;
    if (AHeaders)
      for (const std::string& line : *AHeaders) text += "\n" + line;
    return text;
  }
};

// The head ends at the first blank line, and the 4 skips its two CR LF pairs. Text without such a
// line has no body and gives an empty string.
std::string BodyOf(const std::string& ARaw) {
  const size_t at = ARaw.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : ARaw.substr(at + 4);
}

std::string Member(const std::string& AJSON, const std::string& AName) {
  TkztJSON json;
  json.Read(AJSON);
  auto node = json.GetNode(AName);
  return node ? node->GetValue() : std::string("<none>");
}

std::string QueryValue(const std::string& ALocation, const std::string& AName) {
  const size_t q = ALocation.find('?');
  if (q == std::string::npos) return {};
  return kztOAuth2Param(kztParseOAuth2Params(ALocation.substr(q + 1)), AName);
}

// A component whose clock the test moves.
class TClockedServer : public TkztHTTPComponentServer_OAuth2 {
 public:
  double SkewDays = 0;

 protected:
  // The skew is in days and fractions of a day, added to the real clock. It moves the component's
  // view of time but not the Now() used in the tests, so an expiry meant for a skewed server must
  // have the skew added by hand.
  TDateTime GetNow() const override { return Now() + SkewDays; }
};

class OAuth2Server : public ::testing::Test {
 protected:
  // The app name holds markup so that the page test can tell escaped from raw output. RegisterApp
  // fills ClientId and ClientSecret, which the helpers below put in their requests. A fatal
  // failure here makes the framework skip the test body. The handler accepts a single pair of
  // credentials, so any other password serves as a refused sign-in.
  void SetUp() override {
    ASSERT_TRUE(Server.RegisterApp("My <App>", kRedirect, ClientId, ClientSecret));
    Server.OnOAuth2Authentication = [](TkztWSConnection*, TkztHTTPOAuth2Request*,
                                       const std::string& user, const std::string& password,
                                       bool& ok) { ok = user == "alice" && password == "pw"; };
  }

  // The expectation is that the component took the request on, which holds for refusals as well.
  // The return value has just the raw bytes of a page or JSON answer; a status or redirect has to
  // be read from the connection's Last(). Paths that should be declined call DoProcessHTTP
  // directly instead.
  std::string Get(const std::string& ATarget, TRecordingConnection& AConn) {
    std::vector<std::string> lines{"GET " + ATarget + " HTTP/1.1", "Host: localhost"};
    EXPECT_TRUE(Server.DoProcessHTTP(&AConn, lines)) << ATarget;
    return AConn.Raw();
  }
  std::string Post(const std::string& AForm, TRecordingConnection& AConn) {
    // The request is a vector of lines: the head, an empty line as separator, then the form as the
    // last element.
    std::vector<std::string> lines{"POST /kzt/oauth2/token HTTP/1.1", "Host: localhost",
                                   "Content-Type: application/x-www-form-urlencoded", "", AForm};
    EXPECT_TRUE(Server.DoProcessHTTP(&AConn, lines));
    return AConn.Raw();
  }
  // The redirect address has a query of its own, so it is encoded to travel as one parameter
  // value. The scope decodes to "read write" and the state has to come back unchanged in the final
  // redirect.
  std::string AuthTarget(const std::string& AExtra = "") {
    return "/kzt/oauth2/auth?response_type=code&client_id=" + ClientId +
           "&redirect_uri=" + kztOAuth2EncodeValue(kRedirect) + "&scope=read%20write&state=xyz" +
           AExtra;
  }
  // The page's request id.
  std::string OpenPage() {
    TRecordingConnection conn;
    const std::string raw = Get(AuthTarget(), conn);
    // The marker searched for is 17 characters long, so at + 17 is the first character of the
    // hidden field's value, and 64 is the length of a request id. If no page was shown the result
    // is empty, which callers check through the id's size or a later failure.
    const size_t at = raw.find("name=\"id\" value=\"");
    return at == std::string::npos ? std::string() : raw.substr(at + 17, 64);
  }
  // The code of an accepted sign-in.
  std::string SignIn(const std::string& AId) {
    TRecordingConnection conn;
    Get("/kzt/oauth2/auth?request_type=sign-in&username=alice&password=pw&id=" + AId, conn);
    // A refused sign-in gives an empty code without special handling. "STATUS 404 Not Found" cut
    // at nine leaves "4 Not Found", which has no query, and an error redirect has a query but no
    // code parameter. At least one answer must have been recorded, since substr(9) on an empty
    // string throws.
    return QueryValue(conn.Last().substr(9, conn.Last().find('\n') - 9), "code");
  }
  // Only the code and the secret vary. The redirect address and client id stay those of the
  // registered app, so a failed exchange can be put down to one of the two arguments.
  std::string Exchange(const std::string& ACode, const std::string& ASecret) {
    TRecordingConnection conn;
    return Post("grant_type=authorization_code&code=" + ACode +
                    "&redirect_uri=" + kztOAuth2EncodeValue(kRedirect) + "&client_id=" + ClientId +
                    "&client_secret=" + ASecret,
                conn);
  }

  // The address already has a query, so the server must join its own parameters with "&" and not
  // with a second "?". The redirect checks depend on that.
  const std::string kRedirect = "https://app.example/cb?x=1";
  TClockedServer Server;
  std::string ClientId, ClientSecret;
};

}  // namespace

TEST(OAuthServerRegistry, AppsProvidersAndPendingSignIns) {
  TkztHTTPComponentServer_OAuth2 server;
  // The strings start with a known word so that both outcomes show. A successful registration
  // overwrites them with generated values, and a refused one must leave the caller's strings
  // untouched.
  std::string id = "kept", secret = "kept";
  ASSERT_TRUE(server.RegisterApp("a", "https://a/cb", id, secret));
  EXPECT_EQ(id.size(), 32u);
  EXPECT_NE(id, secret);
  std::string id2 = "kept", secret2 = "kept";
  EXPECT_FALSE(server.RegisterApp("a", "https://b/cb", id2, secret2));
  EXPECT_EQ(id2, "kept");
  EXPECT_EQ(secret2, "kept");
  // The default lifetime is in seconds. It is the same 3600 that bounds expires_in in the code
  // flow test.
  EXPECT_EQ(server.GetApp("a")->ExpiresIn, 3600);
  // The app added last wins a shared client id.
  server.GetApps().AddApp("b", "", "shared", "s1", 60, false);
  server.GetApps().AddApp("c", "", "shared", "s2", 60, false);
  EXPECT_EQ(server.GetAppByClientId("shared")->GetAppName(), "c");
  EXPECT_TRUE(server.UnRegisterApp("c"));
  EXPECT_EQ(server.GetAppByClientId("shared")->GetAppName(), "b");

  // Scopes are given one per line and come out joined by an encoded space, so "openid\nemail"
  // becomes "openid%20email" in the authorize address.
  ASSERT_TRUE(server.RegisterProvider("p", "cid", "cs", "https://p/auth", "https://p/token",
                                      "openid\nemail", "/login/p",
                                      "https://me.example:8443/cb/p?via=x"));
  // The name alone decides whether a provider is a duplicate; the different login path does not
  // help.
  EXPECT_FALSE(server.RegisterProvider("p", "", "", "", "", "", "/other", ""));
  TkztHTTPOAuthProviderRef provider = server.GetProviders().GetProvider("p");
  // Scheme, host and port are dropped from the callback address, leaving the path and query that a
  // request line would show.
  EXPECT_EQ(provider->GetCallbackQuery(), "/cb/p?via=x");
  std::vector<std::string> login{"GET /login/p HTTP/1.1"},
      callback{"GET /cb/p?via=x&code=1 HTTP/1.1"}, post{"POST /login/p HTTP/1.1"};
  EXPECT_EQ(server.GetProviderByLoginRequest(login), provider);
  // The request has "&code=1" after the registered "/cb/p?via=x". The match must allow such
  // additions, because a provider appends its code and state to the callback.
  EXPECT_EQ(server.GetProviderByCallbackRequest(callback), provider);
  // Login is matched by method as well as path, so the same path sent by POST finds no provider.
  EXPECT_EQ(server.GetProviderByLoginRequest(post), nullptr);

  // The second argument asks for creation when the id is unknown. A repeated call with the same id
  // returns the existing entry and the count stays at 1, while false just looks up and gives null
  // for "s2".
  TkztHTTPOAuthProviderClientRef pending = provider->GetClient("s1", true);
  ASSERT_TRUE(pending && pending->Client);
  EXPECT_EQ(provider->GetClient("s1", true), pending);
  EXPECT_EQ(provider->GetClients().Count(), 1);
  EXPECT_EQ(provider->GetClient("s2", false), nullptr);
  // The client asks the provider and names the callback as its redirect.
  const std::string url = pending->Client->GetAuthorizeURL();
  EXPECT_EQ(url.rfind("https://p/auth?response_type=code&client_id=cid", 0), 0u) << url;
  EXPECT_NE(url.find("redirect_uri=https://me.example:8443/cb/p%3Fvia%3Dx"), std::string::npos)
      << url;
  EXPECT_NE(url.find("scope=openid%20email"), std::string::npos) << url;
  // Unregistering frees the pending sign-ins with their clients.
  std::weak_ptr<TkztHTTPOAuthProviderClient> weak = pending;
  pending.reset();
  provider.reset();
  EXPECT_TRUE(server.UnRegisterProvider("p"));
  EXPECT_TRUE(weak.expired());
}

TEST(OAuth2ServerPieces, ParamsEscapingAndSecrets) {
  // Splitting at "&" gives six pieces, one of them empty from the "&&", and that one is dropped,
  // leaving five. Names match without regard to case, "+" becomes a space, "flag" without an
  // equals sign has an empty value, and the malformed "%ZZ" is kept as written.
  const TkztOAuth2Params params =
      kztParseOAuth2Params("A=1&&redirect_uri=https%3A%2F%2Fx%2Fcb%3Fa%3Db&scope=a+b&flag&b=%ZZ");
  ASSERT_EQ(params.size(), 5u);
  EXPECT_EQ(kztOAuth2Param(params, "a"), "1");
  EXPECT_EQ(kztOAuth2Param(params, "REDIRECT_URI"), "https://x/cb?a=b");
  EXPECT_EQ(kztOAuth2Param(params, "scope"), "a b");
  EXPECT_EQ(kztOAuth2Param(params, "flag"), "");
  EXPECT_EQ(kztOAuth2Param(params, "b"), "%ZZ");
  // The limit counts stored parameters, not separators: ten thousand empty pieces use up none of
  // it, then a and b fill it and c is left out.
  EXPECT_EQ(kztParseOAuth2Params(std::string(10000, '&') + "a=1&b=2&c=3", 2).size(), 2u);
  // The ampersand of the input becomes "&amp;" once, while those belonging to the new entities are
  // not escaped again. Both kinds of quote are covered, so the result also fits inside an
  // attribute value.
  EXPECT_EQ(kztOAuth2HTMLEscape("<script>\"a\" & 'b'</script>"),
            "&lt;script&gt;&quot;a&quot; &amp; &#39;b&#39;&lt;/script&gt;");
  EXPECT_TRUE(kztOAuth2SameSecret("abc", "abc"));
  EXPECT_FALSE(kztOAuth2SameSecret("abc", "abd"));
  EXPECT_FALSE(kztOAuth2SameSecret("abc", "abcd"));
  // Two empty strings count as equal, so a caller for whom an empty secret is unacceptable has to
  // test for that itself.
  EXPECT_TRUE(kztOAuth2SameSecret("", ""));
}

TEST_F(OAuth2Server, CodeFlowPageSignInExchangeAndRefresh) {
  TRecordingConnection page;
  const std::string raw = Get(AuthTarget(), page);
  EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  for (const char* header : {"Cache-Control: no-store", "Referrer-Policy: no-referrer",
                             "X-Frame-Options: DENY", "Content-Type: text/html"})
    EXPECT_NE(raw.find(header), std::string::npos) << header;
  // Placeholders filled, and escaped.
  EXPECT_NE(raw.find("My &lt;App&gt;"), std::string::npos);
  EXPECT_EQ(raw.find("My <App>"), std::string::npos);
  EXPECT_NE(raw.find("read write"), std::string::npos);
  EXPECT_EQ(raw.find("{%"), std::string::npos);
  // Showing the page is what puts the request in the list. OpenPage below adds a second one, and
  // the sign-in uses that second id.
  ASSERT_EQ(Server.GetRequests().Count(), 1);

  const std::string id = OpenPage();
  ASSERT_EQ(id.size(), 64u);
  TRecordingConnection signIn;
  Get("/kzt/oauth2/auth?request_type=sign-in&username=alice&password=pw&id=" + id, signIn);
  ASSERT_EQ(signIn.Answers.size(), 1u);
  const std::string redirect = signIn.Last();
  // The registered address keeps its own query.
  EXPECT_EQ(redirect.rfind("REDIRECT " + kRedirect + "&code=", 0), 0u) << redirect;
  EXPECT_NE(redirect.find("Cache-Control: no-store"), std::string::npos);
  const std::string location = redirect.substr(9, redirect.find('\n') - 9);
  const std::string code = QueryValue(location, "code");
  EXPECT_EQ(code.size(), 32u);
  // Lowering the case must change nothing, which pins the code to lowercase letters and digits or
  // other caseless characters.
  EXPECT_EQ(code, LowerCase(code));
  EXPECT_EQ(QueryValue(location, "state"), "xyz");

  const std::string answer = Exchange(code, ClientSecret);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Cache-Control: no-store"), std::string::npos);
  const std::string json = BodyOf(answer);
  EXPECT_EQ(json.find("{\"token_type\":\"Bearer\",\"access_token\":\""), 0u) << json;
  const std::string access = Member(json, "access_token");
  const std::string refresh = Member(json, "refresh_token");
  EXPECT_EQ(access.size(), 64u);
  EXPECT_EQ(refresh.size(), 64u);
  // The upper bound is the app's full lifetime. The lower one leaves ten minutes of slack for time
  // passing between issue and answer, so the test does not depend on an exact second.
  const int expiresIn = std::stoi(Member(json, "expires_in"));
  EXPECT_TRUE(expiresIn > 3000 && expiresIn <= 3600) << json;
  EXPECT_EQ(Member(json, "scope"), "read write");
  EXPECT_TRUE(Server.IsOAuth2TokenValid(nullptr, access));
  std::vector<std::string> bearer{"GET /x HTTP/1.1", "Authorization: Bearer " + access};
  EXPECT_TRUE(Server.IsOAuth2TokenValid(nullptr, bearer));

  // The access token expires; the refresh token still works, without scope
  // and with the same scope, and the old access token is gone.
  Server.SkewDays = 2;
  EXPECT_FALSE(Server.IsOAuth2TokenValid(nullptr, access));
  // Both rounds present the same refresh token, which shows that a renewal does not use it up, and
  // the answer accordingly brings no new one. The mixed case in grant_type shows that its spelling
  // is compared without regard to case.
  for (const std::string scope : {"", "&scope=read%20write"}) {
    TRecordingConnection conn;
    const std::string renewed =
        BodyOf(Post("grant_type=Refresh_Token&refresh_token=" + refresh + "&client_id=" + ClientId +
                        "&client_secret=" + ClientSecret + scope,
                    conn));
    const std::string next = Member(renewed, "access_token");
    EXPECT_EQ(next.size(), 64u) << renewed;
    EXPECT_EQ(Member(renewed, "refresh_token"), "<none>");
    EXPECT_EQ(Member(renewed, "scope"), "read write");
    EXPECT_TRUE(Server.IsOAuth2TokenValid(nullptr, next));
    EXPECT_FALSE(Server.IsOAuth2TokenValid(nullptr, access));
  }
}

TEST_F(OAuth2Server, RefusedRequestsAndErrors) {
  struct Case {
    const char* name;
    std::string target;
  } refusedPages[] = {
      {"unknown client", "/kzt/oauth2/auth?response_type=code&client_id=nobody&state=1"},
      {"no query", "/kzt/oauth2/auth"},
      {"other redirect", "/kzt/oauth2/auth?response_type=code&client_id=" + ClientId +
                             "&redirect_uri=https%3A%2F%2Fevil.example%2Fcb"},
      {"token response type", "/kzt/oauth2/auth?response_type=token&client_id=" + ClientId},
      {"unknown sign-in id",
       "/kzt/oauth2/auth?request_type=sign-in&username=alice&password=pw&id=x"},
  };
  // None of these may answer with a redirect, even where the client is known: the answer stays
  // with the browser and is not sent to the address in the request. The count after the loop
  // confirms that a refusal leaves nothing in the list.
  for (const Case& c : refusedPages) {
    TRecordingConnection conn;
    Get(c.target, conn);
    EXPECT_EQ(conn.Last().rfind("STATUS 404 Not Found", 0), 0u) << c.name << ": " << conn.Last();
    EXPECT_EQ(conn.Last().find("REDIRECT"), std::string::npos) << c.name;
  }
  EXPECT_EQ(Server.GetRequests().Count(), 0);

  // A refused sign-in spends the request: the next one only yields the error.
  const std::string id = OpenPage();
  TRecordingConnection wrong, again;
  Get("/kzt/oauth2/auth?request_type=sign-in&username=alice&password=no&id=" + id, wrong);
  EXPECT_EQ(wrong.Last().rfind("STATUS 404", 0), 0u);
  Get("/kzt/oauth2/auth?request_type=sign-in&username=alice&password=pw&id=" + id, again);
  EXPECT_EQ(again.Last().rfind("REDIRECT " + kRedirect + "&error=invalid_request", 0), 0u)
      << again.Last();
  EXPECT_EQ(Server.GetRequests().Count(), 0);

  // Token endpoint errors: 400, the OAuth error JSON, no secret echoed.
  const std::string code = SignIn(OpenPage());
  ASSERT_EQ(code.size(), 32u);
  // A wrong secret must not use up the code. The same code is exchanged successfully a few lines
  // further on, and only that success spends it.
  const std::string badSecret = Exchange(code, "guessed-secret");
  EXPECT_EQ(badSecret.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << badSecret;
  EXPECT_NE(badSecret.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_EQ(Member(BodyOf(badSecret), "error"), "invalid_request");
  EXPECT_EQ(badSecret.find("guessed-secret"), std::string::npos);
  EXPECT_EQ(badSecret.find(ClientSecret), std::string::npos);
  EXPECT_EQ(Member(BodyOf(Exchange(code, ClientSecret)), "token_type"), "Bearer");
  // A code is exchanged once.
  EXPECT_EQ(Member(BodyOf(Exchange(code, ClientSecret)), "error_description"), "Invalid request");
  // The message ends with the code that was looked up, which is empty here, hence the trailing
  // space. The expiry test sees the same message with the code filled in.
  EXPECT_EQ(Member(BodyOf(Exchange("", ClientSecret)), "error_description"),
            "Authorization Code not found ");
  TRecordingConnection other;
  const std::string unsupported = Post("grant_type=client_credentials", other);
  EXPECT_EQ(unsupported.rfind("HTTP/1.1 400", 0), 0u);
  EXPECT_EQ(Member(BodyOf(unsupported), "error"), "unsupported_grant_type");
}

TEST_F(OAuth2Server, PendingRequestsExpireAndAreCapped) {
  const std::string code = SignIn(OpenPage());
  // Eleven minutes are 11 / 1440 of a day, about 0.0076. The code is then reported as not found,
  // and the lookup also takes the stale request off the list.
  Server.SkewDays = 11.0 / (24 * 60);  // eleven minutes later
  EXPECT_EQ(Member(BodyOf(Exchange(code, ClientSecret)), "error_description"),
            "Authorization Code not found " + code);
  EXPECT_EQ(Server.GetRequests().Count(), 0);
  Server.SkewDays = 0;

  Server.GetOAuth2Options().MaxPendingRequests = 3;
  std::vector<std::string> ids;
  // With room for three, the fourth page pushes out ids[0] and the fifth ids[1], so ids[2] to
  // ids[4] remain.
  for (int i = 0; i < 5; ++i) ids.push_back(OpenPage());
  EXPECT_EQ(Server.GetRequests().Count(), 3);
  EXPECT_EQ(SignIn(ids[0]), "");  // the oldest gave way
  EXPECT_EQ(SignIn(ids[4]).size(), 32u);
}

// The sign-in address carries the request id, and whoever saw it may replay
// it with any password: that never ends a flow that handed out its code or
// tokens. Only the user's own (accepted) sign-in spends such a request.
TEST_F(OAuth2Server, UnauthenticatedSignInNeverEndsAFlowThatHandedSomethingOut) {
  auto signInAs = [&](const std::string& AId, const std::string& APassword) {
    TRecordingConnection conn;
    Get("/kzt/oauth2/auth?request_type=sign-in&username=alice&password=" + APassword + "&id=" + AId,
        conn);
    return conn.Last();
  };

  // Tokens issued: a wrong password leaves both tokens working.
  const std::string id = OpenPage();
  const std::string json = BodyOf(Exchange(SignIn(id), ClientSecret));
  const std::string access = Member(json, "access_token");
  const std::string refresh = Member(json, "refresh_token");
  ASSERT_EQ(access.size(), 64u) << json;
  // This differs from a wrong password on a fresh page, which spends the request. Here tokens have
  // been issued, so the attempt gets the same 404 but the request and both its tokens stay.
  EXPECT_EQ(signInAs(id, "guess").rfind("STATUS 404", 0), 0u);
  EXPECT_TRUE(Server.IsOAuth2TokenValid(nullptr, access));
  TRecordingConnection conn;
  const std::string renewed =
      BodyOf(Post("grant_type=refresh_token&refresh_token=" + refresh + "&client_id=" + ClientId +
                      "&client_secret=" + ClientSecret,
                  conn));
  EXPECT_EQ(Member(renewed, "access_token").size(), 64u) << renewed;

  // A code handed out but not yet exchanged: the exchange still works.
  const std::string id2 = OpenPage();
  const std::string code = SignIn(id2);
  ASSERT_EQ(code.size(), 32u);
  EXPECT_EQ(signInAs(id2, "guess").rfind("STATUS 404", 0), 0u);
  EXPECT_EQ(Member(BodyOf(Exchange(code, ClientSecret)), "token_type"), "Bearer");

  // The user's own second sign-in still spends the request (error redirect).
  const int before = Server.GetRequests().Count();
  EXPECT_EQ(signInAs(id2, "pw").rfind("REDIRECT " + kRedirect + "&error=invalid_request", 0), 0u);
  EXPECT_EQ(Server.GetRequests().Count(), before - 1);
}

// The page posts its sign-in form (the password stays out of the address);
// the form is taken by POST, and by GET as before.
TEST_F(OAuth2Server, SignInFormIsPosted) {
  TRecordingConnection page;
  const std::string raw = Get(AuthTarget(), page);
  EXPECT_NE(raw.find(R"(<form method="POST")"), std::string::npos) << raw;
  const std::string id = OpenPage();
  TRecordingConnection conn;
  // The target still has the full authorization query, yet the form's request_type decides that
  // this is a sign-in and the id in the body selects the request.
  std::vector<std::string> post{"POST " + AuthTarget() + " HTTP/1.1", "Host: localhost",
                                "Content-Type: application/x-www-form-urlencoded", "",
                                "request_type=sign-in&id=" + id + "&username=alice&password=pw"};
  ASSERT_TRUE(Server.DoProcessHTTP(&conn, post));
  const std::string location = conn.Last().substr(9, conn.Last().find('\n') - 9);
  EXPECT_EQ(QueryValue(location, "code").size(), 32u) << conn.Last();
  TRecordingConnection other;
  // The same target by GET would open a page. By POST without request_type=sign-in it is refused,
  // even with a valid id.
  std::vector<std::string> notSignIn{"POST " + AuthTarget() + " HTTP/1.1", "", "id=" + id};
  ASSERT_TRUE(Server.DoProcessHTTP(&other, notSignIn));
  EXPECT_EQ(other.Last().rfind("STATUS 404", 0), 0u);
}

// A flood of page requests gives way among itself: a flow whose user signed
// in keeps its code, and when every slot holds such a flow the newcomer is
// refused. Tokens that are never presented again still leave the list.
TEST_F(OAuth2Server, FloodsNeverEvictSignedInFlowsAndSpentTokensArePurged) {
  Server.GetOAuth2Options().MaxPendingRequests = 3;
  const std::string code = SignIn(OpenPage());
  ASSERT_EQ(code.size(), 32u);
  // The signed-in flow holds one of the three slots, so the ten pages compete for the other two
  // and the count settles at 3.
  for (int i = 0; i < 10; ++i) OpenPage();
  EXPECT_EQ(Server.GetRequests().Count(), 3);
  EXPECT_EQ(Member(BodyOf(Exchange(code, ClientSecret)), "token_type"), "Bearer");

  // Every slot taken by a signed-in flow: the page is refused, nothing evicted.
  std::vector<std::string> codes;
  // Two unsigned pages are left from the flood. The first new page takes the free slot, and the
  // next two displace those leftovers, so the loop ends with three signed-in flows holding the
  // whole allowance.
  for (int i = 0; i < 3; ++i) codes.push_back(SignIn(OpenPage()));
  for (const std::string& c : codes) ASSERT_EQ(c.size(), 32u);
  TRecordingConnection refused;
  Get(AuthTarget(), refused);
  EXPECT_EQ(refused.Last().rfind("STATUS 503", 0), 0u) << refused.Last();
  for (const std::string& c : codes)
    EXPECT_EQ(Member(BodyOf(Exchange(c, ClientSecret)), "token_type"), "Bearer");
  // Four entries with a limit of three: a request that has its tokens no longer counts as pending.
  EXPECT_EQ(Server.GetRequests().Count(), 4);  // four token pairs

  // Access tokens expired, refresh tokens still in their time: kept. Past
  // that time, a page request (no token presented) purges them all.
  Server.SkewDays = 1;
  // The new page is the fifth entry beside the four token pairs, whose one-hour access tokens
  // ended long before.
  OpenPage();
  EXPECT_EQ(Server.GetRequests().Count(), 5);
  Server.SkewDays = 31;
  OpenPage();
  EXPECT_EQ(Server.GetRequests().Count(), 1);  // the page just opened

  // An app without refresh tokens: gone once its access token expired.
  Server.GetApp("My <App>")->RefreshToken = false;
  // The server's clock is 31 days ahead, so the expiry adds those days and then an hour. Now()
  // plus one hour would already be past for the server and the token would be refused.
  ASSERT_TRUE(Server.AddToken("My <App>", "brief", Now() + 31 + 1.0 / 24, ""));
  EXPECT_EQ(Server.GetRequests().Count(), 2);
  Server.SkewDays = 32;
  ASSERT_TRUE(Server.AddToken("My <App>", "next", Now() + 33, ""));
  EXPECT_EQ(Server.GetRequests().Count(), 2);  // "brief" made room for "next"
  EXPECT_TRUE(Server.IsOAuth2TokenValid(nullptr, "next"));
}

TEST_F(OAuth2Server, TokensAddedExpiredAndChecked) {
  EXPECT_FALSE(Server.AddToken("nobody", "t", Now() + 1, ""));
  // One day has 86400 seconds, so this expiry lies one second back. Both refusals must leave the
  // list empty.
  EXPECT_FALSE(Server.AddToken("My <App>", "t", Now() - 1.0 / 86400, ""));
  EXPECT_EQ(Server.GetRequests().Count(), 0);
  ASSERT_TRUE(Server.AddToken("My <App>", "tok", Now() + 1.0 / 24, "ref"));
  EXPECT_TRUE(Server.IsOAuth2TokenValid(nullptr, "tok"));
  EXPECT_FALSE(Server.IsOAuth2TokenValid(nullptr, "tok2"));
  std::vector<std::string> noBearer{"GET / HTTP/1.1", "Authorization: Bearer "};
  EXPECT_FALSE(Server.IsOAuth2TokenValid(nullptr, noBearer));

  int revoked = 0;
  // The handler runs after the token was found valid and has the last word through its reference
  // argument. The counter proves it was called once and that the false result came from it.
  Server.OnOAuth2AfterValidateAccessToken = [&](auto*, TkztWSConnection*, TkztHTTPOAuth2Request*,
                                                bool& valid) {
    ++revoked;
    valid = false;
  };
  EXPECT_FALSE(Server.IsOAuth2TokenValid(nullptr, "tok"));
  EXPECT_EQ(revoked, 1);
  Server.OnOAuth2AfterValidateAccessToken = nullptr;
  // Cancelling takes the request out of the token check, which then reports true for whatever text
  // was passed. The handler is removed right after, since the checks below need real validation.
  Server.OnOAuth2BeforeRequest = [](auto*, TkztWSConnection*, TkztHeaderLines, bool& cancel) {
    cancel = true;
  };
  EXPECT_TRUE(Server.IsOAuth2TokenValid(nullptr, "anything"));
  Server.OnOAuth2BeforeRequest = nullptr;

  // An app without refresh tokens: its expired request leaves the list.
  std::string id, secret;
  ASSERT_TRUE(Server.RegisterApp("short", "https://s/cb", id, secret));
  Server.GetApp("short")->RefreshToken = false;
  ASSERT_TRUE(Server.AddToken("short", "brief", Now() + 1.0 / 24, ""));
  EXPECT_EQ(Server.GetRequests().Count(), 2);
  // A day later both tokens are past their hour. Checking "brief" removes its entry because
  // nothing can renew it, while "tok" stays listed: its app still allows refresh tokens. That
  // leaves a count of 1.
  Server.SkewDays = 1;
  EXPECT_FALSE(Server.IsOAuth2TokenValid(nullptr, "brief"));
  EXPECT_EQ(Server.GetRequests().Count(), 1);
  // Removal goes by the access token and works although it has expired. The second call finds
  // nothing and says so.
  EXPECT_TRUE(Server.RemoveToken("tok"));
  EXPECT_FALSE(Server.RemoveToken("tok"));
  EXPECT_EQ(Server.GetRequests().Count(), 0);
}

TEST_F(OAuth2Server, AppWithoutRefreshTokensAndOtherPaths) {
  Server.GetApp("My <App>")->RefreshToken = false;
  const std::string json = BodyOf(Exchange(SignIn(OpenPage()), ClientSecret));
  EXPECT_EQ(Member(json, "refresh_token"), "<none>") << json;
  EXPECT_EQ(Member(json, "token_type"), "Bearer");

  TRecordingConnection conn;
  std::vector<std::string> other{"GET /elsewhere HTTP/1.1"}, favicon{"GET favicon.ico HTTP/1.1"};
  // False tells the caller that the path belongs to someone else. The favicon request returns true
  // without any answer being written, so it is taken and dropped.
  EXPECT_FALSE(Server.DoProcessHTTP(&conn, other));
  EXPECT_TRUE(Server.DoProcessHTTP(&conn, favicon));
  EXPECT_TRUE(conn.Answers.empty());
  // A disabled endpoint behaves like an unknown path: the request is declined, not answered with
  // an error.
  Server.GetOAuth2Options().GetToken().Enabled = false;
  std::vector<std::string> post{"POST /kzt/oauth2/token HTTP/1.1", "", "grant_type=x"};
  EXPECT_FALSE(Server.DoProcessHTTP(&conn, post));
  // An emptied page is a 404, the request stays listed.
  Server.OnOAuth2BeforeDispatchPage = [](auto*, TkztHTTPOAuth2Request*, std::string& html) {
    html.clear();
  };
  const int before = Server.GetRequests().Count();
  TRecordingConnection page;
  Get(AuthTarget(), page);
  EXPECT_EQ(page.Last().rfind("STATUS 404", 0), 0u);
  EXPECT_EQ(Server.GetRequests().Count(), before + 1);
}

TEST(OAuth2ProviderPieces, CookieLinesRecordsAndAnswers) {
  TkztHTTPComponentServer_OAuth2_Provider provider;
  auto& cookies = provider.GetOAuth2Options().GetCookies();
  const std::string id(64, 'a');
  // With default options the lifetime, domain and same-site parts are left out altogether, not
  // written empty. The next check fixes the order in which they appear once set, with the path
  // last.
  EXPECT_EQ(provider.GetCookieLine(id),
            "set-cookie: kztOAuth2Token=" + id + "; Secure; HttpOnly; Path=/");
  cookies.Secure = false;
  cookies.MaxAge = 3600;
  cookies.Domain = "example.org";
  cookies.SameSite = "Strict";
  EXPECT_EQ(provider.GetCookieLine(id), "set-cookie: kztOAuth2Token=" + id +
                                            "; HttpOnly; Max-Age=3600; Domain=example.org; "
                                            "SameSite=Strict; Path=/");

  ASSERT_TRUE(provider.RegisterProvider("p", "c", "s", "https://p/a", "https://p/t", "", "/login",
                                        "https://me/cb"));
  TkztHTTPOAuthProviderRef p = provider.GetProviders().GetProvider("p");
  // A token that has already expired yields no record, so callers must be ready for null.
  EXPECT_EQ(provider.AddToken(p, "provider-token", "", Now() - 1.0 / 86400, ""), nullptr);
  TkztHTTPOAuth2ProviderTokenRef record =
      provider.AddToken(p, "provider-token", "read", Now() + 1.0 / 24, "r");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ID.size(), 64u);
  // The browser gets the record's id, not the provider's token. The id is what the cookie or
  // bearer header presents, and this lookup leads from it to the real token.
  EXPECT_EQ(provider.GetProviderAccessToken(record->ID), "provider-token");

  int unknown = 0;
  provider.OnOAuth2ProviderTokenUnknown = [&](auto*, TkztWSConnection*, const std::string&,
                                              TkztHTTPOAuth2ProviderResponse& r) {
    ++unknown;
    r.RedirectURL = "/login";
  };
  // Cookie first, then bearer; one refusal answer for the request.
  std::vector<std::string> withCookie{"GET /private HTTP/1.1",
                                      "Cookie: a=b; kztOAuth2Token=" + record->ID};
  std::vector<std::string> withBearer{"GET /private HTTP/1.1", "Cookie: kztOAuth2Token=nope",
                                      "Authorization: Bearer " + record->ID};
  std::vector<std::string> withNothing{"GET /private HTTP/1.1", "Cookie: kztOAuth2Token=nope",
                                       "Authorization: Bearer nope"};
  EXPECT_TRUE(provider.IsOAuth2TokenValid(nullptr, withCookie));
  // The cookie in this request is unknown, but the bearer value is good. The handler must stay
  // silent until both have failed, which the zero count confirms.
  EXPECT_TRUE(provider.IsOAuth2TokenValid(nullptr, withBearer));
  EXPECT_EQ(unknown, 0);
  TRecordingConnection conn;
  EXPECT_FALSE(provider.IsOAuth2TokenValid(&conn, withNothing));
  EXPECT_EQ(unknown, 1);
  EXPECT_EQ(conn.Last().rfind("REDIRECT /login", 0), 0u) << conn.Last();

  // An expired record fails and is gone afterwards.
  record->Expires = Now() - 1.0 / 86400;
  EXPECT_FALSE(provider.IsOAuth2TokenValid(nullptr, withCookie));
  EXPECT_EQ(unknown, 2);
  EXPECT_EQ(provider.GetTokens().Count(), 0);

  // A response nobody shaped sends nothing.
  TRecordingConnection quiet;
  TkztHTTPOAuth2ProviderResponse response;
  response.Connection = &quiet;
  response.Send();
  EXPECT_TRUE(quiet.Answers.empty());

  // Without a handler no endpoint is private.
  EXPECT_FALSE(provider.IsPrivateEndpoint("/private"));
  provider.OnOAuth2IsPrivateEndpoint = [](auto*, const std::string& e, bool& p) {
    p = e.rfind("/private", 0) == 0;
  };
  EXPECT_TRUE(provider.IsPrivateRequest(withCookie));
  provider.ClearProviders();
  // The handler still calls this path private, but with no provider registered there is nobody to
  // sign in with, so the request is treated as public.
  EXPECT_FALSE(provider.IsPrivateRequest(withCookie));
}

// Provider records that are never presented again still expire: adding a
// record drops those whose time has passed.
TEST(OAuth2ProviderPieces, ExpiredRecordsArePurgedWithoutBeingPresented) {
  class TClockedProvider : public TkztHTTPComponentServer_OAuth2_Provider {
   public:
    double SkewDays = 0;

   protected:
    TDateTime GetNow() const override { return Now() + SkewDays; }
  } provider;
  ASSERT_TRUE(provider.RegisterProvider("p", "c", "s", "https://p/a", "https://p/t", "", "/login",
                                        "https://me/cb"));
  TkztHTTPOAuthProviderRef p = provider.GetProviders().GetProvider("p");
  // The three calls pass the same token and still make three records, since each addition gets its
  // own entry.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(provider.AddToken(p, "t", "", Now() + 1.0 / 24, ""));
  EXPECT_EQ(provider.GetTokens().Count(), 3);
  provider.SkewDays = 1;
  // The expiry lies two days ahead of the real clock and so one day ahead of the skewed one. The
  // addition drops the three old records and leaves its own as the single entry.
  TkztHTTPOAuth2ProviderTokenRef kept = provider.AddToken(p, "u", "", Now() + 2, "");
  ASSERT_TRUE(kept);
  EXPECT_EQ(provider.GetTokens().Count(), 1);
  EXPECT_EQ(provider.GetProviderAccessToken(kept->ID), "u");
}

TEST(OAuth2ProviderPieces, LoginRedirectAndForeignCallbacks) {
  TkztHTTPComponentServer_OAuth2_Provider provider;
  ASSERT_TRUE(provider.RegisterProvider("p", "cid", "s", "https://p/a", "https://p/t", "read",
                                        "/login/p", "https://me/cb/p"));
  TRecordingConnection conn;
  std::vector<std::string> login{"GET /login/p HTTP/1.1", "Host: me"};
  ASSERT_TRUE(provider.DoProcessHTTP(&conn, login));
  const std::string answer = conn.Last();
  ASSERT_EQ(answer.rfind("REDIRECT https://p/a?response_type=code&client_id=cid", 0), 0u) << answer;
  const std::string location = answer.substr(9, answer.find('\n') - 9);
  // The state appears both in the address and in the cookie. The callback needs the two to agree
  // and the sign-in to be pending, and the steps below break one condition at a time.
  const std::string state = QueryValue(location, "state");
  EXPECT_EQ(state.size(), 64u);
  EXPECT_NE(answer.find("Set-Cookie: kztOAuth2State=" + state + "; Secure; HttpOnly"),
            std::string::npos)
      << answer;

  // A state no login produced is not handled.
  std::vector<std::string> forged{"GET /cb/p?code=1&state=forged HTTP/1.1",
                                  "Cookie: kztOAuth2State=forged"};
  EXPECT_FALSE(provider.DoProcessHTTP(&conn, forged));
  // The real state without the browser's cookie is refused, and spent.
  std::vector<std::string> noCookie{"GET /cb/p?code=1&state=" + state + " HTTP/1.1"};
  ASSERT_TRUE(provider.DoProcessHTTP(&conn, noCookie));
  EXPECT_EQ(conn.Last().rfind("STATUS 401 Unauthorized", 0), 0u);
  EXPECT_EQ(provider.GetProviders().GetProvider("p")->GetClients().Count(), 0);

  // Pending sign-ins are capped per provider.
  provider.GetOAuth2Options().MaxPendingSignIns = 2;
  // Each login request starts a new pending sign-in. Four of them against a limit of 2 leave two
  // entries.
  for (int i = 0; i < 4; ++i) provider.DoProcessHTTP(&conn, login);
  EXPECT_EQ(provider.GetProviders().GetProvider("p")->GetClients().Count(), 2);
}
