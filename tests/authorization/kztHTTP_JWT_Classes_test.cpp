// Token claims as JSON, algorithm names and the Base64/base64url conversions.
#include "authorization/kztHTTP_JWT_Classes.h"

#include <gtest/gtest.h>

#include "authorization/kztHTTP_JWT_Helpers.h"
#include "authorization/kztHTTP_JWT_Types.h"

namespace kzt {
namespace {

TEST(JWTAlgorithm, NamesRoundTripAndOnlyExactNamesAreKnown) {
  // Walks the enumeration by number, so the algorithms from jwtHS256 to jwtES512 must stay
  // contiguous. One inserted between them is tested without a change here.
  for (int i = jwtHS256; i <= jwtES512; ++i) {
    const auto alg = static_cast<TkztHTTP_JWT_Algorithm>(i);
    EXPECT_EQ(kztGetJWTAlgorithmFromName(kztGetJWTAlgorithmName(alg)), alg);
  }
  EXPECT_EQ(kztGetJWTAlgorithmName(jwtNone), "");
  EXPECT_EQ(kztGetJWTAlgorithmName(jwtRS384), "RS384");
  // jwtNone is the answer to an unknown name, so no exception is expected. "HS25" and "ES5120"
  // rule out matching by prefix in either direction.
  for (const char* name : {"hs256", " HS256", "HS256 ", "none", "None", "", "HS25", "ES5120"})
    EXPECT_EQ(kztGetJWTAlgorithmFromName(name), jwtNone) << name;
}

TEST(JWTHeader, MembersInOrderAndKidOnlyWhenSet) {
  TkztHTTP_JWTHeader header;
  // alg is written even while it is empty and typ starts as "JWT", whereas kid is left out until
  // it has a value.
  EXPECT_EQ(header.GetJSONText(), R"({"alg":"","typ":"JWT"})");
  header.alg = jwtHS256;
  header.kid = "key-1";
  EXPECT_EQ(header.GetJSONText(), R"({"alg":"HS256","typ":"JWT","kid":"key-1"})");
}

TEST(JWTPayload, StandardClaimsInOrderOnlyWhenSet) {
  TkztHTTP_JWTPayload payload;
  EXPECT_EQ(payload.GetJSONText(), "{}");
  payload.iss = "me";
  payload.iat = 100;
  payload.exp = 200;
  EXPECT_EQ(payload.GetJSONText(), R"({"iss":"me","iat":100,"exp":200})");
  // sub, aud and jti are set after iat and yet are expected before it: the order of the text is
  // fixed by the class, not by the order of assignment.
  payload.sub = "s";
  payload.aud = "a";
  payload.jti = "j";
  payload.nbf = 50;
  payload.exp = -1;  // not above 0: left out
  EXPECT_EQ(payload.GetJSONText(),
            R"({"iss":"me","sub":"s","aud":"a","jti":"j","iat":100,"nbf":50})");
}

TEST(JWTPayload, CustomClaimValueKinds) {
  // A custom claim given as text gets its JSON kind from its content. Exact true and false become
  // booleans, whole decimal numbers that fit a signed 64-bit integer become numbers in plain form
  // ("042" gives 42, "+7" gives 7), and a valid object or array is embedded as it is. Other texts
  // become escaped strings, so a value never breaks the document around it.
  struct Case {
    const char* value;
    const char* json;
  } cases[] = {
      {"true", "true"},
      {"false", "false"},
      {"True", R"("True")"},
      {"42", "42"},
      {"042", "42"},
      {"-7", "-7"},
      {"+7", "7"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", R"("9223372036854775808")"},  // beyond 64 bits: text
      {"-", R"("-")"},
      {"0x10", R"("0x10")"},
      {" 5", R"(" 5")"},
      {"1.5", R"("1.5")"},
      {"", R"("")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"a/b", R"("a\/b")"},
      {"line\nbreak", R"("line\nbreak")"},
      {R"({"a":[1,2]})", R"({"a":[1,2]})"},      // valid JSON is embedded
      {R"(["x","y"])", R"(["x","y"])"},
      {R"({"a":)", R"("{\"a\":")"},              // invalid JSON stays a text
      {R"([1,2)", R"("[1,2")"},
      {R"({"a":1} trailing)", R"("{\"a\":1} trailing")"},
  };
  for (const Case& c : cases) {
    TkztHTTP_JWTPayload payload;
    // The explicit std::string keeps the value a text: between a bool and a std::string parameter,
    // C++ would turn a bare character pointer into a bool.
    payload.AddKeyValue("c", std::string(c.value));
    EXPECT_EQ(payload.GetJSONText(), std::string(R"({"c":)") + c.json + "}") << c.value;
    // The second argument also demands an object with unique names at the top level, which is what
    // a token segment has to be.
    EXPECT_TRUE(kztIsStrictJSON(payload.GetJSONText(), true)) << c.value;
  }
  TkztHTTP_JWTPayload payload;
  payload.AddKeyValue("admin", true);
  payload.AddKeyValue("guest", false);
  EXPECT_EQ(payload.GetJSONText(), R"({"admin":true,"guest":false})");
  payload.ClearKeyValues();
  EXPECT_EQ(payload.GetJSONText(), "{}");
}

TEST(JWTPayload, CustomClaimReplacesStandardOneInPlaceAndNamesAreEscaped) {
  TkztHTTP_JWTPayload payload;
  payload.iss = "first";
  payload.sub = "user";
  // The custom iss takes over the value and the first position of the standard one. Appending it
  // instead would give the document two members of the same name.
  payload.AddKeyValue("iss", std::string("second"));
  payload.AddKeyValue(R"(we"ird)", std::string("v"));
  EXPECT_EQ(payload.GetJSONText(), R"({"iss":"second","sub":"user","we\"ird":"v"})");
  // Rendering twice gives the same text (the document is rebuilt each time).
  EXPECT_EQ(payload.GetJSONText(), R"({"iss":"second","sub":"user","we\"ird":"v"})");
}

TEST(JWTPayload, StandardTextClaimsAreEscapedOrEmbedded) {
  TkztHTTP_JWTPayload payload;
  // Opens like an object but does not parse, so it is quoted. The aud value below is valid JSON
  // and is embedded, which is how a token can name several audiences.
  payload.iss = R"({not json)";
  payload.aud = R"(["a","b"])";
  EXPECT_EQ(payload.GetJSONText(), R"({"iss":"{not json","aud":["a","b"]})");
  payload.iss = "caf\xC3\xA9";
  EXPECT_EQ(payload.GetJSONText(), R"({"iss":"caf\u00E9","aud":["a","b"]})");
}

TEST(JWTClaims, AssignCopiesClaimsButNotCustomOnes) {
  TkztHTTP_JWTHeader h1, h2;
  h1.alg = jwtES384;
  h1.kid = "k";
  h1.typ = "at+jwt";
  // The custom claim x is set on both sources only to show that it is missing from the copies.
  h1.AddKeyValue("x", std::string("1"));
  h2.Assign(h1);
  EXPECT_EQ(h2.GetJSONText(), R"({"alg":"ES384","typ":"at+jwt","kid":"k"})");
  TkztHTTP_JWTPayload p1, p2;
  p1.aud = "a", p1.iss = "i", p1.sub = "s", p1.jti = "j";
  p1.exp = 3, p1.iat = 1, p1.nbf = 2;
  p1.AddKeyValue("x", std::string("1"));
  p2.Assign(p1);
  EXPECT_EQ(p2.GetJSONText(),
            R"({"iss":"i","sub":"s","aud":"a","jti":"j","iat":1,"exp":3,"nbf":2})");
}

TEST(JWTBase64, URLConversions) {
  // One input covers the whole conversion: + becomes -, / becomes _, and padding and line breaks
  // are dropped, whether CR LF, a lone CR or a lone LF.
  EXPECT_EQ(kztBase64ToBase64URL("ab+/cd\r\nef\rg\nh=="), "ab-_cdefgh");
  struct {
    const char* in;
    // The way back pads to a multiple of four and does not judge the length: five characters get
    // three signs, although no Base64 text ends that way. Refusing such input is left to the
    // strict decoder tested below.
    const char* out;
  } cases[] = {{"", ""}, {"abcd", "abcd"}, {"abcde", "abcde==="}, {"abcdef", "abcdef=="},
               {"abcdefg", "abcdefg="}, {"-_", "+/=="}};
  for (const auto& c : cases) EXPECT_EQ(kztBase64URLToBase64(c.in), c.out) << c.in;
  // 22 characters need two signs to reach 24, and 23 need one.
  EXPECT_EQ(kztBase64URLToBase64(std::string(22, 'A')), std::string(22, 'A') + "==");
  EXPECT_EQ(kztBase64URLToBase64(std::string(23, 'A')), std::string(23, 'A') + "=");
}

TEST(JWTBase64, LongSignatureIsWrappedThenJoinedIntoOneSegment) {
  TBytes bytes(256);
  // 7 is odd, so i * 7 + 3 taken modulo 256 gives each byte value exactly once. The 256 bytes
  // encode to 344 characters, enough for several lines.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  const std::string wrapped = kztEncodeBase64Bytes(bytes);
  EXPECT_NE(wrapped.find("\r\n"), std::string::npos);
  // The first break stands after 76 characters. Left in the token, it would split the segment, so
  // the joined text is checked for line breaks below.
  EXPECT_EQ(wrapped.find("\r\n"), 76u);
  const std::string segment = kztBase64ToBase64URL(wrapped);
  EXPECT_EQ(segment.find_first_of("\r\n=+/"), std::string::npos);
  EXPECT_EQ(segment, kztEncodeBase64URL(std::string_view(
                         reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  EXPECT_EQ(kztDecodeBase64Bytes(kztBase64URLToBase64(segment)), bytes);
}

TEST(JWTBase64, StrictSegmentDecoding) {
  std::string out;
  EXPECT_TRUE(kztDecodeBase64URLStrict("", out));
  EXPECT_TRUE(kztDecodeBase64URLStrict("eyJhIjoxfQ", out));
  EXPECT_EQ(out, R"({"a":1})");
  // The three characters carry 18 bits, 111110 111111 111100: two whole bytes, FB and FF, and two
  // spare bits that must be zero.
  EXPECT_TRUE(kztDecodeBase64URLStrict("-_8", out));
  EXPECT_EQ(out, "\xFB\xFF");
  // Refused are padding, white space, the + and / of plain Base64, and lengths of one above a
  // multiple of four, which cannot end on a whole byte. "QR" leaves the spare bits 0001 after its
  // one byte. Accepting it would let two different texts decode to the same data.
  for (const char* bad : {"eyJhIjoxfQ==", "eyJhIjoxfQ=", "eyJh Ijoxf", "eyJh\nIjox", "ab+/",
                          "a", "abcde", "eyJhIjoxfR",  // stray bits in the last character
                          "QQ=", "QR"})
    EXPECT_FALSE(kztDecodeBase64URLStrict(bad, out)) << bad;
}

TEST(JWTStrictJSON, AcceptsOnlyWholeValidDocuments) {
  for (const char* good : {"{}", "[]", R"({"a":[1,-2.5e3,true,false,null,"x\u00e9\n"]})",
                           " { \"a\" : { \"b\" : [ ] } } ", "0", R"("\/")"})
    EXPECT_TRUE(kztIsStrictJSON(good)) << good;
  // Near misses of the grammar: trailing commas, unquoted names, leading zeros, a second document,
  // a raw control character and an incomplete UTF-8 sequence.
  for (const char* bad : {"", "{", "{,}", R"({"a":1,})", "[1,]", R"({a:1})", "01", "1.", "+1",
                          "tru", "[1] [2]", R"({"a":1}#)", "\"\x01\"", R"("\x")", "\"\xC3\"",
                          "NaN"})
    EXPECT_FALSE(kztIsStrictJSON(bad)) << bad;
  EXPECT_FALSE(kztIsStrictJSON(R"({"a":1,"a":2})", true));
  EXPECT_TRUE(kztIsStrictJSON(R"({"a":{"b":1,"b":2}})", true));  // only the top level
  EXPECT_FALSE(kztIsStrictJSON("[]", true));
  // The brackets balance, so it is the depth of 100 that is refused.
  EXPECT_FALSE(kztIsStrictJSON(std::string(100, '[') + std::string(100, ']')));
}

}  // namespace
}  // namespace kzt
