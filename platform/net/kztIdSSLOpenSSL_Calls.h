// What the OpenSSL units share inside the library: the loaded functions,
// the control codes they pass, the TLS socket behind a session and the
// emptying of the thread's error queue.
#pragma once

#include <cstdint>

#include "platform/net/kztIdSSLOpenSSL.h"

namespace kzt::ossl {

inline constexpr long kSSL_CTRL_MODE = 33;
inline constexpr long kSSL_MODE_AUTO_RETRY = 4;
inline constexpr long kSSL_CTRL_SET_TMP_DH = 3;
inline constexpr long kSSL_CTRL_SET_MIN_PROTO_VERSION = 123;
inline constexpr long kSSL_CTRL_SET_MAX_PROTO_VERSION = 124;
inline constexpr long kSSL_CTRL_SET_TLSEXT_HOSTNAME = 55;
inline constexpr long kSSL_CTRL_OPTIONS = 32;
inline constexpr long kSSL_CTRL_CLEAR_OPTIONS = 77;
inline constexpr uint64_t kSSL_OP_NO_RENEGOTIATION = 0x40000000;

inline const TkztOpenSSLFunctions& F() {
  return kztOpenSSL();
}

inline int LoadedGeneration() {
  return kztLoadedOpenSSLAPIVersion();
}

inline TIdSSLSocket* SocketOf(const SSL* ASSL) {
  if (!ASSL || !F().p_SSL_get_ex_data) return nullptr;
  return static_cast<TIdSSLSocket*>(F().p_SSL_get_ex_data(ASSL, 0));
}

// OpenSSL judges a failed call by the thread's error queue, so the queue is
// emptied before each call: an error another connection left on this thread
// (an IO thread serves many) would otherwise turn "wants more input" into a
// failure.
inline void ClearErrors(const TkztOpenSSLFunctions& f) {
  if (f.p_ERR_clear_error) f.p_ERR_clear_error();
}

}  // namespace kzt::ossl
