// RSA signatures: the RFC 7515 RS256 example byte for byte, both key forms,
// and what a wrong signature or key gives.
#include "authorization/kztHTTP_JWT_RSA.h"

#include <gtest/gtest.h>

#include "authorization/kztHTTP_JWT_Helpers.h"
#include "tests/authorization/kztJWTTestKeys.h"

namespace kzt {
namespace {

using test::Bytes;
using test::ReadFixture;

// RFC 7515 appendix A.2.
constexpr const char* kHeader = "eyJhbGciOiJSUzI1NiJ9";
constexpr const char* kPayload =
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlf"
    "Q";
// The pieces join into one unpadded base64url string; the places where they are split mean
// nothing.
constexpr const char* kSignature =
    "cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_"
    "O8W2Fp5jujGbd"
    "s9uJdbF9CUAr7t1dnZcAcQjbKBYNX4BAynRFdiuB--f_"
    "nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb1L07Qe7K0Ga"
    "rZRmB_eSN9383LcOLn6_dO--xi12jzDwusC-"
    "eOkHWEsqtFZESc6BfI7noOPqvhJ1phCnvWh6IeYI2w9QOYEUipUTI8np6LbgGY"
    "9Fs98rqVt5AXLIhWkWywlVmtVrBp0igcN_IoypGlUPQGe77Rw";

TEST(JWTRSA, RFC7515ExampleSignsByteExactWithEitherPrivateKeyForm) {
  TkztHTTP_JWT_RSA rsa;
  for (const char* file : {"rfc7515_a2_private_pkcs1.pem", "rfc7515_a2_private_pkcs8.pem"}) {
    const std::string key = ReadFixture(file);
    // An empty key would make the signing call raise and hide which fixture is at fault.
    ASSERT_FALSE(key.empty()) << file;
    // RS256 uses PKCS#1 v1.5 padding, which has no random part, so the same key and data give the
    // same bytes each time. That allows the exact comparison here, which the ECDSA tests do not
    // make.
    const TBytes signature =
        rsa.SignRSA256(Bytes(std::string(kHeader) + "." + kPayload), Bytes(key));
    EXPECT_EQ(kztBase64ToBase64URL(kztEncodeBase64Bytes(signature)), kSignature) << file;
  }
}

TEST(JWTRSA, VerifiesWithEitherPublicKeyFormForEveryHash) {
  TkztHTTP_JWT_RSA rsa;
  const std::string privateKey = ReadFixture("rfc7515_a2_private_pkcs8.pem");
  // Both public files belong to the private key loaded above, so one signer is checked against
  // either form.
  for (const char* file : {"rfc7515_a2_public_spki.pem", "rfc7515_a2_public_pkcs1.pem"}) {
    const std::string publicKey = ReadFixture(file);
    EXPECT_TRUE(rsa.ValidateRSA256(kHeader, kPayload, kSignature, publicKey)) << file;
    const TBytes data = Bytes(std::string(kHeader) + "." + kPayload);
    const std::string s384 =
        kztEncodeBase64URL(test::Text(rsa.SignRSA384(data, Bytes(privateKey))));
    const std::string s512 =
        kztEncodeBase64URL(test::Text(rsa.SignRSA512(data, Bytes(privateKey))));
    EXPECT_TRUE(rsa.ValidateRSA384(kHeader, kPayload, s384, publicKey)) << file;
    EXPECT_TRUE(rsa.ValidateRSA512(kHeader, kPayload, s512, publicKey)) << file;
    // A signature of one hash is no signature of another.
    EXPECT_FALSE(rsa.ValidateRSA256(kHeader, kPayload, s384, publicKey)) << file;
    // The signature length follows from the RSA key and not from the hash, so the size is the same
    // for all three algorithms. What gives the mismatch away is the hash recorded inside the
    // signature.
    EXPECT_FALSE(rsa.ValidateRSA512(kHeader, kPayload, s384, publicKey)) << file;
  }
}

TEST(JWTRSA, WrongSignaturesAreFalseNotErrors) {
  TkztHTTP_JWT_RSA rsa;
  const std::string publicKey = ReadFixture("rfc7515_a2_public_spki.pem");
  std::string altered = kSignature;
  altered[10] = altered[10] == 'A' ? 'B' : 'A';
  // The list covers an altered character, added padding, an empty text, three bytes and a
  // signature cut to 100 characters, which is 75 bytes. Each must return false, since only key and
  // algorithm problems raise.
  for (const std::string& signature : {altered, std::string(kSignature) + "==", std::string(),
                                       std::string("AAAA"), std::string(kSignature).substr(0, 100)})
    EXPECT_FALSE(rsa.ValidateRSA256(kHeader, kPayload, signature, publicKey)) << signature;
  EXPECT_FALSE(rsa.ValidateRSA256(kHeader, "e30", kSignature, publicKey));
}

TEST(JWTRSA, KeyFailuresRaiseTheirTexts) {
  TkztHTTP_JWT_RSA rsa;
  const TBytes data = Bytes("a.b");
  // When signing, a key that cannot be read and a readable key of the wrong type get different
  // texts. When verifying, both give "Cannot Load Public Key.", so an EC public key is reported
  // like an empty one. The lambdas hold rsa and data by reference and must run while both exist.
  const test::TRaiseCase cases[] = {
      {[&] { rsa.SignRSA256(data, TBytes()); }, "Unable to load private key"},
      {[&] { rsa.SignRSA256(data, Bytes("not a key")); }, "Unable to load private key"},
      {[&] { rsa.SignRSA256(data, Bytes(ReadFixture("ec_p_256_private.pem"))); },
       "Unable to extract private key"},
      {[&] { rsa.ValidateRSA256("a", "b", kSignature, ""); }, "Cannot Load Public Key."},
      {[&] { rsa.ValidateRSA256("a", "b", kSignature, ReadFixture("ec_p_256_public.pem")); },
       "Cannot Load Public Key."},
      {[&] {
         // Key and signature are both usable here, which leaves the ES256 algorithm as the only
         // reason to raise. Validate expects the key before the signature, the reverse of
         // ValidateRSA256.
         rsa.Validate("a", "b", jwtES256, ReadFixture("rfc7515_a2_public_spki.pem"), kSignature);
       },
       "Invalid JWT [RSA] Algorithm"},
  };
  test::ExpectEachRaises(cases);
}

}  // namespace
}  // namespace kzt
