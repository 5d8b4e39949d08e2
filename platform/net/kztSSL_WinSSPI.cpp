// The loader of the security layer and its certificate calls: stores as
// folders of PEM and PKCS#12 files, certificate contexts, chains and the SSL
// chain policy, all over GnuTLS.
#include "platform/net/kztSSL_WinSSPI.h"

#include <dirent.h>
#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/SysUtils.h"
#include "platform/net/kztSSL_WinSSPI_GnuTLS.h"

namespace kzt {

using Bytes = std::vector<uint8_t>;

// ---- Loader -----------------------------------------------------------------

namespace {

// Loads GnuTLS at run time and builds Windows-style certificate stores, contexts and chains on it.
// A store is filled from a folder of certificate and key files, the system roots file or a PKCS#12
// buffer, and its certificates are found, chained to an issuer, verified against the root stores
// and judged by the SSL policy. References on contexts keep their whole store alive, and live
// stores and chains keep the library loaded. Calls go through G(), which loads the library on
// first use and throws if that fails.
struct TLoader {
  std::mutex Lock;  // guards Name, Handle, Table, Loaded
  std::string Name = "libgnutls.so.30";
  void* Handle = nullptr;
  gnutls_bind::TGnuTLS Table;
  std::atomic<bool> Loaded{false};
  std::atomic<int> Live{0};
};

TLoader& Loader() {
  static TLoader* loader = new TLoader;  // lives for the process: the layer may run at exit
  return *loader;
}

std::mutex GStoreSettingsLock;  // guards GStoreRoot, GSystemRoots
std::string GStoreRoot;
std::string GSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace

// Affects the next load only; a library that is already loaded stays in use until it is unloaded.
void kztSetGnuTLSLibraryName(const std::string& AName) {
  std::lock_guard<std::mutex> lock(Loader().Lock);
  Loader().Name = AName;
}

std::string kztGetGnuTLSLibraryName() {
  std::lock_guard<std::mutex> lock(Loader().Lock);
  return Loader().Name;
}

// Safe to repeat: once loaded, the first test returns without taking the lock. Each failure throws
// and leaves the loader as it was, so a later call can try again.
void kztSSPILoadLibraries() {
  TLoader& l = Loader();
  // Pairs with the release store at the end: a thread that sees Loaded as true also sees the
  // complete Table.
  if (l.Loaded.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(l.Lock);
  if (l.Loaded.load(std::memory_order_relaxed)) return;
  // RTLD_NOW reports unresolved symbols here instead of at a later call, and RTLD_LOCAL keeps the
  // library's symbols out of other modules' lookups.
  void* handle = ::dlopen(l.Name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* err = ::dlerror();
    std::string text = err ? err : ("cannot load " + l.Name);
    if (text.size() > 256) text.resize(256);
    throw Exception(text);
  }
  // Filled as a local copy, so the shared table is not replaced before each function has been
  // found and the library is initialised.
  gnutls_bind::TGnuTLS table;
  std::string missing;
// Looks up one function by its own name and remembers the first that is missing, for the error
// text.
#define KZT_GNUTLS_BIND(Name)                                                  \
  table.Name = reinterpret_cast<decltype(table.Name)>(::dlsym(handle, #Name)); \
  if (!table.Name && missing.empty()) missing = #Name;
  KZT_GNUTLS_FUNCTIONS(KZT_GNUTLS_BIND)
#undef KZT_GNUTLS_BIND
  table.free_fn = reinterpret_cast<gnutls_free_function*>(::dlsym(handle, "gnutls_free"));
  // gnutls_free is exported as a variable that holds a function pointer, so free_fn is the address
  // of that variable and is checked apart from the functions.
  if (!missing.empty() || !table.free_fn) {
    ::dlclose(handle);
    throw Exception(l.Name + ": function " + (missing.empty() ? "gnutls_free" : missing) +
                    " not found");
  }
  if (table.gnutls_global_init() < 0) {
    ::dlclose(handle);
    throw Exception(l.Name + ": initialisation failed");
  }
  l.Table = table;
  l.Handle = handle;
  l.Loaded.store(true, std::memory_order_release);
}

bool kztSSPILoaded() {
  return Loader().Loaded.load(std::memory_order_acquire);
}

// Returns false while stores or chains are alive, because freeing them still needs the function
// table. Returns true when nothing is loaded.
bool kztSSPIUnloadLibraries() {
  TLoader& l = Loader();
  std::lock_guard<std::mutex> lock(l.Lock);
  if (!l.Handle) return true;
  if (l.Live.load() > 0) return false;
  // GnuTLS keeps global state of its own; dlclose only drops our reference.
  ::dlclose(l.Handle);
  l.Handle = nullptr;
  l.Table = gnutls_bind::TGnuTLS{};
  l.Loaded.store(false, std::memory_order_release);
  return true;
}

// A store counts once however many references it has: one open store with three certificates
// handed out adds 1. A chain adds 1 of its own, besides the stores it keeps alive.
int kztSSPILiveObjects() {
  return Loader().Live.load();
}

namespace gnutls_bind {
// Can throw on any use, since it loads the library when needed. The reference points to the shared
// table, which is reset on unload.
const TGnuTLS& G() {
  kztSSPILoadLibraries();
  return Loader().Table;
}
void AddLive() {
  Loader().Live.fetch_add(1);
}
void ReleaseLive() {
  Loader().Live.fetch_sub(1);
}
}  // namespace gnutls_bind

using gnutls_bind::G;

void kztSetCertStoreRoot(const std::string& AFolder) {
  std::lock_guard<std::mutex> lock(GStoreSettingsLock);
  GStoreRoot = AFolder;
}

std::string kztUserHomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  // No HOME (a service, a cleared environment): the user database's entry.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // The system's suggested size may be missing (-1), in which case 16384 bytes are the start.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    // A buffer that is too small is doubled and the call repeated. From 16384 bytes that is at
    // most six times, up to 1 MiB; after that the lookup gives up with an empty result.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return {};
    return found->pw_dir;
  }
}

// An explicitly set root wins; otherwise the path hangs off the home folder, as in
// "/home/user/.kzt/certstores". An empty result means there is no place for stores, and
// CertOpenStore then returns null.
std::string kztCertStoreRoot() {
  {
    std::lock_guard<std::mutex> lock(GStoreSettingsLock);
    if (!GStoreRoot.empty()) return GStoreRoot;
  }
  // Never a shared folder such as /tmp, where anyone could plant a root.
  const std::string home = kztUserHomeFolder();
  if (home.empty()) return {};
  return home + "/.kzt/certstores";
}

void kztSetSystemRootsFile(const std::string& AFile) {
  std::lock_guard<std::mutex> lock(GStoreSettingsLock);
  GSystemRoots = AFile;
}

// Returns a copy, so the file can be read without holding the settings lock.
static std::string SystemRootsFile() {
  std::lock_guard<std::mutex> lock(GStoreSettingsLock);
  return GSystemRoots;
}

// ---- Stores and certificate contexts ----------------------------------------

// A certificate of a store. The context handed out is the CERT_CONTEXT base;
// each reference handed out holds the store alive.
struct TCertEntry : CERT_CONTEXT {
  // pbCertEncoded points into this buffer, so it must not change once AddCert has set the context
  // up.
  Bytes Der;
  std::string KeyPem;  // the private key, when the store has it
};

struct TCertStoreObject {
  std::atomic<int> Refs{0};  // open handles plus certificate references handed out
  // Entries are held by pointer, so contexts handed out stay valid when the vector grows.
  std::vector<std::unique_ptr<TCertEntry>> Certs;
};

namespace {

// The first reference also registers the store as a live object; StoreRelease undoes that with the
// last one.
void StoreAddRef(TCertStoreObject* AStore) {
  if (AStore->Refs.fetch_add(1) == 0) gnutls_bind::AddLive();
}

// The last release deletes the store with all its certificates, so no context of it may be used
// afterwards.
void StoreRelease(TCertStoreObject* AStore) {
  if (AStore->Refs.fetch_sub(1) == 1) {
    delete AStore;
    gnutls_bind::ReleaseLive();
  }
}

// Copies the bytes and returns a borrowed pointer without adding a reference. Duplicates are not
// filtered out.
TCertEntry* AddCert(TCertStoreObject* AStore, const uint8_t* AData, size_t ASize) {
  auto e = std::make_unique<TCertEntry>();
  e->Der.assign(AData, AData + ASize);
  e->dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  // Set only after Der holds its data, as the assignment decides where the buffer lies.
  e->pbCertEncoded = e->Der.data();
  e->cbCertEncoded = static_cast<uint32_t>(e->Der.size());
  e->pCertInfo = nullptr;
  e->hCertStore = AStore;
  AStore->Certs.push_back(std::move(e));
  return AStore->Certs.back().get();
}

// The downcast holds only for contexts made by AddCert, where the context is the base of a
// TCertEntry.
const TCertEntry* Entry(PCCERT_CONTEXT ACert) {
  return static_cast<const TCertEntry*>(ACert);
}

// A parsed certificate for the span of a call.
struct TCrt {
  // Stays null when the certificate cannot be created or parsed, so users of a TCrt test C first.
  gnutls_x509_crt_t C = nullptr;
  explicit TCrt(const Bytes& ADer) {
    if (G().gnutls_x509_crt_init(&C) < 0) {
      C = nullptr;
      return;
    }
    gnutls_datum_t d{const_cast<uint8_t*>(ADer.data()), static_cast<unsigned>(ADer.size())};
    if (G().gnutls_x509_crt_import(C, &d, GNUTLS_X509_FMT_DER) < 0) {
      G().gnutls_x509_crt_deinit(C);
      C = nullptr;
    }
  }
  ~TCrt() {
    if (C) G().gnutls_x509_crt_deinit(C);
  }
  // A copy would release the same certificate twice.
  TCrt(const TCrt&) = delete;
  TCrt& operator=(const TCrt&) = delete;
};

// Gives the DER form whatever format the certificate was read from, or an empty result on failure.
// The buffer was allocated by GnuTLS and goes back through its own free function.
Bytes ExportDer(gnutls_x509_crt_t ACrt) {
  gnutls_datum_t out{nullptr, 0};
  Bytes der;
  if (G().gnutls_x509_crt_export2(ACrt, GNUTLS_X509_FMT_DER, &out) >= 0)
    der.assign(out.data, out.data + out.size);
  G().Free(out.data);
  return der;
}

// The identifier is a hash of the public key. The overload below computes the same value from a
// private key, and MatchKeys relies on the two being equal. An empty result means failure.
Bytes KeyId(gnutls_x509_crt_t ACrt) {
  Bytes id(64);
  size_t size = id.size();
  if (G().gnutls_x509_crt_get_key_id(ACrt, 0, id.data(), &size) < 0) return {};
  id.resize(size);
  return id;
}

Bytes KeyId(gnutls_x509_privkey_t AKey) {
  Bytes id(64);
  size_t size = id.size();
  if (G().gnutls_x509_privkey_get_key_id(AKey, 0, id.data(), &size) < 0) return {};
  id.resize(size);
  return id;
}

// Exports the key as unencrypted PKCS#8 text. On failure the text is empty, which the rest of the
// code reads as having no key.
std::string KeyPem(gnutls_x509_privkey_t AKey) {
  gnutls_datum_t out{nullptr, 0};
  std::string pem;
  if (G().gnutls_x509_privkey_export2_pkcs8(AKey, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN,
                                            &out) >= 0)
    pem.assign(reinterpret_cast<char*>(out.data), out.size);
  G().Free(out.data);
  return pem;
}

bool ReadFile(const std::string& APath, Bytes& AOut) {
  std::ifstream in(APath, std::ios::binary);
  if (!in) return false;
  AOut.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Ignores case, so "CA.PEM" ends with ".pem".
bool EndsWith(const std::string& AText, const std::string& ATail) {
  if (AText.size() < ATail.size()) return false;
  return strcasecmp(AText.c_str() + AText.size() - ATail.size(), ATail.c_str()) == 0;
}

// Keys wait in this form until the store's certificates are loaded, because a key may sit in
// another file than its certificate.
struct TLoadedKey {
  Bytes Id;
  std::string Pem;
};

// Certificates of a PEM or DER buffer into the store; keys into AKeys.
void LoadCertificates(TCertStoreObject* AStore, const Bytes& AData, bool APem,
                      std::vector<TLoadedKey>* AKeys) {
  // Only points at AData and copies nothing, so AData has to outlive the import calls.
  gnutls_datum_t d{const_cast<uint8_t*>(AData.data()), static_cast<unsigned>(AData.size())};
  gnutls_x509_crt_t* list = nullptr;
  unsigned count = 0;
  if (G().gnutls_x509_crt_list_import2(&list, &count, &d,
                                       APem ? GNUTLS_X509_FMT_PEM : GNUTLS_X509_FMT_DER, 0) >= 0) {
    // Each certificate is released on its own and the array afterwards; AddCert has its own copy
    // of the bytes by then.
    for (unsigned i = 0; i < count; ++i) {
      Bytes der = ExportDer(list[i]);
      if (!der.empty()) AddCert(AStore, der.data(), der.size());
      G().gnutls_x509_crt_deinit(list[i]);
    }
    G().Free(list);
  }
  // Keys are taken from PEM input only, and at most one per buffer. A file with certificates alone
  // fails the key import and simply adds no key.
  if (!AKeys || !APem) return;
  gnutls_x509_privkey_t key;
  if (G().gnutls_x509_privkey_init(&key) < 0) return;
  if (G().gnutls_x509_privkey_import2(key, &d, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN) >=
      0)
    AKeys->push_back({KeyId(key), KeyPem(key)});
  G().gnutls_x509_privkey_deinit(key);
}

// A PKCS#12 buffer into the store (its key with its certificate).
bool LoadPKCS12(TCertStoreObject* AStore, const Bytes& AData, const char* APassword,
                std::vector<TLoadedKey>* AKeys) {
  gnutls_pkcs12_t p12;
  if (G().gnutls_pkcs12_init(&p12) < 0) return false;
  bool ok = false;
  gnutls_datum_t d{const_cast<uint8_t*>(AData.data()), static_cast<unsigned>(AData.size())};
  if (G().gnutls_pkcs12_import(p12, &d, GNUTLS_X509_FMT_DER, 0) >= 0) {
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t* chain = nullptr;
    unsigned chainLen = 0;
    gnutls_x509_crt_t* extra = nullptr;
    unsigned extraLen = 0;
    // Splits the contents into the key, the chain that belongs to it and any extra certificates.
    // The chain is added first, so its certificates come before the extras in store order.
    if (G().gnutls_pkcs12_simple_parse(p12, APassword, &key, &chain, &chainLen, &extra, &extraLen,
                                       nullptr, 0) >= 0) {
      // True means the container was parsed, even if some of its certificates could not be
      // exported.
      ok = true;
      for (unsigned i = 0; i < chainLen; ++i) {
        Bytes der = ExportDer(chain[i]);
        if (!der.empty()) AddCert(AStore, der.data(), der.size());
        G().gnutls_x509_crt_deinit(chain[i]);
      }
      for (unsigned i = 0; i < extraLen; ++i) {
        Bytes der = ExportDer(extra[i]);
        if (!der.empty()) AddCert(AStore, der.data(), der.size());
        G().gnutls_x509_crt_deinit(extra[i]);
      }
      G().Free(chain);
      G().Free(extra);
      if (key) {
        if (AKeys) AKeys->push_back({KeyId(key), KeyPem(key)});
        G().gnutls_x509_privkey_deinit(key);
      }
    }
  }
  G().gnutls_pkcs12_deinit(p12);
  return ok;
}

// Gives each certificate the key whose public half it carries.
void MatchKeys(TCertStoreObject* AStore, const std::vector<TLoadedKey>& AKeys) {
  if (AKeys.empty()) return;
  for (auto& e : AStore->Certs) {
    // A key that was already assigned is kept.
    if (!e->KeyPem.empty()) continue;
    TCrt crt(e->Der);
    if (!crt.C) continue;
    // With a certificate in a.crt and its key in b.key, both yield the same identifier, so the
    // file names do not matter. A key without a certificate is dropped.
    Bytes id = KeyId(crt.C);
    for (auto& k : AKeys)
      if (!id.empty() && k.Id == id) e->KeyPem = k.Pem;
  }
}

// A missing or unreadable folder leaves the store as it is, and a file that cannot be read is
// skipped. The file name's ending picks the parser; other endings are ignored.
void LoadFolder(TCertStoreObject* AStore, const std::string& AFolder) {
  DIR* dir = ::opendir(AFolder.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(dir)) {
    // Skips "." and ".." along with hidden files.
    if (ent->d_name[0] == '.') continue;
    names.emplace_back(ent->d_name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());  // a stable order for "first" and "next"
  // Collected over the whole folder and matched once at the end, when each certificate is present.
  std::vector<TLoadedKey> keys;
  for (auto& n : names) {
    Bytes data;
    const std::string path = AFolder + "/" + n;
    if (!ReadFile(path, data)) continue;
    if (EndsWith(n, ".pfx") || EndsWith(n, ".p12")) {
      // Stores hold their PKCS#12 files without a password.
      if (!LoadPKCS12(AStore, data, "", &keys)) LoadPKCS12(AStore, data, nullptr, &keys);
    } else if (EndsWith(n, ".der") || EndsWith(n, ".cer")) {
      LoadCertificates(AStore, data, false, nullptr);
    } else if (EndsWith(n, ".pem") || EndsWith(n, ".crt") || EndsWith(n, ".key")) {
      LoadCertificates(AStore, data, true, &keys);
    }
  }
  MatchKeys(AStore, keys);
}

bool IsFolder(const std::string& APath) {
  struct stat st;
  return ::stat(APath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Only the location bits of the flags matter here. An unknown location gives an empty name, which
// CertOpenStore refuses.
std::string LocationFolder(uint32_t AFlags) {
  switch (AFlags & 0x00FF0000u) {
    case CERT_SYSTEM_STORE_CURRENT_USER:
      return "CurrentUser";
    case CERT_SYSTEM_STORE_LOCAL_MACHINE:
      return "LocalMachine";
    default:
      return {};
  }
}

// The new store starts with one reference, which belongs to the caller.
TCertStoreObject* NewStore() {
  auto* store = new TCertStoreObject;
  StoreAddRef(store);
  return store;
}

// Two upper-case digits per byte, high half first: the byte 175 becomes "AF".
std::string Hex(const uint8_t* AData, size_t ASize) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < ASize; ++i) {
    s += digits[AData[i] >> 4];
    s += digits[AData[i] & 15];
  }
  return s;
}

// A SHA-1 digest of 20 bytes, or empty when the certificate cannot be parsed.
Bytes Fingerprint(const Bytes& ADer) {
  TCrt crt(ADer);
  Bytes fp(20);
  size_t size = fp.size();
  if (!crt.C || G().gnutls_x509_crt_get_fingerprint(crt.C, GNUTLS_DIG_SHA1, fp.data(), &size) < 0)
    return {};
  fp.resize(size);
  return fp;
}

}  // namespace

// Builds a fresh store in memory on each call, so later changes in the folder do not show in it.
// The caller owns one reference and gives it back with CertCloseStore. Refused parameters return
// null, while a failure to load GnuTLS throws.
HCERTSTORE CertOpenStore(uintptr_t lpszStoreProvider, uint32_t dwEncodingType, uintptr_t hCryptProv,
                         uint32_t dwFlags, const char* pvPara) {
  (void)dwEncodingType;
  (void)hCryptProv;
  if (lpszStoreProvider != CERT_STORE_PROV_SYSTEM_W || !pvPara) return nullptr;
  // Loads the library before a store is allocated, so a load failure has nothing to clean up.
  G();
  const std::string name = pvPara;
  const std::string location = LocationFolder(dwFlags);
  // The name becomes one folder level: "MY" is accepted, while "../MY" is refused for its slash
  // and ".." by its own test, so a name cannot lead out of the location's folder.
  if (location.empty() || name.empty() || name.find('/') != std::string::npos || name == "." ||
      name == "..")
    return nullptr;
  const std::string storeRoot = kztCertStoreRoot();
  if (storeRoot.empty()) return nullptr;  // no home folder: no stores (kztCertStoreRootError)
  const std::string folder = storeRoot + "/" + location + "/" + name;
  const bool root = strcasecmp(name.c_str(), "Root") == 0;
  // Root is exempt from the folder test, because the system roots file can fill it even when no
  // folder exists.
  if ((dwFlags & CERT_STORE_OPEN_EXISTING_FLAG) && !IsFolder(folder) && !root) return nullptr;
  TCertStoreObject* store = NewStore();
  LoadFolder(store, folder);
  // System roots are appended behind the folder's own certificates, so the latter are met first in
  // a search. No keys are collected from this file.
  if (root) {
    const std::string system = SystemRootsFile();
    Bytes data;
    if (!system.empty() && ReadFile(system, data)) LoadCertificates(store, data, true, nullptr);
  }
  return store;
}

HCERTSTORE CertOpenSystemStoreW(uintptr_t hProv, const char* szSubsystemProtocol) {
  (void)hProv;
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0,
                       CERT_SYSTEM_STORE_CURRENT_USER, szSubsystemProtocol);
}

// Gives back one reference. Contexts still held by callers keep the store and its certificates
// alive.
bool CertCloseStore(HCERTSTORE hCertStore, uint32_t dwFlags) {
  (void)dwFlags;
  if (!hCertStore) return false;
  StoreRelease(hCertStore);
  return true;
}

HCERTSTORE CertDuplicateStore(HCERTSTORE hCertStore) {
  if (hCertStore) StoreAddRef(hCertStore);
  return hCertStore;
}

// Returns the same pointer with one more reference on the store; each duplicate needs its own
// CertFreeCertificateContext.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
  if (!pCertContext) return nullptr;
  StoreAddRef(pCertContext->hCertStore);
  return pCertContext;
}

bool CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
  if (pCertContext) StoreRelease(pCertContext->hCertStore);
  return true;
}

// Returns the first match behind pPrevCertContext, with a reference, or null at the end. Feeding
// each result into the next call walks the store and releases every earlier context on the way.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, uint32_t dwCertEncodingType,
                                          uint32_t dwFindFlags, uint32_t dwFindType,
                                          const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext) {
  (void)dwCertEncodingType;
  (void)dwFindFlags;
  if (!hCertStore) return nullptr;
  size_t start = 0;
  if (pPrevCertContext) {
    // Resumes one past the previous entry: entry 0 gives a start of 1. A context that is not in
    // this store leaves the start at 0.
    for (size_t i = 0; i < hCertStore->Certs.size(); ++i)
      if (hCertStore->Certs[i].get() == pPrevCertContext) start = i + 1;
  }
  PCCERT_CONTEXT found = nullptr;
  for (size_t i = start; i < hCertStore->Certs.size() && !found; ++i) {
    TCertEntry* e = hCertStore->Certs[i].get();
    if (dwFindType == CERT_FIND_ANY) {
      found = e;
    } else if (dwFindType == CERT_FIND_SHA1_HASH && pvFindPara) {
      auto* blob = static_cast<const CRYPT_DATA_BLOB*>(pvFindPara);
      Bytes fp = Fingerprint(e->Der);
      // The length is compared first, so memcmp does not read past a shorter hash.
      if (!fp.empty() && blob->cbData == fp.size() &&
          std::memcmp(blob->pbData, fp.data(), fp.size()) == 0)
        found = e;
    }
  }
  // Taken before the previous context is released: if that one held the last reference, the store
  // and the found entry would be deleted with it.
  if (found) StoreAddRef(hCertStore);
  // The previous context is always released, as the caller hands it over.
  if (pPrevCertContext) CertFreeCertificateContext(pPrevCertContext);
  return found;
}

// The store comes only from the buffer, and a key is attached to its certificate by MatchKeys. A
// container that cannot be parsed, for example because of a wrong password, gives null.
HCERTSTORE PFXImportCertStore(const CRYPT_DATA_BLOB* pPFX, const char* szPassword,
                              uint32_t dwFlags) {
  (void)dwFlags;
  if (!pPFX || !pPFX->pbData) return nullptr;
  Bytes data(pPFX->pbData, pPFX->pbData + pPFX->cbData);
  TCertStoreObject* store = NewStore();
  std::vector<TLoadedKey> keys;
  if (!LoadPKCS12(store, data, szPassword, &keys)) {
    StoreRelease(store);
    return nullptr;
  }
  MatchKeys(store, keys);
  return store;
}

// Converts hex text to bytes. Call it with a null pbBinary to learn the size, then again with a
// buffer of that size.
bool CryptStringToBinaryW(const char* pszString, uint32_t cchString, uint32_t dwFlags,
                          uint8_t* pbBinary, uint32_t* pcbBinary, uint32_t* pdwSkip,
                          uint32_t* pdwFlags) {
  if (!pszString || !pcbBinary || dwFlags != CRYPT_STRING_HEX) return false;
  // A length of 0 means the text is zero-terminated.
  const size_t len = cchString ? cchString : std::strlen(pszString);
  Bytes out;
  // Holds the first digit of a pair; -1 means none is waiting.
  int high = -1;
  for (size_t i = 0; i < len; ++i) {
    const char c = pszString[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      return false;
    if (high < 0) {
      high = v;
    } else {
      // "a1 B2" gives two bytes: 10 and 1 make 161, then 11 and 2 make 178. Blanks are skipped
      // even between the digits of a pair.
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  // An odd number of digits leaves half a byte over, which is an error.
  if (high >= 0) return false;
  if (pbBinary) {
    // The needed size is reported along with the failure, so the caller can enlarge the buffer and
    // retry.
    if (*pcbBinary < out.size()) {
      *pcbBinary = static_cast<uint32_t>(out.size());
      return false;
    }
    std::memcpy(pbBinary, out.data(), out.size());
  }
  *pcbBinary = static_cast<uint32_t>(out.size());
  if (pdwSkip) *pdwSkip = 0;
  if (pdwFlags) *pdwFlags = CRYPT_STRING_HEX;
  return true;
}

// 40 upper-case hex digits, or empty for a null or unparsable certificate.
std::string kztCertThumbprint(PCCERT_CONTEXT ACert) {
  if (!ACert) return {};
  Bytes fp = Fingerprint(Entry(ACert)->Der);
  return Hex(fp.data(), fp.size());
}

std::string kztCertSubject(PCCERT_CONTEXT ACert) {
  if (!ACert) return {};
  TCrt crt(Entry(ACert)->Der);
  if (!crt.C) return {};
  gnutls_datum_t dn{nullptr, 0};
  std::string s;
  if (G().gnutls_x509_crt_get_dn3(crt.C, &dn, 0) >= 0)
    s.assign(reinterpret_cast<char*>(dn.data), dn.size);
  G().Free(dn.data);
  return s;
}

// Internal accessors for the SSPI unit.
namespace gnutls_bind {

// The reference is valid only while the caller holds a reference on the context.
const std::vector<uint8_t>& CertDer(PCCERT_CONTEXT ACert) {
  return Entry(ACert)->Der;
}
// Empty when the store found no key for the certificate.
const std::string& CertKeyPem(PCCERT_CONTEXT ACert) {
  return Entry(ACert)->KeyPem;
}

// A store of the peer's certificates; the first one is returned with a
// reference (the store lives as long as that reference).
PCCERT_CONTEXT NewPeerCertificate(const gnutls_datum_t* ACerts, unsigned ACount) {
  // Without a certificate there is no first entry to return, so no store is made.
  if (ACount == 0) return nullptr;
  auto* store = new TCertStoreObject;
  for (unsigned i = 0; i < ACount; ++i) AddCert(store, ACerts[i].data, ACerts[i].size);
  // The single reference stands for the returned context; CertFreeCertificateContext on it frees
  // the whole store.
  StoreAddRef(store);
  return store->Certs.front().get();
}

}  // namespace gnutls_bind

// ---- Chains -----------------------------------------------------------------

namespace {

// The public part points into the object itself: rgpChain leads to SimplePtr, that to Simple, and
// Simple to the data of ElementPtrs. Copying or moving a filled chain would leave those pointers
// on the old object, so it is kept on the heap and handled by pointer.
struct TChain : CERT_CHAIN_CONTEXT {
  std::vector<PCCERT_CONTEXT> Refs;  // references held by the chain
  std::vector<std::unique_ptr<CERT_CHAIN_ELEMENT>> Elements;
  std::vector<CERT_CHAIN_ELEMENT*> ElementPtrs;
  CERT_SIMPLE_CHAIN Simple{};
  CERT_SIMPLE_CHAIN* SimplePtr = &Simple;
  std::vector<std::string> Usages;  // the usages asked for
  size_t FoundIndex = 0;            // CertFindChainInStore: the store entry it came from
};

void FillChain(TChain* AChain, const std::vector<PCCERT_CONTEXT>& ACerts) {
  AChain->cbSize = sizeof(CERT_CHAIN_CONTEXT);
  for (PCCERT_CONTEXT c : ACerts) {
    auto el = std::make_unique<CERT_CHAIN_ELEMENT>();
    el->cbSize = sizeof(CERT_CHAIN_ELEMENT);
    // Each element holds a reference of its own, so the stores the path was gathered from can be
    // closed afterwards.
    el->pCertContext = CertDuplicateCertificateContext(c);
    el->dwErrorStatus = 0;
    AChain->Refs.push_back(el->pCertContext);
    AChain->ElementPtrs.push_back(el.get());
    AChain->Elements.push_back(std::move(el));
  }
  AChain->Simple.cbSize = sizeof(CERT_SIMPLE_CHAIN);
  AChain->Simple.cElement = static_cast<uint32_t>(AChain->ElementPtrs.size());
  // Taken after the loop, since adding elements may move the array.
  AChain->Simple.rgpElement = AChain->ElementPtrs.data();
  AChain->cChain = 1;
  AChain->rgpChain = &AChain->SimplePtr;
  // Balanced by ReleaseLive in CertFreeCertificateChain, so a filled chain must be freed there.
  gnutls_bind::AddLive();
}

// The certificate's extended key usages; empty when it has none (any usage).
std::vector<std::string> KeyPurposes(gnutls_x509_crt_t ACrt, bool& AHasExtension) {
  std::vector<std::string> out;
  AHasExtension = false;
  for (unsigned i = 0;; ++i) {
    char oid[128];
    size_t size = sizeof oid;
    // The index runs from 0 until GnuTLS returns an error, which is how the end of the list shows.
    int r = G().gnutls_x509_crt_get_key_purpose_oid(ACrt, i, oid, &size, nullptr);
    if (r < 0) break;
    AHasExtension = true;
    out.emplace_back(oid);
  }
  return out;
}

// No requested usage, or a certificate without the extension, means allowed. Otherwise one listed
// purpose must match: asked for client authentication, 1.3.6.1.5.5.7.3.2, a certificate that lists
// only server authentication, 1.3.6.1.5.5.7.3.1, is turned down.
bool UsageAllowed(gnutls_x509_crt_t ACrt, const std::vector<std::string>& AUsages) {
  if (AUsages.empty()) return true;
  bool has = false;
  auto purposes = KeyPurposes(ACrt, has);
  if (!has) return true;
  for (auto& p : purposes) {
    if (p == "2.5.29.37.0") return true;  // any extended usage
    if (std::find(AUsages.begin(), AUsages.end(), p) != AUsages.end()) return true;
  }
  return false;
}

// Compares issuer and subject data only; it does not check the signature.
bool SelfIssued(gnutls_x509_crt_t ACrt) {
  return G().gnutls_x509_crt_check_issuer(ACrt, ACrt);
}

// Orders the end certificate's issuers out of ACandidates.
std::vector<PCCERT_CONTEXT> BuildPath(PCCERT_CONTEXT AEnd,
                                      const std::vector<PCCERT_CONTEXT>& ACandidates) {
  // The end certificate is always element 0, which the verification and the policy check rely on.
  std::vector<PCCERT_CONTEXT> path{AEnd};
  // Limits the search to 16 issuers, so a path has at most 17 certificates.
  for (size_t depth = 0; depth < 16; ++depth) {
    TCrt last(Entry(path.back())->Der);
    // A self-issued certificate ends the path, as nothing stands above it.
    if (!last.C || SelfIssued(last.C)) break;
    PCCERT_CONTEXT next = nullptr;
    for (PCCERT_CONTEXT c : ACandidates) {
      // Certificates already on the path are passed over, so cross-signed ones cannot form a loop.
      // The next test also drops byte-equal copies of the current one from other stores.
      if (std::find(path.begin(), path.end(), c) != path.end()) continue;
      if (Entry(c)->Der == Entry(path.back())->Der) continue;
      TCrt issuer(Entry(c)->Der);
      if (issuer.C && G().gnutls_x509_crt_check_issuer(last.C, issuer.C)) {
        // The first fitting issuer wins, so the order of the candidates decides. Signatures are
        // left to the verification that follows.
        next = c;
        break;
      }
    }
    if (!next) break;
    path.push_back(next);
  }
  return path;
}

}  // namespace

// Returns true whenever a chain was built, trusted or not; the verdict is in dwErrorStatus, where
// 0 means no problem was found. The chain must be freed with CertFreeCertificateChain.
bool CertGetCertificateChain(void* hChainEngine, PCCERT_CONTEXT pCertContext, void* pTime,
                             HCERTSTORE hAdditionalStore, const CERT_CHAIN_PARA* pChainPara,
                             uint32_t dwFlags, void* pvReserved,
                             PCCERT_CHAIN_CONTEXT* ppChainContext) {
  (void)hChainEngine;
  (void)pTime;
  (void)dwFlags;
  (void)pvReserved;
  if (!pCertContext || !ppChainContext) return false;
  *ppChainContext = nullptr;
  auto chain = std::make_unique<TChain>();
  if (pChainPara) {
    const CERT_ENHKEY_USAGE& u = pChainPara->RequestedUsage.Usage;
    for (uint32_t i = 0; i < u.cUsageIdentifier; ++i)
      if (u.rgpszUsageIdentifier[i]) chain->Usages.emplace_back(u.rgpszUsageIdentifier[i]);
  }
  // Issuers: the additional store, then the CA stores; trust: the Root stores.
  std::vector<HCERTSTORE> stores;
  if (hAdditionalStore) {
    // The extra reference lets the loop at the end close the caller's store like the others
    // without taking the caller's own reference.
    StoreAddRef(hAdditionalStore);
    stores.push_back(hAdditionalStore);
  }
  for (const char* loc : {"CurrentUser", "LocalMachine"}) {
    uint32_t flag = std::strcmp(loc, "CurrentUser") == 0 ? CERT_SYSTEM_STORE_CURRENT_USER
                                                         : CERT_SYSTEM_STORE_LOCAL_MACHINE;
    if (HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 1, 0,
                                     flag | CERT_STORE_OPEN_EXISTING_FLAG, "CA"))
      stores.push_back(s);
  }
  HCERTSTORE root =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 1, 0, CERT_SYSTEM_STORE_CURRENT_USER, "Root");
  HCERTSTORE machineRoot =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 1, 0,
                    CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, "Root");
  // These are borrowed pointers, so the stores stay open until the path has its references and the
  // roots are parsed.
  std::vector<PCCERT_CONTEXT> candidates;
  for (HCERTSTORE s : stores)
    for (auto& e : s->Certs) candidates.push_back(e.get());
  std::vector<PCCERT_CONTEXT> roots;
  for (HCERTSTORE s : {root, machineRoot})
    if (s)
      for (auto& e : s->Certs) roots.push_back(e.get());
  // Intermediates come before roots, so BuildPath prefers an issuer from the additional or CA
  // stores.
  std::vector<PCCERT_CONTEXT> all = candidates;
  all.insert(all.end(), roots.begin(), roots.end());
  std::vector<PCCERT_CONTEXT> path = BuildPath(pCertContext, all);
  FillChain(chain.get(), path);

  // Verify the path against the trusted roots with GnuTLS.
  uint32_t status = 0;
  gnutls_x509_trust_list_t trust = nullptr;
  std::vector<gnutls_x509_crt_t> cas;
  std::vector<gnutls_x509_crt_t> list;
  bool ok = G().gnutls_x509_trust_list_init(&trust, 0) >= 0;
  for (PCCERT_CONTEXT r : roots) {
    gnutls_x509_crt_t c;
    if (G().gnutls_x509_crt_init(&c) < 0) continue;
    gnutls_datum_t d{const_cast<uint8_t*>(Entry(r)->Der.data()),
                     static_cast<unsigned>(Entry(r)->Der.size())};
    if (G().gnutls_x509_crt_import(c, &d, GNUTLS_X509_FMT_DER) >= 0)
      cas.push_back(c);
    else
      G().gnutls_x509_crt_deinit(c);
  }
  if (ok && !cas.empty()) {
    // The trust list takes the certificates over.
    G().gnutls_x509_trust_list_add_cas(trust, cas.data(), static_cast<unsigned>(cas.size()), 0);
    // Emptied so that the cleanup below does not release certificates the trust list now owns.
    cas.clear();
  }
  // Parsed again in path order, end certificate first, as GnuTLS expects the list.
  for (PCCERT_CONTEXT p : path) {
    gnutls_x509_crt_t c;
    if (G().gnutls_x509_crt_init(&c) < 0) continue;
    gnutls_datum_t d{const_cast<uint8_t*>(Entry(p)->Der.data()),
                     static_cast<unsigned>(Entry(p)->Der.size())};
    if (G().gnutls_x509_crt_import(c, &d, GNUTLS_X509_FMT_DER) >= 0)
      list.push_back(c);
    else
      G().gnutls_x509_crt_deinit(c);
  }
  unsigned verify = 0;
  // When verification cannot be carried out, the chain is marked as partial, so that it does not
  // pass with status 0.
  if (!ok || list.empty() ||
      G().gnutls_x509_trust_list_verify_crt(trust, list.data(), static_cast<unsigned>(list.size()),
                                            0, &verify, nullptr) < 0) {
    status |= CERT_TRUST_IS_PARTIAL_CHAIN;
  } else if (verify != 0) {
    if (verify & (GNUTLS_CERT_EXPIRED | GNUTLS_CERT_NOT_ACTIVATED))
      status |= CERT_TRUST_IS_NOT_TIME_VALID;
    if (verify & GNUTLS_CERT_REVOKED) status |= CERT_TRUST_IS_REVOKED;
    if (verify & GNUTLS_CERT_SIGNATURE_FAILURE) status |= CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    // No trusted signer was found. If the path ends in a self-issued certificate the root is known
    // but untrusted; otherwise an issuer is missing.
    if (verify & GNUTLS_CERT_SIGNER_NOT_FOUND) {
      TCrt last(Entry(path.back())->Der);
      status |=
          last.C && SelfIssued(last.C) ? CERT_TRUST_IS_UNTRUSTED_ROOT : CERT_TRUST_IS_PARTIAL_CHAIN;
    }
    if (verify & (GNUTLS_CERT_SIGNER_NOT_CA | GNUTLS_CERT_INSECURE_ALGORITHM |
                  GNUTLS_CERT_SIGNER_CONSTRAINTS_FAILURE))
      status |= CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    // A GnuTLS failure that none of the tests above translates must still give a non-zero status.
    if (status == 0) status |= CERT_TRUST_IS_PARTIAL_CHAIN;
  }
  // Only the end certificate's usage is tested, and the result is added to whatever the
  // verification reported.
  if (!list.empty() && !UsageAllowed(list.front(), chain->Usages))
    status |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
  for (auto c : list) G().gnutls_x509_crt_deinit(c);
  for (auto c : cas) G().gnutls_x509_crt_deinit(c);
  // The flag 1 also releases the root certificates that the list took over.
  if (trust) G().gnutls_x509_trust_list_deinit(trust, 1);
  // The same status goes on the chain, its simple chain and the end certificate's element.
  chain->dwErrorStatus = status;
  chain->Simple.dwErrorStatus = status;
  if (!chain->ElementPtrs.empty()) chain->ElementPtrs.front()->dwErrorStatus = status;
  for (HCERTSTORE s : stores) CertCloseStore(s, 0);
  if (root) CertCloseStore(root, 0);
  if (machineRoot) CertCloseStore(machineRoot, 0);
  *ppChainContext = chain.release();
  return true;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext) {
  if (!pChainContext) return;
  // The cast relies on every chain handed out having been made as a TChain. The pointer deletes it
  // at the end of the function, after its certificate references have been given back.
  std::unique_ptr<TChain> chain(const_cast<TChain*>(static_cast<const TChain*>(pChainContext)));
  for (PCCERT_CONTEXT c : chain->Refs) CertFreeCertificateContext(c);
  gnutls_bind::ReleaseLive();
}

// A true result says only that the policy was evaluated; the caller has to read dwError for the
// verdict. False means unusable parameters.
bool CertVerifyCertificateChainPolicy(uintptr_t pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                      const CERT_CHAIN_POLICY_PARA* pPolicyPara,
                                      CERT_CHAIN_POLICY_STATUS* pPolicyStatus) {
  if (pszPolicyOID != CERT_CHAIN_POLICY_SSL || !pChainContext || !pPolicyStatus) return false;
  const uint32_t trust = pChainContext->dwErrorStatus;
  uint32_t error = 0;
  // Only one error is reported and the first match wins: a chain that is both expired and from an
  // untrusted root gives CERT_E_UNTRUSTEDROOT.
  if (trust & CERT_TRUST_IS_NOT_SIGNATURE_VALID)
    error = TRUST_E_CERT_SIGNATURE;
  else if (trust & CERT_TRUST_IS_UNTRUSTED_ROOT)
    error = CERT_E_UNTRUSTEDROOT;
  else if (trust & CERT_TRUST_IS_PARTIAL_CHAIN)
    error = CERT_E_CHAINING;
  else if (trust & CERT_TRUST_IS_REVOKED)
    error = CRYPT_E_REVOKED;
  else if (trust & CERT_TRUST_IS_NOT_TIME_VALID)
    error = CERT_E_EXPIRED;
  else if (trust & CERT_TRUST_IS_NOT_VALID_FOR_USAGE)
    error = CERT_E_WRONG_USAGE;
  // The host name is checked only when the chain has no error, so a name mismatch does not hide a
  // trust problem.
  if (error == 0 && pPolicyPara && pPolicyPara->pvExtraPolicyPara) {
    auto* https = static_cast<const HTTPSPolicyCallbackData*>(pPolicyPara->pvExtraPolicyPara);
    if (https->dwAuthType == AUTHTYPE_SERVER && https->pwszServerName && *https->pwszServerName &&
        pChainContext->cChain > 0 && pChainContext->rgpChain[0]->cElement > 0) {
      // Element 0 is the end certificate, the one that must carry the host name.
      TCrt end(Entry(pChainContext->rgpChain[0]->rgpElement[0]->pCertContext)->Der);
      if (!end.C || !G().gnutls_x509_crt_check_hostname2(end.C, https->pwszServerName, 0))
        error = CERT_E_CN_NO_MATCH;
    }
  }
  pPolicyStatus->dwError = error;
  // Index 0 points at the first chain and element; -1 says that no element is to blame.
  pPolicyStatus->lChainIndex = error ? 0 : -1;
  pPolicyStatus->lElementIndex = error ? 0 : -1;
  return true;
}

// Finds the next certificate that has a private key, allows the wanted usage and leads to one of
// the accepted issuers. Passing each result back continues the search and frees the earlier chain,
// also when the call then returns null.
PCCERT_CHAIN_CONTEXT CertFindChainInStore(HCERTSTORE hCertStore, uint32_t dwCertEncodingType,
                                          uint32_t dwFindFlags, uint32_t dwFindType,
                                          const void* pvFindPara,
                                          PCCERT_CHAIN_CONTEXT pPrevChainContext) {
  (void)dwCertEncodingType;
  (void)dwFindFlags;
  size_t start = 0;
  if (pPrevChainContext) {
    // Read before the previous chain is freed, because the index is stored in it.
    start = static_cast<const TChain*>(pPrevChainContext)->FoundIndex + 1;
    CertFreeCertificateChain(pPrevChainContext);
  }
  if (!hCertStore || dwFindType != CERT_CHAIN_FIND_BY_ISSUER) return nullptr;
  auto* para = static_cast<const CERT_CHAIN_FIND_BY_ISSUER_PARA*>(pvFindPara);
  std::vector<std::string> usages;
  if (para && para->pszUsageIdentifier) usages.emplace_back(para->pszUsageIdentifier);
  // Issuers are searched in the store itself first, then in the user's CA and Root stores.
  std::vector<PCCERT_CONTEXT> candidates;
  for (auto& e : hCertStore->Certs) candidates.push_back(e.get());
  HCERTSTORE ca =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 1, 0,
                    CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG, "CA");
  HCERTSTORE root =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 1, 0, CERT_SYSTEM_STORE_CURRENT_USER, "Root");
  for (HCERTSTORE s : {ca, root})
    if (s)
      for (auto& e : s->Certs) candidates.push_back(e.get());
  PCCERT_CHAIN_CONTEXT result = nullptr;
  for (size_t i = start; i < hCertStore->Certs.size() && !result; ++i) {
    TCertEntry* e = hCertStore->Certs[i].get();
    if (e->KeyPem.empty()) continue;  // a client certificate needs its key
    TCrt crt(e->Der);
    if (!crt.C || !UsageAllowed(crt.C, usages)) continue;
    std::vector<PCCERT_CONTEXT> path = BuildPath(e, candidates);
    // Without an issuer list any certificate with a usable key will do.
    bool match = !para || para->cIssuer == 0;
    for (PCCERT_CONTEXT p : path) {
      if (match) break;
      TCrt c(Entry(p)->Der);
      if (!c.C) continue;
      gnutls_datum_t issuer{nullptr, 0};
      if (G().gnutls_x509_crt_get_raw_issuer_dn(c.C, &issuer) < 0) continue;
      // Compares the raw DER names byte by byte. For a path of end, intermediate and root with
      // only the root's name listed, the end's issuer does not match but the intermediate's does,
      // so the chain is accepted.
      for (uint32_t k = 0; k < para->cIssuer && !match; ++k)
        match = para->rgIssuer[k].cbData == issuer.size &&
                std::memcmp(para->rgIssuer[k].pbData, issuer.data, issuer.size) == 0;
      G().Free(issuer.data);
    }
    if (!match) continue;
    auto chain = std::make_unique<TChain>();
    FillChain(chain.get(), path);
    // Remembers the position in the store so that the next call starts one further on.
    chain->FoundIndex = i;
    result = chain.release();
  }
  // The result holds references on the certificates it uses, so closing these stores does not
  // invalidate it.
  if (ca) CertCloseStore(ca, 0);
  if (root) CertCloseStore(root, 0);
  return result;
}

}  // namespace kzt
