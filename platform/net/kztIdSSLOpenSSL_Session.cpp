// The TLS state of one connection: the session on its two memory BIOs, the
// server and client starts, close_notify and what the session reports.
#include "platform/net/kztIdSSLOpenSSL.h"
#include "platform/net/kztIdSSLOpenSSL_Calls.h"

#include <arpa/inet.h>
#include <climits>

#include "platform/net/IdSocketHandle.h"

namespace kzt {

using namespace ossl;

namespace {

// Creates the OpenSSL session, binds it to two memory BIOs and starts it as server or client.
// FeedInput puts ciphertext into FInput, the session consumes it, and DrainOutput empties what it
// wrote to FOutput; both work on shared session state and are called under the parent's guard. In
// IO mode the results leave through events, otherwise through the queue and socket. Shutdown needs
// a finished handshake and sends close_notify at most once.
bool IsIPAddress(const std::string& AHost) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, AHost.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, AHost.c_str(), buf) == 1;
}

}  // namespace

// ---- TIdSSLSocket ----

TIdSSLSocket::TIdSSLSocket(TIdSSLContextOwner* AParent) : FParent(AParent) {}

TIdSSLSocket::~TIdSSLSocket() {
  // The owner may be going away as well: no events from here. An orderly
  // close (the handler's Close) has sent close_notify already.
  OnSSLIO_Write = nullptr;
  OnSSLIO_HandShake = nullptr;
  OnSSLIO_Read = nullptr;
  try {
    // With the events cleared, an IO mode shutdown only updates the session and its bytes are
    // dropped; in socket mode they can still reach the socket. Exceptions are swallowed because
    // one leaving a destructor would end the process.
    if (!IO || FIOSSL_HandShake.load()) Shutdown();
  } catch (...) {
  }
  if (FSSL) F().p_SSL_free(FSSL);  // frees both BIOs
}

std::string TIdSSLSocket::LastErrorText() {
  return kztGetOpenSSLErrorText();
}

// Has to follow the SSL call that gave AResult, before another call on the session or the error
// queue changes the answer. A close_notify (ZERO_RETURN) falls into the default and counts as
// fatal, so callers that accept a clean close test for it themselves.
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
  // Stores this object in the session, so code that is given only the SSL pointer can get back to
  // it.
  if (f.p_SSL_set_ex_data(FSSL, 0, this) != 1) throw Exception("SSL_set_ex_data failed");
  FInput = f.p_BIO_new(f.p_BIO_s_mem());
  FOutput = f.p_BIO_new(f.p_BIO_s_mem());
  // Until SSL_set_bio runs, nobody else owns the BIOs, so whichever was made is freed here. FSSL
  // stays set and is freed by the destructor.
  if (!FInput || !FOutput) {
    if (FInput) f.p_BIO_free(FInput);
    if (FOutput) f.p_BIO_free(FOutput);
    FInput = FOutput = nullptr;
    throw EIdOSSLDataBindingError("Error binding data to SSL socket.");
  }
  // Ownership of both BIOs passes to the session. FInput and FOutput stay as borrowed pointers,
  // valid until SSL_free.
  f.p_SSL_set_bio(FSSL, FInput, FOutput);
  // No renegotiation: a peer's request for one is refused, so a read never
  // needs a write and a write never needs a read.
  if (LoadedGeneration() == 2 && f.p_SSL_set_options)
    f.p_SSL_set_options(FSSL, kSSL_OP_NO_RENEGOTIATION);
  else
    f.p_SSL_ctrl(FSSL, kSSL_CTRL_OPTIONS, static_cast<long>(kSSL_OP_NO_RENEGOTIATION), nullptr);
}

// Adds ciphertext for the session to read. An empty input is allowed and writes nothing, yet still
// clears FNeedMoreInput.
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
  // New bytes may complete a record, so the earlier request for more input no longer holds.
  FNeedMoreInput = false;
}
TIdBytes TIdSSLSocket::DrainOutput() {
  const TkztOpenSSLFunctions& f = F();
  TIdBytes out;
  // A key update the peer asked for is written by OpenSSL only on a write:
  // an empty one sends it now.
  if (FHandshakeDone.load() && f.p_SSL_get_key_update_type &&
      f.p_SSL_get_key_update_type(FSSL) != SSL_KEY_UPDATE_NONE) {
    // The write passes a real address with length 0, so no application data is sent and only the
    // pending key update goes out.
    static const char kNothing = 0;
    ClearErrors(f);
    f.p_SSL_write(FSSL, &kNothing, 0);
  }
  for (;;) {
    // Repeats until the BIO reports nothing pending; the buffer grows by the pending count and is
    // then cut to what was really read.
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

void TIdSSLSocket::ReportCipher() {
  const TkztOpenSSLFunctions& f = F();
  if (!FSSL || !f.p_SSL_get_current_cipher) return;
  const SSL_CIPHER* cipher = f.p_SSL_get_current_cipher(FSSL);
  if (!cipher) return;
  // For instance "Cipher: name = TLS_AES_256_GCM_SHA384; bits = 256; version = TLSv1.3".
  std::string text = std::string("Cipher: name = ") + f.p_SSL_CIPHER_get_name(cipher) +
                     "; bits = " + std::to_string(f.p_SSL_CIPHER_get_bits(cipher, nullptr)) +
                     "; version = " + GetSSLVersion();
  // A failing status handler must not break a handshake that has already succeeded.
  try {
    if (FParent) FParent->DoStatusInfo(text);
  } catch (...) {
  }
}
// In socket mode the whole handshake is done before this returns. In IO mode it is only started,
// ATimeoutMS plays no part, and DoIOSSL_HandShake carries on as ciphertext arrives.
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
    // With no input yet the handshake normally asks for a read, which is not fatal and leaves the
    // session waiting.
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
    // Server name indication carries DNS names only, so an IP literal is not sent. It must be set
    // before the handshake, because the first client message carries it.
    if (!AHost.empty() && !IsIPAddress(AHost))
      f.p_SSL_ctrl(FSSL, kSSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                   const_cast<char*>(AHost.c_str()));
    if (AVerifyHost && !AHost.empty() && f.p_SSL_set1_host) f.p_SSL_set1_host(FSSL, AHost.c_str());
  }
  HandshakeOverSocket(false, ATimeoutMS);
}
void TIdSSLSocket::Shutdown() {
  // The exchange comes last on purpose: a call made before the handshake is done returns earlier
  // and does not use up the single close_notify.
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
  // Queued before the send lock is tried, so that a writer still looping in FlushOutput can pick
  // the bytes up.
  QueueOutput(std::move(out));
  // Best effort: a writer stuck on a stalled peer keeps the close_notify back.
  std::unique_lock<std::mutex> send(FSendLock, std::try_to_lock);
  if (!send.owns_lock() || !FSocket) return;
  TIdBytes bytes;
  {
    // Taken inside FSendLock, the same order as in FlushOutput; the reverse order could deadlock.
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
  // The protocol name is not zero-terminated, so its length has to be passed along.
  return std::string(reinterpret_cast<const char*>(data), len);
}

std::string TIdSSLSocket::GetSSLVersion() {
  const TkztOpenSSLFunctions& f = F();
  if (!FSSL || !f.p_SSL_get_version) return {};
  const char* v = f.p_SSL_get_version(FSSL);
  return v ? v : "";
}

// Without a handler AProtocol keeps the value the caller gave it.
void TIdSSLSocket::DoALPNSelect(const std::vector<std::string>& AProtocols,
                                std::string& AProtocol) {
  if (OnALPNSelect) OnALPNSelect(this, AProtocols, AProtocol);
}

}  // namespace kzt
