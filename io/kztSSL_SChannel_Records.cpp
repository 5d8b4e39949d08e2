// The channel on the wire: the socket calls under the binding's use gate,
// handshake tokens out, and the records read and written once the
// handshake is done, with the close_notify at the end.
#include "io/kztSSL_SChannel.h"
#include "io/kztSSL_SChannel_Calls.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/net/IdSocketHandle.h"

namespace kzt {

using namespace schannel;

namespace {

// ---- Socket ----------------------------------------------------------------------

// Runs ACall on the channel's socket, inside the binding's use where there
// is one, and again while it is interrupted (an interruption is not the
// peer's close). A binding closed here gives AClosed, with EBADF.
template <typename TCall>
int SocketCall(TSSLInfo* AInfo, int AClosed, int& AErrno, TCall ACall) {
  for (;;) {
    ssize_t n;
    if (AInfo->Binding) {
      TIdSocketUse use(*AInfo->Binding);
      if (!use) {
        AErrno = EBADF;
        return AClosed;
      }
      n = ACall(AInfo->Binding->Handle());
    } else {
      n = ACall(AInfo->Socket);
    }
    AErrno = n < 0 ? errno : 0;
    if (n < 0 && AErrno == EINTR) continue;
    return static_cast<int>(n);
  }
}

// A binding closed here reads as the end of the stream for the reader.
int ReceiveRaw(TSSLInfo* AInfo, uint8_t* ABuffer, size_t ALength, int& AErrno) {
  return SocketCall(AInfo, 0, AErrno,
                    [&](int AHandle) { return ::recv(AHandle, ABuffer, ALength, 0); });
}

int SendRaw(TSSLInfo* AInfo, const uint8_t* AData, size_t ALength, int& AErrno) {
  return SocketCall(AInfo, -1, AErrno,
                    [&](int AHandle) { return ::send(AHandle, AData, ALength, MSG_NOSIGNAL); });
}

// Waits for input up to the handshake's deadline; false when it passed.
// A close from another thread shuts the socket down, which ends the wait.
bool WaitForHandshakeInput(TSSLInfo* AInfo) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          AInfo->HandshakeDeadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    int r;
    if (AInfo->Binding) {
      TIdSocketUse use(*AInfo->Binding);
      if (!use) return true;  // closed here: the receive reports it
      pollfd p{AInfo->Binding->Handle(), POLLIN, 0};
      r = ::poll(&p, 1, static_cast<int>(left));
    } else {
      pollfd p{AInfo->Socket, POLLIN, 0};
      r = ::poll(&p, 1, static_cast<int>(left));
    }
    if (r > 0 || (r < 0 && errno != EINTR)) return true;
  }
}

}  // namespace

int schannel::kztSSLReceive(TSSLInfo* AInfo, bool AMayWait) {
  if (!AMayWait) {
    pollfd p{AInfo->Binding ? AInfo->Binding->Handle() : AInfo->Socket, POLLIN, 0};
    if (p.fd >= 0 && ::poll(&p, 1, 0) == 0) return kztSSLWouldBlock;
  } else if (AInfo->HandshakeBounded && !WaitForHandshakeInput(AInfo)) {
    kztSSLErrorCode = 0;
    kztSSLErrorText = "The TLS handshake timed out.";
    return -1;
  }
  const size_t room = AInfo->RecvBuffer.size() - static_cast<size_t>(AInfo->RecvCount);
  if (room == 0) {
    kztSSLErrorCode = 0;
    kztSSLErrorText = "recv: the receive buffer is full";
    return -1;
  }
  int err = 0;
  int n = ReceiveRaw(AInfo, AInfo->RecvBuffer.data() + AInfo->RecvCount, room, err);
  if (n > 0) {
    AInfo->RecvCount += n;
    return n;
  }
  AInfo->Error = static_cast<uint32_t>(err);
  kztSSLErrorCode = 0;
  kztSSLErrorText = "recv returns " + kztSSLHex8(static_cast<uint32_t>(err));
  return n;
}

int schannel::kztSSLSendData(TSSLInfo* AInfo, const uint8_t* ABuffer, int32_t ALength) {
  int32_t total = 0;
  while (total < ALength) {
    int err = 0;
    int n = SendRaw(AInfo, ABuffer + total, static_cast<size_t>(ALength - total), err);
    if (n <= 0) {
      kztSSLErrorCode = 0;
      kztSSLErrorText = "send returns " + std::to_string(err);
      return n;
    }
    total += n;
  }
  return total;
}

bool schannel::kztSSLSendToken(TSSLInfo* AInfo, SecBuffer& AOut) {
  bool ok = true;
  if (AOut.cbBuffer > 0 && AOut.pvBuffer)
    ok = kztSSLSendData(AInfo, static_cast<const uint8_t*>(AOut.pvBuffer),
                        static_cast<int32_t>(AOut.cbBuffer)) > 0;
  if (AOut.pvBuffer) T(AInfo).FreeContextBuffer(AOut.pvBuffer);
  AOut.pvBuffer = nullptr;
  AOut.cbBuffer = 0;
  return ok;
}

namespace {

// After a decrypt: the plaintext it gave joins the data buffer, and the
// bytes of the next record move to the front of the receive buffer.
void TakeDecrypted(TSSLInfo* AInfo, const SecBuffer (&ABuffers)[4]) {
  for (int i = 1; i < 4; ++i) {
    if (ABuffers[i].BufferType == SECBUFFER_DATA && ABuffers[i].cbBuffer > 0) {
      const size_t need = static_cast<size_t>(AInfo->DataCount) + ABuffers[i].cbBuffer;
      if (AInfo->DataBuffer.size() < need) AInfo->DataBuffer.resize(need);
      std::memcpy(AInfo->DataBuffer.data() + AInfo->DataCount, ABuffers[i].pvBuffer,
                  ABuffers[i].cbBuffer);
      AInfo->DataCount += static_cast<int32_t>(ABuffers[i].cbBuffer);
    } else if (ABuffers[i].BufferType == SECBUFFER_EXTRA && ABuffers[i].cbBuffer > 0) {
      const uint32_t n =
          std::min<uint32_t>(ABuffers[i].cbBuffer, static_cast<uint32_t>(AInfo->RecvBuffer.size()));
      std::memmove(AInfo->RecvBuffer.data(), ABuffers[i].pvBuffer, n);
      AInfo->RecvCount = static_cast<int32_t>(n);
    }
  }
}

int kztSSLDecrypt(TSSLInfo* AInfo) {
  if (AInfo->DataCount - AInfo->DataStart != 0) return AInfo->DataCount - AInfo->DataStart;
  AInfo->DataCount = 0;
  AInfo->DataStart = 0;
  for (;;) {
    AInfo->Error = 0;
    SECURITY_STATUS s;
    SecBuffer b[4];
    do {
      if (AInfo->RecvCount == 0 ||
          AInfo->Error == static_cast<uint32_t>(SEC_E_INCOMPLETE_MESSAGE)) {
        int n = kztSSLReceive(AInfo, !AInfo->NonBlocking);
        if (n <= 0) return n;
      }
      b[0] = {static_cast<uint32_t>(AInfo->RecvCount), SECBUFFER_DATA, AInfo->RecvBuffer.data()};
      b[1] = b[2] = b[3] = {0, SECBUFFER_EMPTY, nullptr};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
      s = T(AInfo).DecryptMessage(&AInfo->Context, &desc, 0, nullptr);
      AInfo->Error = static_cast<uint32_t>(s);
    } while (s == SEC_E_INCOMPLETE_MESSAGE);
    if (s == SEC_I_CONTEXT_EXPIRED) {
      // The server's close_notify: the orderly end of the stream.
      kztSSLErrorCode = static_cast<uint32_t>(s);
      kztSSLErrorText = "DecryptMessage returns SEC_I_CONTEXT_EXPIRED";
      AInfo->RecvCount = 0;
      return 0;
    }
    if (s == SEC_E_DECRYPT_FAILURE) {
      kztSSLErrorCode = 0;
      kztSSLErrorText = "DecryptMessage returns SEC_E_DECRYPT_FAILURE";
      return -1;
    }
    AInfo->RecvCount = 0;
    TakeDecrypted(AInfo, b);
    if (s == SEC_I_RENEGOTIATE) {
      // The handshake runs under the channel lock so that no record of the
      // writer goes out in the middle of it.
      std::lock_guard<std::mutex> lock(AInfo->ChannelLock);
      if (kztSSLHandshakeLoop(AInfo, false) < 0) return -1;
      AInfo->Error = 0;
    } else if (s != SEC_E_OK) {
      kztSSLErrorCode = static_cast<uint32_t>(s);
      kztSSLErrorText = "DecryptMessage returns " + kztSSLHex8(static_cast<uint32_t>(s));
      return -1;
    }
    if (AInfo->DataCount > 0) return AInfo->DataCount;
  }
}

}  // namespace

int kztSSLRead(TSSLInfo* AInfo, uint8_t* ABuffer, int32_t ASize) {
  int n = kztSSLDecrypt(AInfo);
  if (n <= 0) return n;
  const int32_t count = std::min(n, ASize);
  std::memcpy(ABuffer, AInfo->DataBuffer.data() + AInfo->DataStart, static_cast<size_t>(count));
  AInfo->DataStart += count;
  return count;
}

int kztSSLWrite(TSSLInfo* AInfo, const uint8_t* AData, int32_t ASize) {
  std::lock_guard<std::mutex> lock(AInfo->ChannelLock);
  int32_t total = 0;
  const TSecPkgContextStreamSizes& z = AInfo->BuffSizes;
  // Records leave in batches of up to kBatch bytes: one send for several
  // records, so a small last record does not wait behind the first one's
  // acknowledgement (Nagle) while memory stays bounded.
  constexpr size_t kBatch = 64 * 1024;
  std::vector<uint8_t>& batch = AInfo->SendBatch;
  batch.clear();
  auto flush = [&]() -> int {
    if (batch.empty()) return 1;
    int sent = kztSSLSendData(AInfo, batch.data(), static_cast<int32_t>(batch.size()));
    batch.clear();
    return sent;
  };
  while (total < ASize) {
    const uint32_t chunk =
        std::min<uint32_t>(static_cast<uint32_t>(ASize - total), z.cbMaximumMessage);
    uint8_t* buf = AInfo->SendBuffer.data();
    std::memcpy(buf + z.cbHeader, AData + total, chunk);
    SecBuffer b[4] = {{z.cbHeader, SECBUFFER_STREAM_HEADER, buf},
                      {chunk, SECBUFFER_DATA, buf + z.cbHeader},
                      {z.cbTrailer, SECBUFFER_STREAM_TRAILER, buf + z.cbHeader + chunk},
                      {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
    // The channel's Error belongs to the reading side (it tells whether a
    // record is still incomplete); a write reports through the thread's own
    // error values only.
    SECURITY_STATUS s = T(AInfo).EncryptMessage(&AInfo->Context, 0, &desc, 0);
    if (s < 0) {
      kztSSLErrorCode = static_cast<uint32_t>(s);
      kztSSLErrorText = "EncryptMessage returns " + kztSSLHex8(static_cast<uint32_t>(s));
      return -1;
    }
    const size_t record = size_t(b[0].cbBuffer) + b[1].cbBuffer + b[2].cbBuffer;
    batch.insert(batch.end(), buf, buf + record);
    total += static_cast<int32_t>(chunk);
    if (batch.size() >= kBatch || total >= ASize) {
      int sent = flush();
      if (sent <= 0) return sent;
    }
  }
  return total;
}

bool kztSSLShutdown(TSSLInfo* AInfo) {
  if (!AInfo || !(AInfo->Init & iContext) || AInfo->BuffSizes.cbMaximumMessage == 0) return false;
  // A writer stuck on a full socket or a renegotiation waiting for the
  // server holds the lock: the close then goes without close_notify rather
  // than wait for them.
  std::unique_lock<std::mutex> lock(AInfo->ChannelLock, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  uint32_t type = SCHANNEL_SHUTDOWN;
  SecBuffer tb{sizeof type, SECBUFFER_TOKEN, &type};
  SecBufferDesc td{SECBUFFER_VERSION, 1, &tb};
  if (T(AInfo).ApplyControlToken(&AInfo->Context, &td) != SEC_E_OK) return false;
  SecBuffer outBuffer{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc out{SECBUFFER_VERSION, 1, &outBuffer};
  uint32_t attrs = 0;
  SECURITY_STATUS s = T(AInfo).InitializeSecurityContextW(
      &AInfo->CredentialsHandle, &AInfo->Context, nullptr, ISC_REQ_FLAGS_CLIENT, 0,
      SECURITY_NATIVE_DREP, nullptr, 0, nullptr, &out, &attrs, nullptr);
  if (s != SEC_E_OK) {
    if (outBuffer.pvBuffer) T(AInfo).FreeContextBuffer(outBuffer.pvBuffer);
    return false;
  }
  return kztSSLSendToken(AInfo, outBuffer);
}
}  // namespace kzt
