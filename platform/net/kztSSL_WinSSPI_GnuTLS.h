// The GnuTLS functions the security layer calls, bound at run time by the
// loader of kztSSL_WinSSPI. Internal to the layer's units.
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/pkcs12.h>
#include <gnutls/x509.h>

#undef gnutls_free

// Names each GnuTLS function once and turns that list into TGnuTLS, a table of typed function
// pointers that stay null until they are bound. X is a macro applied to every name, so the struct,
// and any other code that expands the list, cannot drift apart. Code of the layer reaches the
// table through G() and calls a function as a member, for example G().gnutls_init(...). AddLive
// and ReleaseLive bracket the life of each object that needs the library.
#define KZT_GNUTLS_FUNCTIONS(X)                \
  X(gnutls_global_init)                        \
  X(gnutls_init)                               \
  X(gnutls_deinit)                             \
  X(gnutls_priority_set_direct)                \
  X(gnutls_credentials_set)                    \
  X(gnutls_certificate_allocate_credentials)   \
  X(gnutls_certificate_free_credentials)       \
  X(gnutls_certificate_set_retrieve_function2) \
  X(gnutls_transport_set_ptr)                  \
  X(gnutls_transport_set_push_function)        \
  X(gnutls_transport_set_pull_function)        \
  X(gnutls_transport_set_errno)                \
  X(gnutls_session_set_ptr)                    \
  X(gnutls_session_get_ptr)                    \
  X(gnutls_server_name_set)                    \
  X(gnutls_alpn_set_protocols)                 \
  X(gnutls_alpn_get_selected_protocol)         \
  X(gnutls_handshake)                          \
  X(gnutls_error_is_fatal)                     \
  X(gnutls_strerror)                           \
  X(gnutls_record_recv)                        \
  X(gnutls_record_send)                        \
  X(gnutls_record_overhead_size)               \
  X(gnutls_record_get_max_size)                \
  X(gnutls_bye)                                \
  X(gnutls_protocol_get_version)               \
  X(gnutls_cipher_get)                         \
  X(gnutls_mac_get)                            \
  X(gnutls_kx_get)                             \
  X(gnutls_cipher_get_key_size)                \
  X(gnutls_prf_hash_get)                       \
  X(gnutls_ecc_curve_get)                      \
  X(gnutls_ecc_curve_get_size)                 \
  X(gnutls_dh_get_prime_bits)                  \
  X(gnutls_group_get)                          \
  X(gnutls_certificate_get_peers)              \
  X(gnutls_pcert_import_x509_raw)              \
  X(gnutls_pcert_deinit)                       \
  X(gnutls_privkey_init)                       \
  X(gnutls_privkey_deinit)                     \
  X(gnutls_privkey_import_x509_raw)            \
  X(gnutls_x509_crt_init)                      \
  X(gnutls_x509_crt_deinit)                    \
  X(gnutls_x509_crt_import)                    \
  X(gnutls_x509_crt_list_import2)              \
  X(gnutls_x509_crt_export2)                   \
  X(gnutls_x509_crt_get_fingerprint)           \
  X(gnutls_x509_crt_get_raw_issuer_dn)         \
  X(gnutls_x509_crt_get_raw_dn)                \
  X(gnutls_x509_crt_get_dn3)                   \
  X(gnutls_x509_crt_get_key_purpose_oid)       \
  X(gnutls_x509_crt_check_hostname2)           \
  X(gnutls_x509_crt_get_key_id)                \
  X(gnutls_x509_crt_check_issuer)              \
  X(gnutls_x509_privkey_init)                  \
  X(gnutls_x509_privkey_deinit)                \
  X(gnutls_x509_privkey_import2)               \
  X(gnutls_x509_privkey_export2_pkcs8)         \
  X(gnutls_x509_privkey_get_key_id)            \
  X(gnutls_pkcs12_init)                        \
  X(gnutls_pkcs12_deinit)                      \
  X(gnutls_pkcs12_import)                      \
  X(gnutls_pkcs12_simple_parse)                \
  X(gnutls_x509_trust_list_init)               \
  X(gnutls_x509_trust_list_deinit)             \
  X(gnutls_x509_trust_list_add_cas)            \
  X(gnutls_x509_trust_list_verify_crt)

namespace kzt::gnutls_bind {

// Each member has the name of the function it points to, so a call through the table reads like a
// direct one and is checked against the prototype in the GnuTLS headers.
struct TGnuTLS {
// The leading :: is needed because the member has the same name as the function. decltype does not
// evaluate its operand, so this takes only the type and makes no link-time reference to the
// library.
#define KZT_GNUTLS_MEMBER(Name) decltype(&::Name) Name = nullptr;
  // A function added to the list above becomes a member here without any further edit.
  KZT_GNUTLS_FUNCTIONS(KZT_GNUTLS_MEMBER)
#undef KZT_GNUTLS_MEMBER
  gnutls_free_function* free_fn = nullptr;  // the library's gnutls_free variable
  // Releases memory that GnuTLS allocated for its caller. A null pointer is ignored, and so is the
  // call when free_fn is not bound.
  void Free(void* AData) const {
    // gnutls_free is a variable holding a function pointer, so free_fn is the address of that
    // variable. It is read at each call and therefore follows the value the library holds at that
    // moment.
    if (AData && free_fn && *free_fn) (*free_fn)(AData);
  }
};

// The bound functions; loads the library on first use (raises when it does
// not load).
const TGnuTLS& G();

// Counts objects of the layer alive, so the library is unloaded only when
// nothing uses it.
void AddLive();
// Pair each AddLive with exactly one ReleaseLive, made after the object's last call into the
// library.
void ReleaseLive();

}  // namespace kzt::gnutls_bind
