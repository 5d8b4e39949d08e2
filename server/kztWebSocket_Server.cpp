// The server component over the HTTP server: the HTTP server it owns with
// its hooks wired into the layers, that server object's settings, and the
// server's shut-down.
#include "server/kztWebSocket_Server.h"

#include <string>

#include "core/kztWebSocket_Classes.h"

namespace kzt {

// ---- TkztWSHTTPServer ----

TkztWSHTTPServer::TkztWSHTTPServer() : TkztWSServer_Execute(this) {
  ServerType = wsHTTP;
  SetPort(80);
  // Asking for the server here builds it during construction, because the software name is stored
  // on that object. A virtual call in a constructor stays at this class's level, so this class's
  // GetIndyServer runs.
  GetIndyServer()->ServerSoftware = std::string("kztWebSockets ") + Version;
}

// After a derived destructor has already shut down, this second pass finds FIndyServer empty and
// skips the engine part of the stop.
TkztWSHTTPServer::~TkztWSHTTPServer() {
  ShutdownDelivery();
  ShutdownServer();
}

// Runs with FIndyServer still alive until the last step, so the threads joined first never outlive
// it. The once flag stays spent afterwards: GetIndyServer then returns null instead of building a
// new server, so the settings accessors below must not be called after this.
void TkztWSHTTPServer::ShutdownServer() {
  Destroying();
  FreeClientLoadBalancer();
  JoinServerThreads();
  if (FIndyServer) {
    // This runs inside destructors, where an escaping exception would end the program, so a failed
    // stop is dropped and the clean-up goes on.
    try {
      if (FIndyServer->GetActive()) FIndyServer->SetActive(false);
    } catch (...) {
    }
    // A stop bounded by the engine's TimeOut may have left a blocked
    // handler's pass running: it returns into this server, so it ends first.
    FIndyServer->WaitForAbandonedPasses();
    FIndyServer->Bindings.Clear();
    FIndyServer.reset();
  }
}

// Builds the server on first use. With call_once, threads that arrive together wait for one build
// and share its result; if the build throws, the flag stays unset and the next call tries again.
// Nothing inside the lambda may call GetIndyServer, since that would wait on itself.
TkztWSHTTPCustomServer* TkztWSHTTPServer::GetIndyServer() {
  std::call_once(FIndyServerOnce, [this] {
    auto server = std::make_unique<TkztWSHTTPCustomServer>();
    server->SetDefaultPort(80);
    // The hooks capture a bare this, so the server object must stop calling them before this
    // component goes away; ShutdownServer sees to that order.
    server->OnConnect = [this](TIdContext* c) { HandleServerConnect(c); };
    server->OnDisconnect = [this](TIdContext* c) { HandleServerDisconnect(c); };
    server->OnExecute = [this](TIdContext* c) { HandleServerExecute(c); };
    server->OnException = [this](TIdContext* c, const std::exception& e) {
      HandleServerException(c, e);
    };
    server->OnStartup = [this] { HandleServerStartup(); };
    server->OnQueryHTTPSSLPort = [this](uint16_t port, bool& useSSL) {
      HandleQuerySSLPort(port, useSSL);
    };
    server->OnShutdown = [this] { HandleServerShutdown(); };
    server->OnParseAuthentication =
        [this](TIdContext* c, const std::string& t, const std::string& d, std::string& u,
               std::string& p, bool& h) { HandleParseAuthentication(c, t, d, u, p, h); };
    server->OnCommandGet = [this](TIdContext* c, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
      HandleCommandGet(c, rq, rs);
    };
    server->OnCommandOther = [this](TIdContext* c, TIdHTTPRequestInfo& rq,
                                    TIdHTTPResponseInfo& rs) { HandleCommandOther(c, rq, rs); };
    server->OnCreatePostStream = [this](TIdContext* c, TIdHeaderList& h,
                                        std::unique_ptr<TStream>& s) {
      HandleCreatePostStream(c, h, s);
    };
    server->OnDoneWithPostStream = [this](TIdContext* c, TIdHTTPRequestInfo& rq,
                                          TIdHTTPResponseInfo& rs) {
      HandleDoneWithPostStream(c, rq, rs);
    };
    server->OnTakeReceivedBody = [this](TIdContext* c) { return TakeEngineUpload(c); };
    // The session hooks look up the application's handler at each call, so one assigned after the
    // server was built still takes effect. With no handler set, the arguments stay as the engine
    // passed them.
    server->OnSessionStart = [this](TIdHTTPSession& s) {
      if (OnSessionStart) OnSessionStart(s);
    };
    server->OnSessionEnd = [this](TIdHTTPSession& s) {
      if (OnSessionEnd) OnSessionEnd(s);
    };
    server->OnCreateSession = [this](TIdContext* c, std::shared_ptr<TIdHTTPSession>& s) {
      if (OnCreateSession) OnCreateSession(c, s);
    };
    server->OnInvalidSession = [this](TIdContext* c, TIdHTTPRequestInfo& rq,
                                      TIdHTTPResponseInfo& rs, bool& go, const std::string& id) {
      if (OnInvalidSession) OnInvalidSession(c, rq, rs, go, id);
    };
    // The member is filled last, so a build that throws part-way leaves it empty.
    FIndyServer = std::move(server);
  });
  return FIndyServer.get();
}

// ---- The HTTP server object's settings ----

bool TkztWSHTTPServer::GetAutoStartSession() {
  // These settings live only in the HTTP server object; no copy is kept here, so a getter also
  // sees changes made directly on that object.
  return GetIndyServer()->AutoStartSession;
}

void TkztWSHTTPServer::SetAutoStartSession(bool AValue) {
  GetIndyServer()->AutoStartSession = AValue;
}

bool TkztWSHTTPServer::GetKeepAlive() {
  return GetIndyServer()->KeepAlive;
}

void TkztWSHTTPServer::SetKeepAlive(bool AValue) {
  GetIndyServer()->KeepAlive = AValue;
}

bool TkztWSHTTPServer::GetParseParams() {
  return GetIndyServer()->ParseParams;
}

void TkztWSHTTPServer::SetParseParams(bool AValue) {
  GetIndyServer()->ParseParams = AValue;
}

bool TkztWSHTTPServer::GetSessionState() {
  return GetIndyServer()->SessionState;
}

void TkztWSHTTPServer::SetSessionState(bool AValue) {
  GetIndyServer()->SessionState = AValue;
}

int64_t TkztWSHTTPServer::GetSessionTimeOut() {
  return GetIndyServer()->GetSessionTimeOut();
}

void TkztWSHTTPServer::SetSessionTimeOut(int64_t AValue) {
  GetIndyServer()->SetSessionTimeOut(AValue);
}

// The list belongs to the HTTP server object, so the reference must not be kept past
// ShutdownServer.
TIdHTTPDefaultSessionList& TkztWSHTTPServer::GetSessionList() {
  return GetIndyServer()->SessionList();
}

// ---- TkztWebSocketHTTPServer ----

TkztWebSocketHTTPServer::TkztWebSocketHTTPServer() = default;

TkztWebSocketHTTPServer::~TkztWebSocketHTTPServer() {
  // Delivery ends before the server does, the same order as in the base destructor, which repeats
  // both calls.
  ShutdownDelivery();
  // Connection threads call virtual hooks: they end before this object's
  // type changes under them.
  ShutdownServer();
}

}  // namespace kzt
