/*
 * Parses PEM keys and makes and checks signatures with an OpenSSL library resolved at run time. A
 * public key becomes a shared pointer, then, where the library allows it, a prepared verifier;
 * kztJWTVerifySigned uses that verifier or falls back to a digest context. Function tables,
 * looked-up entries and the caches of keys and verifiers are shared by the whole process.
 * kztJWTStartOpenSSL has to succeed first, because the other calls go straight through the loaded
 * function pointers.
 */
#include "authorization/kztHTTP_JWT_Keys.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "platform/net/kztIdSSLOpenSSLHeaders.h"

namespace kzt {

namespace {

constexpr std::string_view kPKCS1PublicBegin = "-----BEGIN RSA PUBLIC KEY-----";

// Takes over the caller's reference; a null key becomes an empty pointer, which is how the loaders
// report failure. The deleter carries its own copy of the free function, so releasing a key needs
// no table look-up.
TkztJWTPKey Own(EVP_PKEY* AKey) {
  if (!AKey) return nullptr;
  auto free = kztOpenSSL().p_EVP_PKEY_free;
  return TkztJWTPKey(AKey, [free](EVP_PKEY* k) { free(k); });
}

// A read-only memory BIO over the text, freed on leaving the scope.
class TMemoryBIO {
 public:
  explicit TMemoryBIO(std::string_view AText) {
    const TkztOpenSSLFunctions& f = kztOpenSSL();
    FBIO = f.p_BIO_new(f.p_BIO_s_mem());
    if (!FBIO) throw Exception("Unable to create BIO");
    // The write copies the text into the BIO. The casts to int cannot overflow because both
    // loaders refuse texts above kMaxKeyText before they get here.
    if (!AText.empty() && f.p_BIO_write(FBIO, AText.data(), static_cast<int>(AText.size())) !=
                              static_cast<int>(AText.size())) {
      // A constructor that throws gets no destructor call, so the BIO is freed by hand.
      f.p_BIO_free(FBIO);
      throw Exception("Unable to create BIO");
    }
  }
  ~TMemoryBIO() { kztOpenSSL().p_BIO_free(FBIO); }
  TMemoryBIO(const TMemoryBIO&) = delete;
  TMemoryBIO& operator=(const TMemoryBIO&) = delete;
  BIO* Get() const { return FBIO; }

 private:
  BIO* FBIO = nullptr;
};

// Keys larger than this are no PEM key a signer could use.
constexpr size_t kMaxKeyText = 64 * 1024;

}  // namespace

namespace {

// The entries of the one-time set-up of a verifier (3.0 names).
struct TVerifierFunctions {
  decltype(&::EVP_MD_fetch) MDFetch = nullptr;
  decltype(&::EVP_MD_free) MDFree = nullptr;
  decltype(&::EVP_Digest) Digest = nullptr;
  decltype(&::EVP_PKEY_CTX_new_from_pkey) NewFromKey = nullptr;
  decltype(&::EVP_PKEY_CTX_dup) Dup = nullptr;
  decltype(&::EVP_PKEY_CTX_free) Free = nullptr;
  decltype(&::EVP_PKEY_verify_init) VerifyInit = nullptr;
  decltype(&::EVP_PKEY_verify) Verify = nullptr;
  decltype(&::EVP_PKEY_CTX_set_rsa_padding) SetPadding = nullptr;
  decltype(&::EVP_PKEY_CTX_set_signature_md) SetMD = nullptr;
  // Set only when all ten entries were found. kztJWTMakeVerifier tests it before making an object,
  // so the methods of a verifier can call the entries without null checks.
  bool Complete = false;
};

// Uses the plain look-up, which leaves a missing entry null instead of raising: a library without
// these names is a normal case that leads to the digest context path.
void LoadVerifierFunctions(TVerifierFunctions& F) {
  const auto get = [](const char* AName) { return kztGetCryptoProc(AName); };
  F.MDFetch = reinterpret_cast<decltype(F.MDFetch)>(get("EVP_MD_fetch"));
  F.MDFree = reinterpret_cast<decltype(F.MDFree)>(get("EVP_MD_free"));
  F.Digest = reinterpret_cast<decltype(F.Digest)>(get("EVP_Digest"));
  F.NewFromKey = reinterpret_cast<decltype(F.NewFromKey)>(get("EVP_PKEY_CTX_new_from_pkey"));
  F.Dup = reinterpret_cast<decltype(F.Dup)>(get("EVP_PKEY_CTX_dup"));
  F.Free = reinterpret_cast<decltype(F.Free)>(get("EVP_PKEY_CTX_free"));
  F.VerifyInit = reinterpret_cast<decltype(F.VerifyInit)>(get("EVP_PKEY_verify_init"));
  F.Verify = reinterpret_cast<decltype(F.Verify)>(get("EVP_PKEY_verify"));
  F.SetPadding = reinterpret_cast<decltype(F.SetPadding)>(get("EVP_PKEY_CTX_set_rsa_padding"));
  F.SetMD = reinterpret_cast<decltype(F.SetMD)>(get("EVP_PKEY_CTX_set_signature_md"));
  F.Complete = F.MDFetch && F.MDFree && F.Digest && F.NewFromKey && F.Dup && F.Free &&
               F.VerifyInit && F.Verify && F.SetPadding && F.SetMD;
}

// nullptr for an algorithm outside the RS and ES families, which makes kztJWTMakeVerifier return
// no verifier.
const char* DigestName(TkztHTTP_JWT_Algorithm AAlgorithm) {
  switch (AAlgorithm) {
    case jwtRS256:
    case jwtES256:
      return "SHA256";
    case jwtRS384:
    case jwtES384:
      return "SHA384";
    case jwtRS512:
    case jwtES512:
      return "SHA512";
    default:
      return nullptr;
  }
}

}  // namespace

void* kztJWTCryptoLibrary() {
  return kztCryptoLibraryHandle();
}

TkztJWTVerifier::~TkztJWTVerifier() {
  const TVerifierFunctions& F = kztJWTResolved(&LoadVerifierFunctions);
  // Either pointer can be null when kztJWTMakeVerifier gave up halfway. FKey is released after
  // this body, so the key outlives the context made from it.
  if (FTemplate) F.Free(FTemplate);
  if (FDigest) F.MDFree(FDigest);
}

bool TkztJWTVerifier::Verify(std::string_view AData, const unsigned char* ASignature,
                             size_t ALength) const {
  const TVerifierFunctions& F = kztJWTResolved(&LoadVerifierFunctions);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  // Hashes the data first, because the prepared context verifies a finished digest and not the
  // message.
  if (F.Digest(AData.data(), AData.size(), digest, &digestLength, FDigest, nullptr) != 1)
    return false;
  // Each check works on its own copy. The template stays as it was set up, which lets threads
  // share one verifier without a lock.
  EVP_PKEY_CTX* ctx = F.Dup(FTemplate);
  if (!ctx) return false;
  // Only 1 means a match; 0 is a mismatch and negative values are errors, for instance for a
  // malformed signature. All of those become false.
  const bool ok = F.Verify(ctx, ASignature, ALength, digest, digestLength) == 1;
  F.Free(ctx);
  // The error queue belongs to the thread, so an entry left here could be taken for the failure of
  // a later, unrelated call.
  if (!ok && kztOpenSSL().p_ERR_clear_error) kztOpenSSL().p_ERR_clear_error();
  return ok;
}

TkztJWTCache<EVP_PKEY>& kztJWTPrivateKeys() {
  static auto* cache = new TkztJWTCache<EVP_PKEY>();
  return *cache;
}
TkztJWTCache<EVP_PKEY>& kztJWTPublicKeys() {
  static auto* cache = new TkztJWTCache<EVP_PKEY>();
  return *cache;
}
TkztJWTCache<TkztJWTVerifier>& kztJWTVerifiers(TkztHTTP_JWT_Algorithm AAlgorithm) {
  // Indexed directly by the algorithm's value, so jwtES512 has to remain the largest one. The
  // caches are separate because a verifier has its digest fixed: one key text used with two
  // algorithms needs two verifiers.
  static auto* caches = new TkztJWTCache<TkztJWTVerifier>[jwtES512 + 1];
  return caches[AAlgorithm];
}

TBytes kztJWTDigestSign(EVP_PKEY* AKey, const EVP_MD* ADigest, std::string_view AData,
                        const char* AFailure) {
  const TkztOpenSSLFunctions& f = kztOpenSSL();
  TkztJWTDigestContext ctx;
  if (f.p_EVP_DigestSignInit(ctx.Get(), nullptr, ADigest, nullptr, AKey) != 1)
    throw Exception("Unable to init context");
  if (f.p_EVP_DigestUpdate(ctx.Get(), AData.data(), AData.size()) != 1)
    throw Exception("Unable to update context with payload");
  size_t length = 0;
  // With a null buffer this call only reports the largest possible signature size.
  if (f.p_EVP_DigestSignFinal(ctx.Get(), nullptr, &length) != 1 || length == 0)
    throw Exception(AFailure);
  TBytes signature(length);
  if (f.p_EVP_DigestSignFinal(ctx.Get(), signature.data(), &length) != 1) throw Exception(AFailure);
  // A DER signature varies in length: a P-256 key may announce 72 bytes and write 70. Without the
  // cut, stray zero bytes would trail the signature.
  signature.resize(length);
  return signature;
}

bool kztJWTVerifySigned(const TkztJWTVerifier* AVerifier, EVP_PKEY* AKey,
                        TkztHTTP_JWT_Algorithm AAlgorithm, std::string_view AHeader,
                        std::string_view APayload, const unsigned char* ASignature, size_t ALength,
                        const char* AUnsupported) {
  // A verifier brings its own key and digest, so AKey, AAlgorithm and AUnsupported go unused on
  // this path. It takes one buffer, hence the joined copy; the path below feeds the three pieces
  // without joining them.
  if (AVerifier) {
    std::string data;
    data.reserve(AHeader.size() + APayload.size() + 1);
    data.append(AHeader).append(1, '.').append(APayload);
    return AVerifier->Verify(data, ASignature, ALength);
  }
  const TkztOpenSSLFunctions& f = kztOpenSSL();
  const EVP_MD* md = kztJWTDigest(AAlgorithm);
  if (!md) throw Exception(AUnsupported);
  TkztJWTDigestContext ctx;
  if (f.p_EVP_DigestVerifyInit(ctx.Get(), nullptr, md, nullptr, AKey) != 1)
    throw Exception("Unable to init context");
  bool ok = f.p_EVP_DigestUpdate(ctx.Get(), AHeader.data(), AHeader.size()) == 1 &&
            f.p_EVP_DigestUpdate(ctx.Get(), ".", 1) == 1 &&
            f.p_EVP_DigestUpdate(ctx.Get(), APayload.data(), APayload.size()) == 1;
  // The final check runs only if all three updates succeeded. Compared with 1, since an error can
  // come back as a negative value.
  ok = ok && f.p_EVP_DigestVerifyFinal(ctx.Get(), ASignature, ALength) == 1;
  // A failed check leaves its reason on OpenSSL's error queue; it is no error here.
  if (!ok && f.p_ERR_clear_error) f.p_ERR_clear_error();
  return ok;
}

std::shared_ptr<TkztJWTVerifier> kztJWTMakeVerifier(const TkztJWTPKey& AKey,
                                                    TkztHTTP_JWT_Algorithm AAlgorithm) {
  const TVerifierFunctions& F = kztJWTResolved(&LoadVerifierFunctions);
  const char* digestName = DigestName(AAlgorithm);
  if (!F.Complete || !AKey || !digestName) return nullptr;
  auto verifier = std::shared_ptr<TkztJWTVerifier>(new TkztJWTVerifier());
  // Shares ownership, so the verifier stays usable after the key cache drops this key.
  verifier->FKey = AKey;
  verifier->FDigest = F.MDFetch(nullptr, digestName, nullptr);
  verifier->FTemplate = F.NewFromKey(nullptr, AKey.get(), nullptr);
  // On this and the later early returns the half-built object is destroyed, and its destructor
  // frees whatever was obtained. The settings below need a context already initialised for
  // verifying, so this step comes before them.
  if (!verifier->FDigest || !verifier->FTemplate || F.VerifyInit(verifier->FTemplate) != 1)
    return nullptr;
  const bool rsa = AAlgorithm == jwtRS256 || AAlgorithm == jwtRS384 || AAlgorithm == jwtRS512;
  // Padding is an RSA setting; an EC context would not accept it.
  if (rsa && F.SetPadding(verifier->FTemplate, RSA_PKCS1_PADDING) != 1) return nullptr;
  // Tells the context which hash produced the digest, so that its length, and for RSA the hash
  // identifier inside the signature, are checked as well.
  if (F.SetMD(verifier->FTemplate, verifier->FDigest) != 1) return nullptr;
  return verifier;
}

void kztJWTStartOpenSSL() {
  if (!kztStartOpenSSL()) throw EIdOSSLCouldNotLoadSSLLibrary("Could not load SSL library.");
}

void* kztJWTGetProc(const char* AName, const char* AAltName) {
  // Found entries are kept per loaded library, so a token check does not
  // search the library's symbols each time; missing ones are searched again.
  static std::mutex lock;  // guards found and library
  static std::map<std::string, void*, std::less<>> found;
  static void* library = nullptr;
  void* const handle = kztCryptoLibraryHandle();
  {
    std::lock_guard<std::mutex> guard(lock);
    // Addresses from another library handle are useless for this one, so a changed handle drops
    // them all.
    if (library != handle) {
      found.clear();
      library = handle;
    }
    auto it = found.find(std::string_view(AName));
    if (it != found.end()) return it->second;
  }
  // Searched without holding the lock; two threads may look up the same name at once, and emplace
  // then keeps the first result.
  void* p = kztGetCryptoProc(AName);
  if (!p && AAltName) p = kztGetCryptoProc(AAltName);
  if (!p) throw Exception(std::string("Method ") + AName + " cannot be loaded.");
  std::lock_guard<std::mutex> guard(lock);
  // Another thread may have switched the library since the first lock, and an address from the old
  // handle must not enter the new one's map. It is stored under AName even when AAltName found it,
  // so the next call hits at once.
  if (library == handle) found.emplace(AName, p);
  return p;
}

// Covers the HS family too, unlike DigestName. jwtNone yields nullptr, which kztJWTVerifySigned
// turns into an exception with the caller's text.
const EVP_MD* kztJWTDigest(TkztHTTP_JWT_Algorithm AAlgorithm) {
  const TkztOpenSSLFunctions& f = kztOpenSSL();
  decltype(f.p_EVP_sha256) get = nullptr;
  switch (AAlgorithm) {
    case jwtHS256:
    case jwtRS256:
    case jwtES256:
      get = f.p_EVP_sha256;
      break;
    case jwtHS384:
    case jwtRS384:
    case jwtES384:
      get = f.p_EVP_sha384;
      break;
    case jwtHS512:
    case jwtRS512:
    case jwtES512:
      get = f.p_EVP_sha512;
      break;
    case jwtNone:
      break;
  }
  return get ? get() : nullptr;
}

TkztJWTPKey kztJWTLoadPrivateKey(std::string_view APEM) {
  if (APEM.empty() || APEM.size() > kMaxKeyText) return nullptr;
  TMemoryBIO bio(APEM);
  // No password: an encrypted key is refused rather than prompting on a terminal.
  static char kEmpty[] = "";
  return Own(kztOpenSSL().p_PEM_read_bio_PrivateKey(bio.Get(), nullptr, nullptr, kEmpty));
}

TkztJWTPKey kztJWTLoadPublicKey(std::string_view APEM) {
  if (APEM.empty() || APEM.size() > kMaxKeyText) return nullptr;
  TMemoryBIO bio(APEM);
  const TkztOpenSSLFunctions& f = kztOpenSSL();
  // The begin line must be the very first characters to choose PKCS#1; anything else goes to the
  // SubjectPublicKeyInfo reader.
  if (APEM.substr(0, kPKCS1PublicBegin.size()) != kPKCS1PublicBegin)
    return Own(f.p_PEM_read_bio_PUBKEY(bio.Get(), nullptr, nullptr, nullptr));
  // PKCS#1: the PEM body is the bare RSAPublicKey structure.
  auto readPEM = kztJWTProc<decltype(&::PEM_read_bio)>("PEM_read_bio");
  auto d2iPublicKey = kztJWTProc<decltype(&::d2i_PublicKey)>("d2i_PublicKey");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  // On success OpenSSL allocates the name, the header and the decoded body, and all three are ours
  // to free.
  if (readPEM(bio.Get(), &name, &header, &data, &length) != 1) return nullptr;
  TkztJWTPKey key;
  if (std::string_view(name) == "RSA PUBLIC KEY") {
    const unsigned char* p = data;
    // Moves p past the bytes it consumed, while data keeps the start for the comparison and the
    // release. If a 270-byte body holds a 266-byte structure, p stops 4 bytes short of the end and
    // the key is dropped.
    EVP_PKEY* k = d2iPublicKey(EVP_PKEY_RSA, nullptr, &p, length);
    // The structure must fill the body: trailing bytes are not a key of ours.
    if (k && p != data + length) {
      f.p_EVP_PKEY_free(k);
      k = nullptr;
    }
    key = Own(k);
  }
  // These buffers come from OpenSSL's allocator and have to go back to it, whether or not a key
  // was made.
  f.p_CRYPTO_free(name, OPENSSL_FILE, OPENSSL_LINE);
  f.p_CRYPTO_free(header, OPENSSL_FILE, OPENSSL_LINE);
  f.p_CRYPTO_free(data, OPENSSL_FILE, OPENSSL_LINE);
  return key;
}

namespace {

struct TKeyFunctions {
  // The signatures are written out because the entry's name differs between library generations.
  int (*BaseId)(const EVP_PKEY*) = nullptr;
  int (*Bits)(const EVP_PKEY*) = nullptr;
  decltype(&::EVP_PKEY_get_group_name) GroupName = nullptr;  // 3.0 only
};

// BaseId and Bits are required and raise when neither name exists; kztJWTResolved then stores
// nothing and the next call tries again. GroupName may be missing and stays null.
void LoadKeyFunctions(TKeyFunctions& F) {
  F.BaseId = kztJWTProc<int (*)(const EVP_PKEY*)>("EVP_PKEY_get_base_id", "EVP_PKEY_base_id");
  F.Bits = kztJWTProc<int (*)(const EVP_PKEY*)>("EVP_PKEY_get_bits", "EVP_PKEY_bits");
  F.GroupName =
      reinterpret_cast<decltype(F.GroupName)>(kztGetCryptoProc("EVP_PKEY_get_group_name"));
}

}  // namespace

int kztJWTKeyType(EVP_PKEY* AKey) {
  return kztJWTResolved(&LoadKeyFunctions).BaseId(AKey);
}

bool kztJWTKeyMatchesCurve(EVP_PKEY* AKey, TkztHTTP_JWT_Algorithm AAlgorithm) {
  const TKeyFunctions& F = kztJWTResolved(&LoadKeyFunctions);
  // Other key types are refused before their size is looked at, so a key of another type with a
  // matching bit count cannot pass.
  if (F.BaseId(AKey) != EVP_PKEY_EC) return false;
  const char* want = AAlgorithm == jwtES256   ? "prime256v1"
                     : AAlgorithm == jwtES384 ? "secp384r1"
                     : AAlgorithm == jwtES512 ? "secp521r1"
                                              : nullptr;
  if (!want) return false;
  // The group's name where the library has it (3.0); else the key's size,
  // which tells the three curves apart but not other curves of the same size.
  if (F.GroupName) {
    char name[64] = {};
    size_t length = 0;
    if (F.GroupName(AKey, name, sizeof name, &length) != 1) return false;
    // The length excludes the terminating zero. A secp256k1 key has 256 bits as well but fails
    // here for jwtES256, because the name differs.
    return std::string_view(name, length) == want;
  }
  const int b = F.Bits(AKey);
  // jwtES512 goes with 521 bits: the 512 in its name is the hash size, not the curve size.
  return (AAlgorithm == jwtES256 && b == 256) || (AAlgorithm == jwtES384 && b == 384) ||
         (AAlgorithm == jwtES512 && b == 521);
}

TkztJWTDigestContext::TkztJWTDigestContext() {
  const TkztOpenSSLFunctions& f = kztOpenSSL();
  // Remembered so that the destructor uses the free call that matches the create call.
  FLegacy = kztLoadedOpenSSLAPIVersion() == 0;
  FCtx = FLegacy ? f.p_EVP_MD_CTX_create() : f.p_EVP_MD_CTX_new();
  if (!FCtx) throw Exception("Unable to init context");
}

TkztJWTDigestContext::~TkztJWTDigestContext() {
  const TkztOpenSSLFunctions& f = kztOpenSSL();
  if (FLegacy)
    f.p_EVP_MD_CTX_destroy(FCtx);
  else
    f.p_EVP_MD_CTX_free(FCtx);
}

}  // namespace kzt
