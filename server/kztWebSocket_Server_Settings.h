// The server component's settings: its option groups and the plain
// settings that an activation or each new connection reads. The sign-in and
// the server component build on them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/kztWebSocket_Component.h"
#include "server/kztWebSocket_Server_Base.h"

namespace kzt {

class TkztWSServer_Settings : public TkztWSComponent_Server {
 public:
  TkztWSServer_Settings();
  ~TkztWSServer_Settings() override;

  // --- Options (setters copy).
  TkztWSOptionsServer& GetOptions() { return *FOptions; }
  void SetOptions(const TkztWSOptionsServer& AValue);
  TkztWSSecurity_Options& GetSecurityOptions() { return *FSecurityOptions; }
  void SetSecurityOptions(const TkztWSSecurity_Options& AValue);
  TkztWSQueueServer_Options& GetQueueOptions() { return *FQueueOptions; }
  void SetQueueOptions(const TkztWSQueueServer_Options& AValue);
  TkztWSAuthenticationServer_Options& GetAuthentication() { return *FAuthentication; }
  void SetAuthentication(const TkztWSAuthenticationServer_Options& AValue);
  TkztWSFallBack_Options& GetFallBack() { return *FFallBack; }
  void SetFallBack(const TkztWSFallBack_Options& AValue);
  TkztWSHTTP2Server_Options& GetHTTP2Options() { return *FHTTP2Options; }
  void SetHTTP2Options(const TkztWSHTTP2Server_Options& AValue);
  TkztHTTPUploadFilesServer& GetHTTPUploadFiles() { return *FHTTPUploadFiles; }
  void SetHTTPUploadFiles(const TkztHTTPUploadFilesServer& AValue);
  TkztWSThreadPool_Options& GetThreadPoolOptions() { return *FThreadPoolOptions; }
  void SetThreadPoolOptions(const TkztWSThreadPool_Options& AValue);
  TkztWSIOHandler_Options& GetIOHandlerOptions() { return *FIOHandlerOptions; }
  void SetIOHandlerOptions(const TkztWSIOHandler_Options& AValue);
  TkztWSLoadBalancerServer_Options& GetLoadBalancer() { return *FLoadBalancer; }
  void SetLoadBalancer(const TkztWSLoadBalancerServer_Options& AValue);

  // Plain settings, read at activation or by each new connection.
  bool UseNagle = false;
  int64_t MaxReadBufferSize = 1024000;
  // Limits of every request head a peer sends, upgrades and plain HTTP/1
  // alike: its bytes (request line, header lines and the blank line) and its
  // header lines. A head above either is answered 431 and the connection
  // closed. Read by each request; plain HTTP requests take them at activation.
  int64_t MaxRequestHeadSize = 64 * 1024;
  int32_t MaxRequestHeadLines = 100;
  // Bytes all connections together may hold for data messages being
  // assembled (frames collected, payloads inflated); a message that does not
  // fit closes its connection with 1013 (try again later). 0 or less: no
  // common bound. Taken at activation.
  int64_t MaxAssemblyMemory = int64_t(1) << 30;
  // Stack bytes of each connection's thread (the library's reading, writing
  // and sign-in paths and the application's handlers run there); 0 keeps the
  // system's default (8 MiB on most Linux systems). Only the pages a thread
  // touches become resident. Taken at activation.
  int64_t ConnectionThreadStackSize = int64_t(2) << 20;
  // Milliseconds an upgraded connection may stay silent before it gives back
  // its read and write areas (they come back with its next bytes); 0 gives
  // them back whenever it has nothing left to read. Set before activation.
  int64_t IdleBufferReleaseDelay = 1000;

 protected:
  std::unique_ptr<TkztWSOptionsServer> FOptions;
  std::unique_ptr<TkztWSSecurity_Options> FSecurityOptions;
  std::unique_ptr<TkztWSQueueServer_Options> FQueueOptions;
  std::unique_ptr<TkztWSAuthenticationServer_Options> FAuthentication;
  std::unique_ptr<TkztWSFallBack_Options> FFallBack;
  std::unique_ptr<TkztWSHTTP2Server_Options> FHTTP2Options;
  std::unique_ptr<TkztHTTPUploadFilesServer> FHTTPUploadFiles;
  std::unique_ptr<TkztWSThreadPool_Options> FThreadPoolOptions;
  std::unique_ptr<TkztWSIOHandler_Options> FIOHandlerOptions;
  std::unique_ptr<TkztWSLoadBalancerServer_Options> FLoadBalancer;
};

}  // namespace kzt
