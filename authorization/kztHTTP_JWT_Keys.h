// What the three signers share on top of the run-time OpenSSL loader:
// starting OpenSSL, looking up the entries the loader's table lacks, and the
// caches of parsed keys.
//
// Keys are parsed once and kept by their exact text (a bounded number of
// them), so a server that checks every request's token does not parse its
// PEM key per request. Cached keys are only read, never changed, so several
// threads use one at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "authorization/kztHTTP_JWT_Types.h"
#include "platform/SysUtils.h"

namespace kzt {

using TkztJWTPKey = std::shared_ptr<EVP_PKEY>;

// OpenSSL is loaded, or EIdOSSLCouldNotLoadSSLLibrary "Could not load SSL library.".
void kztJWTStartOpenSSL();

// An entry of the loaded crypto library by name; Exception "Method <name>
// cannot be loaded." when it is missing. AAltName (the older generations'
// name) is tried second.
void* kztJWTGetProc(const char* AName, const char* AAltName = nullptr);
template <class F>
F kztJWTProc(const char* AName, const char* AAltName = nullptr) {
  return reinterpret_cast<F>(kztJWTGetProc(AName, AAltName));
}

// Entry points resolved once per loaded crypto library: ALoad fills the
// struct by name (raising for a missing one); while the library stays the
// same, later calls take the resolved struct without a look-up or a lock.
void* kztJWTCryptoLibrary();
template <class T>
const T& kztJWTResolved(void (*ALoad)(T&)) {
  struct TEntry {
    void* Library = nullptr;
    T Functions{};
  };
  // Never destroyed: keys freed at exit still call through these.
  static std::atomic<const TEntry*> current{nullptr};
  static std::mutex& lock = *new std::mutex;  // guards all
  static auto& all =
      *new std::vector<std::unique_ptr<TEntry>>;  // kept: readers may hold an older one
  void* const library = kztJWTCryptoLibrary();
  const TEntry* entry = current.load(std::memory_order_acquire);
  if (entry && entry->Library == library) return entry->Functions;
  std::lock_guard<std::mutex> guard(lock);
  entry = current.load(std::memory_order_acquire);
  if (entry && entry->Library == library) return entry->Functions;
  auto fresh = std::make_unique<TEntry>();
  fresh->Library = library;
  ALoad(fresh->Functions);
  current.store(fresh.get(), std::memory_order_release);
  all.push_back(std::move(fresh));
  return all.back()->Functions;
}

// A digest context made and freed by the loaded generation's calls.
class TkztJWTDigestContext {
 public:
  TkztJWTDigestContext();
  ~TkztJWTDigestContext();
  TkztJWTDigestContext(const TkztJWTDigestContext&) = delete;
  TkztJWTDigestContext& operator=(const TkztJWTDigestContext&) = delete;
  EVP_MD_CTX* Get() const { return FCtx; }

 private:
  EVP_MD_CTX* FCtx = nullptr;
  bool FLegacy = false;
};

// A public key set up once for one algorithm: its verify context (padding
// and digest chosen) is copied for each check, so no check repeats the
// set-up. Read-only once made; shared by threads.
class TkztJWTVerifier {
 public:
  ~TkztJWTVerifier();
  // True when the signature (DER for ECDSA) verifies over the data.
  bool Verify(std::string_view AData, const unsigned char* ASignature, size_t ALength) const;
  EVP_PKEY* Key() const { return FKey.get(); }

 private:
  friend std::shared_ptr<TkztJWTVerifier> kztJWTMakeVerifier(const TkztJWTPKey&,
                                                             TkztHTTP_JWT_Algorithm);
  TkztJWTPKey FKey;
  EVP_MD* FDigest = nullptr;
  EVP_PKEY_CTX* FTemplate = nullptr;
};

// nullptr when the loaded library lacks what it needs (the generations
// before 3.0): the caller then verifies through a digest context.
std::shared_ptr<TkztJWTVerifier> kztJWTMakeVerifier(const TkztJWTPKey& AKey,
                                                    TkztHTTP_JWT_Algorithm AAlgorithm);

// Signs the data with the key through a digest context (DER for ECDSA);
// AFailure is the text raised when OpenSSL cannot make the signature.
TBytes kztJWTDigestSign(EVP_PKEY* AKey, const EVP_MD* ADigest, std::string_view AData,
                        const char* AFailure);

// Checks a signature (DER for ECDSA) over "header.payload": through the key's
// prepared verifier when there is one, otherwise through a digest context made
// for this check (the generations before 3.0 have no prepared verifiers).
// AUnsupported is the text raised when the algorithm has no digest.
bool kztJWTVerifySigned(const TkztJWTVerifier* AVerifier, EVP_PKEY* AKey,
                        TkztHTTP_JWT_Algorithm AAlgorithm, std::string_view AHeader,
                        std::string_view APayload, const unsigned char* ASignature, size_t ALength,
                        const char* AUnsupported);

// The digest of an algorithm's family-independent hash (SHA-256/384/512).
const EVP_MD* kztJWTDigest(TkztHTTP_JWT_Algorithm AAlgorithm);

// A private key from PEM text (PKCS#8 or the traditional forms); nullptr
// when the text holds none.
TkztJWTPKey kztJWTLoadPrivateKey(std::string_view APEM);
// A public key from PEM text: SubjectPublicKeyInfo, or a PKCS#1 RSA public
// key when the text begins with that form's begin line; nullptr when none.
TkztJWTPKey kztJWTLoadPublicKey(std::string_view APEM);

// EVP_PKEY_RSA, EVP_PKEY_EC, ... of a key.
int kztJWTKeyType(EVP_PKEY* AKey);
// True when an EC key lies on the curve its algorithm names (P-256 for
// ES256, P-384 for ES384, P-521 for ES512).
bool kztJWTKeyMatchesCurve(EVP_PKEY* AKey, TkztHTTP_JWT_Algorithm AAlgorithm);

// Parsed objects by their exact text, at most ACapacity of them: when full,
// the cache is emptied before the next is added (objects in use stay alive
// through their shared pointers). The signers' caches live for the whole
// process and are never destroyed, so nothing calls into OpenSSL while the
// process exits.
template <class T>
class TkztJWTCache {
 public:
  explicit TkztJWTCache(size_t ACapacity = 32) : FCapacity(ACapacity) {}

  template <class Make>
  std::shared_ptr<T> Get(const std::string& AKey, Make AMake) {
    {
      std::lock_guard<std::mutex> lock(FLock);
      auto it = FItems.find(AKey);
      if (it != FItems.end()) return it->second;
    }
    // Parsed outside the lock: a slow parse never holds up other keys.
    std::shared_ptr<T> made = AMake();
    if (!made) return made;  // failures are not kept
    std::lock_guard<std::mutex> lock(FLock);
    if (FItems.size() >= FCapacity) FItems.clear();
    return FItems.emplace(AKey, made).first->second;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(FLock);
    FItems.clear();
  }

 private:
  const size_t FCapacity;
  std::mutex FLock;  // guards FItems
  std::map<std::string, std::shared_ptr<T>, std::less<>> FItems;
};

// The signers' caches, shared by the RSA and ES families: keys by their PEM
// text, and prepared verifiers by public key text, one cache per algorithm.
TkztJWTCache<EVP_PKEY>& kztJWTPrivateKeys();
TkztJWTCache<EVP_PKEY>& kztJWTPublicKeys();
TkztJWTCache<TkztJWTVerifier>& kztJWTVerifiers(TkztHTTP_JWT_Algorithm AAlgorithm);

}  // namespace kzt
