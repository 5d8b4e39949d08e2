/*
 * Signs and verifies RS256, RS384 and RS512 tokens through OpenSSL. The SignRSA and ValidateRSA
 * methods only fix the algorithm; the work is done in DoSign and Validate, which look keys up by
 * their PEM text and refuse a key whose type is not RSA. Validate also looks up a verifier for the
 * algorithm and key, and may then finish without loading the key itself. Unusable keys and
 * algorithms raise, while a malformed signature is just false.
 */
#include "authorization/kztHTTP_JWT_RSA.h"

#include "authorization/kztHTTP_JWT_Helpers.h"
#include "authorization/kztHTTP_JWT_Keys.h"
#include "platform/net/kztIdSSLOpenSSLHeaders.h"

namespace kzt {

namespace {

bool IsRSA(TkztHTTP_JWT_Algorithm AAlgorithm) {
  return AAlgorithm == jwtRS256 || AAlgorithm == jwtRS384 || AAlgorithm == jwtRS512;
}

// The view borrows the vector's memory and must not outlive ABytes; DoSign is done with it before
// the calling SignRSA method returns.
std::string_view View(const TBytes& ABytes) {
  return {reinterpret_cast<const char*>(ABytes.data()), ABytes.size()};
}

}  // namespace

TBytes TkztHTTP_JWT_RSA::DoSign(std::string_view AData, std::string_view AKey,
                                TkztHTTP_JWT_Algorithm AAlgorithm) {
  kztJWTStartOpenSSL();
  TkztJWTPKey key =
      kztJWTPrivateKeys().Get(std::string(AKey), [&] { return kztJWTLoadPrivateKey(AKey); });
  if (!key) throw Exception("Unable to load private key");
  if (kztJWTKeyType(key.get()) != EVP_PKEY_RSA) throw Exception("Unable to extract private key");
  // An algorithm outside the RS group gets a null digest and so ends in the exception below.
  const EVP_MD* md = IsRSA(AAlgorithm) ? kztJWTDigest(AAlgorithm) : nullptr;
  if (!md) throw Exception("Unsupported signing algorithm!");
  return kztJWTDigestSign(key.get(), md, AData, "Unable to sign RSA");
}

TBytes TkztHTTP_JWT_RSA::SignRSA256(const TBytes& AData, const TBytes& AKey) {
  return DoSign(View(AData), View(AKey), jwtRS256);
}
TBytes TkztHTTP_JWT_RSA::SignRSA384(const TBytes& AData, const TBytes& AKey) {
  return DoSign(View(AData), View(AKey), jwtRS384);
}
TBytes TkztHTTP_JWT_RSA::SignRSA512(const TBytes& AData, const TBytes& AKey) {
  return DoSign(View(AData), View(AKey), jwtRS512);
}

bool TkztHTTP_JWT_RSA::Validate(std::string_view AHeader, std::string_view APayload,
                                TkztHTTP_JWT_Algorithm AAlgorithm, const std::string& APublicKey,
                                std::string_view ASignature) {
  if (!IsRSA(AAlgorithm)) throw Exception("Invalid JWT [RSA] Algorithm");
  kztJWTStartOpenSSL();
  TkztJWTPKey key;
  // Shared by the verifier callback and the fallback below. The type test stands outside the
  // loader passed to Get, so it applies to whatever key Get returns.
  const auto loadKey = [&] {
    key = kztJWTPublicKeys().Get(APublicKey, [&] { return kztJWTLoadPublicKey(APublicKey); });
    if (!key || kztJWTKeyType(key.get()) != EVP_PKEY_RSA)
      throw Exception("Cannot Load Public Key.");
  };
  std::shared_ptr<TkztJWTVerifier> verifier = kztJWTVerifiers(AAlgorithm).Get(APublicKey, [&] {
    loadKey();
    return kztJWTMakeVerifier(key, AAlgorithm);
  });
  // If a verifier came back without running the callback, key stays null and is not needed. With
  // neither at hand the key is loaded here, so the verification gets at least one of them.
  if (!verifier && !key) loadKey();
  std::string signature;
  // A signature that is empty or not strict base64url is an ordinary mismatch, not an exception.
  if (!kztDecodeBase64URLStrict(ASignature, signature) || signature.empty()) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(signature.data());
  return kztJWTVerifySigned(verifier.get(), key.get(), AAlgorithm, AHeader, APayload, bytes,
                            signature.size(), "[RSA] Unsupported signing algorithm!");
}

bool TkztHTTP_JWT_RSA::ValidateRSA256(std::string_view AHeader, std::string_view APayload,
                                      std::string_view ASignature, const std::string& APublicKey) {
  return Validate(AHeader, APayload, jwtRS256, APublicKey, ASignature);
}
bool TkztHTTP_JWT_RSA::ValidateRSA384(std::string_view AHeader, std::string_view APayload,
                                      std::string_view ASignature, const std::string& APublicKey) {
  return Validate(AHeader, APayload, jwtRS384, APublicKey, ASignature);
}
bool TkztHTTP_JWT_RSA::ValidateRSA512(std::string_view AHeader, std::string_view APayload,
                                      std::string_view ASignature, const std::string& APublicKey) {
  return Validate(AHeader, APayload, jwtRS512, APublicKey, ASignature);
}

}  // namespace kzt
