// The client handshake: the credential records for the Windows version,
// the first token with the ALPN list, the token loop with its client
// certificate choices, and the record sizes once the channel stands.
#include "io/kztSSL_SChannel.h"
#include "io/kztSSL_SChannel_Calls.h"

#include <cstring>

namespace kzt {

using namespace schannel;

// Reads the record CredentialsPtr selects, so SetCredentialRecords must have run. AHandle is a
// parameter so that kztSSLConnect can fill the channel's own handle while AttachAndReacquire tries
// a fresh one beside the old.
SECURITY_STATUS schannel::AcquireCredentials(TSSLInfo* AInfo, CredHandle& AHandle) {
  return T(AInfo).AcquireCredentialsHandleW(nullptr, "Microsoft Unified Security Protocol Provider",
                                            SECPKG_CRED_OUTBOUND, nullptr, AInfo->CredentialsPtr,
                                            nullptr, nullptr, &AHandle, nullptr);
}

namespace {

// Sizes both buffers for one whole record: header, largest message and trailer. It runs last in
// kztSSLConnect because the sizes are known only once the handshake is complete.
bool kztSSLQueryStreamSizes(TSSLInfo* AInfo) {
  SECURITY_STATUS s = T(AInfo).QueryContextAttributesW(&AInfo->Context, SECPKG_ATTR_STREAM_SIZES,
                                                       &AInfo->BuffSizes);
  if (s != SEC_E_OK) {
    kztSSLErrorCode = AInfo->Error;
    kztSSLErrorText = "QueryContextAttributes(SECPKG_ATTR_STREAM_SIZES) returns " +
                      kztSSLHex8(static_cast<uint32_t>(s));
    return false;
  }
  const size_t size = size_t(AInfo->BuffSizes.cbHeader) + AInfo->BuffSizes.cbMaximumMessage +
                      AInfo->BuffSizes.cbTrailer;
  // Bytes that arrived behind the last handshake token are still in RecvBuffer, so it must not
  // shrink below RecvCount. With a record size of 100 and 130 bytes waiting it stays at 130; a
  // resize to 100 would cut off 30 bytes of data.
  AInfo->RecvBuffer.resize(std::max(size, static_cast<size_t>(AInfo->RecvCount)));
  AInfo->SendBuffer.resize(size);
  AInfo->DataCount = 0;
  AInfo->DataStart = 0;
  return true;
}

// The credential records for the Windows version: version 4 with the
// enabled protocols and the cipher list on older systems, version 5 with
// its TLS parameters on newer ones.
void SetCredentialRecords(TSSLInfo* AInfo) {
  if (kztIsLegacyWindows()) {
    AInfo->CredentialsLegacy = SCHANNEL_CRED{};
    SCHANNEL_CRED& c = AInfo->CredentialsLegacy;
    c.dwVersion = SCHANNEL_CRED_VERSION;
    switch (AInfo->Version) {
      case tlsUndefined:
        // This mask is the union of the three below: 0xF0 | 0x300 | 0xC00 = 0xFF0.
        c.grbitEnabledProtocols = 0xFF0;
        break;
      case tls1_0:
        c.grbitEnabledProtocols = 0xF0;
        break;
      case tls1_1:
        c.grbitEnabledProtocols = 0x300;
        break;
      // In this branch tls1_3 enables the same protocols as tls1_2.
      case tls1_2:
      case tls1_3:
        c.grbitEnabledProtocols = 0xC00;
        break;
    }
    // Manual validation means SChannel does not judge the server's certificate during the
    // handshake; kztSSLVerifyServerCertificate does so afterwards when CertVerify is set. The
    // other flag keeps SChannel from picking a client certificate by itself, which leaves the
    // choice to AnswerCertificateRequest.
    c.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
    AInfo->Algorithms.clear();
    if (!AInfo->CipherList.empty()) {
      TStringList names;
      names.Delimiter = ':';
      names.StrictDelimiter = true;
      names.SetDelimitedText(AInfo->CipherList);
      // Names for which kztSSLCipherId gives 0 are skipped. If no name is left, the record's
      // algorithm list stays unset and the system's defaults apply.
      for (int i = 0; i < names.Count(); ++i)
        if (ALG_ID id = kztSSLCipherId(names[i])) AInfo->Algorithms.push_back(id);
      if (!AInfo->Algorithms.empty()) {
        // The record only points into Algorithms. That vector is a field of the channel because
        // AttachAndReacquire reads the same record again later, and it must not be changed while
        // the record is in use.
        c.palgSupportedAlgs = AInfo->Algorithms.data();
        c.cSupportedAlgs = static_cast<uint32_t>(AInfo->Algorithms.size());
      }
    }
    AInfo->CredentialsPtr = &AInfo->CredentialsLegacy;
  } else {
    AInfo->Credentials = SCH_CREDENTIALS{};
    AInfo->Credentials.dwVersion = SCH_CREDENTIALS_VERSION;
    AInfo->Credentials.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
    AInfo->TlsParameters = TLS_PARAMETERS{};
    AInfo->TlsParameters.dwFlags = 0x18;
    AInfo->Credentials.cTlsParameters = 1;
    AInfo->Credentials.pTlsParameters = &AInfo->TlsParameters;
    AInfo->CredentialsPtr = &AInfo->Credentials;
  }
}

// The server asks for a client certificate: the one named by hash, else the
// PFX file, else one whose issuer the server accepts. False stops the
// handshake.
bool AnswerCertificateRequest(TSSLInfo* AInfo) {
  // The first source that is configured decides alone: a hash that is not found stops the
  // handshake and does not fall back to the PFX file.
  if (!AInfo->CertHash.empty()) return kztSSLUseCertificateByHash(AInfo);
  if (!AInfo->CertFile.empty())
    return kztSSLUseCertificateFromPFX(AInfo, AInfo->CertFile, AInfo->CertFilePassword);
  kztSSLUseCertificateByIssuers(AInfo);  // its result does not stop the handshake
  return true;
}

}  // namespace

// ---- The channel -------------------------------------------------------------------

int kztSSLHandshakeLoop(TSSLInfo* AInfo, bool ARead) {
  // Each round hands the received bytes to SChannel, sends the token it answers with and acts on
  // the status. Returns 0 once the context is complete and a negative value on failure. With ARead
  // false the first round works on what RecvBuffer already holds.
  bool read = ARead;
  for (int round = 0; round < kztSSLHandshakeMaxRounds; ++round) {
    if (read) {
      int n = kztSSLReceive(AInfo);
      if (n == 0) {
        kztSSLErrorCode = 0;
        kztSSLErrorText = "The server closed the connection during the TLS handshake.";
        return -1;
      }
      if (n < 0) return n;
      read = false;
    }
    // SChannel uses the empty second buffer to report bytes it did not consume, by turning it into
    // SECBUFFER_EXTRA with their count.
    SecBuffer inBuffers[2] = {
        {static_cast<uint32_t>(AInfo->RecvCount), SECBUFFER_TOKEN, AInfo->RecvBuffer.data()},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc in{SECBUFFER_VERSION, 2, inBuffers};
    SecBuffer outBuffer{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc out{SECBUFFER_VERSION, 1, &outBuffer};
    uint32_t attrs = 0;
    SECURITY_STATUS s = T(AInfo).InitializeSecurityContextW(
        &AInfo->CredentialsHandle, &AInfo->Context, nullptr, ISC_REQ_FLAGS_CLIENT, 0,
        SECURITY_NATIVE_DREP, &in, 0, nullptr, &out, &attrs, nullptr);
    // The token goes out before the status is looked at, so one that accompanies a failure, such
    // as an alert, still reaches the server.
    if (!kztSSLSendToken(AInfo, outBuffer)) return -1;
    // The unused bytes are the tail of what was received and move to the front for the next call.
    // With RecvCount 1500 and 200 left over, bytes 1300 to 1499 move to 0 and RecvCount becomes
    // 200. The ranges can overlap, hence memmove.
    if (inBuffers[1].BufferType == SECBUFFER_EXTRA && inBuffers[1].cbBuffer > 0) {
      const uint32_t n = inBuffers[1].cbBuffer;
      std::memmove(AInfo->RecvBuffer.data(),
                   AInfo->RecvBuffer.data() + AInfo->RecvCount - static_cast<int32_t>(n), n);
      AInfo->RecvCount = static_cast<int32_t>(n);
    } else if (s != SEC_E_INCOMPLETE_MESSAGE) {
      AInfo->RecvCount = 0;
    }
    // Must come before the test for s < 0, because SEC_E_INCOMPLETE_MESSAGE is itself negative and
    // would otherwise end the handshake.
    if (s == SEC_E_INCOMPLETE_MESSAGE || s == SEC_I_CONTINUE_NEEDED) {
      read = true;
      continue;
    }
    // read stays false: the next round calls InitializeSecurityContext again with the credentials
    // as they now are, without waiting for the server.
    if (s == SEC_I_INCOMPLETE_CREDENTIALS) {
      if (!AnswerCertificateRequest(AInfo)) return -1;
      continue;
    }
    if (s < 0) {
      kztSSLErrorCode = AInfo->Error;
      kztSSLErrorText = "InitializeSecurityContext returns " + kztSSLHex8(static_cast<uint32_t>(s));
      return -1;
    }
    // Any other status that is not negative goes round again without a receive; the limit on
    // rounds keeps that from going on forever.
    if (s == SEC_E_OK) return 0;
  }
  kztSSLErrorCode = 0;
  kztSSLErrorText = "InitializeSecurityContext: the handshake took more than " +
                    std::to_string(kztSSLHandshakeMaxRounds) + " rounds";
  return -1;
}

// Takes the channel from credentials to a usable stream, and any step that fails ends it with
// false. Nothing is freed here except an unsent token: Init records what exists by then, and
// kztSSLInit closes the channel on failure.
bool kztSSLConnect(TSSLInfo* AInfo) {
  SetCredentialRecords(AInfo);
  SECURITY_STATUS s = AcquireCredentials(AInfo, AInfo->CredentialsHandle);
  if (s != SEC_E_OK) {
    kztSSLErrorCode = static_cast<uint32_t>(s);
    kztSSLErrorText = "AcquireCredentialsHandle returns " + kztSSLHex8(static_cast<uint32_t>(s));
    return false;
  }
  AInfo->Init = iCredentials;

  std::vector<uint8_t> alpn;
  if (!kztSSLBuildALPNBuffer(AInfo->ALPNProtocols, alpn)) {
    kztSSLErrorCode = 0;
    kztSSLErrorText =
        "The ALPN protocol list is longer than " + std::to_string(kztALPNListMax) + " bytes.";
    return false;
  }
  SecBuffer alpnBuffer{static_cast<uint32_t>(alpn.size()), SECBUFFER_APPLICATION_PROTOCOLS,
                       alpn.data()};
  // Without protocols the descriptor has no buffers at all, so no ALPN extension is offered.
  SecBufferDesc alpnDesc{SECBUFFER_VERSION, alpn.empty() ? 0u : 1u,
                         alpn.empty() ? nullptr : &alpnBuffer};
  SecBuffer outBuffer{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc out{SECBUFFER_VERSION, 1, &outBuffer};
  uint32_t attrs = 0;
  // The first call has no context yet and creates it in AInfo->Context; later rounds pass that
  // context in. Servername is given here and not again in the loop.
  s = T(AInfo).InitializeSecurityContextW(
      &AInfo->CredentialsHandle, nullptr, AInfo->Servername.c_str(), ISC_REQ_FLAGS_CLIENT, 0,
      SECURITY_NATIVE_DREP, &alpnDesc, 0, &AInfo->Context, &out, &attrs, nullptr);
  // A failing call may still have created a context, so it is recorded before the status is
  // tested.
  if (AInfo->Context.dwLower) AInfo->Init |= iContext;
  // A client's first call always has a token to send, so only "continue" counts as success. The
  // token is freed here because kztSSLSendToken, which otherwise frees it, is not reached.
  if (s != SEC_I_CONTINUE_NEEDED) {
    if (outBuffer.pvBuffer) T(AInfo).FreeContextBuffer(outBuffer.pvBuffer);
    kztSSLErrorCode = static_cast<uint32_t>(s);
    kztSSLErrorText =
        "First call to InitializeSecurityContext returns " + kztSSLHex8(static_cast<uint32_t>(s));
    return false;
  }
  AInfo->Init |= iContext;
  if (!kztSSLSendToken(AInfo, outBuffer)) return false;
  AInfo->RecvBuffer.assign(65536, 0);
  AInfo->RecvCount = 0;
  const int loop = kztSSLHandshakeLoop(AInfo, true);
  // A later renegotiation runs within the reader's own bounds.
  AInfo->HandshakeBounded = false;
  if (loop < 0) return false;
  // The check comes before the channel is handed out, so no application data is sent to a server
  // that fails it.
  if (AInfo->CertVerify && !kztSSLVerifyServerCertificate(AInfo)) return false;
  return kztSSLQueryStreamSizes(AInfo);
}

// Returns a connected channel the caller owns, or nullptr with the reason in the thread's error
// values. Those are cleared first, so a failure never shows the text of an earlier one.
TSSLInfo* kztSSLInit(int ASocket, const TkztSChannelCertificate& ACertificate,
                     const std::string& AServerName, const std::string& ACipherList,
                     const TStrings* AALPNProtocols, TwsTLSVersions AVersion,
                     TIdSocketHandle* ABinding, int AHandshakeTimeoutMS) {
  kztSSLCertStatus = 0;
  kztSSLErrorCode = 0;
  kztSSLErrorText.clear();
  if (!kztSSLStartSSPI()) return nullptr;
  auto info = std::make_unique<TSSLInfo>();
  info->Table = kztSSPITable();
  info->Socket = ASocket;
  info->Binding = ABinding;
  if (AHandshakeTimeoutMS > 0) {
    // One deadline covers the whole handshake, so a server that sends a little at a time cannot
    // extend it with each receive. The steady clock keeps it unaffected by changes to the system
    // time. With 0 or less no bound is set.
    info->HandshakeBounded = true;
    info->HandshakeDeadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(AHandshakeTimeoutMS);
  }
  info->Servername = AServerName;
  info->Version = AVersion;
  info->ALPNProtocols = AALPNProtocols;
  info->CertVerify = ACertificate.VerifyCertificate;
  info->CertHash = ACertificate.CertHash;
  info->CertFile = ACertificate.CertFile;
  info->CertFilePassword = ACertificate.CertFilePassword;
  info->CertStorePath = ACertificate.CertStorePath;
  info->CertStoreName = ACertificate.CertStoreName;
  info->CipherList = ACipherList;
  bool ok;
  try {
    ok = kztSSLConnect(info.get());
  } catch (...) {
    // kztSSLClose gives up what the handshake had acquired; the unique_ptr then frees the record
    // itself.
    kztSSLClose(info.get());
    throw;
  }
  if (!ok) {
    kztSSLClose(info.get());
    // These two statuses also stop SSPI, after the channel's own handles have been closed.
    if (kztSSLErrorCode == static_cast<uint32_t>(SEC_E_ILLEGAL_MESSAGE) ||
        kztSSLErrorCode == static_cast<uint32_t>(SEC_E_INTERNAL_ERROR))
      kztSSLStopSSPI();
    return nullptr;
  }
  return info.release();
}
}  // namespace kzt
