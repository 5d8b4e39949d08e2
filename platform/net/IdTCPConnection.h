// A TCP connection: its IO handler, status reports and disconnect.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/net/IdGlobal.h"
#include "platform/net/IdIOHandler.h"

namespace kzt {

class TIdSocketHandle;

class TIdTCPConnection {
 public:
  TIdTCPConnection();
  TIdTCPConnection(const TIdTCPConnection&) = delete;
  TIdTCPConnection& operator=(const TIdTCPConnection&) = delete;
  virtual ~TIdTCPConnection();

  // The IO handler; set before the connection is shared with other threads.
  std::shared_ptr<TIdIOHandler> IOHandler;
  // The socket handler when the IO handler is one, else nullptr.
  TIdIOHandlerSocket* Socket() const;
  // The socket with its addresses, or nullptr.
  TIdSocketHandle* Binding() const;

  TIdStatusEvent OnStatus;
  // Runs once after the connection has been disconnected here.
  TIdNotifyEvent OnDisconnected;

  // Also reports a connection whose peer has gone while input is still buffered.
  virtual bool Connected();
  void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false);
  // Ends the connection. Safe from any thread: from another thread it wakes
  // the connection's reader, and the descriptor closes once that has left.
  virtual void Disconnect(bool ANotifyPeer = true);
  virtual void DisconnectNotifyPeer() {}

  void DoStatus(TIdStatus AStatus, const std::string& AText = {});

  // Shorthands for the IO handler's calls.
  void Write(const std::string& AText) { IOHandler->Write(AText); }
  void WriteLn(const std::string& AText = {}) { IOHandler->WriteLn(AText); }
  std::string ReadLn() { return IOHandler->ReadLn(); }

 protected:
  // Set by the first Disconnect; a new connect clears it.
  std::atomic<bool> FDisconnectDone{false};
};

}  // namespace kzt
