// threads: simultaneous Start calls of one provider.
// The JWT token provider: its outcomes, time claims and options.
#include "authorization/kztHTTP_JWT_Client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "authorization/kztHTTP_JWT_Classes.h"
#include "authorization/kztHTTP_JWT_Helpers.h"
#include "authorization/kztHTTP_JWT_Server.h"
#include "core/kztJSON.h"
#include "tests/authorization/kztJWTTestKeys.h"

namespace kzt {
namespace {

using test::ReadFixture;

// What a provider reported through either of its two handlers. Both add to calls, so a count of 1
// proves that one of them ran, once, and the other did not.
struct TOutcome {
  std::string type, token, error, description;
  int calls = 0;
};

// The handlers keep a reference to AOut, so it must outlive each Start of AClient.
void Attach(TkztHTTPComponentClient_JWT& AClient, TOutcome& AOut) {
  AClient.SetOnAuthToken([&AOut](TkztHTTPComponentClientAuthToken_Base* Sender,
                                 const std::string& AType, const std::string& AToken,
                                 const std::string& AData) {
    EXPECT_NE(Sender, nullptr);
    EXPECT_TRUE(AData.empty());
    AOut.type = AType;
    AOut.token = AToken;
    ++AOut.calls;
  });
  AClient.SetOnAuthTokenError([&AOut](TkztHTTPComponentClientAuthToken_Base*,
                                      const std::string& AError, const std::string& ADescription,
                                      const std::string&) {
    AOut.error = AError;
    AOut.description = ADescription;
    ++AOut.calls;
  });
}

// Returns the part of the token at AIndex, counted from 0. For "aa.bb.cc" and index 1, start moves
// to 3, the next dot is at 5 and the length is 2, giving "bb". The last part has no dot after it:
// npos minus start is then longer than what is left, and substr stops at the end. AIndex must not
// exceed the number of dots.
std::string Segment(const std::string& AToken, int AIndex) {
  size_t start = 0;
  for (int i = 0; i < AIndex; ++i) start = AToken.find('.', start) + 1;
  return AToken.substr(start, AToken.find('.', start) - start);
}

TEST(JWTClient, StartReportsABearerTokenOrTheFailure) {
  struct Case {
    const char* name;
    // Changes the options of a fresh client just before it starts.
    std::function<void(TkztHTTP_JWT_Client_Options&)> setup;
    const char* description;  // nullptr: a token
  } cases[] = {
      {"HS256", [](auto& o) { o.GetHeader().alg = jwtHS256; }, nullptr},
      {"HS256 with an empty secret",
       [](auto& o) {
         o.GetHeader().alg = jwtHS256;
         // An empty secret is a legal HMAC key, so a token is expected here and not an error.
         o.GetAlgorithms().GetHS().Secret.clear();
       },
       nullptr},
      {"RS512",
       [](auto& o) {
         o.GetHeader().alg = jwtRS512;
         o.GetAlgorithms().GetRS().GetPrivateKey().SetText(ReadFixture("rfc7515_a2_private_pkcs1.pem"));
       },
       nullptr},
      {"ES384",
       [](auto& o) {
         o.GetHeader().alg = jwtES384;
         o.GetAlgorithms().GetES().GetPrivateKey().SetText(ReadFixture("ec_p_384_private.pem"));
       },
       nullptr},
      {"no algorithm", [](auto& o) { o.GetHeader().alg = jwtNone; }, "JWT Token cannot be empty."},
      {"RS256 without a key", [](auto& o) { o.GetHeader().alg = jwtRS256; },
       "Unable to load private key"},
      {"ES256 with an RSA key",
       [](auto& o) {
         o.GetHeader().alg = jwtES256;
         // A readable key of the wrong kind: the failure comes after loading, so its text differs
         // from the one for a missing key.
         o.GetAlgorithms().GetES().GetPrivateKey().SetText(ReadFixture("rfc7515_a2_private_pkcs8.pem"));
       },
       "Unable to get EC Key"},
  };
  for (const Case& c : cases) {
    // A new client for each case, so that no key or algorithm is carried over from the case
    // before.
    TkztHTTPComponentClient_JWT client;
    // Set before setup runs, which lets the empty secret case clear it again.
    client.GetJWTOptions().GetAlgorithms().GetHS().Secret = "s";
    c.setup(client.GetJWTOptions());
    TOutcome out;
    Attach(client, out);
    // A signing failure must reach the caller through the error handler alone, never as an
    // exception out of Start.
    EXPECT_NO_THROW(client.Start()) << c.name;
    EXPECT_EQ(out.calls, 1) << c.name;
    if (c.description) {
      EXPECT_EQ(out.error, "JWT Error") << c.name;
      EXPECT_EQ(out.description, c.description) << c.name;
      EXPECT_TRUE(out.token.empty()) << c.name;
    } else {
      EXPECT_EQ(out.type, "Bearer") << c.name;
      // Two dots make three segments. The line below checks that each is base64url, with no
      // padding, line break or character of plain Base64.
      EXPECT_EQ(std::count(out.token.begin(), out.token.end(), '.'), 2) << c.name;
      EXPECT_EQ(out.token.find_first_of("=+/\r\n "), std::string::npos) << c.name;
    }
  }
}

TEST(JWTClient, TokenClaimsAsConfigured) {
  TkztHTTPComponentClient_JWT client;
  auto& o = client.GetJWTOptions();
  o.GetHeader().alg = jwtHS256;
  o.GetAlgorithms().GetHS().Secret = "k";
  o.GetPayload().iss = "me";
  // A time long past is signed as given: Sign does not judge the claims. No iat is expected below,
  // because RefreshTokenAfter is not set.
  o.GetPayload().exp = 200;
  o.GetPayload().AddKeyValue("admin", true);
  const std::string token = client.Sign();
  EXPECT_EQ(kztJWTDecodeSegment(Segment(token, 0)), R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(kztJWTDecodeSegment(Segment(token, 1)), R"({"iss":"me","exp":200,"admin":true})");
  // The signature is the HMAC of the first two segments.
  TkztHTTP_JWT_HMAC hmac;
  // The signature covers the two segments as encoded text, so they are passed as they stand in the
  // token and not decoded first.
  EXPECT_TRUE(hmac.ValidateHMAC256(Segment(token, 0), Segment(token, 1), Segment(token, 2), "k"));
}

TEST(JWTClient, RefreshTokenAfterSetsIssuedAndExpiry) {
  TkztHTTPComponentClient_JWT client;
  auto& o = client.GetJWTOptions();
  o.GetHeader().alg = jwtHS256;
  // In seconds. Setting it makes Sign fill in iat and exp itself, which the test reads back from
  // the token.
  o.RefreshTokenAfter = 3600;
  EXPECT_EQ(client.GetRefreshTokenAfter(), 3600);
  const std::string token = client.Sign();
  TkztJSON payload;
  payload.Read(kztJWTDecodeSegment(Segment(token, 1)));
  const int64_t iat = StrToInt64(payload.GetNode("iat")->GetValue());
  const int64_t exp = StrToInt64(payload.GetNode("exp")->GetValue());
  // 3601 is accepted too, for a clock that moves on to the next second between the two claims.
  EXPECT_TRUE(exp - iat == 3600 || exp - iat == 3601) << exp - iat;
  // Signing writes the new times into the client's own options, so calls on one client share that
  // state. The simultaneous test at the end depends on this.
  EXPECT_EQ(o.GetPayload().iat, iat);  // kept in the options
  EXPECT_EQ(o.GetPayload().exp, exp);
}

TEST(JWTClient, OptionsAssignCopiesClaimsKeysAndRefreshButNotCustomClaims) {
  TkztHTTP_JWT_Client_Options source, target;
  source.GetHeader().alg = jwtES512;
  source.GetHeader().kid = "k1";
  // This custom claim and the role below must not show up in the target's JSON.
  source.GetHeader().AddKeyValue("x5t", std::string("abc"));
  source.GetPayload().sub = "s";
  source.GetPayload().AddKeyValue("role", std::string("admin"));
  source.GetAlgorithms().GetHS().Secret = "secret";
  source.GetAlgorithms().GetRS().GetPrivateKey().Add("rs-line");
  source.GetAlgorithms().GetES().GetPrivateKey().Add("es-line");
  source.RefreshTokenAfter = 60;
  source.GetOpenSSL_Options().LibPath = oslpCustomPath;
  source.GetOpenSSL_Options().LibPathCustom = "/opt/ssl/";
  target.Assign(source);
  EXPECT_EQ(target.GetHeader().GetJSONText(), R"({"alg":"ES512","typ":"JWT","kid":"k1"})");
  EXPECT_EQ(target.GetPayload().GetJSONText(), R"({"sub":"s"})");
  EXPECT_EQ(target.GetAlgorithms().GetHS().Secret, "secret");
  // The key is held as lines, and reading it as text ends each one with CR LF, the last one
  // included.
  EXPECT_EQ(target.GetAlgorithms().GetRS().GetPrivateKey().GetText(), "rs-line\r\n");
  EXPECT_EQ(target.GetAlgorithms().GetES().GetPrivateKey().GetText(), "es-line\r\n");
  EXPECT_EQ(target.RefreshTokenAfter, 60);
  EXPECT_EQ(target.GetOpenSSL_Options().LibPathCustom, "/opt/ssl/");
  // Taken from fresh options, not from target: it fixes the default API version.
  EXPECT_EQ(TkztHTTP_JWT_Client_Options().GetOpenSSL_Options().APIVersion, oslAPI_3_0);
}

// With RefreshTokenAfter set, each Start rewrites iat and exp in the one payload while other
// threads sign from it. A token put together from two calls' data would fail validation, so the
// test counts the reported and the valid tokens separately.
TEST(JWTClient, SimultaneousStartsEachReportAWholeValidToken) {
  TkztHTTPComponentClient_JWT client;
  auto& o = client.GetJWTOptions();
  o.GetHeader().alg = jwtHS256;
  o.GetAlgorithms().GetHS().Secret = "shared";
  o.RefreshTokenAfter = 600;
  TkztHTTPComponentServer_JWT validator;
  // Must equal the client's secret, or no token would validate.
  validator.GetJWTOptions().GetAlgorithms().GetHS().Secret = "shared";
  // Atomic because the handler can run on several of the threads at once.
  std::atomic<int> valid{0}, reported{0};
  client.SetOnAuthToken([&](TkztHTTPComponentClientAuthToken_Base*, const std::string&,
                            const std::string& AToken, const std::string&) {
    ++reported;
    if (validator.IsJWTTokenValid(nullptr, AToken)) ++valid;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) client.Start();
    });
  // The counts are read right after the joins, so each report has to be made before its Start
  // returns. Four threads with 50 calls each give the 200 expected.
  for (auto& t : threads) t.join();
  EXPECT_EQ(reported, 200);
  EXPECT_EQ(valid, 200);
}

}  // namespace
}  // namespace kzt
