#include "platform/net/kztIdSSLOpenSSL.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/net/IdSocketHandle.h"

namespace kzt {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kSSL_CTRL_MODE = 33;
constexpr long kSSL_MODE_AUTO_RETRY = 4;
constexpr long kSSL_CTRL_SET_TMP_DH = 3;
constexpr long kSSL_CTRL_SET_MIN_PROTO_VERSION = 123;
constexpr long kSSL_CTRL_SET_MAX_PROTO_VERSION = 124;
constexpr long kSSL_CTRL_SET_TLSEXT_HOSTNAME = 55;
constexpr long kSSL_CTRL_OPTIONS = 32;
constexpr long kSSL_CTRL_CLEAR_OPTIONS = 77;
constexpr uint64_t kSSL_OP_NO_RENEGOTIATION = 0x40000000;
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kWriteChunk = 64 * 1024;

const TkztOpenSSLFunctions& F() {
  return kztOpenSSL();
}

int LoadedGeneration() {
  return kztLoadedOpenSSLAPIVersion();
}

// 3.0 sets options through its exported functions only; the older
// generations through the control call.
void SetContextOptions(SSL_CTX* AContext, uint64_t AOptions) {
  if (LoadedGeneration() == 2 && F().p_SSL_CTX_set_options)
    F().p_SSL_CTX_set_options(AContext, AOptions);
  else
    F().p_SSL_CTX_ctrl(AContext, kSSL_CTRL_OPTIONS, static_cast<long>(AOptions), nullptr);
}
void ClearContextOptions(SSL_CTX* AContext, uint64_t AOptions) {
  if (LoadedGeneration() == 2 && F().p_SSL_CTX_clear_options)
    F().p_SSL_CTX_clear_options(AContext, AOptions);
  else
    F().p_SSL_CTX_ctrl(AContext, kSSL_CTRL_CLEAR_OPTIONS, static_cast<long>(AOptions), nullptr);
}

bool ReadWholeFile(const std::string& AFileName, std::string& AContent) {
  std::ifstream in(AFileName, std::ios::binary);
  if (!in) return false;
  AContent.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

std::string LowerExt(const std::string& AFileName) {
  const size_t dot = AFileName.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = AFileName.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

bool IsPKCS12(const std::string& AFileName) {
  const std::string ext = LowerExt(AFileName);
  return ext == ".p12" || ext == ".pfx";
}

// A memory BIO over a file's bytes; the content must outlive the BIO.
BIO* FileBIO(const std::string& AFileName, std::string& AContent) {
  if (!ReadWholeFile(AFileName, AContent)) return nullptr;
  return F().p_BIO_new_mem_buf(AContent.data(), static_cast<int>(AContent.size()));
}

TIdSSLSocket* SocketOf(const SSL* ASSL) {
  if (!ASSL || !F().p_SSL_get_ex_data) return nullptr;
  return static_cast<TIdSSLSocket*>(F().p_SSL_get_ex_data(ASSL, 0));
}

void InfoCallback(const SSL* ASSL, int AWhere, int ARet) {
  (void)ARet;
  TIdSSLSocket* socket = SocketOf(ASSL);
  if (!socket || !F().p_SSL_get_SSL_CTX) return;
  SSL_CTX* ctx = F().p_SSL_get_SSL_CTX(ASSL);
  auto* context = static_cast<TIdSSLContext*>(F().p_SSL_CTX_get_default_passwd_cb_userdata(ctx));
  if (!context || !context->Parent) return;
  try {
    context->Parent->DoStatusInfo("SSL status: where=" + std::to_string(AWhere));
  } catch (...) {
  }
}

int ALPNSelectCallback(SSL* ASSL, const unsigned char** AOut, unsigned char* AOutLen,
                       const unsigned char* AIn, unsigned int AInLen, void* AArg) {
  (void)AArg;
  *AOutLen = 0;
  TIdSSLSocket* socket = SocketOf(ASSL);
  if (!socket || !AIn || AInLen == 0) return SSL_TLSEXT_ERR_NOACK;
  try {
    const std::vector<std::string> offered = kztParseALPNList(AIn, AInLen);
    if (offered.empty()) return SSL_TLSEXT_ERR_NOACK;
    std::string chosen;
    socket->DoALPNSelect(offered, chosen);
    if (chosen.empty() || chosen.size() > 255) return SSL_TLSEXT_ERR_NOACK;
    // The answer points into the client's own list, so it is one it offered
    // and stays valid for OpenSSL.
    size_t pos = 0;
    while (pos < AInLen) {
      const size_t len = AIn[pos];
      if (len == 0 || pos + 1 + len > AInLen) break;
      if (len == chosen.size() && std::memcmp(AIn + pos + 1, chosen.data(), len) == 0) {
        socket->ALPNProtocol = chosen;
        *AOut = AIn + pos + 1;
        *AOutLen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      pos += 1 + len;
    }
  } catch (...) {
    // An application exception never unwinds through OpenSSL.
  }
  return SSL_TLSEXT_ERR_NOACK;
}

bool IsIPAddress(const std::string& AHost) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, AHost.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, AHost.c_str(), buf) == 1;
}

// Holds a handler's OpenSSL lock for a scope.
class TSSLGuard {
 public:
  explicit TSSLGuard(TIdSSLContextOwner* AParent) : FParent(AParent) {
    if (FParent) FParent->Lock();
  }
  ~TSSLGuard() {
    if (FParent) FParent->Unlock();
  }
  TSSLGuard(const TSSLGuard&) = delete;
  TSSLGuard& operator=(const TSSLGuard&) = delete;

 private:
  TIdSSLContextOwner* FParent;
};

// OpenSSL judges a failed call by the thread's error queue, so the queue is
// emptied before each call: an error another connection left on this thread
// (an IO thread serves many) would otherwise turn "wants more input" into a
// failure.
void ClearErrors(const TkztOpenSSLFunctions& f) {
  if (f.p_ERR_clear_error) f.p_ERR_clear_error();
}

}  // namespace

int kztVerifyPeerCallback(int AOk, X509_STORE_CTX* AStore) {
  const TkztOpenSSLFunctions& f = F();
  SSL* ssl = nullptr;
  if (LoadedGeneration() == 0)
    ssl = static_cast<SSL*>(f.p_X509_STORE_CTX_get_ex_data(AStore, 0));
  else
    ssl = static_cast<SSL*>(
        f.p_X509_STORE_CTX_get_ex_data(AStore, f.p_SSL_get_ex_data_X509_STORE_CTX_idx()));
  TIdSSLSocket* socket = SocketOf(ssl);
  if (!socket) return AOk;
  X509* cert = f.p_X509_STORE_CTX_get_current_cert(AStore);
  const int error = f.p_X509_STORE_CTX_get_error(AStore);
  const int depth = f.p_X509_STORE_CTX_get_error_depth(AStore);
  SSL_CTX* ctx = f.p_SSL_get_SSL_CTX ? f.p_SSL_get_SSL_CTX(ssl) : nullptr;
  bool ok = AOk == 1;
  auto* context = ctx && f.p_SSL_CTX_get_default_passwd_cb_userdata
                      ? static_cast<TIdSSLContext*>(f.p_SSL_CTX_get_default_passwd_cb_userdata(ctx))
                      : nullptr;
  if (context && depth > context->VerifyDepth && context->VerifyDepth > 0) ok = false;
  try {
    if (context && context->Parent) ok = context->Parent->DoVerifyPeer(cert, ok, depth, error);
  } catch (...) {
    ok = false;  // an exception must never unwind through OpenSSL
  }
  return ok ? 1 : 0;
}

// ---- ALPN lists ----

TIdBytes kztALPNWireList(const TStrings& AProtocols) {
  TIdBytes out;
  for (int i = 0; i < AProtocols.Count(); ++i) {
    const std::string& name = AProtocols[i];
    if (name.empty()) continue;
    if (name.size() > 255) throw Exception("Error Updating ALPN Protocols");
    out.push_back(static_cast<uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
  }
  return out;
}

std::vector<std::string> kztParseALPNList(const uint8_t* AData, size_t ALength) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < ALength) {
    const size_t len = AData[pos];
    if (len == 0) break;
    if (pos + 1 + len > ALength) break;
    names.emplace_back(reinterpret_cast<const char*>(AData + pos + 1), len);
    pos += 1 + len;
  }
  return names;
}

// ---- TIdSSLOptions ----

void TIdSSLOptions::SetMethod(TIdSSLVersion AValue) {
  FMethod = AValue;
  FSSLVersions = AValue == sslvSSLv23 ? kAllSSLVersions : SSLVersionBit(AValue);
}

void TIdSSLOptions::SetSSLVersions(TIdSSLVersions AValue) {
  FSSLVersions = AValue;
  int count = 0;
  int only = 0;
  for (int v = sslvSSLv2; v <= sslvTLSv1_3; ++v)
    if (AValue & (1u << v)) {
      ++count;
      only = v;
    }
  if (count == 1 && only != sslvSSLv23) {
    FMethod = static_cast<TIdSSLVersion>(only);
    return;
  }
  FMethod = sslvSSLv23;
  if (FSSLVersions & SSLVersionBit(sslvSSLv23)) {
    FSSLVersions = static_cast<TIdSSLVersions>(FSSLVersions & ~SSLVersionBit(sslvSSLv23));
    if (FSSLVersions == 0) FSSLVersions = kAllSSLVersions;
  }
}

// ---- TIdSSLContext ----

TIdSSLContext::TIdSSLContext() {
  kztCheckStartOpenSSL();
}

TIdSSLContext::~TIdSSLContext() {
  if (FContext) F().p_SSL_CTX_free(FContext);
}

void TIdSSLContext::ApplyOptions(const TIdSSLOptions& AOptions) {
  Method = AOptions.GetMethod();
  SSLVersions = AOptions.GetSSLVersions();
  Mode = AOptions.Mode;
  RootCertFile = AOptions.RootCertFile;
  CertFile = AOptions.CertFile;
  KeyFile = AOptions.KeyFile;
  DHParamsFile = AOptions.DHParamsFile;
  VerifyDepth = AOptions.VerifyDepth;
  VerifyMode = AOptions.VerifyMode;
  VerifyDirs = AOptions.VerifyDirs;
  CipherList = AOptions.CipherList;
}

TStringList& TIdSSLContext::GetALPNProtocols() {
  if (!FALPNProtocols) FALPNProtocols = std::make_unique<TStringList>();
  return *FALPNProtocols;
}

void TIdSSLContext::SetALPNProtocols(const TStrings& AValue) {
  if (FALPNProtocols) FALPNProtocols->Assign(AValue);
}

const SSL_METHOD* TIdSSLContext::ChooseMethod() {
  if (Mode == sslmUnassigned) throw EIdOSSLModeNotSet("Mode has not been set.");
  const TkztOpenSSLFunctions& f = F();
  const int gen = LoadedGeneration();
  if (gen >= 1 && (Method == sslvSSLv2 || Method == sslvSSLv3)) Method = sslvTLSv1_2;
  using TMethodFn = const SSL_METHOD* (*)();
  auto pick = [&](void* AServer, void* AClient, void* ABoth) -> const SSL_METHOD* {
    void* p = Mode == sslmServer ? AServer : (Mode == sslmClient ? AClient : ABoth);
    return p ? reinterpret_cast<TMethodFn>(p)() : nullptr;
  };
  auto tls1 = [&] {
    return pick(f.p_TLSv1_server_method, f.p_TLSv1_client_method, f.p_TLSv1_method);
  };
  const SSL_METHOD* method = nullptr;
  switch (Method) {
    case sslvSSLv23:
      // Any version: the flexible method, with the range applied later.
      if (f.p_TLS_method)
        method = f.p_TLS_method();
      else
        method = pick(f.p_SSLv23_server_method, f.p_SSLv23_client_method, f.p_SSLv23_method);
      break;
    case sslvSSLv2:
    case sslvSSLv3:
      method = nullptr;  // never offered
      break;
    case sslvTLSv1:
      method = tls1();
      break;
    case sslvTLSv1_1:
      method = pick(f.p_TLSv1_1_server_method, f.p_TLSv1_1_client_method, f.p_TLSv1_1_method);
      if (!method) method = tls1();
      break;
    case sslvTLSv1_2:
      method = pick(f.p_TLSv1_2_server_method, f.p_TLSv1_2_client_method, f.p_TLSv1_2_method);
      if (!method) method = tls1();
      break;
    case sslvTLSv1_3:
      method = f.p_TLS_method ? f.p_TLS_method() : tls1();
      break;
  }
  // Libraries that no longer export the version-fixed methods: the
  // flexible one, pinned to the version by the range.
  if (!method && gen >= 1 && Method != sslvSSLv2 && Method != sslvSSLv3 && f.p_TLS_method)
    method = f.p_TLS_method();
  if (!method) throw EIdOSSLGetMethodError("Error getting SSL method.");
  return method;
}

void TIdSSLContext::SetupContext(TIdSSLCtxMode AMode) {
  const TkztOpenSSLFunctions& f = F();
  if (FContext) {
    f.p_SSL_CTX_free(FContext);
    FContext = nullptr;
  }
  CtxMode = AMode;
  if (Mode == sslmUnassigned) Mode = AMode == sslCtxServer ? sslmServer : sslmClient;
  const SSL_METHOD* method = ChooseMethod();
  FContext = f.p_SSL_CTX_new(method);
  if (!FContext) throw EIdOSSLCreatingContextError("Error creating SSL context.");

  const int gen = LoadedGeneration();
  const bool tls13 = kztIsTLSv1_3Available();
  struct TVersionOption {
    TIdSSLVersion Version;
    uint64_t Option;
    bool Available;
  };
  const TVersionOption versions[] = {
      {sslvSSLv2, kSSL_OP_NO_SSLv2, gen == 0}, {sslvSSLv3, kSSL_OP_NO_SSLv3, true},
      {sslvTLSv1, kSSL_OP_NO_TLSv1, true},     {sslvTLSv1_1, kSSL_OP_NO_TLSv1_1, true},
      {sslvTLSv1_2, kSSL_OP_NO_TLSv1_2, true}, {sslvTLSv1_3, kSSL_OP_NO_TLSv1_3, tls13}};
  for (const auto& v : versions) {
    if (!v.Available) continue;
    // SSL 2 and 3 are never switched on, whatever the set says.
    if (v.Version == sslvSSLv2 || v.Version == sslvSSLv3 ||
        !(SSLVersions & SSLVersionBit(v.Version)))
      SetContextOptions(FContext, v.Option);
    else if (Method == sslvSSLv23)
      ClearContextOptions(FContext, v.Option);
  }
  FMinProto = FMaxProto = 0;
  if (gen >= 1) {
    if (Method == sslvTLSv1_3 || (SSLVersions & SSLVersionBit(sslvTLSv1_3)) ||
        (SSLVersions & SSLVersionBit(sslvTLSv1_2)))
      FMinProto = 0x303;
    else if (SSLVersions & SSLVersionBit(sslvTLSv1_1))
      FMinProto = 0x302;
    else
      FMinProto = 0x301;
    FMaxProto = OpenSSLLibraryVersion.load() >= 0x1010100FUL ? 0x304 : 0x303;
    // A single fixed version on the flexible method keeps to that version.
    if (Method == sslvTLSv1) FMaxProto = 0x301;
    if (Method == sslvTLSv1_1) FMaxProto = 0x302;
    if (Method == sslvTLSv1_2) FMaxProto = 0x303;
    if (FMaxProto < FMinProto) FMinProto = FMaxProto;
    f.p_SSL_CTX_ctrl(FContext, kSSL_CTRL_SET_MIN_PROTO_VERSION, FMinProto, nullptr);
    f.p_SSL_CTX_ctrl(FContext, kSSL_CTRL_SET_MAX_PROTO_VERSION, FMaxProto, nullptr);
  }

  f.p_SSL_CTX_ctrl(FContext, kSSL_CTRL_MODE, kSSL_MODE_AUTO_RETRY, nullptr);
  f.p_SSL_CTX_set_default_passwd_cb(FContext, &TIdSSLContext::PasswordCallback);
  f.p_SSL_CTX_set_default_passwd_cb_userdata(FContext, this);
  f.p_SSL_CTX_set_default_verify_paths(FContext);
  if ((!RootCertFile.empty() || !VerifyDirs.empty()) && !LoadRootCert())
    throw EIdOSSLLoadingRootCertError("Could not load root certificate." +
                                      ("\n" + kztGetOpenSSLErrorText()));
  if (!CertFile.empty() && !LoadCert())
    throw EIdOSSLLoadingCertError("Could not load certificate." +
                                  ("\n" + kztGetOpenSSLErrorText()));
  if (!KeyFile.empty() && !LoadKey())
    throw EIdOSSLLoadingKeyError("Could not load key, check password." +
                                 ("\n" + kztGetOpenSSLErrorText()));
  if (!DHParamsFile.empty() && !LoadDHParams())
    throw EIdOSSLLoadingDHParamsError("Could not load DH Parameters.");
  if (StatusInfoOn && f.p_SSL_CTX_set_info_callback)
    f.p_SSL_CTX_set_info_callback(FContext, &InfoCallback);
  if (!CipherList.empty() && f.p_SSL_CTX_set_cipher_list(FContext, CipherList.c_str()) != 1)
    throw EIdOSSLSettingCipherError("SetCipher failed.");
  if (VerifyMode != 0) {
    f.p_SSL_CTX_set_verify(FContext, VerifyMode, &kztVerifyPeerCallback);
    // 0 sets no limit, as the verify callback reads it; OpenSSL's own 0
    // would refuse every chain through an intermediate CA.
    if (VerifyDepth > 0) f.p_SSL_CTX_set_verify_depth(FContext, VerifyDepth);
  }
  if (CtxMode == sslCtxServer)
    f.p_SSL_CTX_set_session_id_context(FContext, reinterpret_cast<const unsigned char*>(&SessionId),
                                       sizeof SessionId);
  if (!RootCertFile.empty() && CtxMode == sslCtxServer) {
    if (STACK_OF(X509_NAME)* names = f.p_SSL_load_client_CA_file(RootCertFile.c_str()))
      f.p_SSL_CTX_set_client_CA_list(FContext, names);
  }
  if (CtxMode == sslCtxClient)
    ApplyALPNProtocols();
  else if (f.p_SSL_CTX_set_alpn_select_cb)
    f.p_SSL_CTX_set_alpn_select_cb(FContext, &ALPNSelectCallback, this);
}

bool TIdSSLContext::LoadRootCert() {
  const TkztOpenSSLFunctions& f = F();
  X509_STORE* store = f.p_SSL_CTX_get_cert_store(FContext);
  return f.p_X509_STORE_load_locations(store, RootCertFile.empty() ? nullptr : RootCertFile.c_str(),
                                       VerifyDirs.empty() ? nullptr : VerifyDirs.c_str()) > 0;
}

int TIdSSLContext::PasswordCallback(char* ABuffer, int ASize, int ARWFlag, void* AUserData) {
  (void)ARWFlag;
  auto* context = static_cast<TIdSSLContext*>(AUserData);
  std::string password;
  try {
    if (context && context->Parent) context->Parent->DoGetPassword(password);
  } catch (...) {
    return 0;  // never unwinds through OpenSSL
  }
  if (ASize <= 0) return 0;
  const size_t n = std::min(password.size(), static_cast<size_t>(ASize - 1));
  std::memcpy(ABuffer, password.data(), n);
  ABuffer[n] = '\0';
  return static_cast<int>(n);
}

namespace {

// The password from the context's own callback and user data (the ones
// SetupContext installed), asked with a 128-byte buffer.
std::string ContextPassword(TIdSSLContext& AContext) {
  char buf[128] = {};
  const int n = TIdSSLContext::PasswordCallback(buf, sizeof buf, 0, &AContext);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

bool ParsePKCS12(TIdSSLContext& AContext, const std::string& AFile, EVP_PKEY** AKey, X509** ACert) {
  const TkztOpenSSLFunctions& f = F();
  std::string content;
  BIO* bio = FileBIO(AFile, content);
  if (!bio) return false;
  PKCS12* p12 = f.p_d2i_PKCS12_bio(bio, nullptr);
  f.p_BIO_free(bio);
  if (!p12) return false;
  const std::string password = ContextPassword(AContext);
  STACK_OF(X509)* ca = nullptr;
  const int ok = f.p_PKCS12_parse(p12, password.c_str(), AKey, ACert, &ca);
  f.p_PKCS12_free(p12);
  if (ca && f.p_OPENSSL_sk_pop_free)
    f.p_OPENSSL_sk_pop_free(reinterpret_cast<OPENSSL_STACK*>(ca),
                            reinterpret_cast<void (*)(void*)>(f.p_X509_free));
  return ok == 1;
}

}  // namespace

bool TIdSSLContext::LoadCert() {
  const TkztOpenSSLFunctions& f = F();
  if (IsPKCS12(CertFile)) {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    if (!ParsePKCS12(*this, CertFile, &key, &cert)) return false;
    const bool ok = cert && f.p_SSL_CTX_use_certificate(FContext, cert) == 1;
    if (cert) f.p_X509_free(cert);
    if (key) f.p_EVP_PKEY_free(key);
    return ok;
  }
  // A chain file: the first certificate for the context, the rest as the chain.
  if (f.p_SSL_CTX_use_certificate_chain_file &&
      f.p_SSL_CTX_use_certificate_chain_file(FContext, CertFile.c_str()) == 1)
    return true;
  return f.p_SSL_CTX_use_certificate_file(FContext, CertFile.c_str(), SSL_FILETYPE_ASN1) == 1;
}

bool TIdSSLContext::LoadKey() {
  const TkztOpenSSLFunctions& f = F();
  EVP_PKEY* key = nullptr;
  if (IsPKCS12(KeyFile)) {
    X509* cert = nullptr;
    if (!ParsePKCS12(*this, KeyFile, &key, &cert)) return false;
    if (cert) f.p_X509_free(cert);
  } else {
    std::string content;
    BIO* bio = FileBIO(KeyFile, content);
    if (!bio) return false;
    key = f.p_PEM_read_bio_PrivateKey(bio, nullptr, &TIdSSLContext::PasswordCallback, this);
    f.p_BIO_free(bio);
    if (!key)
      return f.p_SSL_CTX_use_PrivateKey_file(FContext, KeyFile.c_str(), SSL_FILETYPE_ASN1) == 1;
  }
  if (!key) return false;
  const bool ok = f.p_SSL_CTX_use_PrivateKey(FContext, key) == 1;
  f.p_EVP_PKEY_free(key);
  return ok && f.p_SSL_CTX_check_private_key(FContext) == 1;
}

bool TIdSSLContext::LoadDHParams() {
  const TkztOpenSSLFunctions& f = F();
  if (!f.p_PEM_read_bio_DHparams || !f.p_DH_free) return false;
  std::string content;
  BIO* bio = FileBIO(DHParamsFile, content);
  if (!bio) return false;
  DH* dh = f.p_PEM_read_bio_DHparams(bio, nullptr, nullptr, nullptr);
  f.p_BIO_free(bio);
  if (!dh) return false;
  const long r = f.p_SSL_CTX_ctrl(FContext, kSSL_CTRL_SET_TMP_DH, 0, dh);
  f.p_DH_free(dh);
  return r == 1;
}

void TIdSSLContext::ApplyALPNProtocols() {
  if (!FContext || !HasALPNProtocols()) return;
  const TIdBytes list = kztALPNWireList(*FALPNProtocols);
  if (list.empty()) return;
  if (!F().p_SSL_CTX_set_alpn_protos ||
      F().p_SSL_CTX_set_alpn_protos(FContext, list.data(), static_cast<unsigned>(list.size())) != 0)
    throw Exception("Error Updating ALPN Protocols");
}

// ---- TIdSSLSocket ----

TIdSSLSocket::TIdSSLSocket(TIdSSLContextOwner* AParent) : FParent(AParent) {}

TIdSSLSocket::~TIdSSLSocket() {
  // The owner may be going away as well: no events from here. An orderly
  // close (the handler's Close) has sent close_notify already.
  OnSSLIO_Write = nullptr;
  OnSSLIO_HandShake = nullptr;
  OnSSLIO_Read = nullptr;
  try {
    if (!IO || FIOSSL_HandShake.load()) Shutdown();
  } catch (...) {
  }
  if (FSSL) F().p_SSL_free(FSSL);  // frees both BIOs
}

std::string TIdSSLSocket::LastErrorText() {
  return kztGetOpenSSLErrorText();
}

bool TIdSSLSocket::IsFatalError(int AResult) {
  switch (F().p_SSL_get_error(FSSL, AResult)) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
    case SSL_ERROR_WANT_CONNECT:
    case SSL_ERROR_WANT_ACCEPT:
      return false;
    default:
      return true;
  }
}

void TIdSSLSocket::CreateSession(SSL_CTX* AContext) {
  const TkztOpenSSLFunctions& f = F();
  FSSL = f.p_SSL_new(AContext);
  if (!FSSL) throw EIdOSSLCreatingSessionError("Error creating SSL session.");
  if (f.p_SSL_set_ex_data(FSSL, 0, this) != 1) throw Exception("SSL_set_ex_data failed");
  FInput = f.p_BIO_new(f.p_BIO_s_mem());
  FOutput = f.p_BIO_new(f.p_BIO_s_mem());
  if (!FInput || !FOutput) {
    if (FInput) f.p_BIO_free(FInput);
    if (FOutput) f.p_BIO_free(FOutput);
    FInput = FOutput = nullptr;
    throw EIdOSSLDataBindingError("Error binding data to SSL socket.");
  }
  f.p_SSL_set_bio(FSSL, FInput, FOutput);
  // No renegotiation: a peer's request for one is refused, so a read never
  // needs a write and a write never needs a read.
  if (LoadedGeneration() == 2 && f.p_SSL_set_options)
    f.p_SSL_set_options(FSSL, kSSL_OP_NO_RENEGOTIATION);
  else
    f.p_SSL_ctrl(FSSL, kSSL_CTRL_OPTIONS, static_cast<long>(kSSL_OP_NO_RENEGOTIATION), nullptr);
}

void TIdSSLSocket::FeedInput(const uint8_t* AData, size_t ALength) {
  const TkztOpenSSLFunctions& f = F();
  size_t off = 0;
  while (off < ALength) {
    const int chunk = static_cast<int>(std::min<size_t>(ALength - off, INT_MAX));
    const int n = f.p_BIO_write(FInput, AData + off, chunk);
    if (n <= 0) {
      // OpenSSL's retry test of the BIO, made directly.
      if (f.p_BIO_test_flags && f.p_BIO_test_flags(FInput, BIO_FLAGS_SHOULD_RETRY)) continue;
      throw Exception("Connection closed");
    }
    off += static_cast<size_t>(n);
  }
  FNeedMoreInput = false;
}

TIdBytes TIdSSLSocket::DrainOutput() {
  const TkztOpenSSLFunctions& f = F();
  TIdBytes out;
  // A key update the peer asked for is written by OpenSSL only on a write:
  // an empty one sends it now.
  if (FHandshakeDone.load() && f.p_SSL_get_key_update_type &&
      f.p_SSL_get_key_update_type(FSSL) != SSL_KEY_UPDATE_NONE) {
    static const char kNothing = 0;
    ClearErrors(f);
    f.p_SSL_write(FSSL, &kNothing, 0);
  }
  for (;;) {
    const long pending = f.p_BIO_ctrl(FOutput, BIO_CTRL_PENDING, 0, nullptr);
    if (pending <= 0) break;
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(pending));
    const int n = f.p_BIO_read(FOutput, out.data() + at, static_cast<int>(pending));
    if (n <= 0) {
      out.resize(at);
      break;
    }
    out.resize(at + static_cast<size_t>(n));
  }
  return out;
}

void TIdSSLSocket::QueueOutput(TIdBytes&& ABytes) {
  if (ABytes.empty()) return;
  std::lock_guard<std::mutex> lock(FOutLock);
  FOutPending.insert(FOutPending.end(), ABytes.begin(), ABytes.end());
}

void TIdSSLSocket::FlushOutput() {
  if (!FSocket) return;
  std::lock_guard<std::mutex> send(FSendLock);
  for (;;) {
    TIdBytes bytes;
    {
      std::lock_guard<std::mutex> lock(FOutLock);
      bytes.swap(FOutPending);
    }
    if (bytes.empty()) return;
    FSocket->Send(bytes.data(), bytes.size());
  }
}

void TIdSSLSocket::ReportCipher() {
  const TkztOpenSSLFunctions& f = F();
  if (!FSSL || !f.p_SSL_get_current_cipher) return;
  const SSL_CIPHER* cipher = f.p_SSL_get_current_cipher(FSSL);
  if (!cipher) return;
  std::string text = std::string("Cipher: name = ") + f.p_SSL_CIPHER_get_name(cipher) +
                     "; bits = " + std::to_string(f.p_SSL_CIPHER_get_bits(cipher, nullptr)) +
                     "; version = " + GetSSLVersion();
  try {
    if (FParent) FParent->DoStatusInfo(text);
  } catch (...) {
  }
}

void TIdSSLSocket::HandshakeOverSocket(bool AServer, int ATimeoutMS) {
  const TkztOpenSSLFunctions& f = F();
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(ATimeoutMS > 0 ? ATimeoutMS : 10000);
  auto fail = [&](const std::string& AWhy) -> void {
    if (AServer) throw EIdOSSLAcceptError("Error accepting connection with SSL.\n" + AWhy);
    throw EIdOSSLConnectError("Error connecting with SSL.\n" + AWhy);
  };
  for (;;) {
    int r, err = SSL_ERROR_NONE;
    std::string why;
    {
      TSSLGuard guard(FParent);
      ClearErrors(f);
      r = f.p_SSL_do_handshake(FSSL);
      if (r != 1) {
        err = f.p_SSL_get_error(FSSL, r);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
          why = LastErrorText();
          // "certificate verify failed" alone does not say what was wrong
          // with the certificate: the verification's own reason follows.
          if (f.p_SSL_get_verify_result && f.p_X509_verify_cert_error_string) {
            const long verify = f.p_SSL_get_verify_result(FSSL);
            if (verify != X509_V_OK) {
              const char* reason = f.p_X509_verify_cert_error_string(verify);
              if (reason && why.find(reason) == std::string::npos)
                why += (why.empty() ? "" : ": ") + std::string(reason);
            }
          }
        }
      }
      QueueOutput(DrainOutput());
    }
    FlushOutput();  // the alert too, when the handshake failed
    if (r == 1) {
      FHandshakeDone = true;
      ReportCipher();
      return;
    }
    if (err == SSL_ERROR_WANT_WRITE) continue;
    if (err != SSL_ERROR_WANT_READ) fail(why.empty() ? "error " + std::to_string(err) : why);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !FSocket->Readable(static_cast<int>(left)))
      fail("The TLS handshake timed out.");
    uint8_t buf[kReadChunk];
    const ptrdiff_t n = FSocket->Recv(buf, sizeof buf);
    if (n < 0) continue;
    if (n == 0) fail("The peer closed the connection during the TLS handshake.");
    TSSLGuard guard(FParent);
    FeedInput(buf, static_cast<size_t>(n));
  }
}

void TIdSSLSocket::Accept(TIdSocketHandle* ASocket, SSL_CTX* AContext, int ATimeoutMS) {
  const TkztOpenSSLFunctions& f = F();
  FSocket = ASocket;
  {
    TSSLGuard guard(FParent);
    CreateSession(AContext);
    f.p_SSL_set_accept_state(FSSL);
  }
  if (IO) {
    TSSLGuard guard(FParent);
    ClearErrors(f);
    const int r = f.p_SSL_do_handshake(FSSL);
    if (r != 1 && IsFatalError(r))
      throw EIdOSSLAcceptError("Error accepting connection with SSL.\n" + LastErrorText());
    if (r == 1) FIOSSL_HandShake = FHandshakeDone = true;
    return;
  }
  HandshakeOverSocket(true, ATimeoutMS);
}

void TIdSSLSocket::Connect(TIdSocketHandle* ASocket, SSL_CTX* AContext, const std::string& AHost,
                           bool AVerifyHost, int ATimeoutMS) {
  const TkztOpenSSLFunctions& f = F();
  FSocket = ASocket;
  {
    TSSLGuard guard(FParent);
    CreateSession(AContext);
    f.p_SSL_set_connect_state(FSSL);
    if (!AHost.empty() && !IsIPAddress(AHost))
      f.p_SSL_ctrl(FSSL, kSSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                   const_cast<char*>(AHost.c_str()));
    if (AVerifyHost && !AHost.empty() && f.p_SSL_set1_host) f.p_SSL_set1_host(FSSL, AHost.c_str());
  }
  HandshakeOverSocket(false, ATimeoutMS);
}

void TIdSSLSocket::DoIOSSL_HandShake(const TIdBytes& ABytes) {
  const TkztOpenSSLFunctions& f = F();
  TIdBytes output;
  TIdBytes plain;
  {
    TSSLGuard guard(FParent);
    FeedInput(ABytes.data(), ABytes.size());
    ClearErrors(f);
    const int r = f.p_SSL_do_handshake(FSSL);
    if (r == 1) {
      FIOSSL_HandShake = FHandshakeDone = true;
    } else if (IsFatalError(r)) {
      output = DrainOutput();  // the alert
      if (!output.empty() && OnSSLIO_HandShake) OnSSLIO_HandShake(this, output);
      throw EIdException("SSL library internal error.");
    }
    output = DrainOutput();
    if (FIOSSL_HandShake) {
      // Application data that came with the last handshake message.
      plain.resize(4096);
      size_t total = 0;
      for (;;) {
        ClearErrors(f);
        const int n =
            f.p_SSL_read(FSSL, plain.data() + total,
                         static_cast<int>(std::min<size_t>(plain.size() - total, INT_MAX)));
        if (n > 0) {
          total += static_cast<size_t>(n);
          if (total > plain.size() / 2) plain.resize(plain.size() + 4096);
          continue;
        }
        if (IsFatalError(n)) {
          if (f.p_SSL_get_error(FSSL, n) == SSL_ERROR_ZERO_RETURN) break;
          throw EIdException("SSL library internal error.");
        }
        break;
      }
      plain.resize(total);
      TIdBytes more = DrainOutput();  // session tickets and the like
      output.insert(output.end(), more.begin(), more.end());
    }
  }
  if (!output.empty() && OnSSLIO_HandShake) OnSSLIO_HandShake(this, output);
  if (FIOSSL_HandShake) ReportCipher();
  if (!plain.empty() && OnSSLIO_Read) OnSSLIO_Read(this, plain);
}

ptrdiff_t TIdSSLSocket::RecvIO(const TIdBytes& ACiphertext, TIdBytes& AOutput) {
  return RecvIO(ACiphertext.data(), ACiphertext.size(), AOutput);
}

ptrdiff_t TIdSSLSocket::RecvIO(const uint8_t* ACiphertext, size_t ALength, TIdBytes& AOutput) {
  const TkztOpenSSLFunctions& f = F();
  ptrdiff_t result = 0;
  TIdBytes produced;
  {
    TSSLGuard guard(FParent);
    FeedInput(ACiphertext, ALength);
    if (AOutput.size() < 4096) AOutput.resize(4096);
    size_t total = 0;
    int spins = 0;
    for (;;) {
      if (total == AOutput.size()) AOutput.resize(AOutput.size() + 4096);
      ClearErrors(f);
      const int n =
          f.p_SSL_read(FSSL, AOutput.data() + total,
                       static_cast<int>(std::min<size_t>(AOutput.size() - total, INT_MAX)));
      if (n > 0) {
        total += static_cast<size_t>(n);
        continue;
      }
      const int err = f.p_SSL_get_error(FSSL, n);
      if (err == SSL_ERROR_WANT_READ) {
        FNeedMoreInput = true;
        AOutput.resize(total);
        result = static_cast<ptrdiff_t>(total);
        break;
      }
      if (err == SSL_ERROR_WANT_WRITE && ++spins < 16) continue;
      if (err == SSL_ERROR_ZERO_RETURN) {
        AOutput.resize(total);
        result = total > 0 ? static_cast<ptrdiff_t>(total) : 0;
        break;
      }
      AOutput.clear();
      result = -1;
      break;
    }
    // Alerts, key updates and tickets a read produced leave now, not at the
    // next write.
    produced = DrainOutput();
  }
  if (!produced.empty() && OnSSLIO_Write) OnSSLIO_Write(this, produced);
  return result;
}

bool TIdSSLSocket::WantsInput() {
  TSSLGuard guard(FParent);
  return FNeedMoreInput;
}

ptrdiff_t TIdSSLSocket::Recv(TIdBytes& ABuffer) {
  const TIdBytes incoming = ABuffer;
  ABuffer.assign(4096, 0);
  return RecvIO(incoming, ABuffer);
}

ptrdiff_t TIdSSLSocket::SendIO(const uint8_t* ABuffer, size_t AOffset, size_t ALength) {
  const TkztOpenSSLFunctions& f = F();
  ptrdiff_t sent = 0;
  TIdBytes out;
  {
    TSSLGuard guard(FParent);
    size_t left = ALength;
    int spins = 0;
    while (left > 0) {
      ClearErrors(f);
      const int n = f.p_SSL_write(FSSL, ABuffer + AOffset + (ALength - left),
                                  static_cast<int>(std::min<size_t>(left, INT_MAX)));
      if (n > 0) {
        sent += n;
        left -= static_cast<size_t>(n);
        continue;
      }
      const int err = f.p_SSL_get_error(FSSL, n);
      // A memory BIO never blocks a write; a write that needs a read (a
      // handshake in progress) fails instead of spinning.
      if (err == SSL_ERROR_WANT_WRITE && ++spins < 16) continue;
      if (err == SSL_ERROR_ZERO_RETURN)
        sent = 0;
      else
        sent = n < 0 ? n : -1;
      break;
    }
    out = DrainOutput();
  }
  if (OnSSLIO_Write) OnSSLIO_Write(this, out);
  return sent;
}

ptrdiff_t TIdSSLSocket::Send(const uint8_t* ABuffer, size_t AOffset, size_t ALength) {
  return SendIO(ABuffer, AOffset, ALength);
}

ptrdiff_t TIdSSLSocket::ReadSocket(uint8_t* ABuffer, size_t ALength) {
  const TkztOpenSSLFunctions& f = F();
  for (;;) {
    size_t total = 0;
    int err = SSL_ERROR_NONE;
    std::string why;
    {
      TSSLGuard guard(FParent);
      while (total < ALength) {
        ClearErrors(f);
        const int n = f.p_SSL_read(FSSL, ABuffer + total,
                                   static_cast<int>(std::min<size_t>(ALength - total, INT_MAX)));
        if (n > 0) {
          total += static_cast<size_t>(n);
          continue;
        }
        err = f.p_SSL_get_error(FSSL, n);
        if (err == SSL_ERROR_WANT_READ) FNeedMoreInput = true;
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_ZERO_RETURN) why = LastErrorText();
        break;
      }
      QueueOutput(DrainOutput());
    }
    try {
      FlushOutput();
    } catch (const EIdException&) {
      if (total == 0) throw;
    }
    if (total > 0) return static_cast<ptrdiff_t>(total);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
      throw EIdSocketError(EPROTO, "SSL read failed: " + why);
    uint8_t raw[kReadChunk];
    const ptrdiff_t n = FSocket->Recv(raw, sizeof raw);
    if (n < 0) return -1;
    if (n == 0) return 0;
    TSSLGuard guard(FParent);
    FeedInput(raw, static_cast<size_t>(n));
  }
}

void TIdSSLSocket::WriteSocket(const uint8_t* AData, size_t ALength) {
  const TkztOpenSSLFunctions& f = F();
  size_t off = 0;
  while (off < ALength) {
    const size_t chunk = std::min(ALength - off, kWriteChunk);
    int n, err = SSL_ERROR_NONE;
    std::string why;
    {
      TSSLGuard guard(FParent);
      ClearErrors(f);
      n = f.p_SSL_write(FSSL, AData + off, static_cast<int>(chunk));
      if (n <= 0) {
        err = f.p_SSL_get_error(FSSL, n);
        why = LastErrorText();
      }
      QueueOutput(DrainOutput());
    }
    FlushOutput();
    if (n <= 0) {
      if (err == SSL_ERROR_WANT_READ)
        throw EIdSocketError(EPROTO, "SSL write failed: the session needs a read first.");
      throw EIdSocketError(EPROTO, "SSL write failed: " + why);
    }
    off += static_cast<size_t>(n);
  }
}

bool TIdSSLSocket::HasBufferedInput() {
  const TkztOpenSSLFunctions& f = F();
  TSSLGuard guard(FParent);
  if (!FSSL) return false;
  if (f.p_SSL_pending(FSSL) > 0) return true;
  return !FNeedMoreInput && f.p_BIO_ctrl(FInput, BIO_CTRL_PENDING, 0, nullptr) > 0;
}

void TIdSSLSocket::Shutdown() {
  if (!FSSL || !FHandshakeDone.load() || FShutdownSent.exchange(true)) return;
  TIdBytes out;
  {
    TSSLGuard guard(FParent);
    ClearErrors(F());
    F().p_SSL_shutdown(FSSL);
    out = DrainOutput();
  }
  if (IO) {
    if (!out.empty() && OnSSLIO_Write) OnSSLIO_Write(this, out);
    return;
  }
  QueueOutput(std::move(out));
  // Best effort: a writer stuck on a stalled peer keeps the close_notify back.
  std::unique_lock<std::mutex> send(FSendLock, std::try_to_lock);
  if (!send.owns_lock() || !FSocket) return;
  TIdBytes bytes;
  {
    std::lock_guard<std::mutex> lock(FOutLock);
    bytes.swap(FOutPending);
  }
  try {
    if (!bytes.empty()) FSocket->Send(bytes.data(), bytes.size());
  } catch (...) {
  }
}

std::string TIdSSLSocket::GetALPNSelected() {
  const TkztOpenSSLFunctions& f = F();
  if (!FSSL || !f.p_SSL_get0_alpn_selected) return {};
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  {
    TSSLGuard guard(FParent);
    f.p_SSL_get0_alpn_selected(FSSL, &data, &len);
  }
  if (!data || len == 0) return {};
  return std::string(reinterpret_cast<const char*>(data), len);
}

std::string TIdSSLSocket::GetSSLVersion() {
  const TkztOpenSSLFunctions& f = F();
  if (!FSSL || !f.p_SSL_get_version) return {};
  const char* v = f.p_SSL_get_version(FSSL);
  return v ? v : "";
}

void TIdSSLSocket::DoALPNSelect(const std::vector<std::string>& AProtocols,
                                std::string& AProtocol) {
  if (OnALPNSelect) OnALPNSelect(this, AProtocols, AProtocol);
}

// ---- TIdSSLIOHandlerSocketOpenSSL ----

TIdSSLIOHandlerSocketOpenSSL::TIdSSLIOHandlerSocketOpenSSL() = default;

TIdSSLIOHandlerSocketOpenSSL::~TIdSSLIOHandlerSocketOpenSSL() {
  FSSLSocket.reset();  // before the socket goes, while the lock still exists
}

TStringList& TIdSSLIOHandlerSocketOpenSSL::GetALPNProtocols() {
  if (!FALPNProtocols) FALPNProtocols = std::make_unique<TStringList>();
  return *FALPNProtocols;
}

void TIdSSLIOHandlerSocketOpenSSL::SetALPNProtocols(const TStrings& AValue) {
  if (FALPNProtocols) FALPNProtocols->Assign(AValue);
}

void TIdSSLIOHandlerSocketOpenSSL::PrepareContext() {
  auto context = std::make_shared<TIdSSLContext>();
  context->ApplyOptions(SSLOptions);
  context->Parent = this;
  // Clients check the server unless told not to.
  if (!IsPeer && VerifyServer && context->VerifyMode == 0) context->VerifyMode = sslvrfPeer;
  if (FALPNProtocols && FALPNProtocols->Count() > 0) {
    context->GetALPNProtocols();
    context->SetALPNProtocols(*FALPNProtocols);
  }
  context->SetupContext(IsPeer ? sslCtxServer : sslCtxClient);
  FSSLContext = std::move(context);
}

void TIdSSLIOHandlerSocketOpenSSL::StartSSL() {
  if (!FSSLContext) PrepareContext();
  auto socket = std::make_unique<TIdSSLSocket>(this);
  socket->OnALPNSelect = OnALPNSelect;
  TIdSSLSocket* raw = socket.get();
  {
    TSSLGuard guard(this);
    FSSLSocket = std::move(socket);
  }
  if (!Binding()) throw EIdClosedSocket("Socket is not open");
  if (IsPeer)
    raw->Accept(Binding(), FSSLContext->Context(), HandshakeTimeout);
  else
    raw->Connect(Binding(), FSSLContext->Context(), Host, VerifyServer, HandshakeTimeout);
}

void TIdSSLIOHandlerSocketOpenSSL::SetPassThrough(bool AValue) {
  if (!AValue && !Opened()) {
    // Not connected yet: the link stays plain (a proxy's tunnel is opened
    // on it) until ConnectClient starts TLS.
    FStartOnConnect.store(true, std::memory_order_release);
    return;
  }
  FStartOnConnect.store(false, std::memory_order_release);
  if (AValue == PlainTransport()) return;
  FPassThrough.store(AValue, std::memory_order_release);
  if (!AValue) StartSSL();
}

void TIdSSLIOHandlerSocketOpenSSL::ConnectClient(const std::string& AHost) {
  if (!FStartOnConnect.exchange(false) || IsPeer) return;
  if (Host.empty()) Host = AHost;
  FPassThrough.store(false, std::memory_order_release);
  StartSSL();
}

void TIdSSLIOHandlerSocketOpenSSL::StartSSLIO(SSL_CTX* AContext, TkztSSLIO_Event AOnWrite,
                                              TkztSSLIO_Event AOnHandShake,
                                              TkztSSLIO_Event AOnRead) {
  auto socket = std::make_unique<TIdSSLSocket>(this);
  socket->IO = true;
  socket->OnSSLIO_Write = std::move(AOnWrite);
  socket->OnSSLIO_HandShake = std::move(AOnHandShake);
  socket->OnSSLIO_Read = std::move(AOnRead);
  socket->OnALPNSelect = OnALPNSelect;
  TIdSSLSocket* raw = socket.get();
  {
    TSSLGuard guard(this);
    FSSLSocket = std::move(socket);
  }
  FPassThrough.store(false, std::memory_order_release);
  raw->Accept(nullptr, AContext ? AContext : (FSSLContext ? FSSLContext->Context() : nullptr), 0);
}

bool TIdSSLIOHandlerSocketOpenSSL::FeedHandshake(const TIdBytes& ABytes) {
  TIdSSLSocket* socket = FSSLSocket.get();
  if (!socket) return false;
  socket->DoIOSSL_HandShake(ABytes);
  return FSSLSocket ? FSSLSocket->IOSSL_HandShake() : false;
}

bool TIdSSLIOHandlerSocketOpenSSL::GetSSL_HandShake() const {
  return FSSLSocket ? FSSLSocket->IOSSL_HandShake() : false;
}

std::string TIdSSLIOHandlerSocketOpenSSL::GetALPNProtocol() {
  return FSSLSocket ? FSSLSocket->GetALPNSelected() : std::string();
}

std::string TIdSSLIOHandlerSocketOpenSSL::GetSSLVersion() {
  return FSSLSocket ? FSSLSocket->GetSSLVersion() : std::string();
}

void TIdSSLIOHandlerSocketOpenSSL::Close() {
  if (FSSLSocket && !PlainTransport()) {
    try {
      FSSLSocket->Shutdown();  // close_notify on an orderly close
    } catch (...) {
    }
  }
  TIdIOHandlerSocket::Close();
}

ptrdiff_t TIdSSLIOHandlerSocketOpenSSL::ReadDataFromSource(uint8_t* ABuffer, size_t ALength) {
  if (PlainTransport()) return TIdIOHandlerSocket::ReadDataFromSource(ABuffer, ALength);
  return ReceiveDecrypted(ABuffer, ALength);
}

void TIdSSLIOHandlerSocketOpenSSL::WriteDataToTarget(const uint8_t* AData, size_t ALength) {
  if (PlainTransport()) return TIdIOHandlerSocket::WriteDataToTarget(AData, ALength);
  SendEncrypted(AData, ALength);
}

bool TIdSSLIOHandlerSocketOpenSSL::Readable(int ATimeoutMS) {
  if (PlainTransport()) return TIdIOHandlerSocket::Readable(ATimeoutMS);
  if (FSSLSocket && FSSLSocket->HasBufferedInput()) return true;
  return TIdIOHandlerSocket::Readable(ATimeoutMS);
}

bool TIdSSLIOHandlerSocketOpenSSL::ReadableOrWoken(int ATimeoutMS, int AWakeFd, bool& AWoken) {
  AWoken = false;
  // Records already decrypted wait in the session, not on the socket.
  if (!GetPassThrough() && FSSLSocket && FSSLSocket->HasBufferedInput()) return true;
  return TIdIOHandlerSocket::ReadableOrWoken(ATimeoutMS, AWakeFd, AWoken);
}

ptrdiff_t TIdSSLIOHandlerSocketOpenSSL::ReceiveDecrypted(uint8_t* ABuffer, size_t ALength) {
  if (!FSSLSocket) return -1;
  return FSSLSocket->ReadSocket(ABuffer, ALength);
}

void TIdSSLIOHandlerSocketOpenSSL::SendEncrypted(const uint8_t* AData, size_t ALength) {
  if (!FSSLSocket) throw EIdClosedSocket("Socket is not open");
  FSSLSocket->WriteSocket(AData, ALength);
}

void TIdSSLIOHandlerSocketOpenSSL::DoGetPassword(std::string& APassword) {
  if (OnGetPassword) OnGetPassword(APassword);
}

bool TIdSSLIOHandlerSocketOpenSSL::DoVerifyPeer(X509* ACertificate, bool AOk, int ADepth,
                                                int AError) {
  if (OnVerifyPeer) return OnVerifyPeer(ACertificate, AOk, ADepth, AError);
  return AOk;
}

void TIdSSLIOHandlerSocketOpenSSL::DoStatusInfo(const std::string& AText) {
  if (OnStatusInfo) OnStatusInfo(AText);
}

// ---- TIdServerIOHandlerSSLOpenSSL ----

void TIdServerIOHandlerSSLOpenSSL::Init() {
  auto context = std::make_shared<TIdSSLContext>();
  context->ApplyOptions(SSLOptions);
  if (context->Mode == sslmUnassigned || context->Mode == sslmClient) context->Mode = sslmServer;
  context->Parent = this;
  context->StatusInfoOn = static_cast<bool>(OnStatusInfo);
  context->SetupContext(sslCtxServer);
  FSSLContext = std::move(context);
}

void TIdServerIOHandlerSSLOpenSSL::Shutdown() {}

std::shared_ptr<TIdSSLIOHandlerSocketOpenSSL> TIdServerIOHandlerSSLOpenSSL::NewClientIOHandler() {
  return std::make_shared<TIdSSLIOHandlerSocketOpenSSL>();
}

std::shared_ptr<TIdIOHandler> TIdServerIOHandlerSSLOpenSSL::MakeClientIOHandler() {
  auto handler = NewClientIOHandler();
  handler->IsPeer = true;
  handler->SSLOptions = SSLOptions;
  handler->HandshakeTimeout = HandshakeTimeout;
  handler->SetSSLContext(FSSLContext);
  handler->OnVerifyPeer = OnVerifyPeer;
  handler->OnStatusInfo = OnStatusInfo;
  handler->OnALPNSelect = [this](void*, const std::vector<std::string>& AProtocols,
                                 std::string& AProtocol) { DoALPNSelect(AProtocols, AProtocol); };
  return handler;
}

void TIdServerIOHandlerSSLOpenSSL::DoALPNSelect(const std::vector<std::string>& AProtocols,
                                                std::string& AProtocol) {
  if (OnALPNSelect) OnALPNSelect(this, AProtocols, AProtocol);
}

void TIdServerIOHandlerSSLOpenSSL::DoGetPassword(std::string& APassword) {
  if (OnGetPassword) OnGetPassword(APassword);
}

bool TIdServerIOHandlerSSLOpenSSL::DoVerifyPeer(X509* ACertificate, bool AOk, int ADepth,
                                                int AError) {
  if (OnVerifyPeer) return OnVerifyPeer(ACertificate, AOk, ADepth, AError);
  return AOk;
}

void TIdServerIOHandlerSSLOpenSSL::DoStatusInfo(const std::string& AText) {
  if (OnStatusInfo) OnStatusInfo(AText);
}

}  // namespace kzt
