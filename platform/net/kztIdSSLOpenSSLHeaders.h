// The run-time OpenSSL loader: the two libraries are opened with dlopen by
// the names of the chosen API generation, their entry points resolved into
// one process-wide table, and every TLS or signing road calls OpenSSL only
// through that table. The link-time libcrypto is for the platform's hashes.
//
// Use:
//   OpenSSLAPIVersion = 2;  kztSetOpenSSLLibraryFolder("/opt/ssl/");   // before the first load
//   if (!kztStartOpenSSL()) throw EIdOSSLCouldNotLoadSSLLibrary(kztOpenSSLLoadFailureText());
//   const TkztOpenSSLFunctions& f = kztOpenSSL();
//   EVP_MD_CTX* ctx = f.p_EVP_MD_CTX_new(); ...
#pragma once

#include <openssl/bio.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/SysUtils.h"
#include "platform/net/IdExceptions.h"

namespace kzt {

KZT_DECLARE_EXCEPTION(EIdOpenSSLError, EIdException);
KZT_DECLARE_EXCEPTION(EIdOSSLCouldNotLoadSSLLibrary, EIdOpenSSLError);
KZT_DECLARE_EXCEPTION(EIdDigestError, EIdOpenSSLError);
KZT_DECLARE_EXCEPTION(EIdDigestInitEx, EIdDigestError);
KZT_DECLARE_EXCEPTION(EIdDigestFinalEx, EIdDigestError);

// The API generation to load: 0 = 1.0, 1 = 1.1, 2 = 3.0 (the order of
// TwsOpenSSLAPI). Debian ships only 3.0, so that is the default here. Read
// at each load; once loaded, the roads follow the generation that loaded
// (kztLoadedOpenSSLAPIVersion), whatever is written here afterwards.
extern std::atomic<uint8_t> OpenSSLAPIVersion;
// OpenSSL_version_num read at start-up (1.1 and 3.0; 0 for 1.0).
extern std::atomic<uint32_t> OpenSSLLibraryVersion;

// The generation of the loaded table, or -1 before a successful load.
int kztLoadedOpenSSLAPIVersion();
// A component asks for generation AVersion: it is stored for the next load;
// once another generation has loaded (a process loads one only and never
// again) it raises EIdOSSLCouldNotLoadSSLLibrary naming both, rather than
// run on the loaded one unasked.
void kztRequestOpenSSLAPIVersion(uint8_t AVersion);

// The folder put in front of the library names, with a trailing "/", or
// empty for the system's search order.
void kztSetOpenSSLLibraryFolder(const std::string& AFolder);
std::string kztGetOpenSSLFolder();
// Always empty: nothing sets a version line.
std::string kztGetOpenSSLVersionText();
// What failed in the last load: one "Failed to load %s." line or the names
// of required functions that did not resolve.
std::vector<std::string> kztGetOpenSSLFailedFunctions();

// Library file names of a generation: crypto, then TLS.
std::string kztCryptoLibraryName(int AGeneration);
std::string kztTLSLibraryName(int AGeneration);

// Opens both libraries and resolves the table; true when every required
// name of the requested generation resolved. Safe to repeat after a failure.
bool kztLoadOpenSSLFunctions();
// Loads and initialises once per process; true when OpenSSL is usable.
bool kztStartOpenSSL();
bool kztIsOpenSSLLoaded();
// "Could not load SSL library." with the PATH, VERSION and METHODS lines
// when the last load named failures.
std::string kztOpenSSLLoadFailureText();
// Starts OpenSSL or raises EIdOSSLCouldNotLoadSSLLibrary with that text.
void kztCheckStartOpenSSL();

// Module handles of the loaded libraries (nullptr before) and a look-up of
// any export by name in them, for entries the table does not carry.
void* kztCryptoLibraryHandle();
void* kztTLSLibraryHandle();
void* kztGetCryptoProc(const char* AName);
void* kztGetTLSProc(const char* AName);

// Every name of the table with the generations that require it (bit 0:
// 1.0, bit 1: 1.1, bit 2: 3.0; 0 means optional) and its library.
struct TkztOpenSSLEntryInfo {
  const char* Name;
  const char* AltName;  // tried when Name is missing, or nullptr
  bool TLSLibrary;
  uint8_t RequiredMask;
};
const std::vector<TkztOpenSSLEntryInfo>& kztOpenSSLEntries();

bool kztIsTLSv1_3Available();

// Function types of entries that OpenSSL 3 no longer declares.
using TSSL_library_init = int (*)();
using TSSL_load_error_strings = void (*)();
using TOpenSSL_add_all = void (*)();
using TCRYPTO_num_locks = int (*)();
using TCRYPTO_set_locking_callback = void (*)(void (*)(int, int, const char*, int));
using TEVP_MD_CTX_create = EVP_MD_CTX* (*)();
using TEVP_MD_CTX_destroy = void (*)(EVP_MD_CTX*);
using TERR_put_error = void (*)(int, int, int, const char*, int);
using TSSL_get_peer_certificate = X509* (*)(const SSL*);

// The entries the library's own code calls. Names carry a "p_" prefix so
// that OpenSSL's compatibility macros never rewrite them.
struct TkztOpenSSLFunctions {
  // start-up
  TSSL_library_init p_SSL_library_init = nullptr;
  TSSL_load_error_strings p_SSL_load_error_strings = nullptr;
  TOpenSSL_add_all p_OpenSSL_add_all_ciphers = nullptr;
  TOpenSSL_add_all p_OpenSSL_add_all_digests = nullptr;
  TCRYPTO_num_locks p_CRYPTO_num_locks = nullptr;
  TCRYPTO_set_locking_callback p_CRYPTO_set_locking_callback = nullptr;
  decltype(&::OpenSSL_version_num) p_OpenSSL_version_num = nullptr;
  decltype(&::OpenSSL_version) p_OpenSSL_version = nullptr;
  // digests and HMAC
  decltype(&::EVP_md5) p_EVP_md5 = nullptr;
  decltype(&::EVP_sha1) p_EVP_sha1 = nullptr;
  decltype(&::EVP_sha224) p_EVP_sha224 = nullptr;
  decltype(&::EVP_sha256) p_EVP_sha256 = nullptr;
  decltype(&::EVP_sha384) p_EVP_sha384 = nullptr;
  decltype(&::EVP_sha512) p_EVP_sha512 = nullptr;
  const EVP_MD* (*p_EVP_md4)() = nullptr;  // absent from the default provider of 3.0
  TEVP_MD_CTX_create p_EVP_MD_CTX_create = nullptr;
  TEVP_MD_CTX_destroy p_EVP_MD_CTX_destroy = nullptr;
  decltype(&::EVP_MD_CTX_new) p_EVP_MD_CTX_new = nullptr;
  decltype(&::EVP_MD_CTX_free) p_EVP_MD_CTX_free = nullptr;
  decltype(&::EVP_DigestInit_ex) p_EVP_DigestInit_ex = nullptr;
  decltype(&::EVP_DigestUpdate) p_EVP_DigestUpdate = nullptr;
  decltype(&::EVP_DigestFinal_ex) p_EVP_DigestFinal_ex = nullptr;
  decltype(&::EVP_get_digestbyname) p_EVP_get_digestbyname = nullptr;
  decltype(&::HMAC) p_HMAC = nullptr;
  // signing and keys
  decltype(&::EVP_DigestSignInit) p_EVP_DigestSignInit = nullptr;
  decltype(&::EVP_DigestSignFinal) p_EVP_DigestSignFinal = nullptr;
  decltype(&::EVP_DigestVerifyInit) p_EVP_DigestVerifyInit = nullptr;
  decltype(&::EVP_DigestVerifyFinal) p_EVP_DigestVerifyFinal = nullptr;
  decltype(&::EVP_PKEY_new) p_EVP_PKEY_new = nullptr;
  decltype(&::EVP_PKEY_free) p_EVP_PKEY_free = nullptr;
  decltype(&::PEM_read_bio_PrivateKey) p_PEM_read_bio_PrivateKey = nullptr;
  decltype(&::PEM_read_bio_PUBKEY) p_PEM_read_bio_PUBKEY = nullptr;
  decltype(&::PEM_read_bio_X509) p_PEM_read_bio_X509 = nullptr;
  decltype(&::CRYPTO_malloc) p_CRYPTO_malloc = nullptr;
  decltype(&::CRYPTO_free) p_CRYPTO_free = nullptr;
  // BIOs, errors
  decltype(&::BIO_new) p_BIO_new = nullptr;
  decltype(&::BIO_free) p_BIO_free = nullptr;
  decltype(&::BIO_s_mem) p_BIO_s_mem = nullptr;
  decltype(&::BIO_new_mem_buf) p_BIO_new_mem_buf = nullptr;
  decltype(&::BIO_ctrl) p_BIO_ctrl = nullptr;
  decltype(&::BIO_read) p_BIO_read = nullptr;
  decltype(&::BIO_write) p_BIO_write = nullptr;
  decltype(&::BIO_test_flags) p_BIO_test_flags = nullptr;
  decltype(&::ERR_get_error) p_ERR_get_error = nullptr;
  decltype(&::ERR_peek_last_error) p_ERR_peek_last_error = nullptr;
  decltype(&::ERR_clear_error) p_ERR_clear_error = nullptr;
  decltype(&::ERR_error_string_n) p_ERR_error_string_n = nullptr;
  TERR_put_error p_ERR_put_error = nullptr;
  decltype(&::ERR_new) p_ERR_new = nullptr;
  decltype(&::ERR_set_debug) p_ERR_set_debug = nullptr;
  decltype(&::ERR_set_error) p_ERR_set_error = nullptr;
  // certificates
  decltype(&::X509_free) p_X509_free = nullptr;
  decltype(&::X509_get_subject_name) p_X509_get_subject_name = nullptr;
  decltype(&::X509_NAME_oneline) p_X509_NAME_oneline = nullptr;
  decltype(&::X509_STORE_CTX_get_error) p_X509_STORE_CTX_get_error = nullptr;
  decltype(&::X509_STORE_CTX_get_error_depth) p_X509_STORE_CTX_get_error_depth = nullptr;
  decltype(&::X509_STORE_CTX_get_current_cert) p_X509_STORE_CTX_get_current_cert = nullptr;
  decltype(&::X509_STORE_CTX_get_ex_data) p_X509_STORE_CTX_get_ex_data = nullptr;
  decltype(&::X509_STORE_load_locations) p_X509_STORE_load_locations = nullptr;
  decltype(&::X509_verify_cert_error_string) p_X509_verify_cert_error_string = nullptr;
  // TLS contexts
  decltype(&::TLS_method) p_TLS_method = nullptr;
  decltype(&::TLS_server_method) p_TLS_server_method = nullptr;
  decltype(&::TLS_client_method) p_TLS_client_method = nullptr;
  void* p_TLSv1_method = nullptr;  // the version-fixed methods of 1.0 and 1.1
  void* p_TLSv1_server_method = nullptr;
  void* p_TLSv1_client_method = nullptr;
  void* p_TLSv1_1_method = nullptr;
  void* p_TLSv1_1_server_method = nullptr;
  void* p_TLSv1_1_client_method = nullptr;
  void* p_TLSv1_2_method = nullptr;
  void* p_TLSv1_2_server_method = nullptr;
  void* p_TLSv1_2_client_method = nullptr;
  void* p_SSLv23_method = nullptr;
  void* p_SSLv23_server_method = nullptr;
  void* p_SSLv23_client_method = nullptr;
  decltype(&::SSL_CTX_new) p_SSL_CTX_new = nullptr;
  decltype(&::SSL_CTX_free) p_SSL_CTX_free = nullptr;
  decltype(&::SSL_CTX_ctrl) p_SSL_CTX_ctrl = nullptr;
  decltype(&::SSL_CTX_set_cipher_list) p_SSL_CTX_set_cipher_list = nullptr;
  decltype(&::SSL_CTX_set_verify) p_SSL_CTX_set_verify = nullptr;
  decltype(&::SSL_CTX_set_verify_depth) p_SSL_CTX_set_verify_depth = nullptr;
  decltype(&::SSL_CTX_set_default_passwd_cb) p_SSL_CTX_set_default_passwd_cb = nullptr;
  decltype(&::SSL_CTX_set_default_passwd_cb_userdata) p_SSL_CTX_set_default_passwd_cb_userdata =
      nullptr;
  decltype(&::SSL_CTX_get_default_passwd_cb) p_SSL_CTX_get_default_passwd_cb = nullptr;
  decltype(&::SSL_CTX_get_default_passwd_cb_userdata) p_SSL_CTX_get_default_passwd_cb_userdata =
      nullptr;
  decltype(&::SSL_CTX_set_default_verify_paths) p_SSL_CTX_set_default_verify_paths = nullptr;
  decltype(&::SSL_CTX_get_cert_store) p_SSL_CTX_get_cert_store = nullptr;
  decltype(&::SSL_CTX_use_certificate) p_SSL_CTX_use_certificate = nullptr;
  decltype(&::SSL_CTX_use_certificate_chain_file) p_SSL_CTX_use_certificate_chain_file = nullptr;
  decltype(&::SSL_CTX_use_certificate_file) p_SSL_CTX_use_certificate_file = nullptr;
  decltype(&::SSL_CTX_use_PrivateKey) p_SSL_CTX_use_PrivateKey = nullptr;
  decltype(&::SSL_CTX_use_PrivateKey_file) p_SSL_CTX_use_PrivateKey_file = nullptr;
  decltype(&::SSL_CTX_check_private_key) p_SSL_CTX_check_private_key = nullptr;
  decltype(&::SSL_CTX_set_session_id_context) p_SSL_CTX_set_session_id_context = nullptr;
  decltype(&::SSL_load_client_CA_file) p_SSL_load_client_CA_file = nullptr;
  decltype(&::SSL_CTX_set_client_CA_list) p_SSL_CTX_set_client_CA_list = nullptr;
  decltype(&::SSL_CTX_set_info_callback) p_SSL_CTX_set_info_callback = nullptr;
  decltype(&::SSL_CTX_set_alpn_protos) p_SSL_CTX_set_alpn_protos = nullptr;
  decltype(&::SSL_CTX_set_alpn_select_cb) p_SSL_CTX_set_alpn_select_cb = nullptr;
  decltype(&::SSL_CTX_set_options) p_SSL_CTX_set_options = nullptr;
  decltype(&::SSL_CTX_clear_options) p_SSL_CTX_clear_options = nullptr;
  decltype(&::SSL_get_ex_data_X509_STORE_CTX_idx) p_SSL_get_ex_data_X509_STORE_CTX_idx = nullptr;
  // DH is deprecated in the 3.0 headers, so these carry their own types.
  DH* (*p_PEM_read_bio_DHparams)(BIO*, DH**, pem_password_cb*, void*) = nullptr;
  void (*p_DH_free)(DH*) = nullptr;
  decltype(&::d2i_PKCS12_bio) p_d2i_PKCS12_bio = nullptr;
  decltype(&::PKCS12_parse) p_PKCS12_parse = nullptr;
  decltype(&::PKCS12_free) p_PKCS12_free = nullptr;
  decltype(&::OPENSSL_sk_num) p_OPENSSL_sk_num = nullptr;
  decltype(&::OPENSSL_sk_value) p_OPENSSL_sk_value = nullptr;
  decltype(&::OPENSSL_sk_pop_free) p_OPENSSL_sk_pop_free = nullptr;
  decltype(&::SSL_CTX_add_client_CA) p_SSL_CTX_add_client_CA = nullptr;
  // TLS sessions
  decltype(&::SSL_new) p_SSL_new = nullptr;
  decltype(&::SSL_free) p_SSL_free = nullptr;
  decltype(&::SSL_ctrl) p_SSL_ctrl = nullptr;
  decltype(&::SSL_set_fd) p_SSL_set_fd = nullptr;
  decltype(&::SSL_set_bio) p_SSL_set_bio = nullptr;
  decltype(&::SSL_set_accept_state) p_SSL_set_accept_state = nullptr;
  decltype(&::SSL_set_connect_state) p_SSL_set_connect_state = nullptr;
  decltype(&::SSL_set_ex_data) p_SSL_set_ex_data = nullptr;
  decltype(&::SSL_get_ex_data) p_SSL_get_ex_data = nullptr;
  decltype(&::SSL_get_SSL_CTX) p_SSL_get_SSL_CTX = nullptr;
  decltype(&::SSL_set_options) p_SSL_set_options = nullptr;
  decltype(&::SSL_do_handshake) p_SSL_do_handshake = nullptr;
  decltype(&::SSL_accept) p_SSL_accept = nullptr;
  decltype(&::SSL_connect) p_SSL_connect = nullptr;
  decltype(&::SSL_read) p_SSL_read = nullptr;
  decltype(&::SSL_write) p_SSL_write = nullptr;
  decltype(&::SSL_pending) p_SSL_pending = nullptr;
  decltype(&::SSL_get_error) p_SSL_get_error = nullptr;
  decltype(&::SSL_shutdown) p_SSL_shutdown = nullptr;
  decltype(&::SSL_is_init_finished) p_SSL_is_init_finished = nullptr;
  decltype(&::SSL_get_version) p_SSL_get_version = nullptr;
  decltype(&::SSL_get_current_cipher) p_SSL_get_current_cipher = nullptr;
  decltype(&::SSL_CIPHER_get_name) p_SSL_CIPHER_get_name = nullptr;
  decltype(&::SSL_CIPHER_get_bits) p_SSL_CIPHER_get_bits = nullptr;
  decltype(&::SSL_get0_alpn_selected) p_SSL_get0_alpn_selected = nullptr;
  decltype(&::SSL_get_verify_result) p_SSL_get_verify_result = nullptr;
  decltype(&::SSL_set1_host) p_SSL_set1_host = nullptr;
  decltype(&::SSL_set_verify) p_SSL_set_verify = nullptr;
  decltype(&::SSL_get_key_update_type) p_SSL_get_key_update_type = nullptr;
  // 1.0 and 1.1 export the first name, 3.0 the second; read through
  // kztSSLGetPeerCertificate.
  TSSL_get_peer_certificate p_SSL_get_peer_certificate = nullptr;
  decltype(&::SSL_get1_peer_certificate) p_SSL_get1_peer_certificate = nullptr;
};

// The loaded table (all empty before a load).
const TkztOpenSSLFunctions& kztOpenSSL();

// The peer certificate (owned by the caller) by the loaded generation.
X509* kztSSLGetPeerCertificate(const SSL* ASSL);

// A digest context for one algorithm, initialised; raises EIdDigestInitEx.
EVP_MD_CTX* kztNewDigestContextMD4();
EVP_MD_CTX* kztNewDigestContextMD5();
EVP_MD_CTX* kztNewDigestContextSHA1();
EVP_MD_CTX* kztNewDigestContextSHA224();
EVP_MD_CTX* kztNewDigestContextSHA256();
EVP_MD_CTX* kztNewDigestContextSHA384();
EVP_MD_CTX* kztNewDigestContextSHA512();
// Feeds bytes into a context made above.
void kztUpdateDigest(EVP_MD_CTX* AContext, const void* AData, size_t ALength);
// The digest; frees the context, also when it raises EIdDigestFinalEx.
std::vector<uint8_t> kztFinishDigest(EVP_MD_CTX* AContext);

// Pushes an error of the X509 library (11) or of the SSL library (20)
// onto OpenSSL's error queue, by the loaded generation's calls.
void kztPushX509Error(int AFunction, int AReason);
void kztPushSSLError(int AFunction, int AReason);
// The oldest error of the queue as OpenSSL's text (the queue is emptied),
// or empty.
std::string kztGetOpenSSLErrorText();

}  // namespace kzt
