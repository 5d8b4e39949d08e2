/*
 * Computes and checks HMAC signatures over the compact form. DoSign does the hashing for both
 * directions: with the complete set of EVP_MAC functions it copies a keyed context taken from a
 * cache, otherwise it calls the one-shot HMAC. Validate recomputes the signature from the header,
 * payload and secret and compares it, in encoded form, with the one received. The cached contexts
 * are shared by all signer objects in the process and must not be changed after they are keyed.
 */
#include "authorization/kztHTTP_JWT_HMAC.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include "authorization/kztHTTP_JWT_Helpers.h"
#include "authorization/kztHTTP_JWT_Keys.h"
#include "platform/net/kztIdSSLOpenSSLHeaders.h"

namespace kzt {

namespace {

// The MAC entries of 3.0; the older generations have the one-shot HMAC only.
struct TMacFunctions {
  // Null marks a function the loaded library lacks. That is no error here, since DoSign has
  // another way to compute the MAC.
  decltype(&::EVP_MAC_fetch) Fetch = nullptr;
  decltype(&::EVP_MAC_free) Free = nullptr;
  decltype(&::EVP_MAC_CTX_new) New = nullptr;
  decltype(&::EVP_MAC_CTX_free) CtxFree = nullptr;
  decltype(&::EVP_MAC_CTX_dup) Dup = nullptr;
  decltype(&::EVP_MAC_init) Init = nullptr;
  decltype(&::EVP_MAC_update) Update = nullptr;
  decltype(&::EVP_MAC_final) Final = nullptr;
};

void ResolveMacFunctions(TMacFunctions& AOut) {
  const auto get = [](const char* AName) { return kztGetCryptoProc(AName); };
  AOut.Fetch = reinterpret_cast<decltype(AOut.Fetch)>(get("EVP_MAC_fetch"));
  AOut.Free = reinterpret_cast<decltype(AOut.Free)>(get("EVP_MAC_free"));
  AOut.New = reinterpret_cast<decltype(AOut.New)>(get("EVP_MAC_CTX_new"));
  AOut.CtxFree = reinterpret_cast<decltype(AOut.CtxFree)>(get("EVP_MAC_CTX_free"));
  AOut.Dup = reinterpret_cast<decltype(AOut.Dup)>(get("EVP_MAC_CTX_dup"));
  AOut.Init = reinterpret_cast<decltype(AOut.Init)>(get("EVP_MAC_init"));
  AOut.Update = reinterpret_cast<decltype(AOut.Update)>(get("EVP_MAC_update"));
  AOut.Final = reinterpret_cast<decltype(AOut.Final)>(get("EVP_MAC_final"));
}

// All eight functions or nothing: if a single one is missing the result is false and the caller
// must not use the table.
bool LoadMacFunctions(TMacFunctions& AOut) {
  AOut = kztJWTResolved(&ResolveMacFunctions);
  return AOut.Fetch && AOut.Free && AOut.New && AOut.CtxFree && AOut.Dup && AOut.Init &&
         AOut.Update && AOut.Final;
}

// A MAC context keyed once; each signature works on a copy of it, so the
// key schedule is not redone per token and the keyed context is only read.
struct TKeyedMac {
  // A copy of the table, so that the destructor can free the context without looking anything up.
  TMacFunctions F;
  EVP_MAC_CTX* Ctx = nullptr;
  ~TKeyedMac() {
    if (Ctx) F.CtxFree(Ctx);
  }
};

std::shared_ptr<TKeyedMac> MakeKeyedMac(const TMacFunctions& AFunctions, const char* ADigest,
                                        std::string_view AKey) {
  EVP_MAC* mac = AFunctions.Fetch(nullptr, "HMAC", nullptr);
  if (!mac) return nullptr;
  // From here on the object owns the context, so the early returns below free it through the
  // destructor.
  auto keyed = std::make_shared<TKeyedMac>();
  keyed->F = AFunctions;
  keyed->Ctx = AFunctions.New(mac);
  AFunctions.Free(mac);  // the context keeps its own reference
  if (!keyed->Ctx) return nullptr;
  // The second entry stays zeroed; its null key ends the list for OpenSSL. The first one names the
  // digest, with a size that leaves out the terminating zero, 6 for "SHA256".
  OSSL_PARAM params[2] = {};
  params[0].key = OSSL_MAC_PARAM_DIGEST;
  params[0].data_type = OSSL_PARAM_UTF8_STRING;
  params[0].data = const_cast<char*>(ADigest);
  params[0].data_size = std::char_traits<char>::length(ADigest);
  params[0].return_size = OSSL_PARAM_UNMODIFIED;
  // An empty key is a valid HMAC key; the MAC wants a non-null pointer for it.
  static const unsigned char kNoKey = 0;
  const auto* key = AKey.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(AKey.data());
  if (AFunctions.Init(keyed->Ctx, key, AKey.size(), params) != 1) return nullptr;
  return keyed;
}

// Created on first use, which C++ makes thread-safe for a local static. It is held by pointer and
// never deleted, so no destructor calls into OpenSSL while the process is shutting down.
TkztJWTCache<TKeyedMac>& MacCache() {
  static auto* cache = new TkztJWTCache<TKeyedMac>();
  return *cache;
}

// Null means the algorithm is not of the HS family; DoSign and Validate both use that as their
// test. The name also selects the digest, starts the cache key and appears in the error messages.
const char* DigestName(TkztHTTP_JWT_Algorithm AAlgorithm) {
  switch (AAlgorithm) {
    case jwtHS256:
      return "SHA256";
    case jwtHS384:
      return "SHA384";
    case jwtHS512:
      return "SHA512";
    default:
      return nullptr;
  }
}

std::string_view View(const TBytes& ABytes) {
  return {reinterpret_cast<const char*>(ABytes.data()), ABytes.size()};
}

}  // namespace

// Leading blanks and line breaks are skipped, then ten characters are compared. Empty or all-blank
// text is false, and a text shorter than ten characters simply fails to match.
bool kztIsPEMText(std::string_view AText) {
  const size_t first = AText.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && AText.substr(first, 10) == "-----BEGIN";
}

TBytes TkztHTTP_JWT_HMAC::DoSign(std::string_view AData, std::string_view AKey,
                                 TkztHTTP_JWT_Algorithm AAlgorithm) {
  kztJWTStartOpenSSL();
  const char* digestName = DigestName(AAlgorithm);
  if (!digestName) throw Exception("Invalid JWT [HMAC] Algorithm");
  const EVP_MD* md = kztJWTDigest(AAlgorithm);
  if (!md) throw Exception(std::string(digestName) + " hashing is not available!");

  // Large enough for the longest digest OpenSSL has; HS256, HS384 and HS512 fill 32, 48 and 64
  // bytes of it.
  unsigned char out[EVP_MAX_MD_SIZE];
  TMacFunctions functions;
  if (LoadMacFunctions(functions)) {
    // Cached by digest and key: the same secret signs or checks every token.
    std::string cacheKey(digestName);
    // The digest name contains no line break, so the first one always ends it. Two different pairs
    // of digest and secret cannot give the same cache key, even if the secret has line breaks of
    // its own.
    cacheKey += '\n';
    cacheKey.append(AKey);
    std::shared_ptr<TKeyedMac> keyed =
        MacCache().Get(cacheKey, [&] { return MakeKeyedMac(functions, digestName, AKey); });
    if (!keyed) throw Exception(std::string(digestName) + " hashing is not available!");
    // Update and Final change the context they work on, so they get a private copy. Running them
    // on the cached one would mix this token's data into later signatures.
    EVP_MAC_CTX* ctx = functions.Dup(keyed->Ctx);
    if (!ctx) throw Exception(std::string(digestName) + " hashing is not available!");
    size_t length = 0;
    // Both results are gathered first so that the copy is freed exactly once, whether or not the
    // calls succeed.
    const bool ok = functions.Update(ctx, reinterpret_cast<const unsigned char*>(AData.data()),
                                     AData.size()) == 1 &&
                    functions.Final(ctx, out, &length, sizeof out) == 1;
    functions.CtxFree(ctx);
    if (!ok) throw Exception(std::string(digestName) + " hashing is not available!");
    return TBytes(out, out + length);
  }
  // Reached only when the EVP_MAC set is incomplete. This way keys the MAC anew on each call and
  // caches nothing.
  unsigned int length = 0;
  if (!kztOpenSSL().p_HMAC ||
      !kztOpenSSL().p_HMAC(md, AKey.data(), static_cast<int>(AKey.size()),
                           reinterpret_cast<const unsigned char*>(AData.data()), AData.size(), out,
                           &length))
    throw Exception(std::string(digestName) + " hashing is not available!");
  return TBytes(out, out + length);
}

TBytes TkztHTTP_JWT_HMAC::SignHMAC256(const TBytes& AData, const TBytes& AKey) {
  return DoSign(View(AData), View(AKey), jwtHS256);
}
TBytes TkztHTTP_JWT_HMAC::SignHMAC384(const TBytes& AData, const TBytes& AKey) {
  return DoSign(View(AData), View(AKey), jwtHS384);
}
TBytes TkztHTTP_JWT_HMAC::SignHMAC512(const TBytes& AData, const TBytes& AKey) {
  return DoSign(View(AData), View(AKey), jwtHS512);
}

bool TkztHTTP_JWT_HMAC::Validate(std::string_view AHeader, std::string_view APayload,
                                 TkztHTTP_JWT_Algorithm AAlgorithm, const std::string& ASecret,
                                 std::string_view ASignature) {
  // Tested before the secret, so a wrong algorithm raises an exception even when the secret would
  // be refused.
  if (!DigestName(AAlgorithm)) throw Exception("Invalid JWT [HMAC] Algorithm");
  // A PEM text is a key for another algorithm family. A public key is known to others, so a MAC
  // made with it would prove nothing about who signed the token.
  if (kztIsPEMText(ASecret)) return false;
  std::string data;
  data.reserve(AHeader.size() + APayload.size() + 1);
  data.append(AHeader).append(1, '.').append(APayload);
  const TBytes mac = DoSign(data, ASecret, AAlgorithm);
  // The texts are compared without decoding the received one. In base64 the last character of a
  // 32-byte MAC carries 4 bits of data and 2 spare bits, so a decoder might accept several
  // spellings; here only the one the encoder writes will match.
  const std::string expected = kztEncodeBase64URL(View(mac));
  // Constant time over the expected length: the time tells nothing of how
  // many leading characters were right.
  if (ASignature.size() != expected.size()) return false;
  // Differences are collected with OR, so one wrong character leaves a nonzero value whatever
  // follows. Being volatile, the variable must be read and written on every pass, which keeps the
  // compiler from ending the loop early.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < expected.size(); ++i)
    diff = diff | static_cast<unsigned char>(expected[i] ^ ASignature[i]);
  return diff == 0;
}

// As in the other two wrappers below, the signature precedes the secret, the reverse of the order
// in Validate.
bool TkztHTTP_JWT_HMAC::ValidateHMAC256(std::string_view AHeader, std::string_view APayload,
                                        std::string_view ASignature, const std::string& ASecret) {
  return Validate(AHeader, APayload, jwtHS256, ASecret, ASignature);
}
bool TkztHTTP_JWT_HMAC::ValidateHMAC384(std::string_view AHeader, std::string_view APayload,
                                        std::string_view ASignature, const std::string& ASecret) {
  return Validate(AHeader, APayload, jwtHS384, ASecret, ASignature);
}
bool TkztHTTP_JWT_HMAC::ValidateHMAC512(std::string_view AHeader, std::string_view APayload,
                                        std::string_view ASignature, const std::string& ASecret) {
  return Validate(AHeader, APayload, jwtHS512, ASecret, ASignature);
}

}  // namespace kzt
