/*
 * Finds the OpenSSL shared libraries at run time, resolves their exports by name and publishes
 * them as one table of function pointers for the rest of the program. A static list of entries
 * says which library each name lives in and which API generations (0 for 1.0, 1 for 1.1, 2 for
 * 3.0) require it. Loading opens both libraries, fills the list and copies it into the table;
 * starting does that if needed, runs the setup for 1.0, then sets a flag that freezes the table
 * for the process. Folder and generation therefore have to be chosen before the first start. The
 * loader's mutex guards loading and starting, while atomics let started callers skip it. The
 * digest, error queue and certificate helpers at the end hide the differences between generations.
 */
#include "platform/net/kztIdSSLOpenSSLHeaders.h"

#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace kzt {

// Requested generation as an index 0 to 2, here defaulting to 3.0. The raw value is kept, and
// LoadLocked clamps it when it picks the library names.
std::atomic<uint8_t> OpenSSLAPIVersion{2};
// Stays 0 until a start succeeds, and also after a start on generation 0, so 0 alone does not tell
// whether the library is running.
std::atomic<uint32_t> OpenSSLLibraryVersion{0};

namespace {

// One bit per generation, matching 1 << index, so masks can be combined: G10 | G11 is 3. GOpt has
// no bit set, so a missing optional name is not counted as a failure in any generation.
constexpr uint8_t G10 = 1, G11 = 2, G30 = 4, GAll = 7, GOpt = 0;

// Names every generation requires, by library.
const char* const kTLSRequired[] = {"SSL_CTX_set_cipher_list",
                                    "SSL_CTX_new",
                                    "SSL_CTX_free",
                                    "SSL_set_fd",
                                    "SSL_CTX_use_PrivateKey_file",
                                    "SSL_CTX_use_PrivateKey",
                                    "SSL_CTX_use_certificate",
                                    "SSL_CTX_use_certificate_file",
                                    "SSL_state_string_long",
                                    "SSL_alert_desc_string_long",
                                    "SSL_alert_type_string_long",
                                    "SSL_CTX_set_verify",
                                    "SSL_CTX_set_verify_depth",
                                    "SSL_CTX_get_verify_depth",
                                    "SSL_CTX_set_default_passwd_cb",
                                    "SSL_CTX_set_default_passwd_cb_userdata",
                                    "SSL_CTX_check_private_key",
                                    "SSL_new",
                                    "SSL_free",
                                    "SSL_accept",
                                    "SSL_connect",
                                    "SSL_read",
                                    "SSL_write",
                                    "SSL_ctrl",
                                    "SSL_callback_ctrl",
                                    "SSL_CTX_ctrl",
                                    "SSL_CTX_callback_ctrl",
                                    "SSL_get_error",
                                    "SSL_shutdown",
                                    "SSL_set_shutdown",
                                    "SSL_CTX_load_verify_locations",
                                    "SSL_get_session",
                                    "SSL_SESSION_get_id",
                                    "SSL_copy_session_id",
                                    "SSL_load_client_CA_file",
                                    "SSL_CTX_set_client_CA_list",
                                    "SSL_CTX_set_default_verify_paths",
                                    "SSL_CTX_set_session_id_context",
                                    "SSL_CIPHER_description",
                                    "SSL_get_current_cipher",
                                    "SSL_CIPHER_get_name",
                                    "SSL_CIPHER_get_version",
                                    "SSL_CIPHER_get_bits",
                                    "SSL_CTX_get_cert_store"};

// RAND_screen and RAND_event are Windows-only exports: optional here.
const char* const kCryptoRequired[] = {"d2i_X509_NAME",
                                       "i2d_X509_NAME",
                                       "X509_NAME_oneline",
                                       "X509_NAME_cmp",
                                       "X509_get_issuer_name",
                                       "X509_get_subject_name",
                                       "X509_digest",
                                       "X509_STORE_add_cert",
                                       "X509_STORE_add_crl",
                                       "X509_STORE_CTX_get_error",
                                       "X509_STORE_CTX_get_error_depth",
                                       "X509_STORE_CTX_get_current_cert",
                                       "X509_STORE_add_lookup",
                                       "X509_STORE_load_locations",
                                       "i2d_DSAPrivateKey",
                                       "d2i_DSAPrivateKey",
                                       "d2i_PrivateKey",
                                       "d2i_PrivateKey_bio",
                                       "X509V3_set_ctx",
                                       "RAND_bytes",
                                       "RAND_pseudo_bytes",
                                       "RAND_seed",
                                       "RAND_add",
                                       "RAND_status",
                                       "DES_set_odd_parity",
                                       "DES_set_key",
                                       "DES_ecb_encrypt",
                                       "ERR_peek_last_error",
                                       "ERR_clear_error",
                                       "DH_free",
                                       "BIO_new",
                                       "BIO_free",
                                       "BIO_new_mem_buf",
                                       "BIO_s_mem",
                                       "BIO_ctrl",
                                       "BIO_new_file",
                                       "d2i_X509_bio",
                                       "d2i_PKCS12_bio",
                                       "PKCS12_parse",
                                       "d2i_X509",
                                       "d2i_DHparams",
                                       "i2d_NETSCAPE_CERT_SEQUENCE",
                                       "X509_get_default_cert_file",
                                       "X509_get_default_cert_file_env",
                                       "X509_free",
                                       "X509_NAME_new",
                                       "X509_NAME_free",
                                       "X509_NAME_add_entry_by_txt",
                                       "X509_INFO_free",
                                       "X509_get_serialNumber",
                                       "PEM_X509_INFO_read_bio",
                                       "PEM_read_bio_X509_AUX",
                                       "EVP_sha1",
                                       "EVP_md5",
                                       "EVP_des_cfb64",
                                       "EVP_DigestInit",
                                       "EVP_DigestInit_ex",
                                       "EVP_DigestUpdate",
                                       "EVP_DigestFinal_ex",
                                       "EVP_EncryptUpdate",
                                       "EVP_DecryptUpdate",
                                       "EVP_PKEY_type",
                                       "EVP_PKEY_new",
                                       "EVP_PKEY_free",
                                       "EVP_PKEY_assign",
                                       "EVP_get_cipherbyname",
                                       "EVP_get_digestbyname",
                                       "EVP_MD_CTX_md",
                                       "EVP_CIPHER_CTX_cipher",
                                       "EVP_CIPHER_CTX_get_app_data",
                                       "EVP_CIPHER_CTX_set_app_data",
                                       "HMAC_Init_ex",
                                       "HMAC_Update",
                                       "HMAC_Final",
                                       "OBJ_obj2nid",
                                       "OBJ_nid2obj",
                                       "OBJ_nid2ln",
                                       "OBJ_nid2sn",
                                       "ASN1_INTEGER_set",
                                       "ASN1_INTEGER_get",
                                       "ASN1_INTEGER_to_BN",
                                       "ASN1_STRING_type_new",
                                       "ASN1_STRING_free",
                                       "ASN1_dup",
                                       "CRYPTO_set_mem_functions",
                                       "CRYPTO_malloc",
                                       "CRYPTO_free",
                                       "PKCS12_create",
                                       "i2d_PKCS12_bio",
                                       "PKCS12_free"};

// Suffixes of the stack functions, which carry the prefix sk_ in 1.0 and OPENSSL_sk_ from 1.1 on.
// BuildEntries makes both names from each suffix.
const char* const kStackNames[] = {"num",  "new", "new_null", "free",
                                   "push", "dup", "find",     "value"};

// One export to resolve. Required is a mask of the G bits, and Address stays null until a load
// finds the symbol, so null means either not tried or not found.
struct TEntry {
  std::string Name;
  // Second name tried when the first is not exported; empty means there is none.
  std::string AltName;
  // Selects the library to search: true for libssl, false for libcrypto.
  bool TLS;
  uint8_t Required;
  void* Address = nullptr;
};

// Builds the complete list of names once, for the loader's constructor. A function wanted in the
// table must have an entry here, because FillFunctions looks names up in this list and not in the
// libraries.
std::vector<TEntry> BuildEntries() {
  std::vector<TEntry> e;
  auto tls = [&](const char* n, uint8_t r) { e.push_back({n, {}, true, r}); };
  auto cr = [&](const char* n, uint8_t r, const char* alt = nullptr) {
    e.push_back({n, alt ? alt : "", false, r});
  };
  // The two required lists go in first because the loop after them edits entries already present:
  // DES_set_key, for example, gets _ossl_old_des_set_key as its alternative, made by dropping the
  // first four characters.
  for (const char* n : kTLSRequired) tls(n, GAll);
  for (const char* n : kCryptoRequired) cr(n, GAll);
  // The DES entries have their old names as second choices.
  for (auto& x : e)
    if (!x.TLS && x.Name.rfind("DES_", 0) == 0) x.AltName = "_ossl_old_des_" + x.Name.substr(4);
  for (const char* n : kStackNames) {
    // The joined string is a temporary that lives until the end of this statement; that is long
    // enough because the entry stores its own std::string copy.
    cr((std::string("sk_") + n).c_str(), G10);
    cr((std::string("OPENSSL_sk_") + n).c_str(), G11 | G30);
  }
  // Optional under both prefixes, so code that uses the bound pointer has to test it for null.
  cr("sk_pop_free", GOpt);
  cr("OPENSSL_sk_pop_free", GOpt);
  // Names that differ by generation.
  tls("SSL_get_peer_certificate", G10 | G11);
  // In 3.0 the older name is only a header macro for this one, so a lookup by symbol has to ask
  // for the new name. The pairs that follow handle renamed exports in the same way.
  tls("SSL_get1_peer_certificate", G30);
  cr("X509_NAME_hash", G10 | G11);
  cr("X509_NAME_hash_ex", G30);
  cr("EVP_MD_type", G10 | G11);
  cr("EVP_MD_get_type", G30);
  cr("EVP_MD_size", G10 | G11);
  cr("EVP_MD_get_size", G30);
  cr("EVP_MD_block_size", G10 | G11);
  cr("EVP_MD_get_block_size", G30);
  // 1.0 only.
  tls("SSL_load_error_strings", G10);
  tls("SSL_library_init", G10);
  for (const char* n : {"SSLeay_version", "SSLeay", "CRYPTO_lock", "CRYPTO_num_locks",
                        "CRYPTO_set_locking_callback", "ERR_free_strings", "EVP_MD_CTX_init",
                        "EVP_MD_CTX_cleanup", "EVP_CIPHER_CTX_flags", "HMAC_CTX_init",
                        "HMAC_CTX_cleanup", "CRYPTO_mem_leaks", "CRYPTO_set_mem_debug_functions",
                        "OpenSSL_add_all_ciphers", "OpenSSL_add_all_digests", "EVP_cleanup"})
    cr(n, G10);
  // In the 1.0 headers the first name is a macro, not a function, so the lookup normally succeeds
  // through the alternative name.
  cr("OpenSSL_add_all_algorithms", G10, "OPENSSL_add_all_algorithms_noconf");
  // 1.1 and 3.0 only.
  tls("TLS_method", G11 | G30);
  tls("SSL_get_version", G11 | G30);
  tls("SSL_get_ex_data_X509_STORE_CTX_idx", G11 | G30);
  cr("OpenSSL_version_num", G11 | G30);
  cr("OpenSSL_version", G11 | G30);
  // 1.0 and 1.1 only.
  for (const char* n : {"EVP_CIPHER_flags", "EVP_CIPHER_type", "CRYPTO_mem_ctrl"}) cr(n, G10 | G11);
  // ERR_remove_state is looked up (and required) only without its successor.
  cr("ERR_remove_thread_state", GOpt);
  // Marked as required everywhere, but LoadLocked skips it when ERR_remove_thread_state is
  // exported. A library therefore fails on this entry only if it has neither of the two.
  cr("ERR_remove_state", GAll);
  // Optional entries the library calls.
  for (const char* n : {"SSL_CTX_set_alpn_protos",
                        "SSL_CTX_set_alpn_select_cb",
                        "SSL_get0_alpn_selected",
                        "SSL_do_handshake",
                        "SSL_set_bio",
                        "SSL_set_accept_state",
                        "SSL_set_connect_state",
                        "SSL_set_ex_data",
                        "SSL_get_ex_data",
                        "SSL_get_SSL_CTX",
                        "SSL_pending",
                        "SSL_is_init_finished",
                        "SSL_CTX_set_info_callback",
                        "SSL_CTX_get_default_passwd_cb",
                        "SSL_CTX_get_default_passwd_cb_userdata",
                        "SSL_CTX_set_options",
                        "SSL_CTX_clear_options",
                        "SSL_set_options",
                        "SSL_CTX_use_certificate_chain_file",
                        "SSL_get_verify_result",
                        "SSL_set1_host",
                        "SSL_set_verify",
                        "SSL_get_key_update_type",
                        "SSL_CTX_add_client_CA",
                        "TLS_server_method",
                        "TLS_client_method",
                        "TLSv1_method",
                        "TLSv1_server_method",
                        "TLSv1_client_method",
                        "TLSv1_1_method",
                        "TLSv1_1_server_method",
                        "TLSv1_1_client_method",
                        "TLSv1_2_method",
                        "TLSv1_2_server_method",
                        "TLSv1_2_client_method",
                        "SSLv23_method",
                        "SSLv23_server_method",
                        "SSLv23_client_method",
                        "BIO_should_retry"})
    tls(n, GOpt);
  // Optional libcrypto names. Several exist in some generations only, such as EVP_MD_CTX_create in
  // 1.0 against EVP_MD_CTX_new later, so callers choose by generation and test for null.
  for (const char* n : {"RAND_screen",
                        "RAND_event",
                        "BIO_read",
                        "BIO_write",
                        "BIO_test_flags",
                        "EVP_MD_CTX_new",
                        "EVP_MD_CTX_free",
                        "EVP_MD_CTX_create",
                        "EVP_MD_CTX_destroy",
                        "ERR_put_error",
                        "ERR_new",
                        "ERR_set_debug",
                        "ERR_set_error",
                        "ERR_get_error",
                        "ERR_error_string_n",
                        "X509_STORE_CTX_get_ex_data",
                        "X509_verify_cert_error_string",
                        "EVP_md4",
                        "EVP_sha224",
                        "EVP_sha256",
                        "EVP_sha384",
                        "EVP_sha512",
                        "HMAC",
                        "EVP_DigestSignInit",
                        "EVP_DigestSignFinal",
                        "EVP_DigestVerifyInit",
                        "EVP_DigestVerifyFinal",
                        "PEM_read_bio_PrivateKey",
                        "PEM_read_bio_PUBKEY",
                        "PEM_read_bio_X509",
                        "PEM_read_bio_DHparams",
                        "PEM_read_bio_RSAPrivateKey",
                        "PEM_read_bio_RSAPublicKey",
                        "PEM_read_bio_RSA_PUBKEY",
                        "EVP_PKEY_set1_RSA",
                        "EVP_PKEY_get1_EC_KEY",
                        "RSA_free",
                        "RSA_verify",
                        "SHA256",
                        "SHA384",
                        "SHA512",
                        "ECDSA_do_sign",
                        "ECDSA_do_verify",
                        "ECDSA_SIG_new",
                        "ECDSA_SIG_free",
                        "ECDSA_SIG_set0",
                        "ECDSA_SIG_get0",
                        "EC_KEY_free",
                        "BN_new",
                        "BN_free",
                        "BN_num_bits",
                        "BN_bn2bin",
                        "BN_bin2bn"})
    cr(n, GOpt);
  return e;
}

// State of the one loader in the process. A failed load keeps whatever handles it managed to open,
// and the next attempt reuses them instead of opening again.
struct TLoader {
  std::mutex Lock;  // guards every field below, and serialises load and start
  std::vector<TEntry> Entries = BuildEntries();
  // Names of missing required exports, or one message about a library that would not open. Each
  // new attempt clears it first, so it describes the latest attempt only.
  std::vector<std::string> Failed;
  // Either empty or ending in a slash, so a file name can be appended directly. When empty, dlopen
  // gets a bare name and uses the system's library search path.
  std::string Folder;
  void* Crypto = nullptr;
  void* TLS = nullptr;
  int LoadedGeneration = -1;                       // generation of the resolved table
  // Held through pointers because std::mutex cannot be moved, which a growing vector would
  // require.
  std::vector<std::unique_ptr<std::mutex>> Locks;  // the 1.0 locking callback's locks
};

// The function-local static makes the first call build the loader exactly once even when threads
// race, and makes it usable from other static initialisers.
TLoader& Loader() {
  static TLoader* l = new TLoader();  // never destroyed: handles stay loaded for the process
  return *l;
}

// Set as the last step of a successful start and not cleared afterwards. Its release store pairs
// with the acquire loads, so a thread that reads true also sees the filled GFunctions.
std::atomic<bool> GLoaded{false};
// Generation of the started library, -1 before that. It differs from the loader's
// LoadedGeneration, which is already set once the names are resolved but not yet started.
std::atomic<int> GLoadedGeneration{-1};
TkztOpenSSLFunctions GFunctions;  // written under the loader's lock before GLoaded is set

// Indexed by a clamped generation, in step with the TLS names below; both arrays must change
// together if a generation is added.
const char* const kCryptoNames[3] = {"libcrypto.so.1.0.0", "libcrypto.so.1.1", "libcrypto.so.3"};
const char* const kTLSNames[3] = {"libssl.so.1.0.0", "libssl.so.1.1", "libssl.so.3"};
const char kTLSFallbackName[] = "libssl32.so";

// Keeps every index into the three-element name arrays in range: -1 becomes 0 and 7 becomes 2.
int ClampGeneration(int AGeneration) {
  return AGeneration < 0 ? 0 : (AGeneration > 2 ? 2 : AGeneration);
}

// RTLD_NOW makes unresolved dependencies fail here, where the error can be reported, and not at
// some later call. RTLD_LOCAL keeps the symbols out of the global scope, so they do not mix with
// another OpenSSL in the process. Returns null on failure.
void* Open(const std::string& APath) {
  return ::dlopen(APath.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// Linear search by exact name, which is acceptable because it runs only while the table is being
// filled. Null covers both an unknown name and one that was not resolved.
void* Find(const TLoader& L, const std::string& AName) {
  for (const TEntry& e : L.Entries)
    if (e.Name == AName) return e.Address;
  return nullptr;
}

// T is deduced from the slot, so each pointer gets its declared signature without repeating it.
// Converting the void pointer from dlsym to a function pointer relies on the POSIX guarantee that
// this works.
template <class T>
void Bind(const TLoader& L, T& ASlot, const char* AName) {
  ASlot = reinterpret_cast<T>(Find(L, AName));
}

// Copies resolved addresses into the typed table. Slots for names that the loaded generation lacks
// are set to null, which is how callers detect them.
void FillFunctions(const TLoader& L, TkztOpenSSLFunctions& f) {
// Builds the slot and the lookup string from one token: KZT_BIND(SSL_new) becomes Bind(L,
// f.p_SSL_new, "SSL_new"). A name without an entry in BuildEntries compiles but leaves its slot
// null.
#define KZT_BIND(n) Bind(L, f.p_##n, #n)
  KZT_BIND(SSL_library_init);
  KZT_BIND(SSL_load_error_strings);
  KZT_BIND(OpenSSL_add_all_ciphers);
  KZT_BIND(OpenSSL_add_all_digests);
  KZT_BIND(CRYPTO_num_locks);
  KZT_BIND(CRYPTO_set_locking_callback);
  KZT_BIND(OpenSSL_version_num);
  KZT_BIND(OpenSSL_version);
  KZT_BIND(EVP_md5);
  KZT_BIND(EVP_sha1);
  KZT_BIND(EVP_sha224);
  KZT_BIND(EVP_sha256);
  KZT_BIND(EVP_sha384);
  KZT_BIND(EVP_sha512);
  KZT_BIND(EVP_md4);
  KZT_BIND(EVP_MD_CTX_create);
  KZT_BIND(EVP_MD_CTX_destroy);
  KZT_BIND(EVP_MD_CTX_new);
  KZT_BIND(EVP_MD_CTX_free);
  KZT_BIND(EVP_DigestInit_ex);
  KZT_BIND(EVP_DigestUpdate);
  KZT_BIND(EVP_DigestFinal_ex);
  KZT_BIND(EVP_get_digestbyname);
  KZT_BIND(HMAC);
  KZT_BIND(EVP_DigestSignInit);
  KZT_BIND(EVP_DigestSignFinal);
  KZT_BIND(EVP_DigestVerifyInit);
  KZT_BIND(EVP_DigestVerifyFinal);
  KZT_BIND(EVP_PKEY_new);
  KZT_BIND(EVP_PKEY_free);
  KZT_BIND(PEM_read_bio_PrivateKey);
  KZT_BIND(PEM_read_bio_PUBKEY);
  KZT_BIND(PEM_read_bio_X509);
  KZT_BIND(CRYPTO_malloc);
  KZT_BIND(CRYPTO_free);
  KZT_BIND(BIO_new);
  KZT_BIND(BIO_free);
  KZT_BIND(BIO_s_mem);
  KZT_BIND(BIO_new_mem_buf);
  KZT_BIND(BIO_ctrl);
  KZT_BIND(BIO_read);
  KZT_BIND(BIO_write);
  KZT_BIND(BIO_test_flags);
  KZT_BIND(ERR_get_error);
  KZT_BIND(ERR_peek_last_error);
  KZT_BIND(ERR_clear_error);
  KZT_BIND(ERR_error_string_n);
  KZT_BIND(ERR_put_error);
  KZT_BIND(ERR_new);
  KZT_BIND(ERR_set_debug);
  KZT_BIND(ERR_set_error);
  KZT_BIND(X509_free);
  KZT_BIND(X509_get_subject_name);
  KZT_BIND(X509_NAME_oneline);
  KZT_BIND(X509_STORE_CTX_get_error);
  KZT_BIND(X509_STORE_CTX_get_error_depth);
  KZT_BIND(X509_STORE_CTX_get_current_cert);
  KZT_BIND(X509_STORE_CTX_get_ex_data);
  KZT_BIND(X509_STORE_load_locations);
  KZT_BIND(X509_verify_cert_error_string);
  KZT_BIND(TLS_method);
  KZT_BIND(TLS_server_method);
  KZT_BIND(TLS_client_method);
  KZT_BIND(TLSv1_method);
  KZT_BIND(TLSv1_server_method);
  KZT_BIND(TLSv1_client_method);
  KZT_BIND(TLSv1_1_method);
  KZT_BIND(TLSv1_1_server_method);
  KZT_BIND(TLSv1_1_client_method);
  KZT_BIND(TLSv1_2_method);
  KZT_BIND(TLSv1_2_server_method);
  KZT_BIND(TLSv1_2_client_method);
  KZT_BIND(SSLv23_method);
  KZT_BIND(SSLv23_server_method);
  KZT_BIND(SSLv23_client_method);
  KZT_BIND(SSL_CTX_new);
  KZT_BIND(SSL_CTX_free);
  KZT_BIND(SSL_CTX_ctrl);
  KZT_BIND(SSL_CTX_set_cipher_list);
  KZT_BIND(SSL_CTX_set_verify);
  KZT_BIND(SSL_CTX_set_verify_depth);
  KZT_BIND(SSL_CTX_set_default_passwd_cb);
  KZT_BIND(SSL_CTX_set_default_passwd_cb_userdata);
  KZT_BIND(SSL_CTX_get_default_passwd_cb);
  KZT_BIND(SSL_CTX_get_default_passwd_cb_userdata);
  KZT_BIND(SSL_CTX_set_default_verify_paths);
  KZT_BIND(SSL_CTX_get_cert_store);
  KZT_BIND(SSL_CTX_use_certificate);
  KZT_BIND(SSL_CTX_use_certificate_chain_file);
  KZT_BIND(SSL_CTX_use_certificate_file);
  KZT_BIND(SSL_CTX_use_PrivateKey);
  KZT_BIND(SSL_CTX_use_PrivateKey_file);
  KZT_BIND(SSL_CTX_check_private_key);
  KZT_BIND(SSL_CTX_set_session_id_context);
  KZT_BIND(SSL_load_client_CA_file);
  KZT_BIND(SSL_CTX_set_client_CA_list);
  KZT_BIND(SSL_CTX_set_info_callback);
  KZT_BIND(SSL_CTX_set_alpn_protos);
  KZT_BIND(SSL_CTX_set_alpn_select_cb);
  KZT_BIND(SSL_CTX_set_options);
  KZT_BIND(SSL_CTX_clear_options);
  KZT_BIND(SSL_get_ex_data_X509_STORE_CTX_idx);
  KZT_BIND(PEM_read_bio_DHparams);
  KZT_BIND(DH_free);
  KZT_BIND(d2i_PKCS12_bio);
  KZT_BIND(PKCS12_parse);
  KZT_BIND(PKCS12_free);
  KZT_BIND(OPENSSL_sk_num);
  KZT_BIND(OPENSSL_sk_value);
  KZT_BIND(OPENSSL_sk_pop_free);
  KZT_BIND(SSL_CTX_add_client_CA);
  KZT_BIND(SSL_new);
  KZT_BIND(SSL_free);
  KZT_BIND(SSL_ctrl);
  KZT_BIND(SSL_set_fd);
  KZT_BIND(SSL_set_bio);
  KZT_BIND(SSL_set_accept_state);
  KZT_BIND(SSL_set_connect_state);
  KZT_BIND(SSL_set_ex_data);
  KZT_BIND(SSL_get_ex_data);
  KZT_BIND(SSL_get_SSL_CTX);
  KZT_BIND(SSL_set_options);
  KZT_BIND(SSL_do_handshake);
  KZT_BIND(SSL_accept);
  KZT_BIND(SSL_connect);
  KZT_BIND(SSL_read);
  KZT_BIND(SSL_write);
  KZT_BIND(SSL_pending);
  KZT_BIND(SSL_get_error);
  KZT_BIND(SSL_shutdown);
  KZT_BIND(SSL_is_init_finished);
  KZT_BIND(SSL_get_version);
  KZT_BIND(SSL_get_current_cipher);
  KZT_BIND(SSL_CIPHER_get_name);
  KZT_BIND(SSL_CIPHER_get_bits);
  KZT_BIND(SSL_get0_alpn_selected);
  KZT_BIND(SSL_get_verify_result);
  KZT_BIND(SSL_set1_host);
  KZT_BIND(SSL_set_verify);
  KZT_BIND(SSL_get_key_update_type);
  KZT_BIND(SSL_get_peer_certificate);
  KZT_BIND(SSL_get1_peer_certificate);
#undef KZT_BIND
}

// Opens the libraries and resolves every entry; the caller must hold L.Lock. It returns true only
// with a complete table, and on failure leaves the reasons in L.Failed. It does not initialise
// OpenSSL, which is left to kztStartOpenSSL.
bool LoadLocked(TLoader& L) {
  // Once started the table is frozen: a later change of the generation
  // waits for the next process rather than re-resolving under running code.
  if (GLoaded.load(std::memory_order_acquire)) return true;
  const int gen = ClampGeneration(OpenSSLAPIVersion.load());
  // A repeated load for the same generation keeps the existing table. If the requested generation
  // has changed and nothing has started yet, the work below runs again.
  if (L.Crypto && L.TLS && L.Failed.empty() && L.LoadedGeneration == gen) return true;
  L.Failed.clear();
  // libcrypto goes first because libssl depends on it; loading it from the chosen folder
  // beforehand lets the dynamic linker reuse that copy for the dependency.
  if (!L.Crypto) {
    L.Crypto = Open(L.Folder + kCryptoNames[gen]);
    if (!L.Crypto) {
      L.Failed.push_back(Format("Failed to load %s.", (L.Folder + kCryptoNames[gen]).c_str()));
      return false;
    }
  }
  if (!L.TLS) {
    L.TLS = Open(L.Folder + kTLSNames[gen]);
    // The fallback name is tried in the same folder, but a failure is reported under the regular
    // name of the generation.
    if (!L.TLS) L.TLS = Open(L.Folder + kTLSFallbackName);
    if (!L.TLS) {
      L.Failed.push_back(Format("Failed to load %s.", (L.Folder + kTLSNames[gen]).c_str()));
      return false;
    }
  }
  // Turns the index into its G bit. For generation 2 this is 4, so an entry marked G10 | G11,
  // which is 3, gives 3 & 4 = 0 and may be absent.
  const uint8_t bit = static_cast<uint8_t>(1u << gen);
  // Asked before the loop so that the decision about ERR_remove_state does not depend on the order
  // of the entries.
  const bool hasThreadState = ::dlsym(L.Crypto, "ERR_remove_thread_state") != nullptr;
  for (TEntry& e : L.Entries) {
    void* lib = e.TLS ? L.TLS : L.Crypto;
    if (e.Name == "ERR_remove_state" && hasThreadState) {
      e.Address = nullptr;  // only looked up without its successor
      continue;
    }
    // Overwrites the address even when the result is null, so nothing from an earlier attempt
    // survives in the entry.
    e.Address = ::dlsym(lib, e.Name.c_str());
    if (!e.Address && !e.AltName.empty()) e.Address = ::dlsym(lib, e.AltName.c_str());
    // Continues after a miss so that the failure text can list all missing names at once.
    if (!e.Address && (e.Required & bit)) L.Failed.push_back(e.Name);
  }
  if (!L.Failed.empty()) return false;
  // Reached only when each name required for this generation was found. That is why later code
  // calls slots such as p_EVP_DigestInit_ex without a null test, while optional ones are tested.
  FillFunctions(L, GFunctions);
  L.LoadedGeneration = gen;
  return true;
}

// OpenSSL 1.0 leaves thread locking to the application and calls this with a lock number. It must
// not take the loader's own mutex, since the library may call in while that is held; it relies on
// Locks staying unchanged after installation.
void LockingCallback(int AMode, int AType, const char*, int) {
  TLoader& L = Loader();  // the locks are made before the callback is installed
  if (AType < 0 || static_cast<size_t>(AType) >= L.Locks.size()) return;
  // Only the lowest bit decides. Mode 5 (lock and read) acquires and mode 6 (unlock and read)
  // releases; readers get the same exclusive lock as writers.
  if (AMode & 1)  // CRYPTO_LOCK
    L.Locks[static_cast<size_t>(AType)]->lock();
  else
    L.Locks[static_cast<size_t>(AType)]->unlock();
}

// Quotes one item for a comma-separated list. An item without space, comma or quote is returned
// unchanged; otherwise it is wrapped and inner quotes are doubled, so a"b becomes "a""b".
std::string QuoteCommaItem(const std::string& AItem) {
  if (AItem.find_first_of(" ,\"") == std::string::npos) return AItem;
  std::string out = "\"";
  for (char c : AItem) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Shared body of the digest constructors. It takes a pointer to a member and not the function
// itself, because the slot may still be null until the start on the next line has filled the
// table. The caller owns the returned context and normally hands it to kztFinishDigest, which
// releases it.
EVP_MD_CTX* NewDigest(const EVP_MD* (*TkztOpenSSLFunctions::*AEntry)(), const char* AName) {
  kztCheckStartOpenSSL();
  const TkztOpenSSLFunctions& f = GFunctions;
  const EVP_MD* (*entry)() = f.*AEntry;
  // Null here means that the export is absent or that the library declined to supply the
  // algorithm; both end in the same exception.
  const EVP_MD* md = entry ? entry() : nullptr;
  if (!md) throw EIdDigestInitEx(std::string(AName) + " is not available in this build.");
  EVP_MD_CTX* ctx = nullptr;
  // The create and destroy pair of 1.0 was renamed to new and free in 1.1, so the allocation and
  // its matching release both depend on the generation.
  if (GLoadedGeneration.load() == 0)
    ctx =
        f.p_EVP_MD_CTX_create ? f.p_EVP_MD_CTX_create() : nullptr;  // the library's own allocation
  else
    ctx = f.p_EVP_MD_CTX_new ? f.p_EVP_MD_CTX_new() : nullptr;
  if (!ctx || f.p_EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    // The context has no other owner yet, so it is released before the throw.
    if (ctx) {
      if (GLoadedGeneration.load() == 0) {
        if (f.p_EVP_MD_CTX_destroy) f.p_EVP_MD_CTX_destroy(ctx);
      } else if (f.p_EVP_MD_CTX_free) {
        f.p_EVP_MD_CTX_free(ctx);
      }
    }
    throw EIdDigestInitEx("EVP_DigestInit_ex error");
  }
  return ctx;
}

// Adds an entry to the calling thread's OpenSSL error queue. If the library cannot be started it
// does nothing, since there is no queue to write to.
void PushError(int ALibrary, int AFunction, int AReason) {
  if (!kztStartOpenSSL()) return;
  const TkztOpenSSLFunctions& f = GFunctions;
  if (GLoadedGeneration.load() == 2) {
    if (f.p_ERR_new && f.p_ERR_set_debug && f.p_ERR_set_error) {
      // The order matters: ERR_new opens a fresh record and the next two calls fill it in. This
      // interface has no function code, so AFunction is used only in the older branch.
      f.p_ERR_new();
      f.p_ERR_set_debug(nullptr, 0, nullptr);
      f.p_ERR_set_error(ALibrary, AReason, nullptr);
    }
  } else if (f.p_ERR_put_error) {
    f.p_ERR_put_error(ALibrary, AFunction, AReason, nullptr, 0);
  }
}

}  // namespace

// Returns -1 until a start has succeeded; merely loading the functions does not change it.
int kztLoadedOpenSSLAPIVersion() {
  return GLoadedGeneration.load();
}

// Chooses the generation for a later start. After a start, asking for the same generation is
// accepted and any other throws: with 1 loaded, a request for 2 fails, while with 2 loaded a
// request for 7 passes because it clamps to 2.
void kztRequestOpenSSLAPIVersion(uint8_t AVersion) {
  static const char* const kNames[3] = {"1.0", "1.1", "3.0"};
  const int loaded = GLoadedGeneration.load();
  const int asked = ClampGeneration(AVersion);
  if (loaded >= 0 && loaded != asked)
    throw EIdOSSLCouldNotLoadSSLLibrary(std::string("OpenSSL API generation ") + kNames[asked] +
                                        " was asked for, but generation " +
                                        kNames[ClampGeneration(loaded)] +
                                        " is loaded already; a process loads one generation only.");
  OpenSSLAPIVersion.store(AVersion);
}

// Affects libraries opened after this call; a handle that is already open is kept. A missing slash
// is added, so /opt/ssl is stored as /opt/ssl/, and an empty folder stays empty.
void kztSetOpenSSLLibraryFolder(const std::string& AFolder) {
  TLoader& L = Loader();
  std::lock_guard<std::mutex> lock(L.Lock);
  L.Folder = AFolder;
  if (!L.Folder.empty() && L.Folder.back() != '/') L.Folder += '/';
}

std::string kztGetOpenSSLFolder() {
  TLoader& L = Loader();
  std::lock_guard<std::mutex> lock(L.Lock);
  return L.Folder;
}

std::string kztGetOpenSSLVersionText() {
  return {};
}

// Returns a copy made under the lock, so the caller can read it while another thread retries the
// load.
std::vector<std::string> kztGetOpenSSLFailedFunctions() {
  TLoader& L = Loader();
  std::lock_guard<std::mutex> lock(L.Lock);
  return L.Failed;
}

std::string kztCryptoLibraryName(int AGeneration) {
  return kCryptoNames[ClampGeneration(AGeneration)];
}

std::string kztTLSLibraryName(int AGeneration) {
  return kTLSNames[ClampGeneration(AGeneration)];
}

// Resolves the table without initialising the library, which lets a caller check availability and
// read the failed names. kztIsOpenSSLLoaded still reports false afterwards.
bool kztLoadOpenSSLFunctions() {
  TLoader& L = Loader();
  std::lock_guard<std::mutex> lock(L.Lock);
  return LoadLocked(L);
}

// Brings the library up once and returns true at once on later calls. A false result leaves the
// flag unset, so the next call tries again.
bool kztStartOpenSSL() {
  if (GLoaded.load(std::memory_order_acquire)) return true;
  TLoader& L = Loader();
  std::lock_guard<std::mutex> lock(L.Lock);
  // Checked again because another thread may have finished the start while this one waited for the
  // lock.
  if (GLoaded.load(std::memory_order_acquire)) return true;
  if (!LoadLocked(L)) return false;
  const TkztOpenSSLFunctions& f = GFunctions;
  // 1.0 needs explicit registration of ciphers, digests and error strings; from 1.1 on the library
  // initialises itself.
  if (L.LoadedGeneration == 0) {
    f.p_OpenSSL_add_all_ciphers();
    f.p_OpenSSL_add_all_digests();
    f.p_SSL_load_error_strings();
    if (f.p_SSL_library_init() <= 0) return false;
    const int n = f.p_CRYPTO_num_locks();
    L.Locks.clear();
    // The locks must all exist before the callback is installed, since OpenSSL may use any of them
    // from then on and the callback reads the vector without a lock.
    for (int i = 0; i < n && i < 4096; ++i) L.Locks.push_back(std::make_unique<std::mutex>());
    f.p_CRYPTO_set_locking_callback(&LockingCallback);
    OpenSSLLibraryVersion.store(0);
  } else {
    // The version number fits in 32 bits even where unsigned long is wider; 3.0.0, for instance,
    // reports 0x30000000.
    OpenSSLLibraryVersion.store(static_cast<uint32_t>(f.p_OpenSSL_version_num()));
  }
  // Stored before the flag, so a thread that sees GLoaded as true also reads the right generation.
  GLoadedGeneration.store(L.LoadedGeneration);
  GLoaded.store(true, std::memory_order_release);
  return true;
}

bool kztIsOpenSSLLoaded() {
  return GLoaded.load(std::memory_order_acquire);
}

// Builds the message for the load exception. With no recorded failure it is just the first
// sentence; otherwise the folder and the failed items follow on separate lines.
std::string kztOpenSSLLoadFailureText() {
  std::string text = "Could not load SSL library.";
  TLoader& L = Loader();
  std::lock_guard<std::mutex> lock(L.Lock);
  if (L.Failed.empty()) return text;
  std::string methods;
  for (size_t i = 0; i < L.Failed.size(); ++i) {
    if (i) methods += ',';
    // A missing export appears as a bare name, whereas a message such as Failed to load
    // libcrypto.so.3. contains spaces and is quoted, so the commas still separate whole items.
    methods += QuoteCommaItem(L.Failed[i]);
  }
  // Reads the field directly because the mutex is already held and is not recursive; calling
  // kztGetOpenSSLFolder here would lock it a second time.
  text += "\r\n***PATH*** " + L.Folder;
  text += "\r\n***VERSION*** " + kztGetOpenSSLVersionText();
  text += "\r\n***METHODS*** " + methods;
  return text;
}

// Throwing form of the start. The start has released the loader's mutex by the time the failure
// text takes it again.
void kztCheckStartOpenSSL() {
  if (!kztStartOpenSSL()) throw EIdOSSLCouldNotLoadSSLLibrary(kztOpenSSLLoadFailureText());
}

// Null until a load has opened the library. The handle remains the loader's, so callers must not
// close it.
void* kztCryptoLibraryHandle() {
  TLoader& L = Loader();
  std::lock_guard<std::mutex> lock(L.Lock);
  return L.Crypto;
}

void* kztTLSLibraryHandle() {
  TLoader& L = Loader();
  std::lock_guard<std::mutex> lock(L.Lock);
  return L.TLS;
}

// Looks up a name directly in the library, including names outside the entry list. It does not
// trigger a load, so it returns null when the library is not open yet.
void* kztGetCryptoProc(const char* AName) {
  void* lib = kztCryptoLibraryHandle();
  return lib ? ::dlsym(lib, AName) : nullptr;
}

void* kztGetTLSProc(const char* AName) {
  void* lib = kztTLSLibraryHandle();
  return lib ? ::dlsym(lib, AName) : nullptr;
}

// The returned records point into the strings of the loader's entries. That holds because the
// loader is not destroyed and its list neither grows nor changes names; only Address is rewritten,
// and it is not copied here.
const std::vector<TkztOpenSSLEntryInfo>& kztOpenSSLEntries() {
  static const std::vector<TkztOpenSSLEntryInfo> infos = [] {
    std::vector<TkztOpenSSLEntryInfo> out;
    for (const TEntry& e : Loader().Entries)  // names never change after construction
      out.push_back(
          {e.Name.c_str(), e.AltName.empty() ? nullptr : e.AltName.c_str(), e.TLS, e.Required});
    return out;
  }();
  return infos;
}

// Answers from the started generation, or from the requested one while nothing is started (-1).
// Only generation 0 gives false.
bool kztIsTLSv1_3Available() {
  const int loaded = GLoadedGeneration.load();
  return (loaded >= 0 ? loaded : OpenSSLAPIVersion.load()) != 0;
}

// Gives access to the table without starting the library. Call kztStartOpenSSL or
// kztCheckStartOpenSSL first, and test optional slots for null.
const TkztOpenSSLFunctions& kztOpenSSL() {
  return GFunctions;
}

// Both exports return a certificate whose reference count was raised, so the caller has to release
// it with X509_free. Null means that the peer sent none or that the function is not available.
X509* kztSSLGetPeerCertificate(const SSL* ASSL) {
  const TkztOpenSSLFunctions& f = GFunctions;
  if (GLoadedGeneration.load() == 2)
    return f.p_SSL_get1_peer_certificate ? f.p_SSL_get1_peer_certificate(ASSL) : nullptr;
  return f.p_SSL_get_peer_certificate ? f.p_SSL_get_peer_certificate(ASSL) : nullptr;
}

EVP_MD_CTX* kztNewDigestContextMD4() {
  return NewDigest(&TkztOpenSSLFunctions::p_EVP_md4, "MD4");
}
EVP_MD_CTX* kztNewDigestContextMD5() {
  return NewDigest(&TkztOpenSSLFunctions::p_EVP_md5, "MD5");
}
EVP_MD_CTX* kztNewDigestContextSHA1() {
  return NewDigest(&TkztOpenSSLFunctions::p_EVP_sha1, "SHA1");
}
EVP_MD_CTX* kztNewDigestContextSHA224() {
  return NewDigest(&TkztOpenSSLFunctions::p_EVP_sha224, "SHA224");
}
EVP_MD_CTX* kztNewDigestContextSHA256() {
  return NewDigest(&TkztOpenSSLFunctions::p_EVP_sha256, "SHA256");
}
EVP_MD_CTX* kztNewDigestContextSHA384() {
  return NewDigest(&TkztOpenSSLFunctions::p_EVP_sha384, "SHA384");
}
EVP_MD_CTX* kztNewDigestContextSHA512() {
  return NewDigest(&TkztOpenSSLFunctions::p_EVP_sha512, "SHA512");
}

// Empty input is skipped and leaves the digest as it was, so AData may be null when the length is
// 0. AContext must come from one of the functions above, which also ensures that the table is
// filled.
void kztUpdateDigest(EVP_MD_CTX* AContext, const void* AData, size_t ALength) {
  if (ALength == 0) return;
  if (GFunctions.p_EVP_DigestUpdate(AContext, AData, ALength) != 1)
    throw EIdDigestError("EVP_DigestUpdate error");
}

// Ends the digest and consumes the context on success and on failure alike; the caller must not
// use or free it afterwards.
std::vector<uint8_t> kztFinishDigest(EVP_MD_CTX* AContext) {
  const TkztOpenSSLFunctions& f = GFunctions;
  // 64 bytes is OpenSSL's maximum digest size, reached by SHA-512. The vector is cut to the
  // reported length at the end, which gives 20 bytes for SHA-1.
  std::vector<uint8_t> out(64);
  unsigned int length = 0;
  // The result is kept and tested only after the context is released, so the exception does not
  // leak it.
  const int r = f.p_EVP_DigestFinal_ex(AContext, out.data(), &length);
  if (GLoadedGeneration.load() == 0) {
    if (f.p_EVP_MD_CTX_destroy) f.p_EVP_MD_CTX_destroy(AContext);
  } else {
    f.p_EVP_MD_CTX_free(AContext);
  }
  if (r != 1) throw EIdDigestFinalEx("EVP_DigestFinal_ex error");
  out.resize(length);
  return out;
}

// 11 is OpenSSL's library code for X509 (ERR_LIB_X509), which decides the table used to translate
// the reason code.
void kztPushX509Error(int AFunction, int AReason) {
  PushError(11, AFunction, AReason);
}

// Same path as above with 20, the code for the SSL library (ERR_LIB_SSL).
void kztPushSSLError(int AFunction, int AReason) {
  PushError(20, AFunction, AReason);
}

// Returns the oldest error of the calling thread as text and empties the queue. An empty string
// means that there was no error or that the functions are not loaded.
std::string kztGetOpenSSLErrorText() {
  const TkztOpenSSLFunctions& f = GFunctions;
  if (!f.p_ERR_get_error || !f.p_ERR_error_string_n) return {};
  unsigned long code = f.p_ERR_get_error();
  if (code == 0) return {};
  char buf[256];
  // The length-limited variant cuts the text to the buffer and terminates it, so a long message
  // cannot overrun buf.
  f.p_ERR_error_string_n(code, buf, sizeof buf);
  // Discards the remaining errors. SSL_get_error also looks at this queue, so leftovers could make
  // a later, unrelated call look failed.
  while (f.p_ERR_get_error() != 0) {
  }
  return buf;
}

}  // namespace kzt
