// Start-up of OpenSSL for the signers and the key caches.
#include "authorization/kztHTTP_JWT_Keys.h"

#include <gtest/gtest.h>

#include "authorization/kztHTTP_JWT_ES.h"
#include "authorization/kztHTTP_JWT_HMAC.h"
#include "authorization/kztHTTP_JWT_RSA.h"
#include "platform/net/kztIdSSLOpenSSLHeaders.h"
#include "tests/authorization/kztJWTTestKeys.h"

namespace kzt {
namespace {

using test::Bytes;

// Runs first in this process, before anything has loaded OpenSSL.
TEST(JWTKeys, EveryFamilyReportsAMissingCryptoLibrary) {
  // The loaded library is shared by the whole process. If something had loaded it already, the
  // calls below would not meet the missing folder, so the test stops here.
  ASSERT_FALSE(kztIsOpenSSLLoaded());
  kztSetOpenSSLLibraryFolder("/nonexistent-openssl-folder/");
  TkztHTTP_JWT_HMAC hmac;
  TkztHTTP_JWT_RSA rsa;
  TkztHTTP_JWT_ES es;
  // Keys and signatures are nonsense on purpose: the library error must come before any of them is
  // looked at, and from the validators too, which must not answer false.
  const std::function<void()> calls[] = {
      [&] { hmac.SignHMAC256(Bytes("a.b"), Bytes("k")); },
      [&] { hmac.ValidateHMAC512("a", "b", "c", "k"); },
      [&] { rsa.SignRSA256(Bytes("a.b"), Bytes("k")); },
      [&] { rsa.ValidateRSA384("a", "b", "c", "k"); },
      [&] { es.SignES256(Bytes("a.b"), Bytes("k")); },
      [&] { es.ValidateES512("a", "b", "c", "k"); },
  };
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const EIdOSSLCouldNotLoadSSLLibrary& e) {
      EXPECT_EQ(e.Message, "Could not load SSL library.");
    }
  }
  // The system's libraries load once the folder is cleared again.
  kztSetOpenSSLLibraryFolder("");
  // A MAC of 32 bytes shows that the six failed attempts are not remembered and that loading is
  // tried again.
  EXPECT_EQ(hmac.SignHMAC256(Bytes("a.b"), Bytes("k")).size(), 32u);
}

TEST(JWTKeys, CacheKeepsParsedKeysByTextAndStaysBounded) {
  // The cache holds two entries. Each value is the number of the maker call that produced it, so
  // made tells hits from misses.
  TkztJWTCache<int> cache(2);
  int made = 0;
  auto make = [&] { return std::make_shared<int>(++made); };
  auto a = cache.Get("a", make);
  EXPECT_EQ(cache.Get("a", make), a);
  EXPECT_EQ(made, 1);
  cache.Get("b", make);
  cache.Get("c", make);  // full: emptied, then c added
  EXPECT_EQ(*a, 1);      // still alive for its holder
  // Adding c emptied the cache, so a is made again as number 4. The old object is still held here,
  // so its address cannot be reused and the pointers must differ.
  EXPECT_NE(cache.Get("a", make), a);
  EXPECT_EQ(made, 4);
  // Failures are not kept.
  EXPECT_EQ(cache.Get("x", [] { return std::shared_ptr<int>(); }), nullptr);
  // Had the null been stored under x, this would dereference it; instead the maker runs as call 5.
  EXPECT_EQ(*cache.Get("x", make), 5);
}

TEST(JWTKeys, PublicKeyFormsAndRefusals) {
  // No signer object is used in this test, so OpenSSL has to be started explicitly before the key
  // loaders are called.
  kztJWTStartOpenSSL();
  EXPECT_NE(kztJWTLoadPublicKey(test::ReadFixture("rfc7515_a2_public_pkcs1.pem")), nullptr);
  EXPECT_NE(kztJWTLoadPublicKey(test::ReadFixture("rfc7515_a2_public_spki.pem")), nullptr);
  EXPECT_EQ(kztJWTLoadPublicKey(""), nullptr);
  // The PEM frame is well formed but its body is no key. The loaders report that with null and
  // leave raising an error to their callers.
  EXPECT_EQ(kztJWTLoadPublicKey("-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n"),
            nullptr);
  EXPECT_EQ(kztJWTLoadPrivateKey(test::ReadFixture("rfc7515_a2_public_spki.pem")), nullptr);
  auto key = kztJWTLoadPublicKey(test::ReadFixture("ec_p_384_public.pem"));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(kztJWTKeyType(key.get()), EVP_PKEY_EC);
  // The match depends on the curve that the algorithm names. RS384 names none, so an EC key is
  // refused although the number is the same.
  EXPECT_TRUE(kztJWTKeyMatchesCurve(key.get(), jwtES384));
  EXPECT_FALSE(kztJWTKeyMatchesCurve(key.get(), jwtES256));
  EXPECT_FALSE(kztJWTKeyMatchesCurve(key.get(), jwtRS384));
}

}  // namespace
}  // namespace kzt
