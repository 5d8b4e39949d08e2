// Socket mode: the session moves its ciphertext over the connection's
// socket itself, so a reader never waits for the network inside OpenSSL.
#include "platform/net/kztIdSSLOpenSSL.h"
#include "platform/net/kztIdSSLOpenSSL_Calls.h"

#include <cerrno>
#include <chrono>
#include <climits>

#include "platform/net/IdSocketHandle.h"

namespace kzt {

using namespace ossl;

namespace {

using Clock = std::chrono::steady_clock;

// Runs the handshake, reads and writes of a session over a real socket. Each step works on the
// session under the parent's guard, moves the ciphertext it produced into FOutPending, releases
// the guard and then flushes the queue to the socket. Waiting for the network happens outside the
// guard, and received bytes are fed back under it. Two more locks serve the output: FSendLock
// keeps senders in order, and FOutLock covers just the queue.
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kWriteChunk = 64 * 1024;

}  // namespace

// FOutLock is held only for the append, so queueing does not wait for a send in progress.
void TIdSSLSocket::QueueOutput(TIdBytes&& ABytes) {
  if (ABytes.empty()) return;
  std::lock_guard<std::mutex> lock(FOutLock);
  FOutPending.insert(FOutPending.end(), ABytes.begin(), ABytes.end());
}

// FSendLock spans both the swap and the send: if two threads swapped first and sent later, TLS
// records could reach the peer out of order. FOutLock is free during the send, and the loop
// repeats to pick up what was queued meanwhile. Without a socket the bytes stay queued.
void TIdSSLSocket::FlushOutput() {
  if (!FSocket) return;
  std::lock_guard<std::mutex> send(FSendLock);
  for (;;) {
    TIdBytes bytes;
    {
      std::lock_guard<std::mutex> lock(FOutLock);
      bytes.swap(FOutPending);
    }
    if (bytes.empty()) return;
    FSocket->Send(bytes.data(), bytes.size());
  }
}
std::string TIdSSLSocket::HandshakeFailureText() {
  const TkztOpenSSLFunctions& f = F();
  std::string why = LastErrorText();
  // "certificate verify failed" alone does not say what was wrong with the
  // certificate: the verification's own reason follows.
  if (f.p_SSL_get_verify_result && f.p_X509_verify_cert_error_string) {
    const long verify = f.p_SSL_get_verify_result(FSSL);
    if (verify != X509_V_OK) {
      const char* reason = f.p_X509_verify_cert_error_string(verify);
      // The reason is added only if the error text does not contain it already.
      if (reason && why.find(reason) == std::string::npos)
        why += (why.empty() ? "" : ": ") + std::string(reason);
    }
  }
  return why;
}

void TIdSSLSocket::HandshakeOverSocket(bool AServer, int ATimeoutMS) {
  const TkztOpenSSLFunctions& f = F();
  // A fixed end point for the whole handshake, so a peer that trickles bytes cannot extend it. A
  // timeout of zero or less means 10000 ms.
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(ATimeoutMS > 0 ? ATimeoutMS : 10000);
  auto fail = [&](const std::string& AWhy) -> void {
    if (AServer) throw EIdOSSLAcceptError("Error accepting connection with SSL.\n" + AWhy);
    throw EIdOSSLConnectError("Error connecting with SSL.\n" + AWhy);
  };
  for (;;) {
    int r, err = SSL_ERROR_NONE;
    std::string why;
    {
      TSSLGuard guard(FParent);
      ClearErrors(f);
      r = f.p_SSL_do_handshake(FSSL);
      // The error code and text are taken under the guard, before further session calls can change
      // them.
      if (r != 1) {
        err = f.p_SSL_get_error(FSSL, r);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) why = HandshakeFailureText();
      }
      QueueOutput(DrainOutput());
    }
    FlushOutput();  // the alert too, when the handshake failed
    if (r == 1) {
      FHandshakeDone = true;
      ReportCipher();
      return;
    }
    // The output was flushed just above, so the handshake can be tried again at once.
    if (err == SSL_ERROR_WANT_WRITE) continue;
    if (err != SSL_ERROR_WANT_READ) fail(why.empty() ? "error " + std::to_string(err) : why);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !FSocket->Readable(static_cast<int>(left)))
      fail("The TLS handshake timed out.");
    uint8_t buf[kReadChunk];
    const ptrdiff_t n = FSocket->Recv(buf, sizeof buf);
    // A negative result means no data this time; the loop goes round and the deadline still
    // applies.
    if (n < 0) continue;
    if (n == 0) fail("The peer closed the connection during the TLS handshake.");
    TSSLGuard guard(FParent);
    FeedInput(buf, static_cast<size_t>(n));
  }
}
// Returns the plaintext bytes read, 0 at the end of the stream, or -1 when the socket's Recv gives
// a negative result. Plaintext already in the session is returned without touching the socket for
// more.
ptrdiff_t TIdSSLSocket::ReadSocket(uint8_t* ABuffer, size_t ALength) {
  const TkztOpenSSLFunctions& f = F();
  for (;;) {
    size_t total = 0;
    int err = SSL_ERROR_NONE;
    std::string why;
    {
      TSSLGuard guard(FParent);
      while (total < ALength) {
        ClearErrors(f);
        const int n = f.p_SSL_read(FSSL, ABuffer + total,
                                   static_cast<int>(std::min<size_t>(ALength - total, INT_MAX)));
        if (n > 0) {
          total += static_cast<size_t>(n);
          continue;
        }
        err = f.p_SSL_get_error(FSSL, n);
        if (err == SSL_ERROR_WANT_READ) FNeedMoreInput = true;
        // Read before DrainOutput, which may clear the error queue when it sends a key update.
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_ZERO_RETURN) why = LastErrorText();
        break;
      }
      // Queued while the guard is still held, so the queue keeps the order in which the session
      // made its records.
      QueueOutput(DrainOutput());
    }
    // A failed send must not cost the caller plaintext that is already decrypted, so it is passed
    // on only when nothing was read.
    try {
      FlushOutput();
    } catch (const EIdException&) {
      if (total == 0) throw;
    }
    if (total > 0) return static_cast<ptrdiff_t>(total);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
      throw EIdSocketError(EPROTO, "SSL read failed: " + why);
    // The guard is not held during Recv, so another thread can write while this one waits.
    uint8_t raw[kReadChunk];
    const ptrdiff_t n = FSocket->Recv(raw, sizeof raw);
    if (n < 0) return -1;
    if (n == 0) return 0;
    TSSLGuard guard(FParent);
    FeedInput(raw, static_cast<size_t>(n));
  }
}

void TIdSSLSocket::WriteSocket(const uint8_t* AData, size_t ALength) {
  const TkztOpenSSLFunctions& f = F();
  size_t off = 0;
  while (off < ALength) {
    // 150000 bytes go out as 65536, 65536 and 18928. The guard is released between chunks, so
    // readers get their turn.
    const size_t chunk = std::min(ALength - off, kWriteChunk);
    int n, err = SSL_ERROR_NONE;
    std::string why;
    {
      TSSLGuard guard(FParent);
      ClearErrors(f);
      n = f.p_SSL_write(FSSL, AData + off, static_cast<int>(chunk));
      if (n <= 0) {
        err = f.p_SSL_get_error(FSSL, n);
        why = LastErrorText();
      }
      QueueOutput(DrainOutput());
    }
    // Flushed before the result is checked, so an alert written by a failed call still reaches the
    // peer.
    FlushOutput();
    if (n <= 0) {
      if (err == SSL_ERROR_WANT_READ)
        throw EIdSocketError(EPROTO, "SSL write failed: the session needs a read first.");
      throw EIdSocketError(EPROTO, "SSL write failed: " + why);
    }
    off += static_cast<size_t>(n);
  }
}

// Tells whether a read may make progress without the socket. Decrypted bytes count at once;
// ciphertext in the input BIO counts only until a read has asked for more, since a partial record
// cannot be decrypted yet.
bool TIdSSLSocket::HasBufferedInput() {
  const TkztOpenSSLFunctions& f = F();
  TSSLGuard guard(FParent);
  if (!FSSL) return false;
  if (f.p_SSL_pending(FSSL) > 0) return true;
  return !FNeedMoreInput && f.p_BIO_ctrl(FInput, BIO_CTRL_PENDING, 0, nullptr) > 0;
}

}  // namespace kzt
