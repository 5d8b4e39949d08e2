// threads: validation from several connection threads at once.
// The bearer-token validator: every algorithm of the three families, the
// events, the time claims, and a corpus of forged tokens that must all be
// refused.
#include "authorization/kztHTTP_JWT_Server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "authorization/kztHTTP_JWT_Client.h"
#include "authorization/kztHTTP_JWT_Helpers.h"
#include "tests/authorization/kztJWTTestKeys.h"

namespace kzt {
namespace {

using test::Bytes;
using test::ReadFixture;

// These tests drive the bearer-token validator with its clock pinned to one known second. Tokens
// come from two makers: MakeToken signs through the client component, while HSToken wraps any
// header and payload text, valid JSON or not, in a correct HS256 signature. They then go either to
// Validate, which checks the signature and hands back the decoded texts, or to IsJWTTokenValid,
// which also raises the events and checks the time claims. ConfigureAll loads the keys that match
// MakeToken's, so a refusal comes from what a test changed.
constexpr int64_t kNow = 1700000000;

// The current time is fixed, so claims at and around it can be checked.
class TFixedClockValidator : public TkztHTTPComponentServer_JWT {
 public:
  // The claims in the tests are written relative to this value: an exp of 1699999999 ended one
  // second ago, 1700000000 is the current second, and 1700000001 is still to come.
  int64_t Now = kNow;

 protected:
  int64_t CurrentUnixTime() const override { return Now; }
};

// Shared by ConfigureAll, MakeToken and HSToken's default argument, so a token made without naming
// a secret matches a validator set up by ConfigureAll.
const char* kSecret = "server-secret";

// Replaces whatever lines the list held, so a second call swaps the key instead of adding another
// PEM block after the first.
void SetLines(TStringList& AList, const std::string& APEM) {
  AList.SetText(APEM);
}

// A validator that knows all three families' keys.
void ConfigureAll(TkztHTTPComponentServer_JWT& AValidator) {
  // Held by reference, so the keys land in the validator's own options. With a plain auto the
  // edits would go to a copy and be lost.
  auto& algorithms = AValidator.GetJWTOptions().GetAlgorithms();
  algorithms.GetHS().Secret = kSecret;
  SetLines(algorithms.GetRS().GetPublicKey(), ReadFixture("rfc7515_a2_public_spki.pem"));
  SetLines(algorithms.GetES().GetPublicKey(), ReadFixture("ec_p_256_public.pem"));
}

// Signs a token with the JWT client.
std::string MakeToken(TkztHTTP_JWT_Algorithm AAlg,
                      const std::function<void(TkztHTTP_JWT_Client_Options&)>& AClaims = {}) {
  TkztHTTPComponentClient_JWT client;
  auto& options = client.GetJWTOptions();
  options.GetHeader().alg = AAlg;
  options.GetPayload().sub = "user-1";
  options.GetAlgorithms().GetHS().Secret = kSecret;
  // An ES algorithm is tied to one curve: ES256 to P-256, ES384 to P-384 and ES512 to P-521. HS
  // and RS tokens fall through to the P-256 key, which their signatures don't use.
  const char* ecKey = AAlg == jwtES384   ? "ec_p_384_private.pem"
                      : AAlg == jwtES512 ? "ec_p_521_private.pem"
                                         : "ec_p_256_private.pem";
  options.GetAlgorithms().GetRS().GetPrivateKey().SetText(
      ReadFixture("rfc7515_a2_private_pkcs8.pem"));
  options.GetAlgorithms().GetES().GetPrivateKey().SetText(ReadFixture(ecKey));
  // Runs after the defaults are set, so a caller can override any of them as well as add claims.
  // The test for an empty function is needed because calling one throws std::bad_function_call.
  if (AClaims) AClaims(options);
  return client.Sign();
}

// Header, payload and signature segments of a token.
std::vector<std::string> Split(const std::string& AToken) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = AToken.find('.', start);
    // On the last segment dot is npos, and dot - start becomes a huge count that substr cuts to
    // the end of the text. For "a.b" the loop pushes "a", moves start to 2, finds no dot, pushes
    // "b" and returns. An empty text gives one empty part, and a trailing dot gives an empty last
    // part.
    parts.push_back(AToken.substr(start, dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

std::string HMAC256(const std::string& AInput, const std::string& ASecret) {
  TkztHTTP_JWT_HMAC hmac;
  return kztEncodeBase64URL(test::Text(hmac.SignHMAC256(Bytes(AInput), Bytes(ASecret))));
}

// A token with the given JSON texts, HS256-signed with the secret.
std::string HSToken(const std::string& AHeader, const std::string& APayload,
                    const std::string& ASecret = kSecret) {
  // The signature covers the encoded segments joined by a dot, not the JSON itself. Nothing checks
  // the texts, so a header such as {"alg":["HS256"]} still gets a correct signature, and its
  // refusal can't be put down to a bad HMAC.
  const std::string input = kztEncodeBase64URL(AHeader) + "." + kztEncodeBase64URL(APayload);
  return input + "." + HMAC256(input, ASecret);
}

TEST(JWTServer, EveryAlgorithmRoundTripsFromTheClient) {
  TFixedClockValidator validator;
  ConfigureAll(validator);
  // Relies on the enum running without gaps from jwtHS256 to jwtES512. The order matters too: the
  // ES public key is replaced on reaching ES384 and ES512 and never put back, so ES256 has to come
  // before them.
  for (int i = jwtHS256; i <= jwtES512; ++i) {
    const auto alg = static_cast<TkztHTTP_JWT_Algorithm>(i);
    const std::string name = kztGetJWTAlgorithmName(alg);
    // ES384 and ES512 need keys on their own curves.
    if (alg == jwtES384)
      SetLines(validator.GetJWTOptions().GetAlgorithms().GetES().GetPublicKey(),
               ReadFixture("ec_p_384_public.pem"));
    if (alg == jwtES512)
      SetLines(validator.GetJWTOptions().GetAlgorithms().GetES().GetPublicKey(),
               ReadFixture("ec_p_521_public.pem"));
    const std::string token = MakeToken(alg);
    std::string header, payload, error;
    EXPECT_TRUE(validator.Validate(token, header, payload, error)) << name << " " << error;
    // The raw literals are split around the name, giving {"alg":"HS256","typ":"JWT"} in the first
    // round. The texts are compared exactly, so a change in member order or spacing on the client
    // side fails here.
    EXPECT_EQ(header, R"({"alg":")" + name + R"(","typ":"JWT"})");
    // With only sub set, the client adds no iat, nbf or exp, so the time checks have nothing to
    // refuse in the calls below.
    EXPECT_EQ(payload, R"({"sub":"user-1"})");
    EXPECT_TRUE(validator.IsJWTTokenValid(nullptr, token)) << name;
    // The other overload takes a whole request head, so it must find the Authorization line and
    // strip the Bearer prefix before it reaches the same checks.
    TStringList lines;
    lines.Add("GET /chat HTTP/1.1");
    lines.Add("Authorization: Bearer " + token);
    EXPECT_TRUE(validator.IsJWTTokenValid(nullptr, TkztHeaderLines(lines))) << name;
  }
}

TEST(JWTServer, ForgedAndMalformedTokensAreRefused) {
  // Both base tokens are good. Most cases below change one thing in them, such as a segment, a
  // character or a dot, so that one change is what must cause the refusal.
  const std::string hs = MakeToken(jwtHS256);
  const std::vector<std::string> p = Split(hs);
  const std::string es = MakeToken(jwtES256);
  const std::vector<std::string> e = Split(es);
  const std::string pem = ReadFixture("rfc7515_a2_public_spki.pem");
  const std::string rsPayload = R"({"sub":"admin"})";
  // ES256 signature bytes laid out as ES384 (96 bytes).
  std::string esSignature;
  // An assertion rather than an expectation, because the substr calls below need the decoded
  // bytes: a P-256 signature is 64 bytes, 32 for each of its two numbers.
  ASSERT_TRUE(kztDecodeBase64URLStrict(e[2], esSignature));
  // Each 32-byte number gets 16 leading zero bytes, so 16 + 32 + 16 + 32 = 96. The numbers keep
  // their values, so only a check of the length against the algorithm can tell this signature from
  // the good one.
  const std::string esLonger = std::string(16, '\0') + esSignature.substr(0, 32) +
                               std::string(16, '\0') + esSignature.substr(32);
  // The last character of a 22-byte header carries 4 unused bits; setting
  // one gives a second text of the same bytes.
  std::string headerPadded = kztEncodeBase64URL(R"({"alg":"HS256","x":1})");
  headerPadded.back() = static_cast<char>(headerPadded.back() + 1);

  // The rsOnly cases guard against mixing key families: a public key is known to everyone, so
  // neither its PEM text nor an empty secret may pass as an HMAC key when the header asks for
  // HS256. In the cut ES case, 80 of the 86 signature characters remain, which decode to 60 bytes
  // instead of 64.
  struct Case {
    const char* name;
    std::string token;
    bool rsOnly;  // the validator knows only the RS key
  } cases[] = {
      {"HS256 with an empty key on an RS-only server", HSToken(R"({"alg":"HS256"})", rsPayload, ""),
       true},
      {"HS256 signed with the RS public key's PEM", HSToken(R"({"alg":"HS256"})", rsPayload, pem),
       true},
      {"alg none, empty signature", kztEncodeBase64URL(R"({"alg":"none"})") + "." + p[1] + ".",
       false},
      {"no alg", HSToken(R"({"typ":"JWT"})", rsPayload), false},
      {"alg not a text", HSToken(R"({"alg":["HS256"]})", rsPayload), false},
      {"stripped signature", p[0] + "." + p[1] + ".", false},
      {"lower-case alg", HSToken(R"({"alg":"hs256"})", rsPayload), false},
      {"two segments", p[0] + "." + p[1], false},
      {"four segments", hs + ".", false},
      {"blank inside", p[0] + "." + p[1] + " ." + p[2], false},
      {"trailing blank", hs + " ", false},
      {"quote inside", "\"" + hs + "\"", false},
      {"control character", p[0] + "." + p[1] + "\t." + p[2], false},
      {"padded signature", hs + "=", false},
      {"padded payload", p[0] + "." + p[1] + "==." + p[2], false},
      {"standard alphabet", p[0] + "." + p[1] + "." + p[2] + "+/", false},
      {"header with stray bits",
       headerPadded + "." + p[1] + "." + HMAC256(headerPadded + "." + p[1], kSecret), false},
      {"repeated alg member", HSToken(R"({"alg":"HS256","alg":"none"})", rsPayload), false},
      // Names are compared as JSON parsers read them: an escaped letter
      // names the same claim.
      {"expired exp with an escaped letter", HSToken(R"({"alg":"HS256"})", R"({"e\u0078p":1})"),
       false},
      {"escaped exp repeats exp",
       HSToken(R"({"alg":"HS256"})", R"({"exp":1800000000,"\u0065xp":1})"), false},
      {"header not JSON", HSToken(R"(alg=HS256)", rsPayload), false},
      {"payload not JSON", HSToken(R"({"alg":"HS256"})", "{sub:1}"), false},
      {"wrong ES length", e[0] + "." + e[1] + "." + kztEncodeBase64URL(esLonger), false},
      {"ES signature cut", e[0] + "." + e[1] + "." + e[2].substr(0, 80), false},
      {"signature of another token", p[0] + "." + kztEncodeBase64URL(rsPayload) + "." + p[2],
       false},
      {"empty", "", false},
      {"only dots", "..", false},
  };
  // Each case gets its own validator, so no key or setting carries over from the one before.
  for (const Case& c : cases) {
    TFixedClockValidator validator;
    if (c.rsOnly)
      SetLines(validator.GetJWTOptions().GetAlgorithms().GetRS().GetPublicKey(), pem);
    else
      ConfigureAll(validator);
    // No exception handler is set here, so this also shows that malformed tokens come back as
    // false and don't throw out of IsJWTTokenValid.
    EXPECT_FALSE(validator.IsJWTTokenValid(nullptr, c.token)) << c.name;
  }
  // The ES token itself is valid; a key on another curve refuses it.
  TFixedClockValidator validator;
  ConfigureAll(validator);
  // The counterpart to the ES cases above: the unedited token passes with these keys, so those
  // cases were refused for their edits and not for a wrong key.
  EXPECT_TRUE(validator.IsJWTTokenValid(nullptr, es));
  SetLines(validator.GetJWTOptions().GetAlgorithms().GetES().GetPublicKey(),
           ReadFixture("ec_p_384_public.pem"));
  EXPECT_FALSE(validator.IsJWTTokenValid(nullptr, es));
}

TEST(JWTServer, ErrorTextsAndExceptionsReachTheEvents) {
  // Each row fills either error or exception and leaves the other nullptr, as a token ends in the
  // after event or in the exception event, not in both. An empty error means the token is
  // accepted. An empty exception means one must be raised but its message isn't compared.
  struct Case {
    const char* name;
    std::string token;
    std::function<void(TkztHTTPComponentServer_JWT&)> setup;
    const char* error;      // aError of OnJWTAfterValidateToken; nullptr: not raised
    const char* exception;  // message of OnJWTException; nullptr: not raised
  } cases[] = {
      {"two segments", "abc.def", {}, nullptr, "JWT is invalid, cannot be splitted."},
      {"alg none", HSToken(R"({"alg":"none"})", "{}"), {}, nullptr, "JWT cannot be validated"},
      {"no alg", HSToken(R"({})", "{}"), {}, nullptr, "JWT cannot be validated"},
      {"HS disabled", HSToken(R"({"alg":"HS256"})", "{}"),
       [](auto& v) { v.GetJWTOptions().GetAlgorithms().GetHS().Enabled = false; },
       "HS Algorithm not supported", nullptr},
      {"RS disabled", MakeToken(jwtRS256),
       [](auto& v) { v.GetJWTOptions().GetAlgorithms().GetRS().Enabled = false; },
       "RS Algorithm not supported", nullptr},
      {"ES disabled", MakeToken(jwtES256),
       [](auto& v) { v.GetJWTOptions().GetAlgorithms().GetES().Enabled = false; },
       "ES Algorithm not supported", nullptr},
      {"ES without a key", MakeToken(jwtES256),
       [](auto& v) { v.GetJWTOptions().GetAlgorithms().GetES().GetPublicKey().Clear(); },
       "ES Algorithm not supported", nullptr},
      {"wrong secret",
       HSToken(R"({"alg":"HS256"})", "{}", "other"),
       {},
       "Invalid signature",
       nullptr},
      {"expired a second ago",
       HSToken(R"({"alg":"HS256"})", R"({"exp":1699999999})"),
       {},
       "Invalid exp value. ",
       nullptr},
      {"expires this second",
       HSToken(R"({"alg":"HS256"})", R"({"exp":1700000000})"),
       {},
       "",
       nullptr},
      {"issued and valid only in the future",
       HSToken(R"({"alg":"HS256"})", R"({"iat":1700000001,"nbf":1700000002,"exp":1800000000})"),
       {},
       "Invalid iat value. Invalid nbf value. ",
       nullptr},
      {"future claims not checked when switched off",
       HSToken(R"({"alg":"HS256"})", R"({"iat":1700000001,"nbf":1700000002,"exp":1})"),
       [](auto& v) {
         // An exp of 1 is long past and the other two claims lie in the future, so leaving on any
         // one of the three switches would put a text in the error and refuse the token.
         auto& c = v.GetJWTOptions().GetValidations();
         c.Issued = c.NotBefore = c.Expiration = false;
       },
       "", nullptr},
      {"exp not a number",
       HSToken(R"({"alg":"HS256"})", R"({"exp":"1800000000"})"),
       {},
       nullptr,
       "'1800000000' is not a valid integer value"},
      {"exp a fraction", HSToken(R"({"alg":"HS256"})", R"({"exp":1800000000.5})"), {}, nullptr, ""},
  };
  for (const Case& c : cases) {
    TFixedClockValidator validator;
    ConfigureAll(validator);
    // Runs after ConfigureAll, because several rows take away a key or switch off a family that it
    // has just set up.
    if (c.setup) c.setup(validator);
    bool after = false, signatureEvent = false;
    // The marker tells an exception event with an empty message apart from no event at all, which
    // an empty starting text could not do.
    std::string error, exception = "(none)";
    validator.OnJWTAfterValidateToken = [&](auto*, TkztWSConnection*, const std::string&,
                                            const std::string&, const std::string&,
                                            const std::string& aError, bool&) {
      after = true;
      error = aError;
    };
    validator.OnJWTBeforeValidateSignature = [&](auto*, TkztWSConnection*, const std::string&,
                                                 const std::string&,
                                                 std::string&) { signatureEvent = true; };
    validator.OnJWTException = [&](auto*, TkztWSConnection*, Exception& E) {
      exception = E.Message;
    };
    const bool valid = validator.IsJWTTokenValid(nullptr, c.token);
    // The null test must come first: building a std::string from nullptr is undefined. The whole
    // expression is true only for rows whose error is the empty text, which are the accepted ones.
    EXPECT_EQ(valid, c.error && std::string(c.error).empty()) << c.name;
    // Rows that end in an exception must not reach the after event, so a handler there never sees
    // a verdict for a token that could not be read.
    EXPECT_EQ(after, c.error != nullptr) << c.name;
    if (c.error) {
      EXPECT_EQ(error, c.error) << c.name;
    }
    // The second half looks at the first character, so the row with an empty message skips this
    // comparison and is covered by the weaker check below.
    if (c.exception && *c.exception) {
      EXPECT_EQ(exception, c.exception) << c.name;
    }
    if (c.exception) {
      EXPECT_NE(exception, "(none)") << c.name;
    }
    // The row's name takes part in the test here: dropping "disabled" from it would silently drop
    // this check. The ES row without a key isn't covered, since its name lacks the word.
    if (std::string(c.name).find("disabled") != std::string::npos) {
      EXPECT_FALSE(signatureEvent) << c.name;  // refused before any signature check
    }
  }
}

TEST(JWTServer, EventsCanAcceptCancelOverrideAndSwapTheKey) {
  TFixedClockValidator validator;
  ConfigureAll(validator);
  // Signed with a secret the validator does not hold, so it is refused until a handler supplies
  // that secret.
  const std::string other = HSToken(R"({"alg":"HS256"})", R"({"sub":"x"})", "swapped");
  TStringList noAuth;
  noAuth.Add("GET / HTTP/1.1");
  // Counts the before, after and exception events together. A count of zero therefore shows that
  // the request was settled before token validation began.
  int events = 0;
  validator.OnJWTBeforeValidateToken = [&](auto*, TkztWSConnection*, const std::string&, bool&) {
    ++events;
  };
  validator.OnJWTException = [&](auto*, TkztWSConnection*, Exception&) { ++events; };
  validator.OnJWTAfterValidateToken = [&](auto*, TkztWSConnection*, const std::string&,
                                          const std::string&, const std::string&,
                                          const std::string&, bool&) { ++events; };
  // No Authorization line: False, and no event but the request event.
  bool requestEvent = false;
  validator.OnJWTBeforeRequest = [&](auto*, TkztWSConnection*, TkztHeaderLines, bool&) {
    requestEvent = true;
  };
  EXPECT_FALSE(validator.IsJWTTokenValid(nullptr, TkztHeaderLines(noAuth)));
  EXPECT_TRUE(requestEvent);
  EXPECT_EQ(events, 0);
  // The request event's Cancel accepts the request unchecked.
  validator.OnJWTBeforeRequest = [](auto*, TkztWSConnection*, TkztHeaderLines, bool& Cancel) {
    Cancel = true;
  };
  EXPECT_TRUE(validator.IsJWTTokenValid(nullptr, TkztHeaderLines(noAuth)));
  EXPECT_EQ(events, 0);
  // Cleared so that the accepting handler can't influence the checks that follow.
  validator.OnJWTBeforeRequest = nullptr;

  // The key swapped before the signature check.
  EXPECT_FALSE(validator.IsJWTTokenValid(nullptr, other));
  // The handler sees the decoded header and payload and may overwrite the key through Secret. The
  // token refused just above now verifies, so the check uses the value left there.
  validator.OnJWTBeforeValidateSignature = [](auto*, TkztWSConnection*, const std::string& aHeader,
                                              const std::string& aPayload, std::string& Secret) {
    EXPECT_EQ(aHeader, R"({"alg":"HS256"})");
    EXPECT_EQ(aPayload, R"({"sub":"x"})");
    Secret = "swapped";
  };
  EXPECT_TRUE(validator.IsJWTTokenValid(nullptr, other));
  // A swapped secret that is a PEM text is refused.
  validator.OnJWTBeforeValidateSignature = [](auto*, TkztWSConnection*, const std::string&,
                                              const std::string&, std::string& Secret) {
    Secret = ReadFixture("rfc7515_a2_public_spki.pem");
  };
  // The token is signed with exactly the PEM text the handler supplies, so the HMAC itself would
  // match. The refusal must come from the rule on what may serve as a secret.
  EXPECT_FALSE(validator.IsJWTTokenValid(
      nullptr, HSToken(R"({"alg":"HS256"})", "{}", ReadFixture("rfc7515_a2_public_spki.pem"))));
  validator.OnJWTBeforeValidateSignature = nullptr;

  // The after event overrides the verdict either way.
  validator.OnJWTAfterValidateToken = [](auto*, TkztWSConnection*, const std::string&,
                                         const std::string&, const std::string&, const std::string&,
                                         bool& Valid) { Valid = !Valid; };
  // The secret is no longer swapped, so this token fails its signature check and the handler turns
  // that false into true.
  EXPECT_TRUE(validator.IsJWTTokenValid(nullptr, other));
  // A good token is turned down the same way. It also shows that the earlier swaps didn't stick:
  // the configured secret must still verify this token for the handler to have a true to reverse.
  EXPECT_FALSE(validator.IsJWTTokenValid(nullptr, MakeToken(jwtHS256)));
  validator.OnJWTAfterValidateToken = nullptr;

  // Cancel before validation refuses a good token.
  validator.OnJWTBeforeValidateToken = [](auto*, TkztWSConnection*, const std::string&,
                                          bool& Cancel) { Cancel = true; };
  // Cancel has the opposite effect here from the request event: there it let the request through,
  // while here it refuses a token that would have passed.
  EXPECT_FALSE(validator.IsJWTTokenValid(nullptr, MakeToken(jwtHS256)));
}

TEST(JWTServer, ValidateRaisesAndTooLongTokensAreRefused) {
  TFixedClockValidator validator;
  ConfigureAll(validator);
  // Starts with a stale text so the check below can show that Validate clears it even when it ends
  // by raising.
  std::string header, payload, error = "old";
  // Called directly, Validate lets the exception out to the caller. IsJWTTokenValid reports the
  // same kind of token through OnJWTException and returns false.
  EXPECT_THROW(validator.Validate("a.b", header, payload, error), Exception);
  EXPECT_TRUE(error.empty());
  EXPECT_FALSE(
      validator.Validate(HSToken(R"({"alg":"HS256"})", "{}", "x"), header, payload, error));
  // The payload is filled in although the signature failed, so only the return value says whether
  // its contents can be relied on.
  EXPECT_EQ(payload, "{}");
  // Validate checks the signature only: an expired token passes it.
  EXPECT_TRUE(
      validator.Validate(HSToken(R"({"alg":"HS256"})", R"({"exp":1})"), header, payload, error));
  // Base64 turns three bytes into four characters, so 20000 bytes of padding alone make a token of
  // more than 26,000 characters. It is correctly signed, and raising MaxTokenLength below is
  // enough to have it accepted.
  const std::string big = MakeToken(jwtHS256, [](TkztHTTP_JWT_Client_Options& o) {
    o.GetPayload().AddKeyValue("pad", std::string(20000, 'x'));
  });
  EXPECT_FALSE(validator.IsJWTTokenValid(nullptr, big));
  validator.MaxTokenLength = 100000;
  EXPECT_TRUE(validator.IsJWTTokenValid(nullptr, big));
}

TEST(JWTServer, ThreadsValidateAtOnceFromFirstUse) {
  // Keys the caches have not seen yet (an extra line ending), so the threads
  // also race to parse and set them up.
  TFixedClockValidator validator;
  auto& algorithms = validator.GetJWTOptions().GetAlgorithms();
  algorithms.GetHS().Secret = kSecret;
  SetLines(algorithms.GetRS().GetPublicKey(), ReadFixture("rfc7515_a2_public_spki.pem") + "\n\n");
  SetLines(algorithms.GetES().GetPublicKey(), ReadFixture("ec_p_256_public.pem") + "\n\n");
  // Signed before the threads start, so the threads only read these texts and the race is confined
  // to the shared validator.
  const std::string tokens[] = {MakeToken(jwtHS256), MakeToken(jwtRS256), MakeToken(jwtES256)};
  std::string forged = tokens[1];
  // The third character from the end carries signature bits only, whereas the last one may also
  // hold unused bits. Choosing between 'A' and 'B' makes sure the character really changes.
  forged[forged.size() - 3] = forged[forged.size() - 3] == 'A' ? 'B' : 'A';
  std::atomic<int> accepted{0}, refused{0};
  std::vector<std::thread> threads;
  // The lambda takes t by value because the loop goes on changing it while the threads run. The
  // validator, tokens and counters are shared by reference.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        // Adding t makes the threads start on different algorithms: thread 0 begins with HS256,
        // thread 1 with RS256, thread 2 with ES256 and thread 3 with HS256 again.
        if (validator.IsJWTTokenValid(nullptr, tokens[(i + t) % 3])) ++accepted;
        if (!validator.IsJWTTokenValid(nullptr, forged)) ++refused;
      }
    });
  // The counters may only be compared once every thread has ended, and the locals the threads
  // refer to must outlive them.
  for (auto& t : threads) t.join();
  // 4 threads times 60 rounds give 240. One wrong verdict in either direction makes a count fall
  // short.
  EXPECT_EQ(accepted, 240);
  EXPECT_EQ(refused, 240);
}

TEST(JWTServer, OptionsAssignCopiesEveryGroup) {
  TkztHTTP_JWT_Server_Options source, target;
  // The fields set here differ from their defaults, so one that Assign leaves out shows up in the
  // target.
  source.GetValidations().Expiration = false;
  source.GetValidations().NotBefore = false;
  source.GetAlgorithms().GetHS().Enabled = false;
  source.GetAlgorithms().GetHS().Secret = "s";
  source.GetAlgorithms().GetRS().GetPublicKey().Add("rs");
  source.GetAlgorithms().GetES().Enabled = false;
  source.GetAlgorithms().GetES().GetPublicKey().Add("es");
  target.Assign(source);
  EXPECT_FALSE(target.GetValidations().Expiration);
  // Issued and the RS switch were left alone in the source, so they must still be true and not be
  // swept along with their neighbours.
  EXPECT_TRUE(target.GetValidations().Issued);
  EXPECT_FALSE(target.GetValidations().NotBefore);
  EXPECT_FALSE(target.GetAlgorithms().GetHS().Enabled);
  EXPECT_EQ(target.GetAlgorithms().GetHS().Secret, "s");
  EXPECT_TRUE(target.GetAlgorithms().GetRS().Enabled);
  // GetText ends each line with CR LF, the last one included, hence "rs\r\n" for a single added
  // line.
  EXPECT_EQ(target.GetAlgorithms().GetRS().GetPublicKey().GetText(), "rs\r\n");
  EXPECT_EQ(target.GetAlgorithms().GetES().GetPublicKey().GetText(), "es\r\n");
  TkztHTTPComponentServer_JWT validator;
  validator.SetJWTOptions(source);
  EXPECT_EQ(validator.GetJWTOptions().GetAlgorithms().GetHS().Secret, "s");
}

}  // namespace
}  // namespace kzt
