// The SSPI calls of the security layer over GnuTLS.
//
// GnuTLS runs on a memory transport and is only ever handed whole TLS
// records: the layer frames records itself, so a caller's buffer without a
// whole record gets SEC_E_INCOMPLETE_MESSAGE with nothing consumed, and bytes
// behind the records a call needed come back as SECBUFFER_EXTRA.
//
// A handshake runs on a helper thread of the context: GnuTLS asks for a
// client certificate from inside its handshake call, while the Windows
// interface returns SEC_I_INCOMPLETE_CREDENTIALS to its caller and goes on in
// a later call. The helper thread waits there (and wherever it needs more
// input) while the caller's call returns; the next call resumes it. Only one
// of the two threads runs at a time.
#include <dlfcn.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/kztSSL_WinSSPI.h"
#include "platform/net/kztSSL_WinSSPI_GnuTLS.h"

namespace kzt {

namespace gnutls_bind {
// Offers a table of SSPI calls that run a TLS client session on GnuTLS. InitializeSecurityContext
// makes a context from acquired credentials, feeds it the caller's records and hands back what
// GnuTLS wrote until the handshake ends; EncryptMessage and DecryptMessage then move single
// records through the same In and Out buffers. Push and Pull connect GnuTLS to those buffers and
// take the context's Lock themselves, so a GnuTLS call that may reach them must be made without
// holding it. Phase tells whether the helper thread or the caller has the turn.
const std::vector<uint8_t>& CertDer(PCCERT_CONTEXT ACert);
const std::string& CertKeyPem(PCCERT_CONTEXT ACert);
PCCERT_CONTEXT NewPeerCertificate(const gnutls_datum_t* ACerts, unsigned ACount);
}  // namespace gnutls_bind

using gnutls_bind::G;
using Bytes = std::vector<uint8_t>;

namespace {

// Set while this thread decrypts: what GnuTLS writes then (an alert) is not sent.
thread_local bool tDropOut = false;

// A TLS record header is one byte of type, two of version and two of body length, the length in
// big-endian order.
constexpr size_t kRecordHeader = 5;
constexpr size_t kMaxRecordBody = 16384 + 2048;  // the largest ciphertext a record may carry

// The credentials: what GnuTLS is to negotiate and the client certificate.
struct TCredentials {
  // A GnuTLS priority string, read only when a session is created. Credentials swapped in later
  // change the certificate but not the versions or ciphers of a running session.
  std::string Priority;
  Bytes CertDer;  // empty: no client certificate
  std::string KeyPem;
};

// Builds the cipher part of the priority string from Windows algorithm ids. The single id 0x6610
// gives ":-CIPHER-ALL:+AES-256-GCM:+AES-256-CBC". A list that names no known cipher gives an empty
// string.
std::string CipherPriority(const ALG_ID* AAlgs, uint32_t ACount) {
  std::string ciphers;
  for (uint32_t i = 0; i < ACount; ++i) {
    switch (AAlgs[i]) {
      case 0x6611:  // CALG_AES
        ciphers += ":+AES-128-GCM:+AES-256-GCM:+AES-128-CBC:+AES-256-CBC";
        break;
      case 0x660E:  // CALG_AES_128
        ciphers += ":+AES-128-GCM:+AES-128-CBC";
        break;
      case 0x6610:  // CALG_AES_256
        ciphers += ":+AES-256-GCM:+AES-256-CBC";
        break;
      case 0x6603:  // CALG_3DES
        ciphers += ":+3DES-CBC";
        break;
      default:
        break;  // hashes and exchanges do not narrow the ciphers
    }
  }
  // All ciphers are removed first because the additions would otherwise only extend the defaults.
  // Without any addition the removal is left out too, since it would leave no cipher to negotiate.
  return ciphers.empty() ? std::string() : ":-CIPHER-ALL" + ciphers;
}

// Builds the version part of the priority string. Client and server bits count alike. With only
// the TLS 1.2 client bit set the result is ":-VERS-ALL:+VERS-TLS1.2"; zero, or bits of no known
// version, gives an empty string, which keeps the versions of the base priority.
std::string VersionPriority(uint32_t AEnabled) {
  if (AEnabled == 0) return {};
  std::string v = ":-VERS-ALL";
  if (AEnabled & (SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_0_SERVER)) v += ":+VERS-TLS1.0";
  if (AEnabled & (SP_PROT_TLS1_1_CLIENT | SP_PROT_TLS1_1_SERVER)) v += ":+VERS-TLS1.1";
  if (AEnabled & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_2_SERVER)) v += ":+VERS-TLS1.2";
  if (AEnabled & (SP_PROT_TLS1_3_CLIENT | SP_PROT_TLS1_3_SERVER)) v += ":+VERS-TLS1.3";
  return v == ":-VERS-ALL" ? std::string() : v;
}

constexpr uint32_t kAllClientProtocols =
    SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT | SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;

// One TLS client session.
struct TContext {
  // Session and Xcred are set once by NewSession, before a helper thread exists, and stay the same
  // until DestroyContext.
  gnutls_session_t Session = nullptr;
  gnutls_certificate_credentials_t Xcred = nullptr;

  std::mutex Lock;  // guards everything below
  std::condition_variable Changed;
  // Shared with the credentials handle, so the caller may free that handle while the context lives
  // on.
  std::shared_ptr<TCredentials> Cred;
  // Keeps its unread rest between calls, so a helper thread that stopped for a certificate can go
  // on reading the same record.
  Bytes In;  // the whole record(s) GnuTLS may read now
  size_t InPos = 0;
  Bytes Out;  // bytes GnuTLS wrote and the caller has not taken
  // In phRunning the helper thread has the turn. In phNeedInput and phNeedCredentials it waits
  // inside a GnuTLS callback for the caller's next step. phDone means HandshakeResult is ready,
  // and phIdle that no handshake is under way.
  enum TPhase { phIdle, phRunning, phNeedInput, phNeedCredentials, phDone } Phase = phIdle;
  int HandshakeResult = 0;
  // Set once, on destruction, and never cleared. Both waits of the helper thread test it, so it
  // wakes even though Phase does not return to phRunning.
  bool Abort = false;
  bool CredentialsAsked = false;  // this handshake already reported SEC_I_INCOMPLETE_CREDENTIALS
  bool Established = false;
  bool ShutdownAsked = false;
  std::vector<Bytes> Issuers;  // the server's accepted issuers of the last request
  // Points into the byte vectors of Issuers and is rebuilt at each query, so a change to Issuers
  // makes these entries stale.
  std::vector<CERT_NAME_BLOB> IssuerBlobs;
  // Lets Pull tell the helper thread, which may wait for input, from a caller's thread, which must
  // not.
  std::thread::id WorkerId;
  std::thread Worker;

  // The client certificate handed to GnuTLS (kept for the session).
  gnutls_pcert_st Pcert{};
  bool HavePcert = false;
  gnutls_privkey_t Key = nullptr;
};

// Frees the presented certificate and key and resets their marks, so it can be called repeatedly
// and on a context that never presented one.
void FreePresented(TContext* C) {
  if (C->HavePcert) G().gnutls_pcert_deinit(&C->Pcert);
  C->HavePcert = false;
  if (C->Key) G().gnutls_privkey_deinit(C->Key);
  C->Key = nullptr;
}

// Send callback of GnuTLS: appends to Out, which the current SSPI call later hands to its caller.
// It always reports the full size, even for dropped bytes, so GnuTLS regards them as sent and does
// not try them again.
ssize_t Push(gnutls_transport_ptr_t APtr, const void* AData, size_t ASize) {
  auto* c = static_cast<TContext*>(APtr);
  std::lock_guard<std::mutex> lock(c->Lock);
  if (!tDropOut) {
    const auto* p = static_cast<const uint8_t*>(AData);
    c->Out.insert(c->Out.end(), p, p + ASize);
  }
  return static_cast<ssize_t>(ASize);
}

// Receive callback of GnuTLS: hands out bytes of In and may return fewer than asked for. When In
// is used up, the helper thread gives the turn back and sleeps until another record is fed.
ssize_t Pull(gnutls_transport_ptr_t APtr, void* AData, size_t ASize) {
  auto* c = static_cast<TContext*>(APtr);
  std::unique_lock<std::mutex> lock(c->Lock);
  while (c->InPos >= c->In.size()) {
    // DecryptMessage reads on the caller's thread, where nobody could supply more input during the
    // call, so it gets EAGAIN instead of a wait. An abort reports ECONNRESET, which makes the
    // handshake fail and lets the helper thread end.
    if (std::this_thread::get_id() != c->WorkerId || c->Abort) {
      G().gnutls_transport_set_errno(c->Session, c->Abort ? ECONNRESET : EAGAIN);
      return -1;
    }
    c->Phase = TContext::phNeedInput;
    c->Changed.notify_all();
    // The wait releases Lock, which lets the caller's thread see phNeedInput. The outer loop then
    // tests In again, so a wake caused by Abort ends in the error branch above.
    c->Changed.wait(lock, [c] { return c->Phase == TContext::phRunning || c->Abort; });
  }
  size_t n = std::min(ASize, c->In.size() - c->InPos);
  std::memcpy(AData, c->In.data() + c->InPos, n);
  c->InPos += n;
  return static_cast<ssize_t>(n);
}

// GnuTLS asks for the client certificate: the credentials' certificate, or
// (once per handshake) the caller is told and may attach one first.
int RetrieveCertificate(gnutls_session_t ASession, const gnutls_datum_t* AReqCA, int ANReqs,
                        const gnutls_pk_algorithm_t*, int, gnutls_pcert_st** APcert,
                        unsigned* APcertLength, gnutls_privkey_t* AKey) {
  // NewSession stored the context as the session pointer, as this callback receives no pointer of
  // its own choosing.
  auto* c = static_cast<TContext*>(G().gnutls_session_get_ptr(ASession));
  std::unique_lock<std::mutex> lock(c->Lock);
  // Replaced at each certificate request, before the caller is told, so that an issuer query made
  // during the pause sees the current list.
  c->Issuers.clear();
  for (int i = 0; i < ANReqs; ++i)
    c->Issuers.emplace_back(AReqCA[i].data, AReqCA[i].data + AReqCA[i].size);
  // Pauses only when no certificate is at hand and the caller was not yet asked in this handshake.
  // A caller that resumes without attaching one is not asked again, and the handshake goes on
  // without a certificate.
  if ((!c->Cred || c->Cred->CertDer.empty()) && !c->CredentialsAsked) {
    c->CredentialsAsked = true;
    c->Phase = TContext::phNeedCredentials;
    c->Changed.notify_all();
    c->Changed.wait(lock, [c] { return c->Phase == TContext::phRunning || c->Abort; });
  }
  *APcert = nullptr;
  *APcertLength = 0;
  *AKey = nullptr;
  // Cred is read again here because the caller may have replaced it during the wait. Returning 0
  // with a length of zero means no certificate is presented; it is not an error, and the server
  // decides whether to accept that.
  if (c->Abort || !c->Cred || c->Cred->CertDer.empty() || c->Cred->KeyPem.empty()) return 0;
  // A renegotiation can ask again on the same context, so what was presented earlier is released
  // before Pcert and Key are overwritten.
  FreePresented(c);
  gnutls_datum_t der{c->Cred->CertDer.data(), static_cast<unsigned>(c->Cred->CertDer.size())};
  if (G().gnutls_pcert_import_x509_raw(&c->Pcert, &der, GNUTLS_X509_FMT_DER, 0) < 0) return 0;
  // Set only after a successful import, so FreePresented never releases a structure that was not
  // filled.
  c->HavePcert = true;
  if (G().gnutls_privkey_init(&c->Key) < 0) return 0;
  gnutls_datum_t key{reinterpret_cast<uint8_t*>(c->Cred->KeyPem.data()),
                     static_cast<unsigned>(c->Cred->KeyPem.size())};
  if (G().gnutls_privkey_import_x509_raw(c->Key, &key, GNUTLS_X509_FMT_PEM, nullptr, 0) < 0) {
    G().gnutls_privkey_deinit(c->Key);
    c->Key = nullptr;
    return 0;
  }
  *APcert = &c->Pcert;
  *APcertLength = 1;
  *AKey = c->Key;
  return 0;
}

// Body of the helper thread. One call can span several InitializeSecurityContext calls, because
// the waits happen inside the callbacks below gnutls_handshake.
void RunHandshake(TContext* C) {
  int r;
  // Results that are not fatal, such as a warning alert, only interrupt the handshake, so the call
  // is repeated. GNUTLS_E_AGAIN ends the loop, as repeating at once could spin without any new
  // input.
  do {
    r = G().gnutls_handshake(C->Session);
  } while (r < 0 && !G().gnutls_error_is_fatal(r) && r != GNUTLS_E_AGAIN);
  std::lock_guard<std::mutex> lock(C->Lock);
  // Stored before phDone is announced and under the same lock, so whoever sees phDone also sees
  // the result.
  C->HandshakeResult = r;
  C->Phase = TContext::phDone;
  C->Changed.notify_all();
}

// Maps a GnuTLS failure to the closest SSPI status. Errors without a case of their own are
// reported as SEC_E_ILLEGAL_MESSAGE.
SECURITY_STATUS MapError(int AError) {
  switch (AError) {
    case GNUTLS_E_NO_CIPHER_SUITES:
    case GNUTLS_E_UNSUPPORTED_VERSION_PACKET:
    case GNUTLS_E_INSUFFICIENT_CREDENTIALS:
      return SEC_E_ALGORITHM_MISMATCH;
    case GNUTLS_E_DECRYPTION_FAILED:
      return SEC_E_DECRYPT_FAILURE;
    case GNUTLS_E_CERTIFICATE_ERROR:
    case GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR:
      return SEC_E_CERT_UNKNOWN;
    case GNUTLS_E_NO_APPLICATION_PROTOCOL:
      return SEC_E_APPLICATION_PROTOCOL_MISMATCH;
    case GNUTLS_E_MEMORY_ERROR:
      return SEC_E_INSUFFICIENT_MEMORY;
    case GNUTLS_E_INTERNAL_ERROR:
      return SEC_E_INTERNAL_ERROR;
    default:
      return SEC_E_ILLEGAL_MESSAGE;
  }
}

// Length of the whole record at AData, or 0 when it is not all there. A
// header announcing more than a record may hold gives SIZE_MAX.
size_t WholeRecord(const uint8_t* AData, size_t ASize) {
  if (ASize < kRecordHeader) return 0;
  // Length bytes 01 00 give a body of 256 and a whole record of 261 bytes. With only 200 bytes
  // present the result is 0, and the caller has to collect more.
  const size_t body = size_t(AData[3]) << 8 | AData[4];
  // Refused as soon as the header is there; otherwise the caller would be told to keep reading for
  // a record that can never be accepted.
  if (body > kMaxRecordBody) return SIZE_MAX;
  return ASize >= kRecordHeader + body ? kRecordHeader + body : 0;
}

// Copies bytes into a malloc block that the SSPI caller later returns through FreeContextBuffer.
// At least one byte is requested, so a null result means failure and not empty data.
void* Allocate(const Bytes& AData) {
  void* p = std::malloc(AData.empty() ? 1 : AData.size());
  if (p && !AData.empty()) std::memcpy(p, AData.data(), AData.size());
  return p;
}

// The handle holds the context's address in dwLower. A null handle and one cleared by
// DeleteSecurityContext both give null, which the calls report as SEC_E_INVALID_HANDLE.
TContext* ContextOf(CtxtHandle* AHandle) {
  return AHandle ? reinterpret_cast<TContext*>(AHandle->dwLower) : nullptr;
}

// The handle owns a shared_ptr on the heap, not the credentials themselves. Contexts copy that
// shared_ptr, so the credentials live as long as their last user.
std::shared_ptr<TCredentials>* CredentialsOf(CredHandle* AHandle) {
  return AHandle ? reinterpret_cast<std::shared_ptr<TCredentials>*>(AHandle->dwLower) : nullptr;
}

// Returns the first buffer of the given type, or null when there is none or no descriptor was
// passed.
SecBuffer* FindBuffer(SecBufferDesc* ADesc, uint32_t AType) {
  if (!ADesc) return nullptr;
  for (uint32_t i = 0; i < ADesc->cBuffers; ++i)
    if (ADesc->pBuffers[i].BufferType == AType) return &ADesc->pBuffers[i];
  return nullptr;
}

// Ends a context in any state, including one that NewSession left half built, hence the null
// checks. The caller must make sure no other call still uses the context.
void DestroyContext(TContext* C) {
  {
    std::lock_guard<std::mutex> lock(C->Lock);
    C->Abort = true;
    C->Changed.notify_all();
  }
  // The thread must be gone before the session is freed, since it may still be inside
  // gnutls_handshake. Lock is released before the join because the waking thread needs it to leave
  // its wait.
  if (C->Worker.joinable()) C->Worker.join();
  if (C->Session) G().gnutls_deinit(C->Session);
  if (C->Xcred) G().gnutls_certificate_free_credentials(C->Xcred);
  // GnuTLS was given pointers to Pcert and Key, so they are released only after the session that
  // may refer to them.
  FreePresented(C);
  delete C;
  // Comes last because it may allow the library to be unloaded, and the lines above still call
  // into it.
  gnutls_bind::ReleaseLive();
}

// ---- The calls ----------------------------------------------------------------

SECURITY_STATUS AcquireCredentialsHandle(const char*, const char* APackage, uint32_t AUse, void*,
                                         void* AAuthData, void*, void*, CredHandle* ACredential,
                                         int64_t*) {
  // Only outbound credentials are served, as every session made here is a client session.
  if (!ACredential || AUse != SECPKG_CRED_OUTBOUND) return SEC_E_UNSUPPORTED_FUNCTION;
  if (!APackage || std::strcmp(APackage, "Microsoft Unified Security Protocol Provider") != 0)
    return SEC_E_SECPKG_NOT_FOUND;
  auto cred = std::make_shared<TCredentials>();
  std::string priority = "NORMAL";
  PCCERT_CONTEXT cert = nullptr;
  if (AAuthData) {
    // Both accepted structures begin with their version number, so it is read first and decides
    // which type the pointer is cast to.
    const uint32_t version = *static_cast<const uint32_t*>(AAuthData);
    if (version == SCHANNEL_CRED_VERSION) {
      auto* c = static_cast<const SCHANNEL_CRED*>(AAuthData);
      priority += VersionPriority(c->grbitEnabledProtocols);
      priority +=
          CipherPriority(c->palgSupportedAlgs, c->palgSupportedAlgs ? c->cSupportedAlgs : 0);
      if (c->cCreds > 0 && c->paCred) cert = c->paCred[0];
    } else if (version == SCH_CREDENTIALS_VERSION) {
      auto* c = static_cast<const SCH_CREDENTIALS*>(AAuthData);
      // The newer structure lists what is disabled, not what is enabled. The bits of all entries
      // are combined, so a version disabled in one entry is off for the whole session.
      uint32_t disabled = 0;
      for (uint32_t i = 0; c->pTlsParameters && i < c->cTlsParameters; ++i)
        disabled |= c->pTlsParameters[i].grbitDisabledProtocols;
      // With TLS 1.0 and 1.1 disabled, the remaining bits give
      // ":-VERS-ALL:+VERS-TLS1.2:+VERS-TLS1.3". With nothing disabled the base priority stays as
      // it is.
      if (disabled) priority += VersionPriority(kAllClientProtocols & ~disabled);
      if (c->cCreds > 0 && c->paCred) cert = c->paCred[0];
    } else {
      return SEC_E_UNSUPPORTED_FUNCTION;
    }
  }
  try {
    // Loads the library now, so a failure is reported as a status here and no exception crosses
    // the SSPI boundary.
    G();
  } catch (...) {
    return SEC_E_SECPKG_NOT_FOUND;
  }
  if (cert) {
    // A certificate without a private key could not be used to prove the client's identity, so it
    // is refused here and not in the middle of a handshake.
    if (gnutls_bind::CertKeyPem(cert).empty()) return SEC_E_NO_CREDENTIALS;
    cred->CertDer = gnutls_bind::CertDer(cert);
    cred->KeyPem = gnutls_bind::CertKeyPem(cert);
  }
  cred->Priority = priority;
  // Ownership passes to the handle; FreeCredentialsHandle deletes this shared_ptr and makes the
  // ReleaseLive that matches the AddLive below.
  ACredential->dwLower = reinterpret_cast<uintptr_t>(new std::shared_ptr<TCredentials>(cred));
  ACredential->dwUpper = 0;
  gnutls_bind::AddLive();
  return SEC_E_OK;
}

SECURITY_STATUS FreeCredentialsHandle(CredHandle* ACredential) {
  auto* cred = CredentialsOf(ACredential);
  if (!cred) return SEC_E_INVALID_HANDLE;
  // Drops only the handle's reference. Contexts made from it keep their own and continue to work.
  delete cred;
  ACredential->dwLower = 0;
  gnutls_bind::ReleaseLive();
  return SEC_E_OK;
}

// Sets up the GnuTLS session without starting the handshake. On failure it leaves whatever it had
// created in the context, and InitializeSecurityContext passes that to DestroyContext.
SECURITY_STATUS NewSession(TContext* C, const char* ATarget, SecBufferDesc* AInput) {
  if (G().gnutls_init(&C->Session, GNUTLS_CLIENT) < 0) return SEC_E_INTERNAL_ERROR;
  if (G().gnutls_priority_set_direct(C->Session, C->Cred->Priority.c_str(), nullptr) < 0)
    return SEC_E_ALGORITHM_MISMATCH;
  if (G().gnutls_certificate_allocate_credentials(&C->Xcred) < 0) return SEC_E_INTERNAL_ERROR;
  // The certificate is supplied by callback instead of being set here, as the caller may attach
  // one only after the server has asked for it.
  G().gnutls_certificate_set_retrieve_function2(C->Xcred, RetrieveCertificate);
  G().gnutls_credentials_set(C->Session, GNUTLS_CRD_CERTIFICATE, C->Xcred);
  G().gnutls_session_set_ptr(C->Session, C);
  G().gnutls_transport_set_ptr(C->Session, C);
  G().gnutls_transport_set_push_function(C->Session, Push);
  G().gnutls_transport_set_pull_function(C->Session, Pull);
  if (ATarget && *ATarget) {
    // Names only: an address literal is not sent as a server name.
    const std::string t = ATarget;
    const bool literal =
        t.find(':') != std::string::npos || t.find_first_not_of("0123456789.") == std::string::npos;
    if (!literal) G().gnutls_server_name_set(C->Session, GNUTLS_NAME_DNS, t.data(), t.size());
  }
  if (SecBuffer* alpn = FindBuffer(AInput, SECBUFFER_APPLICATION_PROTOCOLS)) {
    // The Windows list: 4-byte length, 4-byte extension (2: ALPN), 2-byte
    // list length, then length-prefixed names.
    const auto* p = static_cast<const uint8_t*>(alpn->pvBuffer);
    // Ten bytes are the fixed part: 4 + 4 + 2. Anything shorter is ignored, and the session runs
    // without ALPN.
    if (p && alpn->cbBuffer >= 10) {
      // The numbers are little-endian. The last byte is cast before the shift because a value of
      // 128 or more would not fit a signed int.
      uint32_t ext = p[4] | p[5] << 8 | p[6] << 16 | uint32_t(p[7]) << 24;
      size_t listLen = p[8] | p[9] << 8;
      if (ext == 2 && listLen <= alpn->cbBuffer - 10) {
        std::vector<gnutls_datum_t> names;
        // For "h2" alone the list is the bytes 02 68 32 and listLen is 3: at 10 the length is 2,
        // the name starts at 11, and the next position 13 ends the loop.
        for (size_t at = 10; at < 10 + listLen;) {
          size_t n = p[at];
          // A zero length, or a name that would run past the list, stops the parsing; names found
          // before it are still offered.
          if (n == 0 || at + 1 + n > 10 + listLen) break;
          // The entries point into the caller's buffer, which must therefore stay valid until the
          // ALPN call below returns.
          names.push_back({const_cast<uint8_t*>(p + at + 1), static_cast<unsigned>(n)});
          at += 1 + n;
        }
        if (!names.empty() &&
            G().gnutls_alpn_set_protocols(C->Session, names.data(),
                                          static_cast<unsigned>(names.size()), 0) < 0)
          return SEC_E_INTERNAL_ERROR;
      }
    }
  }
  return SEC_E_OK;
}

// Creates the context on the first call and drives its handshake on each further one, returning
// when more input or a certificate is needed or the handshake has ended. On an established context
// the same call starts a renegotiation or, after ApplyControlToken, produces the closing alert.
SECURITY_STATUS InitializeSecurityContext(CredHandle* ACredential, CtxtHandle* AContext,
                                          const char* ATarget, uint32_t, uint32_t, uint32_t,
                                          SecBufferDesc* AInput, uint32_t, CtxtHandle* ANewContext,
                                          SecBufferDesc* AOutput, uint32_t* AContextAttr,
                                          int64_t*) {
  auto* cred = CredentialsOf(ACredential);
  TContext* c = ContextOf(AContext);
  if (AContextAttr) *AContextAttr = ISC_REQ_FLAGS_CLIENT;
  SecBuffer* outToken = FindBuffer(AOutput, SECBUFFER_TOKEN);
  if (outToken) {
    // Cleared before any return below, so a caller that frees or sends the token after an error
    // does not act on an old pointer.
    outToken->cbBuffer = 0;
    outToken->pvBuffer = nullptr;
  }
  if (!c) {
    if (!cred || !ANewContext) return SEC_E_INVALID_HANDLE;
    c = new TContext;
    gnutls_bind::AddLive();
    c->Cred = *cred;
    SECURITY_STATUS s = NewSession(c, ATarget, AInput);
    if (s != SEC_E_OK) {
      // ANewContext has not been written yet, so a failed first call leaves the caller no handle
      // to delete.
      DestroyContext(c);
      return s;
    }
    ANewContext->dwLower = reinterpret_cast<uintptr_t>(c);
    ANewContext->dwUpper = 0;
  } else if (cred) {
    std::lock_guard<std::mutex> lock(c->Lock);
    // RetrieveCertificate looks at Cred after its wait, so it sees this certificate when the call
    // below resumes it.
    c->Cred = *cred;  // credentials acquired again (a client certificate attached)
  }

  // Shutdown: the close_notify alert as the output token.
  bool shutdown;
  {
    std::lock_guard<std::mutex> lock(c->Lock);
    shutdown = c->ShutdownAsked;
    // The request is used up by this call; a further one without a new control token is an
    // ordinary handshake call.
    c->ShutdownAsked = false;
  }
  if (shutdown) {
    // A joinable worker means a handshake is still in progress and owns the session, which two
    // threads must not use at once.
    if (c->Worker.joinable()) return SEC_E_INVALID_HANDLE;
    // Called with Lock released because Push takes it. GNUTLS_SHUT_WR sends the alert without
    // waiting for the peer's answer.
    G().gnutls_bye(c->Session, GNUTLS_SHUT_WR);
    std::lock_guard<std::mutex> lock(c->Lock);
    if (outToken && !c->Out.empty()) {
      outToken->pvBuffer = Allocate(c->Out);
      outToken->cbBuffer = static_cast<uint32_t>(c->Out.size());
    }
    c->Out.clear();
    return SEC_E_OK;
  }

  SecBuffer* in = AInput && AInput->cBuffers > 0 ? &AInput->pBuffers[0] : nullptr;
  // The token must be the first input buffer. Otherwise the call runs as if no bytes had arrived,
  // as on a first call that carries only an ALPN list.
  if (in && in->BufferType != SECBUFFER_TOKEN) in = nullptr;
  SecBuffer* extra = AInput && AInput->cBuffers > 1 ? &AInput->pBuffers[1] : nullptr;
  const uint8_t* data = in ? static_cast<const uint8_t*>(in->pvBuffer) : nullptr;
  const size_t size = in && data ? in->cbBuffer : 0;
  size_t consumed = 0;
  bool fed = false;

  std::unique_lock<std::mutex> lock(c->Lock);
  // The helper thread sleeps in RetrieveCertificate and is simply woken. In phNeedInput it stays
  // asleep until the loop below has a whole record for it.
  if (c->Phase == TContext::phNeedCredentials) {
    c->Phase = TContext::phRunning;
    c->Changed.notify_all();
  } else if (c->Phase == TContext::phIdle || c->Phase == TContext::phDone) {
    // Assigning to a std::thread that is still joinable would end the program, so an earlier
    // worker is joined first.
    if (c->Worker.joinable()) {
      lock.unlock();
      c->Worker.join();
      lock.lock();
    }
    // A new handshake (the first one, or a renegotiation the server asked for).
    c->Phase = TContext::phRunning;
    // Each handshake may ask for a certificate once, so the mark of the previous one is cleared,
    // as are its leftover input bytes.
    c->CredentialsAsked = false;
    c->In.clear();
    c->InPos = 0;
    // Lock is still held here, so the new thread stops at its first line until the wait below
    // releases it. WorkerId is thus set before Pull can compare against it.
    c->Worker = std::thread([c] {
      {
        std::lock_guard<std::mutex> l(c->Lock);
        c->WorkerId = std::this_thread::get_id();
      }
      RunHandshake(c);
    });
  }
  SECURITY_STATUS status = SEC_E_OK;
  // Each round waits for the helper thread to stop, then either feeds it one more record or leaves
  // with a status.
  for (;;) {
    c->Changed.wait(lock, [c] { return c->Phase != TContext::phRunning; });
    if (c->Phase == TContext::phNeedInput) {
      size_t rec = WholeRecord(data + consumed, size - consumed);
      if (rec == SIZE_MAX) {
        status = SEC_E_ILLEGAL_MESSAGE;
        break;
      }
      if (rec == 0) {
        // Suppose 300 bytes arrive and the first record takes 200. It is fed, the partial rest
        // cannot be, and the result is SEC_I_CONTINUE_NEEDED with 100 bytes extra. Had the first
        // record itself been cut off, the result would be SEC_E_INCOMPLETE_MESSAGE. A call without
        // input gives SEC_I_CONTINUE_NEEDED, as only output was due.
        status = !fed && size > 0 ? SEC_E_INCOMPLETE_MESSAGE : SEC_I_CONTINUE_NEEDED;
        break;
      }
      // Copied, because the helper thread may still read the record after this call has returned
      // and the caller has reused its buffer.
      c->In.assign(data + consumed, data + consumed + rec);
      c->InPos = 0;
      consumed += rec;
      fed = true;
      c->Phase = TContext::phRunning;
      c->Changed.notify_all();
      continue;
    }
    if (c->Phase == TContext::phNeedCredentials) {
      // The helper thread stays in its wait; the next call resumes it, with or without new
      // credentials.
      status = SEC_I_INCOMPLETE_CREDENTIALS;
      break;
    }
    // Done.
    lock.unlock();
    // After the join Worker is no longer joinable, which the shutdown branch above takes as the
    // sign that no handshake is running.
    c->Worker.join();
    lock.lock();
    if (c->HandshakeResult == 0) {
      c->Established = true;
      status = SEC_E_OK;
    } else {
      status = MapError(c->HandshakeResult);
    }
    // Back to phIdle after success and failure alike, so a later call starts a new handshake.
    c->Phase = TContext::phIdle;
    break;
  }
  // Done for error statuses as well, so an alert that GnuTLS wrote about the failure can still
  // reach the server. The caller frees the token with FreeContextBuffer.
  if (outToken && !c->Out.empty()) {
    outToken->pvBuffer = Allocate(c->Out);
    outToken->cbBuffer = static_cast<uint32_t>(c->Out.size());
  }
  // Cleared even when there was no token buffer; otherwise these bytes would come out again with a
  // later call.
  c->Out.clear();
  if (extra) {
    // The unread bytes are the last cbBuffer bytes of the input, and the caller must pass them in
    // again. For an incomplete message nothing was consumed, so the count is 0 and the caller
    // keeps its whole buffer and appends to it.
    if (status != SEC_E_INCOMPLETE_MESSAGE && consumed < size) {
      extra->BufferType = SECBUFFER_EXTRA;
      extra->cbBuffer = static_cast<uint32_t>(size - consumed);
    } else {
      extra->cbBuffer = 0;
    }
  }
  return status;
}

SECURITY_STATUS DeleteSecurityContext(CtxtHandle* AContext) {
  TContext* c = ContextOf(AContext);
  if (!c) return SEC_E_INVALID_HANDLE;
  DestroyContext(c);
  AContext->dwLower = 0;
  return SEC_E_OK;
}

// Accepts only the shutdown token and merely records it. The alert itself is produced by the next
// InitializeSecurityContext call.
SECURITY_STATUS ApplyControlToken(CtxtHandle* AContext, SecBufferDesc* AInput) {
  TContext* c = ContextOf(AContext);
  if (!c) return SEC_E_INVALID_HANDLE;
  SecBuffer* b = AInput && AInput->cBuffers > 0 ? &AInput->pBuffers[0] : nullptr;
  if (!b || !b->pvBuffer || b->cbBuffer < 4) return SEC_E_INVALID_TOKEN;
  uint32_t type;
  // Copied bytewise because the caller's buffer need not be aligned for a 32-bit read.
  std::memcpy(&type, b->pvBuffer, 4);
  if (type != SCHANNEL_SHUTDOWN) return SEC_E_UNSUPPORTED_FUNCTION;
  std::lock_guard<std::mutex> lock(c->Lock);
  c->ShutdownAsked = true;
  return SEC_E_OK;
}

uint32_t ProtocolBit(gnutls_protocol_t AVersion) {
  switch (AVersion) {
    case GNUTLS_TLS1_0:
      return SP_PROT_TLS1_0_CLIENT;
    case GNUTLS_TLS1_1:
      return SP_PROT_TLS1_1_CLIENT;
    case GNUTLS_TLS1_2:
      return SP_PROT_TLS1_2_CLIENT;
    case GNUTLS_TLS1_3:
      return SP_PROT_TLS1_3_CLIENT;
    default:
      return 0;
  }
}

// Answers from the live GnuTLS session. Stream sizes and connection info are refused before the
// first handshake has completed, since nothing has been negotiated by then.
SECURITY_STATUS QueryContextAttributes(CtxtHandle* AContext, uint32_t AAttribute, void* ABuffer) {
  TContext* c = ContextOf(AContext);
  if (!c || !ABuffer) return SEC_E_INVALID_HANDLE;
  gnutls_session_t s = c->Session;
  switch (AAttribute) {
    case SECPKG_ATTR_STREAM_SIZES: {
      if (!c->Established) return SEC_E_INVALID_HANDLE;
      auto* sizes = static_cast<TSecPkgContextStreamSizes*>(ABuffer);
      sizes->cbHeader = kRecordHeader;
      sizes->cbTrailer = static_cast<uint32_t>(G().gnutls_record_overhead_size(s)) + 256;
      // The same limit that EncryptMessage checks, so a caller that splits its data by this value
      // is not turned away for size.
      sizes->cbMaximumMessage = static_cast<uint32_t>(G().gnutls_record_get_max_size(s));
      sizes->cBuffers = 4;
      sizes->cbBlockSize = 16;
      return SEC_E_OK;
    }
    case SECPKG_ATTR_APPLICATION_PROTOCOL: {
      auto* a = static_cast<TSecPkgContext_ApplicationProtocol*>(ABuffer);
      std::memset(a, 0, sizeof *a);
      gnutls_datum_t p{nullptr, 0};
      a->ProtoNegoExt = 2;
      // The size must fit the one-byte ProtocolIdSize field, hence the limit of 255.
      if (G().gnutls_alpn_get_selected_protocol(s, &p) == 0 && p.size > 0 && p.size < 256) {
        a->ProtoNegoStatus = 1;
        a->ProtocolIdSize = static_cast<uint8_t>(p.size);
        std::memcpy(a->ProtocolId, p.data, p.size);
      } else {
        a->ProtoNegoStatus = 2;  // no protocol agreed
      }
      return SEC_E_OK;
    }
    case SECPKG_ATTR_CONNECTION_INFO: {
      if (!c->Established) return SEC_E_INVALID_HANDLE;
      auto* info = static_cast<TSecPkgContext_ConnectionInfo*>(ABuffer);
      std::memset(info, 0, sizeof *info);
      info->dwProtocol = ProtocolBit(G().gnutls_protocol_get_version(s));
      const gnutls_cipher_algorithm_t cipher = G().gnutls_cipher_get(s);
      // GnuTLS gives the key size in bytes: 32 for AES-256 becomes 256 bits.
      const size_t bits = G().gnutls_cipher_get_key_size(cipher) * 8;
      info->dwCipherStrength = static_cast<uint32_t>(bits);
      switch (cipher) {
        case GNUTLS_CIPHER_AES_128_GCM:
        case GNUTLS_CIPHER_AES_128_CBC:
        case GNUTLS_CIPHER_AES_128_CCM:
          info->aiCipher = 0x660E;
          break;
        case GNUTLS_CIPHER_AES_256_GCM:
        case GNUTLS_CIPHER_AES_256_CBC:
        case GNUTLS_CIPHER_AES_256_CCM:
          info->aiCipher = 0x6610;
          break;
        case GNUTLS_CIPHER_3DES_CBC:
          info->aiCipher = 0x6603;
          break;
        default:
          info->aiCipher = 0;
      }
      gnutls_mac_algorithm_t mac = G().gnutls_mac_get(s);
      gnutls_digest_algorithm_t hash = GNUTLS_DIG_UNKNOWN;
      if (mac == GNUTLS_MAC_SHA1) hash = GNUTLS_DIG_SHA1;
      if (mac == GNUTLS_MAC_SHA256) hash = GNUTLS_DIG_SHA256;
      if (mac == GNUTLS_MAC_SHA384) hash = GNUTLS_DIG_SHA384;
      // An AEAD cipher has no separate MAC hash, so none of the tests above matches and the hash
      // of the key derivation is reported instead.
      if (hash == GNUTLS_DIG_UNKNOWN) hash = G().gnutls_prf_hash_get(s);  // AEAD suites
      switch (hash) {
        case GNUTLS_DIG_SHA1:
          info->aiHash = 0x8004, info->dwHashStrength = 160;
          break;
        case GNUTLS_DIG_SHA256:
          info->aiHash = 0x800C, info->dwHashStrength = 256;
          break;
        case GNUTLS_DIG_SHA384:
          info->aiHash = 0x800D, info->dwHashStrength = 384;
          break;
        case GNUTLS_DIG_SHA512:
          info->aiHash = 0x800E, info->dwHashStrength = 512;
          break;
        default:
          break;
      }
      const gnutls_kx_algorithm_t kx = G().gnutls_kx_get(s);
      const gnutls_group_t group = G().gnutls_group_get(s);
      // The group test is needed for TLS 1.3, where the finite-field exchange shows in the
      // negotiated group and not in the key exchange value.
      if (kx == GNUTLS_KX_DHE_RSA || kx == GNUTLS_KX_DHE_DSS ||
          (group >= GNUTLS_GROUP_FFDHE2048 && group <= GNUTLS_GROUP_FFDHE8192)) {
        info->aiExch = 0xAA02;  // CALG_DH_EPHEM
        info->dwExchStrength = static_cast<uint32_t>(G().gnutls_dh_get_prime_bits(s));
      } else if (kx == GNUTLS_KX_RSA) {
        info->aiExch = 0xA400;  // CALG_RSA_KEYX
      } else {
        info->aiExch = 0xAE06;  // CALG_ECDH_EPHEM (TLS 1.3 reports no key exchange of its own)
        const gnutls_ecc_curve_t curve = G().gnutls_ecc_curve_get(s);
        info->dwExchStrength = static_cast<uint32_t>(G().gnutls_ecc_curve_get_size(curve) * 8);
        // The curve size counts whole bytes, so X25519 would come out as 32 * 8 = 256; its usual
        // strength figure of 255 is set explicitly.
        if (group == GNUTLS_GROUP_X25519) info->dwExchStrength = 255;
      }
      return SEC_E_OK;
    }
    case SECPKG_ATTR_REMOTE_CERT_CONTEXT: {
      unsigned count = 0;
      const gnutls_datum_t* certs = G().gnutls_certificate_get_peers(s, &count);
      PCCERT_CONTEXT cert = certs ? gnutls_bind::NewPeerCertificate(certs, count) : nullptr;
      if (!cert) return SEC_E_CERT_UNKNOWN;
      *static_cast<PCCERT_CONTEXT*>(ABuffer) = cert;
      return SEC_E_OK;
    }
    case SECPKG_ATTR_ISSUER_LIST_EX: {
      std::lock_guard<std::mutex> lock(c->Lock);
      // Rebuilt from the last certificate request. The list handed out belongs to the context and
      // holds only until the next issuer query, the next certificate request or the end of the
      // context.
      c->IssuerBlobs.clear();
      for (auto& i : c->Issuers)
        c->IssuerBlobs.push_back({static_cast<uint32_t>(i.size()), i.data()});
      auto* list = static_cast<SecPkgContext_IssuerListInfoEx*>(ABuffer);
      list->cIssuers = static_cast<uint32_t>(c->IssuerBlobs.size());
      list->aIssuers = c->IssuerBlobs.empty() ? nullptr : c->IssuerBlobs.data();
      return SEC_E_OK;
    }
    default:
      return SEC_E_UNSUPPORTED_FUNCTION;
  }
}

SECURITY_STATUS FreeContextBuffer(void* ABuffer) {
  // Matches the malloc in Allocate; a null pointer is allowed.
  std::free(ABuffer);
  return SEC_E_OK;
}

// One record from the plaintext in the DATA buffer, written back over the
// header, data and trailer buffers.
SECURITY_STATUS EncryptMessage(CtxtHandle* AContext, uint32_t, SecBufferDesc* AMessage, uint32_t) {
  TContext* c = ContextOf(AContext);
  if (!c || !c->Established) return SEC_E_INVALID_HANDLE;
  SecBuffer* header = FindBuffer(AMessage, SECBUFFER_STREAM_HEADER);
  SecBuffer* body = FindBuffer(AMessage, SECBUFFER_DATA);
  SecBuffer* trailer = FindBuffer(AMessage, SECBUFFER_STREAM_TRAILER);
  if (!header || !body || !trailer || header->cbBuffer < kRecordHeader) return SEC_E_INVALID_TOKEN;
  // Larger plaintext would not fit one record, and GnuTLS would send only part of it.
  if (body->cbBuffer > G().gnutls_record_get_max_size(c->Session)) return SEC_E_BUFFER_TOO_SMALL;
  {
    std::lock_guard<std::mutex> lock(c->Lock);
    // Out must hold nothing but the new record, because the split below works by position from its
    // first byte.
    c->Out.clear();
  }
  // Runs without Lock, which Push takes while it appends the finished record to Out.
  ssize_t r = G().gnutls_record_send(c->Session, body->pvBuffer, body->cbBuffer);
  Bytes out;
  {
    std::lock_guard<std::mutex> lock(c->Lock);
    out.swap(c->Out);
  }
  if (r < 0 || static_cast<size_t>(r) != body->cbBuffer) return MapError(static_cast<int>(r));
  const size_t room = size_t(header->cbBuffer) + body->cbBuffer + trailer->cbBuffer;
  if (out.size() < kRecordHeader + body->cbBuffer || out.size() > room)
    return SEC_E_BUFFER_TOO_SMALL;
  auto* h = static_cast<uint8_t*>(header->pvBuffer);
  auto* d = static_cast<uint8_t*>(body->pvBuffer);
  auto* t = static_cast<uint8_t*>(trailer->pvBuffer);
  std::memcpy(h, out.data(), kRecordHeader);
  std::memcpy(d, out.data() + kRecordHeader, body->cbBuffer);
  // The record is split by length, not by meaning. If 100 bytes of plaintext become a 129-byte
  // record, 5 go to the header, 100 to the data buffer and 24 to the trailer. The three parts must
  // be sent in that order.
  const size_t rest = out.size() - kRecordHeader - body->cbBuffer;
  std::memcpy(t, out.data() + kRecordHeader + body->cbBuffer, rest);
  header->cbBuffer = kRecordHeader;
  trailer->cbBuffer = static_cast<uint32_t>(rest);
  return SEC_E_OK;
}

// One record out of the DATA buffer, decrypted in place.
SECURITY_STATUS DecryptMessage(CtxtHandle* AContext, SecBufferDesc* AMessage, uint32_t,
                               uint32_t* AQOP) {
  TContext* c = ContextOf(AContext);
  if (AQOP) *AQOP = 0;
  // Four buffers are required because a result can need all of them: header, data, trailer and
  // extra.
  if (!c || !c->Established || !AMessage || AMessage->cBuffers < 4) return SEC_E_INVALID_HANDLE;
  SecBuffer* b = AMessage->pBuffers;
  if (b[0].BufferType != SECBUFFER_DATA || !b[0].pvBuffer) return SEC_E_INVALID_TOKEN;
  auto* data = static_cast<uint8_t*>(b[0].pvBuffer);
  const size_t size = b[0].cbBuffer;
  const size_t rec = WholeRecord(data, size);
  if (rec == SIZE_MAX) return SEC_E_ILLEGAL_MESSAGE;
  if (rec == 0) {
    b[1].BufferType = SECBUFFER_MISSING;
    // Tells the caller how much more to read. With fewer than 5 bytes present only the rest of the
    // header is known to be missing; with 200 bytes of a 261-byte record it is 61.
    b[1].cbBuffer = static_cast<uint32_t>(
        size < kRecordHeader ? kRecordHeader - size
                             : kRecordHeader + (size_t(data[3]) << 8 | data[4]) - size);
    return SEC_E_INCOMPLETE_MESSAGE;
  }
  {
    std::lock_guard<std::mutex> lock(c->Lock);
    // Only this one record is offered to GnuTLS; bytes behind it are left to the caller as
    // SECBUFFER_EXTRA.
    c->In.assign(data, data + rec);
    c->InPos = 0;
  }
  tDropOut = true;
  Bytes plain(kMaxRecordBody);
  // Decrypts into a separate buffer. This is the caller's thread, so once the record is used up
  // Pull reports EAGAIN instead of waiting.
  ssize_t r = G().gnutls_record_recv(c->Session, plain.data(), plain.size());
  tDropOut = false;
  {
    std::lock_guard<std::mutex> lock(c->Lock);
    // Nothing of this record may be left for a later read.
    c->In.clear();
    c->InPos = 0;
  }
  // The caller's descriptors are reset first, so the fourth stays SECBUFFER_EMPTY when no bytes
  // follow the record.
  for (int i = 1; i < 4; ++i) {
    b[i].BufferType = SECBUFFER_EMPTY;
    b[i].cbBuffer = 0;
    b[i].pvBuffer = nullptr;
  }
  b[0].BufferType = SECBUFFER_STREAM_HEADER;
  b[0].cbBuffer = kRecordHeader;
  SECURITY_STATUS status = SEC_E_OK;
  size_t n = 0;
  if (r > 0) {
    n = static_cast<size_t>(r);
    std::memcpy(data + kRecordHeader, plain.data(), n);  // never longer than the ciphertext
  } else if (r == 0) {
    status = SEC_I_CONTEXT_EXPIRED;  // the peer's close_notify
  } else if (r == GNUTLS_E_REHANDSHAKE) {
    // The caller answers with InitializeSecurityContext, which starts a new handshake on the same
    // session.
    status = SEC_I_RENEGOTIATE;
  } else if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED ||
             r == GNUTLS_E_WARNING_ALERT_RECEIVED || r == GNUTLS_E_GOT_APPLICATION_DATA) {
    status = SEC_E_OK;  // a record without data for the caller (a ticket, a warning)
  } else if (r == GNUTLS_E_DECRYPTION_FAILED) {
    status = SEC_E_DECRYPT_FAILURE;
  } else if (r == GNUTLS_E_REAUTH_REQUEST) {
    status = SEC_E_UNSUPPORTED_FUNCTION;
  } else {
    status = SEC_E_ILLEGAL_MESSAGE;
  }
  // Set for every status, with length 0 when no plaintext came out, so a caller can step over the
  // record in the same way each time.
  b[1].BufferType = SECBUFFER_DATA;
  b[1].pvBuffer = data + kRecordHeader;
  b[1].cbBuffer = static_cast<uint32_t>(n);
  b[2].BufferType = SECBUFFER_STREAM_TRAILER;
  b[2].pvBuffer = data + kRecordHeader + n;
  // Covers all that remains of the record. For 129 bytes that held 100 of plaintext, this is 129 -
  // 5 - 100 = 24.
  b[2].cbBuffer = static_cast<uint32_t>(rec - kRecordHeader - n);
  if (rec < size) {
    b[3].BufferType = SECBUFFER_EXTRA;
    b[3].pvBuffer = data + rec;
    b[3].cbBuffer = static_cast<uint32_t>(size - rec);
  }
  return status;
}

// Filled by position, so the order must match the members of SecurityFunctionTableW.
SecurityFunctionTableW GTable = {
    1,
    AcquireCredentialsHandle,
    FreeCredentialsHandle,
    InitializeSecurityContext,
    DeleteSecurityContext,
    ApplyControlToken,
    QueryContextAttributes,
    FreeContextBuffer,
    EncryptMessage,
    DecryptMessage,
};

}  // namespace

// Entry point that hands out the table. The table is static and must not be freed; null means the
// GnuTLS library could not be loaded.
SecurityFunctionTableW* InitSecurityInterfaceW() {
  try {
    G();
  } catch (...) {
    return nullptr;
  }
  return &GTable;
}

// Looks up an export by name as GetProcAddress would. Only the table's entry point is known here,
// since the other calls are reached through the table; any other name, or null, gives null.
void* kztSecur32GetProcAddress(const char* AName) {
  if (AName && std::strcmp(AName, "InitSecurityInterfaceW") == 0)
    return reinterpret_cast<void*>(&InitSecurityInterfaceW);
  return nullptr;
}

}  // namespace kzt
