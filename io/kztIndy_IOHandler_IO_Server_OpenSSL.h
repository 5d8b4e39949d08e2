// The TLS server IO handler on the event engine. It is the server's TLS
// handler (options, the one server context, the key password, peer checks
// and the ALPN choice) and, through an engine-side handler it owns, the
// engine's server IO handler: the engine, its listening sockets and its
// settings are those of the plain engine; each accepted connection gets a
// TLS engine handler that shares this handler's context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "io/kztIndy_IOHandler_IO_Server_IOCP.h"
#include "platform/net/kztIdSSLOpenSSL.h"

namespace kzt {

class TkztIdServerIOHandlerOpenSSLIOCP : public TIdServerIOHandlerSSLOpenSSL {
 public:
  TkztIdServerIOHandlerOpenSSLIOCP();
  ~TkztIdServerIOHandlerOpenSSLIOCP() override;

  // Builds the server context before anything listens.
  void Init() override;
  // Refuses a server whose scheduler is not the IO scheduler.
  void SetServer(TIdTCPServer* AServer) override;
  void Listen(TIdSocketHandle& ASocket) override;
  // Stops the engine's threads when one runs; never makes an engine.
  void StopListening() override;
  // Frees the listening sockets and the engine.
  void Shutdown() override;
  void WaitForAbandonedPasses() override;
  // A TLS engine handler with no yarn (not used by the server).
  std::shared_ptr<TIdIOHandler> MakeClientIOHandler() override;
  void SetScheduler(TIdScheduler* AScheduler);

  // Whether a connection on a local port speaks TLS (unset: every port
  // does); a port that does not is served as plain TCP.
  std::function<void(uint16_t APort, bool& AUseSSL)> OnQuerySSLPort;
  bool UsesSSL(uint16_t APort) const;

  // The engine side: thread counts, the accept batch, the stop time-out,
  // OnException, the engine and its listening sockets.
  TkztIdServerIOHandlerIOCP& Engine();

 private:
  class TEngineSide;
  std::unique_ptr<TEngineSide> FEngine;
};

}  // namespace kzt
