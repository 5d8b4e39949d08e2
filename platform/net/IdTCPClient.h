// An outgoing TCP connection.
#pragma once

#include <atomic>
#include <string>

#include "platform/net/IdCustomTransparentProxy.h"
#include "platform/net/IdTCPConnection.h"

namespace kzt {

class TIdTCPClient : public TIdTCPConnection {
 public:
  TIdTCPClient();
  ~TIdTCPClient() override;

  std::string Host;
  TIdPort Port = 0;
  std::string BoundIP;
  TIdPort BoundPort = 0;
  TIdPort BoundPortMin = 0;  // a range of local ports to bind from
  TIdPort BoundPortMax = 0;
  int ConnectTimeout = 0;  // milliseconds; 0 waits as long as the system does
  int ReadTimeout = 0;     // copied to the IO handler at connect
  bool UseNagle = true;
  bool ReuseSocket = false;
  // Written to the process-wide linger value at every connect (-1: not set).
  int32_t LingerState = -1;
  // When set and enabled, Connect reaches Host:Port through this proxy's
  // tunnel (not owned; it must outlive the connection's set-up).
  TIdCustomTransparentProxy* TransparentProxy = nullptr;

  TIdIPVersion GetIPVersion() const { return FIPVersion; }
  // Raises EIdCannotSetIPVersionWhenConnected while connected.
  void SetIPVersion(TIdIPVersion AValue);

  TIdNotifyEvent OnConnected;

  virtual void Connect();
  void Connect(const std::string& AHost, TIdPort APort);
  // From another thread: ends a Connect in progress (the TCP connect, a
  // proxy's tunnel or a TLS handshake) at once; it raises EIdClosedSocket.
  // A Connect that starts after this call, before the aborted one has
  // ended, fails the same way.
  void AbortConnect();

 private:
  TIdIPVersion FIPVersion = Id_IPv4;
  std::atomic<bool> FAbortConnect{false};
  // The handler a Connect in progress works on, for AbortConnect from
  // another thread (IOHandler itself belongs to the connecting thread).
  // The client keeps that handler for as long as it is set here.
  std::atomic<TIdIOHandler*> FConnecting{nullptr};
};

}  // namespace kzt
