// A wss echo server for client tests: the library's own server or
// python3-websockets, with the certificate and key given.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/kztWebSocket_Server.h"
#include "tests/support/kztClientTestPeers.h"
#include "tests/support/kztTestWait.h"

namespace kzt::test {

class TTLSPeer {
 public:
  // AKind "python" or anything else for the library's own server, which
  // ASetup may configure further before it starts. Port stays 0 when the
  // server did not start.
  TTLSPeer(const std::string& AKind, const std::string& ACert, const std::string& AKey,
           const std::function<void(TkztWebSocketHTTPServer&)>& ASetup = nullptr) {
    if (AKind == "python") {
      FPython = std::make_unique<TPeerServer>(
          "python", std::vector<std::string>{"--cert", ACert, "--key", AKey});
      Port = FPython->Port;
      return;
    }
    FServer = std::make_unique<TkztWebSocketHTTPServer>();
    auto& binding = FServer->GetBindings().Add();
    binding.IP = "127.0.0.1";
    binding.Port = 0;
    FServer->OnMessage = [](TkztWSConnection* c, const std::string& t) { c->WriteData(t); };
    FServer->GetSSLOptions().CertFile = ACert;
    FServer->GetSSLOptions().KeyFile = AKey;
    // A TLS handshake under a sanitizer on a busy machine can outlast the
    // default head time-out: only a test that sets its own is cut short.
    FServer->RequestHeadTimeOut = kEventBoundMs;
    if (ASetup) ASetup(*FServer);
    FServer->SetSSL(true);
    FServer->SetActive(true);
    if (FServer->GetActive()) Port = FServer->GetBindings()[0].Port;
  }
  int Port = 0;

 private:
  std::unique_ptr<TkztWebSocketHTTPServer> FServer;
  std::unique_ptr<TPeerServer> FPython;
};

}  // namespace kzt::test
