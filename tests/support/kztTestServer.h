// A server fixture: a WebSocket/HTTP server bound to 127.0.0.1 on a port the
// kernel chooses. Tests configure Server in SetUp (after the base's) and call
// Activate, which fills Port.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "server/kztWebSocket_Server.h"

namespace kzt::test {

class TLoopbackServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Server = std::make_unique<TkztWebSocketHTTPServer>();
    auto& binding = Server->GetBindings().Add();
    binding.IP = "127.0.0.1";
    binding.Port = 0;
  }
  void TearDown() override { Server.reset(); }

  void Activate() {
    Server->SetActive(true);
    ASSERT_TRUE(Server->GetActive());
    Port = Server->GetBindings()[0].Port;
  }

  std::unique_ptr<TkztWebSocketHTTPServer> Server;
  int Port = 0;
};

}  // namespace kzt::test
