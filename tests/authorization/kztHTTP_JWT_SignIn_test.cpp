// threads
// End to end over loopback: the WebSocket client with the JWT provider signs
// in to the server that checks bearer tokens with the JWT validator; the HTTP
// client with the same provider and curl send bearer tokens over plain HTTP.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "authorization/kztHTTP_JWT_Client.h"
#include "authorization/kztHTTP_JWT_Server.h"
#include "client/kztHTTP_Client.h"
#include "client/kztWebSocket_Client.h"
#include "server/kztWebSocket_Server.h"
#include "tests/authorization/kztJWTTestKeys.h"
#include "tests/support/kztClientTestPeers.h"
#include "tests/support/kztTestServer.h"
#include "tests/support/kztTestShell.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using kzt::test::RunShell;
using namespace std::chrono_literals;
using test::ReadFixture;
using test::WaitUntil;

// The tests sign in over real loopback connections to a server that checks bearer tokens with
// Validator and has Basic switched off. SetUp prepares the keys, options and handlers before it
// activates the server. SignIn then connects one WebSocket client whose token comes from a given
// provider. It reports success only when the echo comes back marked as signed in by JWT. Callbacks
// on both sides record texts in a TEvents, which is locked and searched by prefix, so a refusal
// can be checked from the client and the server. The plain HTTP tests send their tokens to the
// same server.
class TEvents {
 public:
  void Add(const std::string& AEvent) {
    std::lock_guard<std::mutex> lock(FLock);
    FEvents.push_back(AEvent);
  }
  // rfind with position 0 can match only at the start, so "error:" finds any error whatever its
  // text. An empty prefix would match every event.
  bool Has(const std::string& APrefix) {
    std::lock_guard<std::mutex> lock(FLock);
    for (const std::string& e : FEvents)
      if (e.rfind(APrefix, 0) == 0) return true;
    return false;
  }
  std::string Dump() {
    std::lock_guard<std::mutex> lock(FLock);
    std::string out;
    for (const std::string& e : FEvents) out += e + " | ";
    return out;
  }

 private:
  std::mutex FLock;  // guards FEvents
  std::vector<std::string> FEvents;
};

// The server side shared by the tests. gtest builds a fresh fixture for each test, so events and
// key changes don't pass from one to the next.
class TJWTSignInTest : public test::TLoopbackServerTest {
 protected:
  void SetUp() override {
    // The base part must run first, as the lines below already use Server.
    TLoopbackServerTest::SetUp();
    auto& algorithms = Validator.GetJWTOptions().GetAlgorithms();
    algorithms.GetHS().Secret = "hs-secret";
    // The public half of the RSA pair whose private half the tests load, once as PKCS#1 and once
    // as PKCS#8. HS and RS are the only families given a key here.
    algorithms.GetRS().GetPublicKey().SetText(ReadFixture("rfc7515_a2_public_pkcs1.pem"));
    Validator.OnJWTAfterValidateToken = [this](auto*, TkztWSConnection*, const std::string&,
                                               const std::string&, const std::string&,
                                               const std::string& aError, bool& Valid) {
      // A refusal reads "invalid:" plus the error text. Since matching is by prefix, searching for
      // "valid" cannot pick up a refusal by mistake.
      ServerEvents.Add(std::string(Valid ? "valid" : "invalid:") + aError);
    };
    auto& auth = Server->GetAuthentication();
    auth.Enabled = true;
    auth.GetBasic().Enabled = false;
    // The server is given a pointer, so the keys and the handler set above are the ones used at
    // sign-in, and Validator must stay alive while the server runs.
    auth.GetJWT().JWT = &Validator;
    Server->OnMessage = [](TkztWSConnection* c, const std::string& AText) {
      // An unchecked cast: it holds only as long as the server passes its own connection type to
      // this handler.
      auto* server = static_cast<TkztWSConnectionServer*>(c);
      // The suffix depends on the link's own authentication type. "hello" comes back as "hello by
      // jwt" only if the token was what signed this connection in.
      c->WriteData(AText + (server->GetAuthentication().AuthType == authJWT ? " by jwt" : ""));
    };
    Server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& rs) {
      rs.ContentType = "text/plain";
      rs.ContentText = "page";
    };
    // Comes last so that options and handlers are all in place before the first client can
    // connect.
    Activate();
  }

  // Connects a client whose token comes from the provider; true when the
  // server answered a message over the signed-in link.
  bool SignIn(TkztHTTPComponentClient_JWT& AProvider, TEvents& AEvents) {
    TkztWSClient client;
    client.OnConnect = [&](TkztWSConnection*) { AEvents.Add("connect"); };
    client.OnMessage = [&](TkztWSConnection*, const std::string& AText) {
      AEvents.Add("t:" + AText);
    };
    client.OnError = [&](TkztWSConnection*, const std::string& AText) {
      AEvents.Add("error:" + AText);
    };
    client.OnException = [&](TkztWSConnection*, Exception& E) {
      AEvents.Add("exception:" + E.Message);
    };
    client.OnDisconnect = [&](TkztWSConnection*, int32_t) { AEvents.Add("disconnect"); };
    client.SetURL("ws://127.0.0.1:" + std::to_string(Port) + "/chat");
    auto& auth = client.GetAuthentication();
    auth.Enabled = true;
    auth.GetToken().Enabled = true;
    auth.GetToken().JWT = &AProvider;
    const bool connected = client.Connect(kzt::test::kEventBoundMs);
    bool answered = false;
    if (connected) {
      client.WriteData("hello");
      // The answer arrives through OnMessage after WriteData has returned, so it has to be waited
      // for. Matching the full marked text keeps a plain echo from counting.
      answered = WaitUntil([&] { return AEvents.Has("t:hello by jwt"); });
    } else {
      // The refusal reaches the client as an error or exception.
      WaitUntil([&] { return AEvents.Has("error:") || AEvents.Has("exception:"); },
                kzt::test::kEventBound);
    }
    client.Disconnect(kzt::test::kEventBoundMs);
    // Returns whether the answer came, not whether the connection was made, so a link that opens
    // but isn't marked as signed in counts as a failure.
    return answered;
  }

  TkztHTTPComponentServer_JWT Validator;
  // Collects over all sign-ins of one test, so a search can also find an entry from an earlier
  // one.
  TEvents ServerEvents;
};

TEST_F(TJWTSignInTest, ClientWithTheJWTProviderSignsInWithRS256AndHS256) {
  {
    TkztHTTPComponentClient_JWT provider;
    provider.GetJWTOptions().GetHeader().alg = jwtRS256;
    provider.GetJWTOptions().GetAlgorithms().GetRS().GetPrivateKey().SetText(
        ReadFixture("rfc7515_a2_private_pkcs1.pem"));
    provider.GetJWTOptions().RefreshTokenAfter = 60;
    TEvents events;
    EXPECT_TRUE(SignIn(provider, events)) << events.Dump();
  }
  {
    TkztHTTPComponentClient_JWT provider;
    provider.GetJWTOptions().GetHeader().alg = jwtHS256;
    provider.GetJWTOptions().GetAlgorithms().GetHS().Secret = "hs-secret";
    provider.GetJWTOptions().GetPayload().sub = "user-1";
    // A new collector for each provider, so the first client's answer cannot satisfy the wait for
    // the second.
    TEvents events;
    EXPECT_TRUE(SignIn(provider, events)) << events.Dump();
  }
  EXPECT_TRUE(ServerEvents.Has("valid")) << ServerEvents.Dump();
}

TEST_F(TJWTSignInTest, ExpiredOrWronglySignedTokensAreRefused) {
  struct Case {
    const char* name;
    std::function<void(TkztHTTP_JWT_Client_Options&)> setup;
    const char* serverError;
  } cases[] = {
      {"expired",
       [](auto& o) {
         o.GetHeader().alg = jwtHS256;
         o.GetAlgorithms().GetHS().Secret = "hs-secret";
         // This second lies in 2001. The fixture's validator reads the real clock, unlike the one
         // with a fixed time, so the claim has to be past on any run.
         o.GetPayload().exp = 1000000000;
       },
       "invalid:Invalid exp value. "},
      {"wrong secret",
       [](auto& o) {
         o.GetHeader().alg = jwtHS256;
         o.GetAlgorithms().GetHS().Secret = "guess";
       },
       "invalid:Invalid signature"},
      {"ES without a key on the server",
       [](auto& o) {
         // The token is properly signed, but the server holds no ES key, so the family counts as
         // unsupported and the error is not about the signature.
         o.GetHeader().alg = jwtES256;
         o.GetAlgorithms().GetES().GetPrivateKey().SetText(ReadFixture("ec_p_256_private.pem"));
       },
       "invalid:ES Algorithm not supported"},
  };
  for (const Case& c : cases) {
    TkztHTTPComponentClient_JWT provider;
    c.setup(provider.GetJWTOptions());
    TEvents events;
    EXPECT_FALSE(SignIn(provider, events)) << c.name << ": " << events.Dump();
    // OnConnect must not fire for a refused sign-in, so an application never takes such a link for
    // an open one.
    EXPECT_FALSE(events.Has("connect")) << c.name << ": " << events.Dump();
    // ServerEvents keeps the entries of earlier cases, so this check means something only because
    // each case expects a different error text.
    EXPECT_TRUE(ServerEvents.Has(c.serverError)) << c.name << ": " << ServerEvents.Dump();
  }
}

TEST_F(TJWTSignInTest, ProviderFailureIsReportedWithoutConnecting) {
  TkztHTTPComponentClient_JWT provider;
  provider.GetJWTOptions().GetHeader().alg = jwtRS256;  // no private key
  TEvents events;
  EXPECT_FALSE(SignIn(provider, events));
  // The provider fails while making the token, and the client passes that on through OnException
  // instead of throwing it at the caller of Connect.
  EXPECT_TRUE(events.Has("exception:JWT Error Unable to load private key")) << events.Dump();
  EXPECT_FALSE(events.Has("connect"));
}

TEST_F(TJWTSignInTest, PlainHTTPBearerTokens) {
  TkztHTTPComponentClient_JWT provider;
  provider.GetJWTOptions().GetHeader().alg = jwtHS256;
  provider.GetJWTOptions().GetAlgorithms().GetHS().Secret = "hs-secret";
  const std::string good = provider.Sign();
  // A shell fragment, not just an address: the leading space separates it from the options before
  // it, and 2>&1 brings curl's error output into the text shown on failure.
  const std::string url = " http://127.0.0.1:" + std::to_string(Port) + "/page 2>&1";
  std::string out =
      RunShell("curl -s -i --max-time 60 -H 'Authorization: Bearer " + good + "'" + url);
  EXPECT_NE(out.find("HTTP/1.1 200"), std::string::npos) << out;
  EXPECT_NE(out.find("page"), std::string::npos) << out;
  // Only tokens signed from now on use the wrong secret; the good one is already a finished text.
  provider.GetJWTOptions().GetAlgorithms().GetHS().Secret = "guess";
  out =
      RunShell("curl -s -i --max-time 60 -H 'Authorization: Bearer " + provider.Sign() + "'" + url);
  EXPECT_NE(out.find("HTTP/1.1 401"), std::string::npos) << out;
  // No Authorization header at all gets the same 401 as a badly signed token.
  out = RunShell("curl -s -i --max-time 60" + url);
  EXPECT_NE(out.find("HTTP/1.1 401"), std::string::npos) << out;
}

TEST_F(TJWTSignInTest, HTTPClientWithTheJWTProvider) {
  TkztHTTPComponentClient_JWT provider;
  provider.GetJWTOptions().GetHeader().alg = jwtRS256;
  provider.GetJWTOptions().GetAlgorithms().GetRS().GetPrivateKey().SetText(
      ReadFixture("rfc7515_a2_private_pkcs8.pem"));
  const std::string url = "http://127.0.0.1:" + std::to_string(Port) + "/page";
  {
    // RefreshTokenAfter 0: a new token for every request.
    TkztIdHTTP http;
    http.GetAuthentication().GetToken().JWT = &provider;
    EXPECT_EQ(http.Get(url), "page");
    EXPECT_EQ(http.Get(url), "page");
  }
  {
    // A provider whose tokens the server refuses: the request fails with 401.
    TkztHTTPComponentClient_JWT wrong;
    wrong.GetJWTOptions().GetHeader().alg = jwtHS256;
    wrong.GetJWTOptions().GetAlgorithms().GetHS().Secret = "guess";
    TkztIdHTTP http;
    http.GetAuthentication().GetToken().JWT = &wrong;
    try {
      http.Get(url);
      // Reached only if Get returns normally, which would otherwise let the test pass without
      // checking anything.
      ADD_FAILURE() << "no error";
    } catch (const EIdHTTPProtocolException& e) {
      EXPECT_EQ(e.ErrorCode, 401);
    }
  }
}

}  // namespace
}  // namespace kzt
