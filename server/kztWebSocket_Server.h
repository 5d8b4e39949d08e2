// The server component: the component chain over the HTTP server. Its
// layers have headers of their own, included here: the component below its
// HTTP side (kztWebSocket_Server_Indy_Base.h), request bodies and uploads,
// the HTTP answers, and the execute loop with its request dispatch.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "server/kztWebSocket_Server_Execute.h"

namespace kzt {

// The component on the HTTP server: owns that server and wires its hooks
// into the layers below.
class TkztWSHTTPServer : public TkztWSServer_Execute {
 public:
  TkztWSHTTPServer();
  ~TkztWSHTTPServer() override;
  std::string ClassName() const override { return "TkztWSHTTPServer"; }

  TkztWSHTTPCustomServer* GetIndyServer() override;

  TIdHTTPSessionEvent OnSessionStart;
  TIdHTTPSessionEvent OnSessionEnd;
  TIdHTTPInvalidSessionEvent OnInvalidSession;
  // Lets the application make the session objects (see TIdCustomHTTPServer).
  TIdHTTPCreateSessionEvent OnCreateSession;

  // Settings of the HTTP server object.
  bool GetAutoStartSession();
  void SetAutoStartSession(bool AValue);
  bool GetKeepAlive();
  void SetKeepAlive(bool AValue);
  bool GetParseParams();
  void SetParseParams(bool AValue);
  bool GetSessionState();
  void SetSessionState(bool AValue);
  int64_t GetSessionTimeOut();
  void SetSessionTimeOut(int64_t AValue);
  TIdHTTPDefaultSessionList& GetSessionList();

 protected:
  // Stops the server and joins every thread it runs; the most-derived
  // destructor calls it. Safe to call more than once.
  void ShutdownServer();

 private:
  std::unique_ptr<TkztWSHTTPCustomServer> FIndyServer;
  std::once_flag FIndyServerOnce;
};

// The component programs create.
class TkztWebSocketHTTPServer : public TkztWSHTTPServer {
 public:
  TkztWebSocketHTTPServer();
  ~TkztWebSocketHTTPServer() override;
  std::string ClassName() const override { return "TkztWebSocketHTTPServer"; }
};

}  // namespace kzt
