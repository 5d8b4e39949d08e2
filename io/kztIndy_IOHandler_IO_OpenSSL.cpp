#include "io/kztIndy_IOHandler_IO_OpenSSL.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "io/kztIndy_Scheduler_IO.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdSocketHandle.h"

namespace kzt {

namespace {

constexpr size_t kHandshakeChunk = 4096;
constexpr int kDefaultHandshakeTimeOut = 10000;  // milliseconds

}  // namespace

// ---- TkztIndy_IOHandler_IO_OpenSSL ----

TkztIndy_IOHandler_IO_OpenSSL::TkztIndy_IOHandler_IO_OpenSSL(
    TIdYarn* AYarn, TIdServerIOHandlerSSLOpenSSL* AServerHandler,
    std::shared_ptr<TIdSSLContext> AContext)
    : TkztIndy_IOHandler_IO_IOCP(AYarn),
      FServerHandler(AServerHandler),
      FContext(std::move(AContext)) {}

TkztIndy_IOHandler_IO_OpenSSL::~TkztIndy_IOHandler_IO_OpenSSL() {
  // The TLS socket locks through this object while it goes.
  std::unique_ptr<TIdSSLSocket> socket;
  {
    std::lock_guard<std::recursive_mutex> lock(FCS);
    socket.swap(FSSLSocket);
  }
  socket.reset();
}

bool TkztIndy_IOHandler_IO_OpenSSL::SSL_HandShake() const {
  std::lock_guard<std::recursive_mutex> lock(FCS);
  return FSSLSocket && FSSLSocket->IOSSL_HandShake();
}

std::string TkztIndy_IOHandler_IO_OpenSSL::GetALPNProtocol() {
  std::lock_guard<std::recursive_mutex> lock(FCS);
  return FSSLSocket ? FSSLSocket->GetALPNSelected() : std::string();
}

std::string TkztIndy_IOHandler_IO_OpenSSL::GetSSLVersion() {
  std::lock_guard<std::recursive_mutex> lock(FCS);
  return FSSLSocket ? FSSLSocket->GetSSLVersion() : std::string();
}

void TkztIndy_IOHandler_IO_OpenSSL::DoStatusInfo(const std::string& AText) {
  if (FServerHandler) FServerHandler->DoStatusInfo(AText);
}

void TkztIndy_IOHandler_IO_OpenSSL::StartTLS() {
  if (!FContext || !FContext->Context()) throw EIdOSSLModeNotSet("The TLS context is not set up.");
  auto socket = std::make_unique<TIdSSLSocket>(this);
  socket->IO = true;
  // The events run under FCS: the ciphertext is queued in the order made.
  socket->OnSSLIO_HandShake = [this](TIdSSLSocket*, const TIdBytes& ABytes) {
    QueueCipher(ABytes);
  };
  socket->OnSSLIO_Write = [this](TIdSSLSocket*, const TIdBytes& ABytes) { QueueCipher(ABytes); };
  socket->OnSSLIO_Read = [this](TIdSSLSocket*, const TIdBytes& ABytes) {
    // Plaintext that came with the end of the handshake: the task reads it
    // in this same pass.
    FSSLIO_Buffer.insert(FSSLIO_Buffer.end(), ABytes.begin(), ABytes.end());
  };
  TIdServerIOHandlerSSLOpenSSL* server = FServerHandler;
  socket->OnALPNSelect = [server](void*, const std::vector<std::string>& AProtocols,
                                  std::string& AProtocol) {
    if (server) server->DoALPNSelect(AProtocols, AProtocol);
  };
  std::lock_guard<std::recursive_mutex> lock(FCS);
  FSSLSocket = std::move(socket);
  FSSLSocket->Accept(nullptr, FContext->Context(), 0);
}

void TkztIndy_IOHandler_IO_OpenSSL::QueueCipher(const TIdBytes& ABytes) {
  if (ABytes.empty()) return;
  std::lock_guard<std::mutex> lock(FOutLock);
  FOut.insert(FOut.end(), ABytes.begin(), ABytes.end());
}

void TkztIndy_IOHandler_IO_OpenSSL::FlushCipher(bool AWait) {
  // Only a failure to send the caller's own bytes is the caller's failure:
  // bytes other threads queued meanwhile (a close_notify of a closing
  // connection) fail quietly, and the connection's own road sees the end.
  bool mine = AWait;
  for (;;) {
    std::unique_lock<std::mutex> send(FSendLock, std::defer_lock);
    if (mine)
      send.lock();
    else if (!send.try_lock())
      return;  // the holder sends what is queued before it lets go
    try {
      for (;;) {
        TIdBytes bytes;
        {
          std::lock_guard<std::mutex> lock(FOutLock);
          bytes.swap(FOut);
        }
        if (bytes.empty()) break;
        SendRawBytes(bytes);
        mine = false;  // the caller's bytes were queued before it took the lock: they are out
      }
    } catch (...) {
      if (mine) throw;
      return;
    }
    send.unlock();
    // Bytes queued while this thread sent, by a thread that found the send
    // lock taken, are this thread's to send unless another took the lock.
    std::lock_guard<std::mutex> lock(FOutLock);
    if (FOut.empty()) return;
    mine = false;
  }
}

void TkztIndy_IOHandler_IO_OpenSSL::SendRawBytes(const TIdBytes& ABytes) {
  if (ABytes.empty() || !Binding()) return;
  TkztIndy_IOHandler_IO_IOCP::WriteDataToTarget(ABytes.data(), ABytes.size());
}

bool TkztIndy_IOHandler_IO_OpenSSL::FeedReceivedBytes() {
  bool result = false;
  uint8_t buffer[kHandshakeChunk];
  for (;;) {
    ptrdiff_t n;
    {
      TIdSocketHandle* binding = Binding();
      if (!binding) throw EIdConnClosedGracefully("Connection Closed Gracefully.");
      n = binding->Recv(buffer, sizeof buffer);  // a reset raises as itself
    }
    if (n == 0) throw EIdConnClosedGracefully("Connection Closed Gracefully.");
    if (n < 0) break;  // nothing more at hand: the handshake goes on with the next pass
    const TIdBytes chunk(buffer, buffer + n);
    try {
      std::lock_guard<std::recursive_mutex> lock(FCS);
      FSSLSocket->DoIOSSL_HandShake(chunk);
      result = FSSLSocket->IOSSL_HandShake();
    } catch (...) {
      FlushCipher(false);  // the alert of a failed handshake still goes out
      throw;
    }
    FlushCipher(true);
    if (result || static_cast<size_t>(n) < sizeof buffer) break;
  }
  return result;
}

void TkztIndy_IOHandler_IO_OpenSSL::StartDeadlines(int AHeadTimeOut) {
  FHeadTimeOut = AHeadTimeOut;
  const int handshake = FServerHandler ? FServerHandler->HandshakeTimeout : 0;
  // As the threaded road reads it: 0 or less is the default.
  SetDeadline(itkHandshake, handshake > 0 ? handshake : kDefaultHandshakeTimeOut);
  FHandshakeTimed = true;
}

void TkztIndy_IOHandler_IO_OpenSSL::EndHandshakeTime() {
  if (!FHandshakeTimed) return;
  FHandshakeTimed = false;
  CancelDeadline(itkHandshake);
  if (FHeadTimeOut >= 0) SetDeadline(itkHead, FHeadTimeOut);
}

bool TkztIndy_IOHandler_IO_OpenSSL::ExecuteTask() {
  auto* yarn = dynamic_cast<TIdYarnOfIO*>(Yarn());
  if (!yarn || !yarn->Task) return false;
  if (FPlainPort) return TkztIndy_IOHandler_IO::ExecuteTask();
  if (!FSSLSocket && OnQuerySSLPort && Binding() && !OnQuerySSLPort(Binding()->Port)) {
    FPlainPort = true;
    EndHandshakeTime();
    return TkztIndy_IOHandler_IO::ExecuteTask();
  }
  try {
    if (!FSSLSocket) {
      StartTLS();
      FlushCipher(true);
    }
    if (!FSSLSocket->IOSSL_HandShake()) {
      if (!FeedReceivedBytes()) return true;
      EndHandshakeTime();
      // Data that came right behind the last handshake message is handled
      // in this pass; otherwise the next input starts the next pass.
      if (FSSLIO_Offset >= FSSLIO_Buffer.size()) return true;
    }
  } catch (...) {
    FPendingRead.store(false, std::memory_order_release);
    return false;
  }
  return RunTask();
}

bool TkztIndy_IOHandler_IO_OpenSSL::RunTask() {
  bool result = TkztIndy_IOHandler_IO::ExecuteTask();
  // Plaintext decrypted beyond what one read could take: the task runs again
  // on it, without another receive, as long as it takes some each time.
  while (result && FSSLIO_Offset < FSSLIO_Buffer.size()) {
    const size_t before = FSSLIO_Buffer.size() - FSSLIO_Offset;
    FStoreOnly = true;
    result = TkztIndy_IOHandler_IO::ExecuteTask();
    FStoreOnly = false;
    if (FSSLIO_Buffer.size() - FSSLIO_Offset >= before) break;
  }
  return result;
}

bool TkztIndy_IOHandler_IO_OpenSSL::Readable(int ATimeoutMS) {
  if (FPlainPort) return TkztIndy_IOHandler_IO_IOCP::Readable(ATimeoutMS);
  if (Disconnected()) return false;
  if (FSSLIO_Offset < FSSLIO_Buffer.size()) return true;
  return !FStoreOnly && SourceIsAvailable();
}

size_t TkztIndy_IOHandler_IO_OpenSSL::TakePlain(uint8_t* ABuffer, size_t ALength) {
  const size_t n = std::min(ALength, FSSLIO_Buffer.size() - FSSLIO_Offset);
  std::memcpy(ABuffer, FSSLIO_Buffer.data() + FSSLIO_Offset, n);
  FSSLIO_Offset += n;
  if (FSSLIO_Offset == FSSLIO_Buffer.size()) {
    FSSLIO_Buffer.clear();
    FSSLIO_Offset = 0;
  }
  return n;
}

ptrdiff_t TkztIndy_IOHandler_IO_OpenSSL::ReadDataFromSource(uint8_t* ABuffer, size_t ALength) {
  if (FPlainPort) return TkztIndy_IOHandler_IO_IOCP::ReadDataFromSource(ABuffer, ALength);
  if (ALength == 0) return -1;
  if (FSSLIO_Offset < FSSLIO_Buffer.size()) {
    // This is the pass's one read: what arrives meanwhile starts another
    // pass, so the task never finds input it was not woken for.
    FPendingRead.store(false, std::memory_order_release);
    return static_cast<ptrdiff_t>(TakePlain(ABuffer, ALength));
  }
  if (FStoreOnly || !FSSLSocket) return -1;
  // One receive per pass: what is left in the socket arms the next pass.
  if (!FPendingRead.exchange(false, std::memory_order_acq_rel)) return -1;
  // Scratch of the IO thread, so an idle connection keeps no receive memory
  // and a read allocates nothing once the thread has warmed up.
  thread_local TIdBytes cipher, plain;
  if (cipher.size() < ALength) cipher.resize(ALength);
  const ptrdiff_t received = Binding()->Recv(cipher.data(), ALength);  // a reset raises
  if (received < 0) return -1;
  if (received == 0) return 0;  // the peer closed the connection
  ptrdiff_t count;
  bool wantsInput;
  {
    std::lock_guard<std::recursive_mutex> lock(FCS);
    count = FSSLSocket->RecvIO(cipher.data(), static_cast<size_t>(received), plain);
    wantsInput = FSSLSocket->WantsInput();
  }
  // Alerts, key updates and tickets the read made leave now.
  FlushCipher(false);
  if (count < 0)
    throw EIdSocketError(EPROTO, "TLS read failed: the record could not be decrypted.");
  if (count == 0) {
    // Only part of a record has arrived: no data yet, the rest comes with
    // the next pass. Otherwise the peer ended TLS.
    return wantsInput ? -1 : 0;
  }
  const size_t n = std::min(ALength, static_cast<size_t>(count));
  std::memcpy(ABuffer, plain.data(), n);
  // What one read cannot take waits in the store for the next.
  if (n < static_cast<size_t>(count)) {
    FSSLIO_Buffer.assign(plain.begin() + static_cast<ptrdiff_t>(n), plain.begin() + count);
    FSSLIO_Offset = 0;
  }
  return static_cast<ptrdiff_t>(n);
}

void TkztIndy_IOHandler_IO_OpenSSL::WriteDataToTarget(const uint8_t* AData, size_t ALength) {
  if (FPlainPort) return TkztIndy_IOHandler_IO_IOCP::WriteDataToTarget(AData, ALength);
  if (ALength == 0) return;
  ptrdiff_t sent;
  {
    std::lock_guard<std::recursive_mutex> lock(FCS);
    if (!FSSLSocket || !FSSLSocket->IOSSL_HandShake())
      throw EIdClosedSocket("The TLS handshake has not finished.");
    sent = FSSLSocket->SendIO(AData, 0, ALength);
  }
  FlushCipher(true);
  if (sent < 0 || static_cast<size_t>(sent) != ALength)
    throw EIdSocketError(EPROTO, "TLS write failed.");
}

void TkztIndy_IOHandler_IO_OpenSSL::Close() {
  SendThrottled();
  if (!Disconnected()) {
    try {
      {
        std::lock_guard<std::recursive_mutex> lock(FCS);
        if (FSSLSocket && FSSLSocket->IOSSL_HandShake())
          FSSLSocket->Shutdown();  // close_notify, queued
      }
      // Sent only when the socket takes it at once: a peer that does not
      // read never holds a close up.
      std::unique_lock<std::mutex> send(FSendLock, std::try_to_lock);
      if (send.owns_lock()) {
        TIdBytes bytes;
        {
          std::lock_guard<std::mutex> lock(FOutLock);
          bytes.swap(FOut);
        }
        if (TIdSocketHandle* binding = Binding()) {
          TIdSocketUse use(*binding);
          if (use && !bytes.empty())
            (void)::send(binding->Handle(), bytes.data(), bytes.size(),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
    } catch (...) {
    }
  }
  TkztIndy_IOHandler_IO_IOCP::Close();
}

// ---- TkztIndy_IO_Engine_OpenSSL_IOCP ----

TkztIndy_IO_Engine_OpenSSL_IOCP::~TkztIndy_IO_Engine_OpenSSL_IOCP() {
  // The threads call this class's overrides: they end before it goes, those
  // a stop left running included.
  WaitForLeftovers();
  Finalize();
}

bool TkztIndy_IO_Engine_OpenSSL_IOCP::DoExecuteTask(TkztIndy_IOHandler_IO* AIOHandler) {
  auto* handler = dynamic_cast<TkztIndy_IOHandler_IO_OpenSSL*>(AIOHandler);
  return handler ? handler->ExecutePass() : false;
}

}  // namespace kzt
