// ECDSA signatures in the JOSE layout: the RFC 7515 ES256 and ES512
// examples, fixed lengths, and keys on the wrong curve.
#include "authorization/kztHTTP_JWT_ES.h"

#include <gtest/gtest.h>

#include "authorization/kztHTTP_JWT_Helpers.h"
#include "tests/authorization/kztJWTTestKeys.h"

namespace kzt {
namespace {

using test::Bytes;
using test::ReadFixture;

// The validators take the segments still encoded, because the signature covers the encoded text
// and not the decoded JSON. The two literals join into one string, so a change to any character
// makes the ES256 example fail.
constexpr const char* kA3Payload =
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlf"
    "Q";

TEST(JWTES, RFC7515ExamplesVerify) {
  TkztHTTP_JWT_ES es;
  EXPECT_TRUE(es.ValidateES256(
      "eyJhbGciOiJFUzI1NiJ9", kA3Payload,
      "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q",
      ReadFixture("rfc7515_a3_public.pem")));
  EXPECT_TRUE(es.ValidateES512(
      "eyJhbGciOiJFUzUxMiJ9", "UGF5bG9hZA",
      "AdwMgeerwtHoh-l192l60hp9wAHZFVJbLfD_UxMi70cwnZOYaRI1bKPWROc-mZZqwqT2SI-KGDKB34XO0aw_"
      "7XdtAG8GaSwF"
      "KdCAPZgoXD2YBJZCPEX3xKpRwcdOO8KpEHwJjyqOgzDO7iKvU8vcnwNrmxYbSW9ERBXukOXolLzeO_Jn",
      ReadFixture("rfc7515_a4_public.pem")));
  // Header, key and signature are those of the first check and only the payload differs, which
  // shows that the payload is part of what is verified.
  EXPECT_FALSE(es.ValidateES256(
      "eyJhbGciOiJFUzI1NiJ9", "e30",
      "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q",
      ReadFixture("rfc7515_a3_public.pem")));
}

// One row ties an algorithm to a key pair and to the raw signature size in bytes. The size is
// twice the bytes of one curve value: 256 bits need 32, giving 64, while 521 bits need 66, giving
// 132 and not 128.
struct CurveCase {
  TkztHTTP_JWT_Algorithm alg;
  const char* privateKey;
  const char* publicKey;
  size_t length;
};
// The first two rows use different files of the same P-256 private key, so both must verify
// against the one public key.
const CurveCase kCurves[] = {
    {jwtES256, "ec_p_256_private.pem", "ec_p_256_public.pem", 64},
    {jwtES256, "ec_p_256_private_traditional.pem", "ec_p_256_public.pem", 64},
    {jwtES384, "ec_p_384_private.pem", "ec_p_384_public.pem", 96},
    {jwtES512, "ec_p_521_private.pem", "ec_p_521_public.pem", 132},
};

// Whatever is not ES256 or ES384 ends in SignES512, so a row with a further algorithm needs its
// own case here.
TBytes Sign(TkztHTTP_JWT_ES& AES, TkztHTTP_JWT_Algorithm AAlg, const TBytes& AData,
            const TBytes& AKey) {
  switch (AAlg) {
    case jwtES256:
      return AES.SignES256(AData, AKey);
    case jwtES384:
      return AES.SignES384(AData, AKey);
    default:
      return AES.SignES512(AData, AKey);
  }
}

TEST(JWTES, SignaturesHaveTheAlgorithmsLengthAndVerify) {
  TkztHTTP_JWT_ES es;
  for (const CurveCase& c : kCurves) {
    const TBytes key = Bytes(ReadFixture(c.privateKey));
    const std::string publicKey = ReadFixture(c.publicKey);
    for (int i = 0; i < 20; ++i) {
      // The counter gives each key twenty different messages to sign.
      const std::string payload = kztEncodeBase64URL("{\"n\":" + std::to_string(i) + "}");
      const TBytes signature = Sign(es, c.alg, Bytes("e30." + payload), key);
      ASSERT_EQ(signature.size(), c.length) << c.privateKey;
      // Validate takes the key before the signature, while ValidateES256 and its siblings take the
      // signature first. Both are strings, so the compiler does not notice a swap.
      ASSERT_TRUE(
          es.Validate("e30", payload, c.alg, publicKey, kztEncodeBase64URL(test::Text(signature))))
          << c.privateKey << " " << i;
    }
  }
}

TEST(JWTES, ValuesWithLeadingZeroBytesStillFillTheirHalf) {
  // About one signature in 128 has an r or s with a leading zero byte.
  TkztHTTP_JWT_ES es;
  const TBytes key = Bytes(ReadFixture("ec_p_256_private.pem"));
  const std::string publicKey = ReadFixture("ec_p_256_public.pem");
  int found = 0;
  // Three hits are expected after roughly 3 * 128 = 384 signatures. The limit of 20000 only keeps
  // the loop finite if such signatures never turn up.
  for (int i = 0; i < 20000 && found < 3; ++i) {
    const std::string payload = kztEncodeBase64URL(std::to_string(i));
    const TBytes signature = es.SignES256(Bytes("e30." + payload), key);
    ASSERT_EQ(signature.size(), 64u);
    // Bytes 0 to 31 hold r and bytes 32 to 63 hold s, so these two bytes are the leading ones. A
    // signer that dropped a leading zero would already have failed the size check above with 63
    // bytes.
    if (signature[0] != 0 && signature[32] != 0) continue;
    ++found;
    EXPECT_TRUE(
        es.ValidateES256("e30", payload, kztEncodeBase64URL(test::Text(signature)), publicKey));
  }
  // Without this count the test would pass even if no signature with a leading zero had been met.
  EXPECT_EQ(found, 3);
}

TEST(JWTES, WrongLengthWrongCurveAndAlteredSignaturesAreFalse) {
  TkztHTTP_JWT_ES es;
  const TBytes key = Bytes(ReadFixture("ec_p_256_private.pem"));
  const std::string publicKey = ReadFixture("ec_p_256_public.pem");
  const TBytes signature = es.SignES256(Bytes("e30.e30"), key);
  const std::string good = kztEncodeBase64URL(test::Text(signature));
  ASSERT_TRUE(es.ValidateES256("e30", "e30", good, publicKey));
  std::string altered = good;
  // Choosing between A and B guarantees a real change whatever the character was. The first four
  // characters encode bytes 0 to 2, so this one alters r.
  altered[3] = altered[3] == 'A' ? 'B' : 'A';
  // The same r and s in a longer layout (each half left-padded with a zero byte).
  TBytes padded;
  padded.push_back(0);
  padded.insert(padded.end(), signature.begin(), signature.begin() + 32);
  padded.push_back(0);
  padded.insert(padded.end(), signature.begin() + 32, signature.end());
  const std::string longer = kztEncodeBase64URL(test::Text(padded));
  // The 64 bytes encode to 86 characters. The list holds a changed r, 66 bytes with both values
  // padded, 40 characters or 30 bytes, 88 characters or 66 bytes, and nothing at all. Each must
  // give false and not an exception.
  for (const std::string& s : {altered, longer, good.substr(0, 40), good + "AA", std::string()})
    EXPECT_FALSE(es.ValidateES256("e30", "e30", s, publicKey)) << s;
  // The algorithm names the curve: a P-256 key is no ES384 or ES512 key, and
  // a secp256k1 key is no ES256 key.
  EXPECT_FALSE(es.ValidateES384("e30", "e30", good, publicKey));
  // A secp256k1 value is also 32 bytes long, so size cannot tell this curve from P-256 and the
  // curve itself has to be compared. Signing with the wrong curve raises, whereas verifying with
  // it returns false.
  const TBytes k1 = Bytes(ReadFixture("ec_secp256k1_private.pem"));
  EXPECT_THROW(es.SignES256(Bytes("e30.e30"), k1), Exception);
  EXPECT_THROW(es.SignES384(Bytes("e30.e30"), key), Exception);
  EXPECT_FALSE(es.ValidateES256("e30", "e30", good, ReadFixture("ec_secp256k1_public.pem")));
}

TEST(JWTES, KeyFailuresRaiseTheirTexts) {
  TkztHTTP_JWT_ES es;
  const TBytes data = Bytes("a.b");
  // Each row pairs a call with the text it must raise. An RSA key loads but is no EC key, so it
  // gets another text than a key that cannot be read. "AAAA" is far too short for a signature, yet
  // the key error is still expected, so the key has to be examined before the length can lead to
  // false.
  const test::TRaiseCase cases[] = {
      {[&] { es.SignES256(data, TBytes()); }, "Unable to load private key"},
      {[&] { es.SignES256(data, Bytes(ReadFixture("rfc7515_a2_private_pkcs8.pem"))); },
       "Unable to get EC Key"},
      {[&] { es.ValidateES256("a", "b", "AAAA", "garbage"); }, "Cannot Load Public Key."},
      {[&] { es.ValidateES256("a", "b", "AAAA", ReadFixture("rfc7515_a2_public_spki.pem")); },
       "Cannot get EC_KEY."},
      {[&] { es.Validate("a", "b", jwtHS256, ReadFixture("ec_p_256_public.pem"), "AAAA"); },
       "Invalid JWT [ES] Algorithm"},
  };
  test::ExpectEachRaises(cases);
}

}  // namespace
}  // namespace kzt
