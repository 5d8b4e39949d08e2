// What the connection's units share inside the library: the scoped locks
// around reads and writes, the transport buffer's scope, and a stream's bytes
// without a copy where the stream is in memory.
#pragma once

#include <cerrno>
#include <cstdint>
#include <span>

#include "core/kztWebSocket_Classes_Indy.h"
#include "platform/net/IdExceptions.h"

namespace kzt::indy {

inline std::span<const uint8_t> BytesOfStream(TStream& AStream, TBytes& AScratch) {
  if (auto* memory = dynamic_cast<TMemoryStream*>(&AStream))
    return {memory->Memory(), static_cast<size_t>(memory->GetSize())};
  AScratch.resize(static_cast<size_t>(AStream.GetSize()));
  AStream.SetPosition(0);
  if (!AScratch.empty()) AStream.ReadBuffer(AScratch.data(), static_cast<int64_t>(AScratch.size()));
  return AScratch;
}

// Releases the general lock on every way out.
class TGeneralLock {
 public:
  explicit TGeneralLock(TkztSocketConnection_Base& AConnection) : FConnection(AConnection) {
    FConnection.EnterLock();
  }
  ~TGeneralLock() { FConnection.LeaveLock(); }
  TGeneralLock(const TGeneralLock&) = delete;
  TGeneralLock& operator=(const TGeneralLock&) = delete;

 private:
  TkztSocketConnection_Base& FConnection;
};

// The general lock around a write. A writer that may only wait so long for
// the peer (see TIdIOHandler::WriteBound) waits no longer for the lock either:
// whoever holds it is stuck writing to a peer that does not read, and that
// peer is dropped.
class TWriteLock {
 public:
  explicit TWriteLock(TkztWSConnection_Base_Indy& AConnection) : FConnection(AConnection) {
    const int bound = AConnection.TransportWriteBound();
    if (bound <= 0) {
      FConnection.EnterLock();
      return;
    }
    if (!FConnection.EnterLockFor(bound)) {
      AConnection.AbortTransport();
      throw EIdSocketError(ETIMEDOUT, "Write timed out.");
    }
  }
  ~TWriteLock() { FConnection.LeaveLock(); }
  TWriteLock(const TWriteLock&) = delete;
  TWriteLock& operator=(const TWriteLock&) = delete;

 private:
  TkztWSConnection_Base_Indy& FConnection;
};

// Ends the transport buffer on every way out.
class TTransportBuffer {
 public:
  explicit TTransportBuffer(TkztWSConnection_Abstract& AConnection) : FConnection(AConnection) {
    FConnection.BeginTransportBuffer();
  }
  ~TTransportBuffer() {
    try {
      FConnection.EndTransportBuffer();
    } catch (...) {
      // The write already failed or the socket is gone; the caller reports that.
    }
  }
  TTransportBuffer(const TTransportBuffer&) = delete;
  TTransportBuffer& operator=(const TTransportBuffer&) = delete;

 private:
  TkztWSConnection_Abstract& FConnection;
};

}  // namespace kzt::indy
