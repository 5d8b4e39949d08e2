// The plain TCP server of the platform layer on loopback, for tests that need
// a peer at the other end of a TIdTCPClient.
#pragma once

#include <string>

#include "platform/net/IdTCPServer.h"

namespace kzt::test {

// A binding on 127.0.0.1 (or ::1) with a kernel-chosen port.
inline void BindLoopback(TIdTCPServer& AServer, TIdIPVersion AVersion = Id_IPv4) {
  auto& binding = AServer.Bindings.Add();
  binding.IPVersion = AVersion;
  binding.IP = AVersion == Id_IPv6 ? "::1" : "127.0.0.1";
  binding.Port = 0;
}

// Each connection sends back every line it reads.
inline void EchoLines(TIdTCPServer& AServer) {
  AServer.OnExecute = [](TIdContext* AContext) {
    auto& io = *AContext->Connection()->IOHandler;
    std::string line = io.ReadLn();
    if (!io.ReadLnTimedOut()) io.WriteLn(line);
  };
}

}  // namespace kzt::test
