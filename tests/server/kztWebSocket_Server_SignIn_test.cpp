// threads
// Sign-in modes over loopback with real clients: python3-websockets for
// upgrades (credentials in a header or the path), curl for session requests
// and plain HTTP with Basic credentials.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "core/kztBase_Helpers.h"
#include "server/kztWebSocket_Server.h"
#include "tests/support/kztTestRawClient.h"
#include "tests/support/kztTestServer.h"
#include "tests/support/kztTestShell.h"
#include "tests/support/kztTestText.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using kzt::test::Contains;
using kzt::test::RunShell;
using kzt::test::ShellQuote;
using kzt::test::TRawClient;
using namespace std::chrono_literals;

// Writes each byte as two hex digits and lets kztHexToBase64 encode them, so "al" goes through as
// 616C. The loop variable is unsigned because a plain char above 0x7F could be negative, and the
// shift would then index outside kHex.
std::string Base64(const std::string& AText) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : AText) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return kztHexToBase64(hex);
}

// Credentials are judged in up to three places: the user list, OnAuthentication, which can
// overturn the list's verdict, and OnUnknownAuthentication for schemes such as Token. Tests that
// need other settings switch the server off, change them and activate it again.
class TSignInTest : public test::TLoopbackServerTest {
 protected:
  void SetUp() override {
    TLoopbackServerTest::SetUp();
    auto& auth = Server->GetAuthentication();
    auth.Enabled = true;
    auth.GetBasic().Enabled = true;
    // The password is pa:ss. Only a split at the first colon of alice:pa:ss finds it; a split at
    // the last would give the user alice:pa.
    auth.GetAuthUsers().Add("alice=pa:ss");
    auth.GetAuthUsers().Add("carol=c");
    // bob is known only to the handler; carol is in the list but refused by it.
    Server->OnAuthentication = [](TkztWSConnection*, const std::string& user,
                                  const std::string& password, bool& authenticated) {
      // For users other than bob and carol the flag is left as it came in, so the list's verdict
      // on alice stands. With a wrong password bob is left alone too, and stays refused.
      if (user == "bob" && password == "builder") authenticated = true;
      if (user == "carol") authenticated = false;
    };
    Server->OnUnknownAuthentication = [](TkztWSConnection*, const std::string& type,
                                         const std::string& data, std::string& user, std::string&,
                                         bool& authenticated) {
      // The flag is assigned whether or not the token fits. The name is set only on success, and
      // it is the one that OnMessage later reports as user=token-user.
      authenticated = type == "Token" && data == "abc";
      if (authenticated) user = "token-user";
    };
    Server->OnMessage = [](TkztWSConnection* c, const std::string&) {
      auto* server = static_cast<TkztWSConnectionServer*>(c);
      c->WriteData("user=" + server->GetAuthentication().User);
    };
    Server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
      rs.ContentType = "text/plain";
      rs.ContentText = "hello " + rq.AuthUsername;
    };
    Activate();
  }

  std::string Base() { return "127.0.0.1:" + std::to_string(Port); }
  // Opens a WebSocket, sends one text and returns what the client saw.
  std::string Upgrade(const std::string& APath, const std::string& AHeader = {}) {
    std::string command = "/usr/bin/python3 " + std::string(KZT_SOURCE_DIR) +
                          "/tests/peers/ws_peer.py client ws://" + Base() + APath + " " +
                          ShellQuote(R"([{"send":"hi"},{"recv":1},{"close":1000}])");
    if (!AHeader.empty()) command += " --header " + ShellQuote(AHeader);
    return RunShell(command + " 2>&1");
  }
  std::string Curl(const std::string& AArgs) {
    // -i puts the status line and headers in front of the body, so one string can be searched for
    // all three. --max-time keeps a silent server from hanging the test.
    return RunShell("curl -s -i --max-time 60 " + AArgs + " 2>&1");
  }
};

TEST_F(TSignInTest, EachUpgradeModeAcceptsRightCredentialsOnly) {
  struct {
    const char* Name;
    std::string Path;
    std::string Header;
    const char* User;  // signed in as; nullptr: refused
  } cases[] = {
      {"basic, password with colons", "/chat", "Authorization: Basic " + Base64("alice:pa:ss"),
       "alice"},
      {"basic, wrong password", "/chat", "Authorization: Basic " + Base64("alice:pa"), nullptr},
      {"basic, user only the handler knows", "/chat",
       "Authorization: Basic " + Base64("bob:builder"), "bob"},
      {"basic, listed user the handler refuses", "/chat",
       "Authorization: Basic " + Base64("carol:c"), nullptr},
      {"basic without a colon", "/chat", "Authorization: Basic " + Base64("alice"), nullptr},
      {"path", "/kzt/auth/url/bob/builder", "", "bob"},
      {"path, wrong password", "/kzt/auth/url/bob/build", "", nullptr},
      {"path without a password part", "/kzt/auth/url/bob", "", nullptr},
      {"unknown scheme", "/chat", "Authorization: Token abc", "token-user"},
      {"unknown scheme, refused", "/chat", "Authorization: Token abd", nullptr},
      {"no credentials", "/chat", "", nullptr},
      {"unknown session identifier", "/kzt/auth/session/" + kztNewGuid(), "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string out = Upgrade(c.Path, c.Header);
    if (c.User) {
      // The closing quote belongs to the text searched for, so a longer name that merely starts
      // with the expected one does not pass.
      EXPECT_TRUE(Contains(out, std::string(R"("data": "user=)") + c.User + "\"")) << out;
    } else {
      // The missing open event alone would also be seen if the peer script had failed to start;
      // the error event shows that it ran and was turned away.
      EXPECT_FALSE(Contains(out, R"("event": "open")")) << out;
      EXPECT_TRUE(Contains(out, R"("event": "error")")) << out;
    }
  }
}

// A raw socket is used because a WebSocket client would report only that the upgrade failed, not
// whether the server sent a status line before closing.
TEST_F(TSignInTest, RefusedUpgradeGetsNoHTTPAnswer) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(Port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request =
      "GET /chat HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: "
      "13\r\n"
      "Authorization: Basic " +
      Base64("alice:wrong") + "\r\n\r\n";
  ASSERT_EQ(send(s, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  pollfd p{s, POLLIN, 0};
  // poll bounds the wait, and it returns 1 for arriving bytes as well as for the end of the
  // stream. recv then tells them apart: 0 is an orderly close, a positive count is an answer, -1
  // an error such as a reset.
  ASSERT_EQ(poll(&p, 1, kzt::test::kEventBoundMs), 1);
  char buf[256];
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 0) << "closed without a byte";
  close(s);
}

// A plain HTTP request trades the name and password in its path for an identifier, which a later
// upgrade presents in its own path. The steps build on each other, so their order matters.
TEST_F(TSignInTest, SessionIdentifierSignsInOnceAndExpires) {
  Server->SetActive(false);
  Server->RegisterProtocol("chat");
  Activate();

  std::string refused = Curl("http://" + Base() + "/kzt/req/auth/session/alice/wrong");
  EXPECT_TRUE(Contains(refused, "HTTP/1.1 404 Not Found")) << refused;
  EXPECT_EQ(Server->GetSessionIDs().Count(), 0);

  // The lambda returns a string, so it can use only EXPECT: the ASSERT macros return without a
  // value.
  auto request = [&](const std::string& ACredentials) {
    std::string answer = Curl("http://" + Base() + "/kzt/req/auth/session/" + ACredentials);
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    size_t body = answer.find("\r\n\r\n");
    EXPECT_NE(body, std::string::npos);
    std::string rest = answer.substr(body + 4);
    // The body is the 32 characters of the identifier, a blank line, the protocol list and a line
    // end. With a shorter body substr throws, which gtest reports as a failure.
    EXPECT_EQ(rest.substr(32), "\r\n\r\n" + Server->SupportedProtocols() + "\r\n") << rest;
    return rest.substr(0, 32);
  };
  // A password with colons survives the session entry.
  const std::string id = request("alice/pa:ss");
  EXPECT_EQ(Server->GetSessionIDs().Count(), 1);
  std::string out = Upgrade("/kzt/auth/session/" + id);
  EXPECT_TRUE(Contains(out, R"("data": "user=alice")")) << out;
  out = Upgrade("/kzt/auth/session/" + id);
  EXPECT_TRUE(Contains(out, R"("event": "error")")) << "second use: " << out;

  const std::string late = request("bob/builder");
  // Moving the store's clock avoids a real wait. The identifier was handed out before now() is
  // read here, so it is at least 61 seconds old when the upgrade presents it.
  Server->GetSessionIDs().SetNowForTest(std::chrono::steady_clock::now() + 61s);
  out = Upgrade("/kzt/auth/session/" + late);
  EXPECT_TRUE(Contains(out, R"("event": "error")")) << "expired: " << out;
}

TEST_F(TSignInTest, PlainHTTPWithBasicCredentials) {
  struct {
    const char* Name;
    std::string Args;
    const char* Expect;
  } cases[] = {
      {"right password with colons", "-u alice:pa:ss", "hello alice"},
      {"user only the handler knows", "-u bob:builder", "hello bob"},
      {"wrong password", "-u alice:pa", "HTTP/1.1 401 Unauthorized"},
      {"no credentials", "", "HTTP/1.1 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // curl splits the -u value at its first colon, so alice:pa:ss sends the password pa:ss.
    std::string out = Curl(c.Args + " http://" + Base() + "/page");
    EXPECT_TRUE(Contains(out, c.Expect)) << out;
    if (Contains(c.Expect, "401")) {
      EXPECT_TRUE(Contains(out, "WWW-Authenticate: Basic realm=\"kztWebSockets 2023.2.0\"")) << out;
      EXPECT_FALSE(Contains(out, "hello")) << out;
    }
  }
}

// A close code set by the sign-in closes the link after the handshake; the
// application's connect and disconnect events never see that peer.
TEST_F(TSignInTest, RefusedWithACloseCodeNeverReachesTheConnectEvent) {
  // Events are replaced while the server is off, because a running one may call them from its own
  // threads at the same moment.
  Server->SetActive(false);
  std::atomic<int> connects{0}, disconnects{0};
  Server->OnConnect = [&](TkztWSConnection*) { ++connects; };
  Server->OnDisconnect = [&](TkztWSConnection*, int32_t) { ++disconnects; };
  Server->OnAuthentication = [](TkztWSConnection* c, const std::string& user, const std::string&,
                                bool& authenticated) {
    authenticated = user == "bob";
    if (!authenticated) static_cast<TkztWSConnectionServer*>(c)->SetAuthenticationCloseCode(4001);
  };
  Activate();

  for (const char* user : {"dave", "bob"}) {
    SCOPED_TRACE(user);
    TRawClient client(Port);
    ASSERT_TRUE(client.Connected);
    const std::string request =
        "GET /chat HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Authorization: Basic " +
        Base64(std::string(user) + ":x") + "\r\n\r\n";
    client.Send(request);
    // 0x88 is a final close frame, 0x02 its unmasked length, and 0x0FA1 is 15 * 256 + 161 = 4001,
    // the code set above.
    const std::string closeFrame = "\x88\x02\x0f\xa1";  // 4001
    const bool refused = std::string(user) == "dave";
    // Bob gets no close frame, so waiting for one would use up the full minute; his read ends with
    // the response head.
    const std::string received = client.ReadUntil(refused ? closeFrame : "\r\n\r\n", 60s);
    // Even the refused user sees 101: the close code travels in a WebSocket frame, which needs a
    // finished handshake first.
    EXPECT_TRUE(Contains(received, "HTTP/1.1 101")) << received;
    EXPECT_EQ(Contains(received, closeFrame), refused) << received;
    client.Close();
    // The server ends the link; then every event it raises has been raised.
    EXPECT_TRUE(test::WaitUntil([&] { return Server->Count() == 0; }, kzt::test::kEventBound));
  }
  EXPECT_EQ(connects.load(), 1);  // bob only
  EXPECT_EQ(disconnects.load(), 1);
}

// Accepts the one token it was given; counts the calls of either kind.
class TFixedTokenValidator : public IkztWSServerJWTValidator {
 public:
  // This form gets the header lines and is the one upgrades use; the form below gets the bare
  // token and is used by plain HTTP requests. A line has to match in full, letter case included.
  bool IsJWTTokenValid(TkztWSConnection* AConnection, TkztHeaderLines AHeaders) override {
    ++HeaderCalls;
    const std::string header = "Authorization: Bearer " + Token;
    for (size_t i = 0; i < AHeaders.Count(); ++i)
      if (AHeaders[i] == header) return AConnection != nullptr;
    return false;
  }
  bool IsJWTTokenValid(TkztWSConnection* AConnection, const std::string& AToken) override {
    ++TokenCalls;
    return AConnection != nullptr && AToken == Token;
  }
  std::string Token = "good-token";
  std::atomic<int> HeaderCalls{0};
  std::atomic<int> TokenCalls{0};
};

TEST_F(TSignInTest, BearerTokensGoToTheValidatorTheServerIsGiven) {
  TFixedTokenValidator validator;
  // Plain HTTP asks every enabled mode in turn: Basic is off here.
  Server->SetActive(false);
  Server->GetAuthentication().GetBasic().Enabled = false;
  Server->GetAuthentication().GetJWT().JWT = &validator;
  Activate();

  std::string out = Upgrade("/chat", "Authorization: Bearer good-token");
  // The quote right after the equals sign means that the user name is empty: a bearer sign-in
  // names nobody.
  EXPECT_TRUE(Contains(out, R"("data": "user=")")) << out;
  out = Upgrade("/chat", "Authorization: Bearer bad-token");
  EXPECT_TRUE(Contains(out, R"("event": "error")")) << out;
  EXPECT_EQ(validator.HeaderCalls, 2);

  EXPECT_TRUE(
      Contains(Curl("-H 'Authorization: Bearer good-token' http://" + Base() + "/page"), "hello"));
  out = Curl("-H 'Authorization: Bearer bad-token' http://" + Base() + "/page");
  EXPECT_TRUE(Contains(out, "HTTP/1.1 401")) << out;
  EXPECT_FALSE(Contains(out, "hello")) << out;
  EXPECT_EQ(validator.TokenCalls, 2);
  // Stops the server while the validator still exists: the server was given its address, and the
  // fixture is torn down only after this local is gone.
  Server->SetActive(false);
}

// An OAuth 2.0 component that accepts one bearer token, serves no endpoint
// and calls every path private.
class TFixedOAuth2Handler : public IkztWSServerOAuth2Handler {
 public:
  // False leaves the request to the server, so /page still reaches OnCommandGet once the token is
  // accepted.
  bool DoProcessHTTP(TkztWSConnection*, TkztHeaderLines) override { return false; }
  bool IsOAuth2TokenValid(TkztWSConnection*, TkztHeaderLines AHeaders) override {
    for (size_t i = 0; i < AHeaders.Count(); ++i)
      if (AHeaders[i] == "Authorization: Bearer " + Token) return true;
    return false;
  }
  bool IsOAuth2TokenValid(TkztWSConnection*, const std::string& AToken) override {
    return AToken == Token;
  }
  bool IsPrivateEndpoint(const std::string&) override { return true; }
  std::string Token = "good-token";
};

// A cleartext server whose only sign-in is an OAuth 2.0 component (the
// authorization server or the provider sign-in) asks plain HTTP requests for
// a token as its upgrades do: without one they are refused, not served.
TEST_F(TSignInTest, CleartextOAuth2OnlyServerRefusesHTTPWithoutAToken) {
  TFixedOAuth2Handler handler;
  for (bool provider : {false, true}) {
    SCOPED_TRACE(provider ? "provider sign-in" : "authorization server");
    Server->SetActive(false);
    auto& auth = Server->GetAuthentication();
    auth.GetBasic().Enabled = false;
    // Both slots are written in each round. The second would otherwise keep the handler in OAuth2
    // from the first, and the provider slot would not be tested alone.
    auth.GetOAuth().OAuth2 = provider ? nullptr : &handler;
    auth.GetOAuth().OAuth2Provider = provider ? &handler : nullptr;
    Activate();
    ASSERT_FALSE(Server->GetSSL());

    std::string out = Curl("http://" + Base() + "/page");
    EXPECT_TRUE(Contains(out, "HTTP/1.1 401")) << out;
    EXPECT_FALSE(Contains(out, "hello")) << out;
    out = Curl("-H 'Authorization: Bearer bad-token' http://" + Base() + "/page");
    EXPECT_TRUE(Contains(out, "HTTP/1.1 401")) << out;
    EXPECT_FALSE(Contains(out, "hello")) << out;
    out = Curl("-H 'Authorization: Bearer good-token' http://" + Base() + "/page");
    EXPECT_TRUE(Contains(out, "HTTP/1.1 200")) << out;
    EXPECT_TRUE(Contains(out, "hello")) << out;
    // The upgrade, as before: refused without a token.
    out = Upgrade("/chat");
    EXPECT_TRUE(Contains(out, R"("event": "error")")) << out;
  }
  // Stop first, then clear: no request may still be using the handler when the pointers change,
  // and they must not outlive it.
  Server->SetActive(false);
  Server->GetAuthentication().GetOAuth().OAuth2 = nullptr;
  Server->GetAuthentication().GetOAuth().OAuth2Provider = nullptr;
}

}  // namespace
}  // namespace kzt
