// The server component's option groups, made with the component and copied by
// their setters.
#include "server/kztWebSocket_Server_Settings.h"

namespace kzt {

// Creates the server's ten option groups together with the component and lets callers replace
// their contents. Each group lives in its own heap object held by a unique_ptr. The setters copy
// into that object through Assign and leave the pointer alone, so a reference taken earlier from a
// getter still refers to the live group after a set. Nothing here locks.
TkztWSServer_Settings::TkztWSServer_Settings()
    : FOptions(std::make_unique<TkztWSOptionsServer>()),
      FSecurityOptions(std::make_unique<TkztWSSecurity_Options>()),
      FQueueOptions(std::make_unique<TkztWSQueueServer_Options>()),
      FAuthentication(std::make_unique<TkztWSAuthenticationServer_Options>()),
      FFallBack(std::make_unique<TkztWSFallBack_Options>()),
      FHTTP2Options(std::make_unique<TkztWSHTTP2Server_Options>()),
      FHTTPUploadFiles(std::make_unique<TkztHTTPUploadFilesServer>()),
      FThreadPoolOptions(std::make_unique<TkztWSThreadPool_Options>()),
      FIOHandlerOptions(std::make_unique<TkztWSIOHandler_Options>()),
      FLoadBalancer(std::make_unique<TkztWSLoadBalancerServer_Options>()) {
  // Set in the body because the group must exist first; it replaces whatever size the group's own
  // constructor chose.
  FThreadPoolOptions->PoolSize = 32;
}

// Members are released in reverse order of declaration, so the load balancer group goes first and
// FOptions last, before the base class is destroyed.
TkztWSServer_Settings::~TkztWSServer_Settings() = default;

void TkztWSServer_Settings::SetOptions(const TkztWSOptionsServer& AValue) {
  FOptions->Assign(AValue);
}

void TkztWSServer_Settings::SetSecurityOptions(const TkztWSSecurity_Options& AValue) {
  FSecurityOptions->Assign(AValue);
}

void TkztWSServer_Settings::SetQueueOptions(const TkztWSQueueServer_Options& AValue) {
  FQueueOptions->Assign(AValue);
}

void TkztWSServer_Settings::SetAuthentication(const TkztWSAuthenticationServer_Options& AValue) {
  FAuthentication->Assign(AValue);
}

void TkztWSServer_Settings::SetFallBack(const TkztWSFallBack_Options& AValue) {
  FFallBack->Assign(AValue);
}

void TkztWSServer_Settings::SetHTTP2Options(const TkztWSHTTP2Server_Options& AValue) {
  FHTTP2Options->Assign(AValue);
}

void TkztWSServer_Settings::SetHTTPUploadFiles(const TkztHTTPUploadFilesServer& AValue) {
  FHTTPUploadFiles->Assign(AValue);
}

void TkztWSServer_Settings::SetThreadPoolOptions(const TkztWSThreadPool_Options& AValue) {
  FThreadPoolOptions->Assign(AValue);
}

void TkztWSServer_Settings::SetIOHandlerOptions(const TkztWSIOHandler_Options& AValue) {
  FIOHandlerOptions->Assign(AValue);
}

void TkztWSServer_Settings::SetLoadBalancer(const TkztWSLoadBalancerServer_Options& AValue) {
  FLoadBalancer->Assign(AValue);
}

}  // namespace kzt
