/*
 * Signs and checks ECDSA tokens, converting between the DER signatures OpenSSL works with and the
 * fixed-length r and s pair a JWT carries. Signing gets the private key through a cache, checks
 * its type and curve, signs to DER and converts the result. Validation goes the other way: it gets
 * a verifier or public key through a cache, checks the curve, decodes the signature segment,
 * rebuilds the DER form and verifies that. In validation an unusable key raises an exception,
 * while a wrong curve or a malformed signature segment returns false.
 */
#include "authorization/kztHTTP_JWT_ES.h"

#include <openssl/bn.h>
#include <openssl/ec.h>

#include "authorization/kztHTTP_JWT_Helpers.h"
#include "authorization/kztHTTP_JWT_Keys.h"
#include "platform/net/kztIdSSLOpenSSLHeaders.h"

namespace kzt {

namespace {

// The entries that turn a DER signature into the JOSE layout and back.
struct TSigFunctions {
  // The types come from OpenSSL's own declarations through decltype, which does not evaluate its
  // operand, so naming the functions here creates no link dependency on the library.
  decltype(&::ECDSA_SIG_new) SigNew;
  decltype(&::ECDSA_SIG_free) SigFree;
  decltype(&::BN_num_bits) NumBits;
  decltype(&::BN_bn2binpad) Bn2BinPad;
  decltype(&::BN_bin2bn) Bin2Bn;
  decltype(&::BN_free) BnFree;
  decltype(&::ECDSA_SIG_set0) Set0;
  decltype(&::ECDSA_SIG_get0) Get0;
  decltype(&::i2d_ECDSA_SIG) ToDER;
  decltype(&::d2i_ECDSA_SIG) FromDER;
};

// Looked up in this order; the first missing one raises "Method ... cannot be loaded.".
void ResolveMethods(TSigFunctions& f) {
  f.SigNew = kztJWTProc<decltype(f.SigNew)>("ECDSA_SIG_new");
  f.SigFree = kztJWTProc<decltype(f.SigFree)>("ECDSA_SIG_free");
  f.NumBits = kztJWTProc<decltype(f.NumBits)>("BN_num_bits");
  f.Bn2BinPad = kztJWTProc<decltype(f.Bn2BinPad)>("BN_bn2binpad");
  f.Bin2Bn = kztJWTProc<decltype(f.Bin2Bn)>("BN_bin2bn");
  f.BnFree = kztJWTProc<decltype(f.BnFree)>("BN_free");
  f.Set0 = kztJWTProc<decltype(f.Set0)>("ECDSA_SIG_set0");
  f.Get0 = kztJWTProc<decltype(f.Get0)>("ECDSA_SIG_get0");
  f.ToDER = kztJWTProc<decltype(f.ToDER)>("i2d_ECDSA_SIG");
  f.FromDER = kztJWTProc<decltype(f.FromDER)>("d2i_ECDSA_SIG");
}

const TSigFunctions& LoadMethods() {
  return kztJWTResolved(&ResolveMethods);
}

bool IsES(TkztHTTP_JWT_Algorithm AAlgorithm) {
  return AAlgorithm == jwtES256 || AAlgorithm == jwtES384 || AAlgorithm == jwtES512;
}

// DER signature to r and s, each written big-endian into its half of the
// JOSE form. A value longer than its half (a key on a larger curve) is
// refused rather than written past it.
TBytes SignatureToJOSE(const TSigFunctions& F, const unsigned char* ADER, size_t ALength,
                       size_t AJOSELength) {
  // The d2i call advances the pointer it is given and, with a null first argument, allocates the
  // signature object that SigFree releases below.
  const unsigned char* p = ADER;
  ECDSA_SIG* sig = F.FromDER(nullptr, &p, static_cast<long>(ALength));
  if (!sig) throw Exception("Unable to sign ECDSA");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s still belong to sig, so they must be read before SigFree.
  F.Get0(sig, &r, &s);
  const int half = static_cast<int>(AJOSELength / 2);
  TBytes out(AJOSELength, 0);
  // Bits are rounded up to whole bytes: a 521-bit r takes (521 + 7) / 8 = 66 bytes and just fits
  // half of 132. A shorter value is padded with leading zeros by Bn2BinPad. The size tests come
  // first, so nothing is written when either value is too long.
  const bool ok = (F.NumBits(r) + 7) / 8 <= half && (F.NumBits(s) + 7) / 8 <= half &&
                  F.Bn2BinPad(r, out.data(), half) == half &&
                  F.Bn2BinPad(s, out.data() + half, half) == half;
  // Freed before the result is tested, so the failure path releases it too.
  F.SigFree(sig);
  if (!ok) throw Exception("Unable to sign ECDSA");
  return out;
}

// JOSE r and s back into the DER form OpenSSL verifies.
std::string JOSEToSignature(const TSigFunctions& F, const std::string& AJOSE) {
  ECDSA_SIG* sig = F.SigNew();
  if (!sig) throw Exception("Error setting ECDSA_SIG values.");
  // The text is split exactly in the middle. DoValidate has already compared its size with
  // SignatureLength, so a half is 32, 48 or 66 bytes.
  const int half = static_cast<int>(AJOSE.size() / 2);
  const auto* bytes = reinterpret_cast<const unsigned char*>(AJOSE.data());
  BIGNUM* r = F.Bin2Bn(bytes, half, nullptr);
  BIGNUM* s = F.Bin2Bn(bytes + half, half, nullptr);
  // Set0 takes ownership of r and s only when it succeeds. This branch must therefore free them
  // itself, while after success SigFree releases them and freeing them again would be a double
  // free. BN_free accepts null, which covers the case where just one allocation failed.
  if (!r || !s || F.Set0(sig, r, s) != 1) {
    F.BnFree(r);
    F.BnFree(s);
    F.SigFree(sig);
    throw Exception("Error setting ECDSA_SIG values.");
  }
  // Starting from null makes i2d allocate the buffer. It comes from OpenSSL's allocator, so it is
  // copied into a string and given back through CRYPTO_free, not free or delete.
  unsigned char* der = nullptr;
  const int length = F.ToDER(sig, &der);
  F.SigFree(sig);
  if (length <= 0 || !der) throw Exception("Error setting ECDSA_SIG values.");
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  kztOpenSSL().p_CRYPTO_free(der, OPENSSL_FILE, OPENSSL_LINE);
  return out;
}

// Borrows the bytes without copying; the view is valid only while the vector lives and is not
// resized.
std::string_view View(const TBytes& ABytes) {
  return {reinterpret_cast<const char*>(ABytes.data()), ABytes.size()};
}

}  // namespace

// Twice the curve's coordinate size in bytes. ES512 uses P-521, whose 521 bits need 66 bytes,
// hence 132 and not 128.
size_t TkztHTTP_JWT_ES::SignatureLength(TkztHTTP_JWT_Algorithm AAlgorithm) {
  switch (AAlgorithm) {
    case jwtES256:
      return 64;
    case jwtES384:
      return 96;
    case jwtES512:
      return 132;
    default:
      return 0;
  }
}

// The checks run from key to algorithm, so an unloadable key is reported before an unsupported
// algorithm. The key's whole PEM text is its name in the cache.
TBytes TkztHTTP_JWT_ES::DoSign(std::string_view AData, std::string_view AKey,
                               TkztHTTP_JWT_Algorithm AAlgorithm) {
  kztJWTStartOpenSSL();
  const TSigFunctions& F = LoadMethods();
  TkztJWTPKey key =
      kztJWTPrivateKeys().Get(std::string(AKey), [&] { return kztJWTLoadPrivateKey(AKey); });
  if (!key) throw Exception("Unable to load private key");
  if (kztJWTKeyType(key.get()) != EVP_PKEY_EC) throw Exception("Unable to get EC Key");
  if (!IsES(AAlgorithm)) throw Exception("Unsupported signing algorithm!");
  // The length test in SignatureToJOSE would not catch a key on a smaller curve: P-256 values
  // under ES512 would simply be padded to 66 bytes.
  if (!kztJWTKeyMatchesCurve(key.get(), AAlgorithm))
    throw Exception("The EC key's curve does not match " + kztGetJWTAlgorithmName(AAlgorithm));
  const EVP_MD* md = kztJWTDigest(AAlgorithm);
  if (!md) throw Exception("Unsupported signing algorithm!");
  const TBytes der = kztJWTDigestSign(key.get(), md, AData, "Unable to sign ECDSA");
  return SignatureToJOSE(F, der.data(), der.size(), SignatureLength(AAlgorithm));
}

TBytes TkztHTTP_JWT_ES::SignES256(const TBytes& AData, const TBytes& AKey) {
  return DoSign(View(AData), View(AKey), jwtES256);
}
TBytes TkztHTTP_JWT_ES::SignES384(const TBytes& AData, const TBytes& AKey) {
  return DoSign(View(AData), View(AKey), jwtES384);
}
TBytes TkztHTTP_JWT_ES::SignES512(const TBytes& AData, const TBytes& AKey) {
  return DoSign(View(AData), View(AKey), jwtES512);
}

bool TkztHTTP_JWT_ES::DoValidate(std::string_view AHeader, std::string_view APayload,
                                 TkztHTTP_JWT_Algorithm AAlgorithm, const std::string& APublicKey,
                                 std::string_view ASignature) {
  kztJWTStartOpenSSL();
  TkztJWTPKey key;
  // Fills the outer key variable as a side effect. It is called from the verifier's factory or,
  // failing that, directly, and raises if the key cannot be loaded or is not an EC key.
  const auto loadKey = [&] {
    key = kztJWTPublicKeys().Get(APublicKey, [&] { return kztJWTLoadPublicKey(APublicKey); });
    if (!key) throw Exception("Cannot Load Public Key.");
    LoadMethods();
    if (kztJWTKeyType(key.get()) != EVP_PKEY_EC) throw Exception("Cannot get EC_KEY.");
  };
  // When the cache already holds a verifier the factory does not run and key stays empty, so the
  // code below must allow for that.
  std::shared_ptr<TkztJWTVerifier> verifier = kztJWTVerifiers(AAlgorithm).Get(APublicKey, [&] {
    loadKey();
    return kztJWTMakeVerifier(key, AAlgorithm);
  });
  // Without a verifier the key itself is needed. If the factory ran but could make no verifier,
  // key is already set and is not loaded twice.
  if (!verifier && !key) loadKey();
  const TSigFunctions& F = LoadMethods();
  if (!kztJWTKeyMatchesCurve(verifier ? verifier->Key() : key.get(), AAlgorithm)) return false;
  std::string jose;
  // The exact length is required before the bytes are split into r and s; for ES256, 63 or 65
  // decoded bytes are refused.
  if (!kztDecodeBase64URLStrict(ASignature, jose) || jose.size() != SignatureLength(AAlgorithm))
    return false;
  const std::string der = JOSEToSignature(F, jose);
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  return kztJWTVerifySigned(verifier.get(), key.get(), AAlgorithm, AHeader, APayload, bytes,
                            der.size(), "Unsupported signing algorithm!");
}

bool TkztHTTP_JWT_ES::Validate(std::string_view AHeader, std::string_view APayload,
                               TkztHTTP_JWT_Algorithm AAlgorithm, const std::string& APublicKey,
                               std::string_view ASignature) {
  // DoValidate does not test the family itself: outside it, SignatureLength would be 0 and no
  // curve would be meant.
  if (!IsES(AAlgorithm)) throw Exception("Invalid JWT [ES] Algorithm");
  return DoValidate(AHeader, APayload, AAlgorithm, APublicKey, ASignature);
}

// The signature comes before the key here, but after it in Validate; the same holds for the two
// methods below.
bool TkztHTTP_JWT_ES::ValidateES256(std::string_view AHeader, std::string_view APayload,
                                    std::string_view ASignature, const std::string& APublicKey) {
  return Validate(AHeader, APayload, jwtES256, APublicKey, ASignature);
}
bool TkztHTTP_JWT_ES::ValidateES384(std::string_view AHeader, std::string_view APayload,
                                    std::string_view ASignature, const std::string& APublicKey) {
  return Validate(AHeader, APayload, jwtES384, APublicKey, ASignature);
}
bool TkztHTTP_JWT_ES::ValidateES512(std::string_view AHeader, std::string_view APayload,
                                    std::string_view ASignature, const std::string& APublicKey) {
  return Validate(AHeader, APayload, jwtES512, APublicKey, ASignature);
}

}  // namespace kzt
