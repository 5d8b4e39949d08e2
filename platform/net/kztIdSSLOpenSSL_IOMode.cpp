// IO mode, for event engines: the caller hands ciphertext in and gets
// plaintext back, and the ciphertext the session makes leaves through the
// socket's events.
#include "platform/net/kztIdSSLOpenSSL.h"
#include "platform/net/kztIdSSLOpenSSL_Calls.h"

#include <climits>

namespace kzt {

using namespace ossl;

// Drives a TLS session for a caller that owns the transport. Ciphertext enters through FeedInput,
// the session is advanced under the parent's guard, DrainOutput collects what it wrote, and the
// bytes leave through OnSSLIO_HandShake or OnSSLIO_Write. Handshake bytes come here until
// FIOSSL_HandShake is set; from then on RecvIO decrypts and SendIO encrypts. Plaintext that
// arrived with the last handshake message is delivered after the handshake output, so a reply from
// the read handler is handed over behind it.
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
      plain = ReadAfterHandshake();
      TIdBytes more = DrainOutput();  // session tickets and the like
      output.insert(output.end(), more.begin(), more.end());
    }
  }
  if (!output.empty() && OnSSLIO_HandShake) OnSSLIO_HandShake(this, output);
  if (FIOSSL_HandShake) ReportCipher();
  if (!plain.empty() && OnSSLIO_Read) OnSSLIO_Read(this, plain);
}

// Runs with the guard held by DoIOSSL_HandShake. Reads until the session has nothing more to give,
// so the result may be empty; a close_notify ends the loop quietly, other fatal results throw.
TIdBytes TIdSSLSocket::ReadAfterHandshake() {
  const TkztOpenSSLFunctions& f = F();
  // Application data that came with the last handshake message.
  TIdBytes plain(4096);
  size_t total = 0;
  for (;;) {
    ClearErrors(f);
    const int n = f.p_SSL_read(FSSL, plain.data() + total,
                               static_cast<int>(std::min<size_t>(plain.size() - total, INT_MAX)));
    if (n > 0) {
      total += static_cast<size_t>(n);
      // Growing past the half mark keeps room for the next read: 3000 bytes in the first 4096
      // exceed 2048, so the buffer becomes 8192. A full buffer would otherwise turn the next read
      // into one of length zero.
      if (total > plain.size() / 2) plain.resize(plain.size() + 4096);
      continue;
    }
    if (IsFatalError(n)) {
      // IsFatalError counts a clean close as fatal, so it is sorted out here.
      if (f.p_SSL_get_error(FSSL, n) == SSL_ERROR_ZERO_RETURN) break;
      throw EIdException("SSL library internal error.");
    }
    break;
  }
  plain.resize(total);
  return plain;
}

ptrdiff_t TIdSSLSocket::RecvIO(const TIdBytes& ACiphertext, TIdBytes& AOutput) {
  return RecvIO(ACiphertext.data(), ACiphertext.size(), AOutput);
}

// Returns the number of plaintext bytes in AOutput, 0 when there are none, or -1 on failure with
// AOutput emptied. After a 0, WantsInput tells an incomplete record (true) from the peer's close
// (false).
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
      // With a 4096-byte buffer and 5000 bytes of plaintext, the first read fills it, the buffer
      // grows to 8192, the second read adds 904 and the WANT_READ branch trims it to 5000.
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
      // The counter spans the whole call: 15 retries are allowed, and the 16th such result is
      // treated as a failure.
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
  // ABuffer is both source and destination, so the ciphertext is copied before the buffer is
  // reused for plaintext.
  const TIdBytes incoming = ABuffer;
  ABuffer.assign(4096, 0);
  return RecvIO(incoming, ABuffer);
}

// Returns the count of plaintext bytes taken, not the larger ciphertext count. An error replaces
// that count with a negative value, a closed session with 0.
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
      // ALength - left is what has been written so far, so each round resumes right behind it.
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

}  // namespace kzt
