// TLS on the event engine: the IO handler of one TLS connection and the
// engine that serves such connections.
//
// OpenSSL never touches the socket. A pass reads the ciphertext that is
// there, feeds it to the connection's TLS socket (memory-BIO mode) and hands
// the plaintext to the task's read; the task's writes are encrypted and the
// ciphertext leaves through the engine's write road. Every piece of
// ciphertext OpenSSL makes (handshake flights, records, alerts, tickets) is
// queued in the order it was made, under the session lock, and sent in that
// order by whichever thread holds the send lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "io/kztIndy_IOHandler_IO_IOCP.h"
#include "platform/net/kztIdSSLOpenSSL.h"

namespace kzt {

class TIdServerIOHandlerSSLOpenSSL;

class TkztIndy_IOHandler_IO_OpenSSL : public TkztIndy_IOHandler_IO_IOCP, public TIdSSLContextOwner {
 public:
  // AServerHandler supplies the shared context, the ALPN choice and the
  // status line; it outlives its connections.
  TkztIndy_IOHandler_IO_OpenSSL(TIdYarn* AYarn, TIdServerIOHandlerSSLOpenSSL* AServerHandler,
                                std::shared_ptr<TIdSSLContext> AContext);
  ~TkztIndy_IOHandler_IO_OpenSSL() override;

  // One pass: the first one switches TLS on; until the handshake has
  // finished a pass feeds what arrived; afterwards it runs the task.
  bool ExecuteTask() override;
  // Runs the connection's task, and again while plaintext decrypted in this
  // pass is still waiting for the task's read.
  bool RunTask();
  // Reads the ciphertext at hand in 4096-byte chunks and feeds it to the
  // handshake; true once the handshake has finished. A peer that closed
  // raises the graceful close, a reset raises the socket error.
  virtual bool FeedReceivedBytes();
  // Sends bytes as they are, past TLS.
  void SendRawBytes(const TIdBytes& ABytes);

  // Asked on the first pass with the local port: false serves the
  // connection as plain TCP. Unset: TLS on every port.
  std::function<bool(uint16_t APort)> OnQuerySSLPort;

  // No TLS (yet, or on this port).
  bool GetPassThrough() const { return !FSSLSocket; }
  bool SSL_HandShake() const;
  std::string GetALPNProtocol();
  std::string GetSSLVersion();
  TIdSSLSocket* SSLSocket() const { return FSSLSocket.get(); }

  // Sends close_notify without waiting, then closes as the engine's handler does.
  void Close() override;
  // The handshake must finish within the server's HandshakeTimeout from
  // accept; the head's deadline then runs from the handshake's end, as it
  // does on the threaded road.
  void StartDeadlines(int AHeadTimeOut) override;

  void Lock() override { FCS.lock(); }
  void Unlock() override { FCS.unlock(); }
  void DoStatusInfo(const std::string& AText) override;

 protected:
  bool Readable(int ATimeoutMS) override;
  // Plaintext for the task: what an earlier read decrypted first, else one
  // receive of ciphertext per pass. -1 when no whole record has arrived yet,
  // 0 when the peer ended TLS or closed; a reset or a TLS failure raises.
  ptrdiff_t ReadDataFromSource(uint8_t* ABuffer, size_t ALength) override;
  // Encrypts and sends every byte, or raises.
  void WriteDataToTarget(const uint8_t* AData, size_t ALength) override;
  // Both parts go through the encryption as one record, not the plain socket.
  void WriteDataPairToTarget(const uint8_t* AFirst, size_t AFirstLength, const uint8_t* ASecond,
                             size_t ASecondLength) override {
    TIdIOHandler::WriteDataPairToTarget(AFirst, AFirstLength, ASecond, ASecondLength);
  }
  bool CanReceiveInto() const override { return false; }

 private:
  void StartTLS();
  // The handshake has finished, or the port does not speak TLS: its deadline
  // gives way to the head's. Once, on the pass.
  void EndHandshakeTime();
  void QueueCipher(const TIdBytes& ABytes);  // caller holds FCS
  // Sends the queued ciphertext in order. AWait: this thread's bytes must
  // leave (a writer); otherwise a thread that holds the send lock sends them.
  void FlushCipher(bool AWait);
  size_t TakePlain(uint8_t* ABuffer, size_t ALength);

  TIdServerIOHandlerSSLOpenSSL* const FServerHandler;
  const std::shared_ptr<TIdSSLContext> FContext;
  // Guards the OpenSSL session of FSSLSocket, and FSSLSocket itself for every
  // thread but the one running the pass (the only one that sets it).
  mutable std::recursive_mutex FCS;
  std::unique_ptr<TIdSSLSocket> FSSLSocket;  // made on the first pass, under FCS
  std::mutex FOutLock;                       // guards FOut
  TIdBytes FOut;                             // ciphertext not sent yet, in the order it was made
  std::mutex FSendLock;                      // held by the one thread that sends FOut
  // Touched only by the thread that runs the pass.
  TIdBytes FSSLIO_Buffer;  // decrypted plaintext the task has not read yet
  size_t FSSLIO_Offset = 0;
  bool FStoreOnly = false;  // this run of the task reads only FSSLIO_Buffer
  bool FPlainPort = false;  // decided on the first pass: the port does not speak TLS
  // Set before the connection is armed, then touched only by the pass.
  int FHeadTimeOut = -1;
  bool FHandshakeTimed = false;  // the handshake deadline is set and not ended yet
};

// The engine serving TLS connections: a pass runs through the TLS handler.
class TkztIndy_IO_Engine_OpenSSL_IOCP : public TkztIndy_IO_Engine_IOCP {
 public:
  ~TkztIndy_IO_Engine_OpenSSL_IOCP() override;

 protected:
  // False for a handler that is not a TLS engine handler.
  bool DoExecuteTask(TkztIndy_IOHandler_IO* AIOHandler) override;
  // The TLS layer keeps decrypted bytes of its own: an empty socket does not
  // mean an empty connection, so passes are armed one-shot.
  bool EdgeTriggeredReads() const override { return false; }
};

}  // namespace kzt
