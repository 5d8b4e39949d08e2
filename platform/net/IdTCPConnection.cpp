/*
 * Answers state queries through IOHandler, treating a missing one as not connected, and runs a
 * teardown in fixed order: status, peer notice, close, intercept, event, final status.
 */
#include "platform/net/IdTCPConnection.h"

#include "platform/net/IdExceptions.h"
#include "platform/net/IdSocketHandle.h"

namespace kzt {

TIdTCPConnection::TIdTCPConnection() = default;

TIdTCPConnection::~TIdTCPConnection() = default;

// The cast also gives nullptr when IOHandler is empty.
TIdIOHandlerSocket* TIdTCPConnection::Socket() const {
  return dynamic_cast<TIdIOHandlerSocket*>(IOHandler.get());
}

TIdSocketHandle* TIdTCPConnection::Binding() const {
  return IOHandler ? IOHandler->Binding() : nullptr;
}

bool TIdTCPConnection::Connected() {
  return IOHandler && IOHandler->Connected();
}

void TIdTCPConnection::CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) {
  if (!IOHandler) {
    if (ARaiseExceptionIfDisconnected) throw EIdNotConnected("Not Connected");
    return;
  }
  IOHandler->CheckForDisconnect(ARaiseExceptionIfDisconnected, AIgnoreBuffer);
}

void TIdTCPConnection::Disconnect(bool ANotifyPeer) {
  if (!IOHandler || !IOHandler->Opened()) return;
  // The atomic exchange lets one of two racing threads through; the other returns at once, perhaps
  // before the handler has closed.
  if (FDisconnectDone.exchange(true)) return;  // one disconnect per open connection
  DoStatus(hsDisconnecting);
  // Comes before Close because the peer can be told only while the handler is open; an Exception
  // here is dropped so closing still happens.
  if (ANotifyPeer) {
    try {
      DisconnectNotifyPeer();
    } catch (const Exception&) {
    }
  }
  IOHandler->Close();
  if (IOHandler->Intercept) IOHandler->Intercept->Disconnect();
  if (OnDisconnected) OnDisconnected();
  DoStatus(hsDisconnected);
}

void TIdTCPConnection::DoStatus(TIdStatus AStatus, const std::string& AText) {
  if (OnStatus) OnStatus(AStatus, AText);
}

}  // namespace kzt
