// HMAC signatures: RFC 4231 vectors, the RFC 7515 HS256 example, and refusals.
#include "authorization/kztHTTP_JWT_HMAC.h"

#include <gtest/gtest.h>

#include "authorization/kztHTTP_JWT_Helpers.h"
#include "core/kztBase_Helpers.h"
#include "tests/authorization/kztJWTTestKeys.h"

namespace kzt {
namespace {

using test::Bytes;

// Writes two lowercase digits per byte, high half first: 0x0b gives 0 and then b. The case matters
// because the result is compared as text with the lowercase vectors.
std::string Hex(const TBytes& ABytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : ABytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// RFC 4231 test cases 1, 2, 4, 6 and 7 (case 5 is truncated output).
TEST(JWTHMAC, RFC4231Vectors) {
  // The key is hex text, with null standing for the long key, while data holds the message bytes
  // themselves. The three digests are the expected results for that same key and message.
  struct Case {
    const char* key;  // hex
    std::string data;
    const char* sha256;
    const char* sha384;
    const char* sha512;
  };
  // At 131 bytes the key exceeds the block of SHA-256 (64 bytes) as well as that of SHA-384 and
  // SHA-512 (128 bytes), so all three functions must hash it before use.
  const std::string big = std::string(131 * 2, 'a');  // 131 bytes of 0xaa
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {"4a656665", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {"0102030405060708090a0b0c0d0e0f10111213141516171819", std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
       "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb",
       "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
      {nullptr, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
      {nullptr,
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
       "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e",
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
  };
  TkztHTTP_JWT_HMAC hmac;
  for (const Case& c : cases) {
    const TBytes key = c.key ? kztHexToBytes(c.key) : kztHexToBytes(big);
    const TBytes data = Bytes(c.data);
    EXPECT_EQ(Hex(hmac.SignHMAC256(data, key)), c.sha256) << c.data;
    EXPECT_EQ(Hex(hmac.SignHMAC384(data, key)), c.sha384) << c.data;
    EXPECT_EQ(Hex(hmac.SignHMAC512(data, key)), c.sha512) << c.data;
  }
}

// RFC 7515 appendix A.1: the key is raw bytes, not a text.
constexpr const char* kA1Header = "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9";
constexpr const char* kA1Payload =
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
// These 43 characters encode the 32 bytes of a SHA-256 MAC without padding.
constexpr const char* kA1Signature = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

// Returns the decoded key as a string because the validators take the secret in that form; it may
// contain any byte value. The check is an EXPECT because the ASSERT macros cannot be used in a
// function that returns a value.
std::string A1Key() {
  std::string key;
  EXPECT_TRUE(kztDecodeBase64URLStrict(
      "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow", key));
  return key;
}

TEST(JWTHMAC, RFC7515ExampleSignsByteExactAndVerifies) {
  TkztHTTP_JWT_HMAC hmac;
  const std::string key = A1Key();
  // The MAC covers the two encoded segments joined by a dot, which is the text that
  // ValidateHMAC256 has to rebuild from its first two arguments.
  const TBytes signature =
      hmac.SignHMAC256(Bytes(std::string(kA1Header) + "." + kA1Payload), Bytes(key));
  // Here the encoding takes two steps, ordinary base64 and then the change to the URL alphabet.
  // The search below confirms that neither padding nor a character of the ordinary alphabet is
  // left.
  const std::string segment = kztBase64ToBase64URL(kztEncodeBase64Bytes(signature));
  EXPECT_EQ(segment, kA1Signature);
  EXPECT_EQ(segment.find_first_of("=+/"), std::string::npos);
  EXPECT_TRUE(hmac.ValidateHMAC256(kA1Header, kA1Payload, kA1Signature, key));
}

TEST(JWTHMAC, AlteredOrOtherwiseWrongSignaturesAreFalseNotErrors) {
  TkztHTTP_JWT_HMAC hmac;
  const std::string key = A1Key();
  std::string altered = kA1Signature;
  altered[5] = altered[5] == 'A' ? 'B' : 'A';
  // Besides the altered text, these are a padded signature, one with a character too many, one
  // without its first character, an empty one and the right one in the ordinary base64 alphabet.
  // The padded and the last one stand for the correct MAC bytes, so false there means that the
  // spelling of the segment counts too.
  const std::string cases[] = {altered, std::string(kA1Signature) + "=", kA1Signature + std::string("A"),
                               std::string(kA1Signature).substr(1), "", "dBjftJeZ4CVP+mB92K27uhbUJU1p1r/wW1gFWFOEjXk"};
  for (const std::string& signature : cases)
    EXPECT_FALSE(hmac.ValidateHMAC256(kA1Header, kA1Payload, signature, key)) << signature;
  // The signature stays correct in these three checks while the key, the hash or the payload
  // changes. For HS384 a 32-byte MAC is also too short, since that hash gives 48 bytes.
  EXPECT_FALSE(hmac.ValidateHMAC256(kA1Header, kA1Payload, kA1Signature, key + "x"));
  EXPECT_FALSE(hmac.ValidateHMAC384(kA1Header, kA1Payload, kA1Signature, key));
  EXPECT_FALSE(hmac.ValidateHMAC256(kA1Header, "e30", kA1Signature, key));
}

TEST(JWTHMAC, PEMSecretIsRefusedAndOtherFamiliesRaise) {
  TkztHTTP_JWT_HMAC hmac;
  const std::string pem = test::ReadFixture("rfc7515_a2_public_spki.pem");
  // An empty text would act as an empty secret, which signs and verifies as the last test shows,
  // so the refusal below would not be tested at all.
  ASSERT_FALSE(pem.empty());
  // A token "signed" with the public key text as HMAC secret.
  const std::string header = "eyJhbGciOiJIUzI1NiJ9", payload = "e30";
  // The signer accepts the PEM text as a key and the MAC is correct for it. The refusal below
  // therefore comes from the form of the secret and not from a mismatch.
  const std::string forged = kztBase64ToBase64URL(
      kztEncodeBase64Bytes(hmac.SignHMAC256(Bytes(header + "." + payload), Bytes(pem))));
  EXPECT_FALSE(hmac.ValidateHMAC256(header, payload, forged, pem));
  EXPECT_FALSE(hmac.ValidateHMAC256(header, payload, forged, "\n" + pem));
  // The exception is caught by hand so that its message can be compared. FAIL ends the test if the
  // call returns, and an exception of another type escapes to the test framework, which reports
  // it.
  try {
    hmac.Validate(header, payload, jwtRS256, "secret", forged);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "Invalid JWT [HMAC] Algorithm");
  }
}

TEST(JWTHMAC, EmptySecretSignsAndVerifies) {
  TkztHTTP_JWT_HMAC hmac;
  // HMAC fills a short key with zero bytes up to the block size, so a key of length zero is valid
  // and gives a fixed MAC. Signing and verifying must agree on this and not treat it as a missing
  // key.
  const TBytes mac = hmac.SignHMAC256(Bytes("a.b"), TBytes());
  EXPECT_EQ(Hex(mac), "6a23c98f4666a74d43a700b9f8c858bc39ea8f899a4c96c5aad6e2d016db9cb7");
  EXPECT_TRUE(hmac.ValidateHMAC256("a", "b", kztEncodeBase64URL(test::Text(mac)), ""));
}

}  // namespace
}  // namespace kzt
