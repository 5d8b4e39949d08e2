// What a context loads from files and how it judges a peer: root
// certificates, the certificate and key (PEM, DER or PKCS#12), DH
// parameters, the key's password and the certificate verification callback.
#include "platform/net/kztIdSSLOpenSSL.h"
#include "platform/net/kztIdSSLOpenSSL_Calls.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace kzt {

using namespace ossl;

namespace {

// Fails only when the file cannot be opened; an empty file gives true with empty content. Binary
// mode keeps DER and PKCS#12 bytes unchanged.
bool ReadWholeFile(const std::string& AFileName, std::string& AContent) {
  std::ifstream in(AFileName, std::ios::binary);
  if (!in) return false;
  AContent.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The dot is kept and the last one counts: "my.cert.P12" gives ".p12", and a name without a dot
// gives an empty string.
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

}  // namespace

// OpenSSL calls this for certificates of the peer's chain with its own verdict in AOk. The session
// leads to the socket, and its SSL_CTX to the TIdSSLContext whose Parent has the last word;
// without a socket the verdict is returned as it came.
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
  // SetupContext stores the TIdSSLContext as the password callback's user data, so that pointer
  // also leads from the SSL_CTX back to its settings.
  auto* context = ctx && f.p_SSL_CTX_get_default_passwd_cb_userdata
                      ? static_cast<TIdSSLContext*>(f.p_SSL_CTX_get_default_passwd_cb_userdata(ctx))
                      : nullptr;
  // Depth 0 is the peer's own certificate. With VerifyDepth 2, depth 2 passes and depth 3 is
  // refused; VerifyDepth 0 sets no limit.
  if (context && depth > context->VerifyDepth && context->VerifyDepth > 0) ok = false;
  try {
    // The answer replaces ok, so Parent can accept a certificate OpenSSL refused as well as refuse
    // a good one.
    if (context && context->Parent) ok = context->Parent->DoVerifyPeer(cert, ok, depth, error);
  } catch (...) {
    ok = false;  // an exception must never unwind through OpenSSL
  }
  return ok ? 1 : 0;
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
  // Must come before the subtraction below: with ASize 0, ASize - 1 would become a huge size_t and
  // the copy would overrun the buffer.
  if (ASize <= 0) return 0;
  // One byte is kept for the terminator, so a 128-byte buffer takes at most 127 bytes and a longer
  // password is cut.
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

// On true the caller owns *AKey and *ACert and must free them, testing each for null first.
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
  // The container's extra certificates are not passed on, so the stack and its elements are
  // released here.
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
    // The context takes its own reference, so both objects are freed here whatever the outcome.
    // The key is not installed: LoadKey reads it when KeyFile names the container too.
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
    // No PEM key could be read, whether the file is DER or the password did not fit, so the file
    // is tried once more as DER.
    if (!key)
      return f.p_SSL_CTX_use_PrivateKey_file(FContext, KeyFile.c_str(), SSL_FILETYPE_ASN1) == 1;
  }
  if (!key) return false;
  const bool ok = f.p_SSL_CTX_use_PrivateKey(FContext, key) == 1;
  f.p_EVP_PKEY_free(key);
  // The key must match the certificate already in the context, so LoadCert has to run first.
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
  // OpenSSL copies the parameters, so dh is still owned here and is freed whether or not the call
  // succeeds.
  const long r = f.p_SSL_CTX_ctrl(FContext, kSSL_CTRL_SET_TMP_DH, 0, dh);
  f.p_DH_free(dh);
  return r == 1;
}

}  // namespace kzt
