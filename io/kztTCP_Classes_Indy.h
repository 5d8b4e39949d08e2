// The TLS IO handlers the library makes: OpenSSL with one lock around every
// use of a connection's TLS session, so its reader and the threads that
// write to it (broadcasts, heartbeats, close frames) never use the session
// at the same time.
#pragma once

#include <memory>

#include "core/kztSocket_Classes.h"
#include "core/kztWebSocket_Classes_SyncObjs.h"
#include "platform/net/kztIdSSLOpenSSL.h"

namespace kzt {

// The lock is held only around OpenSSL calls, never across a wait for the
// socket: a reader waiting for the rest of a record never stalls a writer.
class TkztIdSSLIOHandlerSocketOpenSSL : public TIdSSLIOHandlerSocketOpenSSL {
 public:
  TkztIdSSLIOHandlerSocketOpenSSL();
  ~TkztIdSSLIOHandlerSocketOpenSSL() override;

  // Recursive: the holder may take it again.
  void Lock() override { FCS.Acquire(); }
  void Unlock() override { FCS.Release(); }

 protected:
  // Without a TLS socket: -1.
  ptrdiff_t ReceiveDecrypted(uint8_t* ABuffer, size_t ALength) override;
  void SendEncrypted(const uint8_t* AData, size_t ALength) override;
  // Without a TLS socket (and not in pass-through mode): false at once.
  bool Readable(int ATimeoutMS) override;

 private:
  TkztCriticalSection FCS;  // guards the connection's OpenSSL session
};

// The OpenSSL method of a TLS version; tlsUndefined allows TLS 1.0 to 1.3.
TIdSSLVersion kztSSLMethodOf(TwsTLSVersions AVersion);
// Applies the process-wide library choices of the options: the API
// generation and the library folder (before OpenSSL is first loaded).
void kztApplyOpenSSLLibraryOptions(const TkztSocketOpenSSL_Options& AOptions);

// The server's TLS handler: each accepted connection gets a locked handler.
class TkztIdServerIOHandlerSSLOpenSSL : public TIdServerIOHandlerSSLOpenSSL {
 protected:
  std::shared_ptr<TIdSSLIOHandlerSocketOpenSSL> NewClientIOHandler() override;
};

}  // namespace kzt
