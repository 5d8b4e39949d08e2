// What a server sends a SChannel client, fed to the security layer: the
// token loop frames records itself (incomplete, extra, oversized), and a
// session that completes decrypts the rest record by record. Nothing may
// read past the buffers it was given, and the loop always ends.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/net/kztSSL_WinSSPI.h"

using namespace kzt;

// Plays the client without a network: it opens a context for localhost, feeds it the input as the
// server's answer, and discards the tokens it would send. Unconsumed bytes stay in one buffer
// shared by the handshake and the decrypting loop, which runs only after SEC_E_OK.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SecurityFunctionTableW* t = InitSecurityInterfaceW();
  if (!t) return 0;
  SCH_CREDENTIALS cred{};
  TLS_PARAMETERS params{};
  cred.dwVersion = SCH_CREDENTIALS_VERSION;
  // With manual validation SChannel does not check the server's certificate chain itself, and it
  // looks for no default client certificate.
  cred.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
  cred.cTlsParameters = 1;
  cred.pTlsParameters = &params;
  CredHandle creds{};
  if (t->AcquireCredentialsHandleW(nullptr, "Microsoft Unified Security Protocol Provider",
                                   SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr, nullptr, &creds,
                                   nullptr) != SEC_E_OK)
    return 0;
  CtxtHandle ctx{};
  SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
  uint32_t attrs = 0;
  // No context and no input yet: this first call creates ctx, which the later calls continue.
  SECURITY_STATUS s = t->InitializeSecurityContextW(&creds, nullptr, "localhost",
                                                    ISC_REQ_FLAGS_CLIENT, 0, SECURITY_NATIVE_DREP,
                                                    nullptr, 0, &ctx, &outDesc, &attrs, nullptr);
  if (out.pvBuffer) t->FreeContextBuffer(out.pvBuffer);
  // The input arrives in pieces whose sizes the first bytes choose.
  std::vector<uint8_t> buffer;
  size_t at = 0;
  for (int round = 0; round < 64 && s == SEC_I_CONTINUE_NEEDED; ++round) {
    if (at >= size) break;
    // The length byte is not part of the stream. A value of 255 gives 1 + 55 = 56 bytes; the next
    // line cuts that to what is left, possibly 0.
    size_t piece = 1 + data[at] % 200;
    ++at;
    piece = std::min(piece, size - at);
    buffer.insert(buffer.end(), data + at, data + at + piece);
    at += piece;
    for (;;) {
      // Rebuilt for each call, because the call overwrites types and sizes to report what it left
      // unread.
      SecBuffer in[2] = {{static_cast<uint32_t>(buffer.size()), SECBUFFER_TOKEN, buffer.data()},
                         {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
      // The earlier token has been freed, so its pointer must be cleared; outDesc still points at
      // this same buffer.
      out = {0, SECBUFFER_TOKEN, nullptr};
      s = t->InitializeSecurityContextW(&creds, &ctx, nullptr, ISC_REQ_FLAGS_CLIENT, 0,
                                        SECURITY_NATIVE_DREP, &inDesc, 0, nullptr, &outDesc, &attrs,
                                        nullptr);
      if (out.pvBuffer) t->FreeContextBuffer(out.pvBuffer);
      if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
        if (in[1].cbBuffer > buffer.size()) __builtin_trap();
        // Unread bytes are the tail: with 120 buffered and 20 extra, the first 100 go and the 20
        // stay in front of the next piece.
        buffer.erase(buffer.begin(), buffer.end() - in[1].cbBuffer);
      } else if (s != SEC_E_INCOMPLETE_MESSAGE) {
        buffer.clear();
      }
      if (s == SEC_I_INCOMPLETE_CREDENTIALS) continue;  // no certificate: go on without
      break;
    }
    // A partial record is no failure: its bytes were kept, and this status lets the outer loop
    // append another piece.
    if (s == SEC_E_INCOMPLETE_MESSAGE) s = SEC_I_CONTINUE_NEEDED;
  }
  if (s == SEC_E_OK) {
    // The rest is taken without length bytes and joins whatever the handshake left unread.
    buffer.insert(buffer.end(), data + at, data + size);
    for (int round = 0; round < 64 && !buffer.empty(); ++round) {
      // DecryptMessage works in place and needs the spare entries to report header, trailer and
      // extra bytes.
      SecBuffer b[4] = {{static_cast<uint32_t>(buffer.size()), SECBUFFER_DATA, buffer.data()},
                        {0, SECBUFFER_EMPTY, nullptr},
                        {0, SECBUFFER_EMPTY, nullptr},
                        {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
      s = t->DecryptMessage(&ctx, &desc, 0, nullptr);
      if (s == SEC_E_INCOMPLETE_MESSAGE) break;
      // Staying 0 means the whole buffer was used, so the erase below empties it and the loop
      // ends.
      size_t extra = 0;
      for (auto& x : b)
        if (x.BufferType == SECBUFFER_EXTRA) extra = x.cbBuffer;
      if (extra > buffer.size()) __builtin_trap();
      buffer.erase(buffer.begin(), buffer.end() - static_cast<ptrdiff_t>(extra));
      if (s != SEC_E_OK) break;
    }
  }
  // The context goes before the credentials it was created from.
  t->DeleteSecurityContext(&ctx);
  t->FreeCredentialsHandle(&creds);
  return 0;
}
