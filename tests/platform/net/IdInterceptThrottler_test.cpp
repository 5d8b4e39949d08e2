// threads: a server on its own threads receives from a throttled client
#include "platform/net/IdInterceptThrottler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "platform/net/IdLogFile.h"
#include "platform/net/IdTCPClient.h"
#include "platform/net/IdTCPServer.h"
#include "tests/client/kztHTTPTestPeers.h"
#include "tests/support/kztTestThreads.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using namespace kzt::test;

// 64 KB at 64 kbit/s is 8.2 s on the wire: a lower bound that holds on any
// machine. Both sides log the exchange, the client behind its throttle.
TEST(ThrottleTest, SlowsASendToItsRateAndBothLogsHoldIt) {
  TTempDir dir;
  constexpr size_t kSize = 64 * 1024;
  const std::string payload = "START" + std::string(kSize - 8, 'x') + "END";

  TIdTCPServer server;
  auto& binding = server.Bindings.Add();
  binding.IP = "127.0.0.1";
  binding.Port = 0;
  auto serverLog = std::make_shared<TIdServerInterceptLogFile>();
  serverLog->Filename = dir.File("server.log");
  serverLog->SetActive(true);
  server.Intercept = serverLog;
  server.OnExecute = [&](TIdContext* AContext) {
    auto& io = *AContext->Connection()->IOHandler;
    std::string got = io.ReadString(kSize);
    io.WriteLn(got == payload ? "whole" : "broken");
    io.ReadLn();  // until the client goes
  };
  server.SetActive(true);

  auto throttle = std::make_shared<TIdInterceptThrottler>();
  throttle->SetBitsPerSec(64000);
  auto clientLog = std::make_shared<TIdLogFile>();
  clientLog->Filename = dir.File("client.log");
  clientLog->SetActive(true);
  throttle->Intercept = clientLog;  // the log sees the bytes as they leave

  TIdTCPClient client;
  client.ReadTimeout = 20000;
  client.IOHandler = std::make_shared<TIdIOHandlerStack>();
  client.IOHandler->Intercept = throttle;
  client.Connect("127.0.0.1", server.Bindings[0].Port);
  const auto start = std::chrono::steady_clock::now();
  client.IOHandler->Write(payload);
  EXPECT_EQ(client.IOHandler->ReadLn(), "whole");
  const auto took = std::chrono::steady_clock::now() - start;
  client.Disconnect();
  server.SetActive(false);
  clientLog->SetActive(false);
  serverLog->SetActive(false);

  EXPECT_GE(took, std::chrono::seconds(7));
  for (const char* name : {"client.log", "server.log"}) {
    std::string log = ReadFile(dir.File(name));
    EXPECT_NE(log.find("START"), std::string::npos) << name;
    EXPECT_NE(log.find("END"), std::string::npos) << name;
    EXPECT_NE(log.find("whole"), std::string::npos) << name;
  }
}

TEST(ThrottleTest, DelayFollowsTheRate) {
  struct {
    size_t Bytes;
    int64_t Bits;
    int64_t Micros;
  } cases[] = {{1000, 8000, 1000000}, {65536, 64000, 8192000}, {100, 0, 0}, {0, 8000, 0}};
  for (auto& c : cases)
    EXPECT_EQ(TIdInterceptThrottler::DelayMicroseconds(c.Bytes, c.Bits), c.Micros) << c.Bytes;
}

// A disconnect ends a sleep long before the rate would.
TEST(ThrottleTest, DisconnectEndsTheWait) {
  TIdInterceptThrottler throttle;
  throttle.SetBitsPerSec(8);  // one byte a second
  TIdBytes bytes(600, 'x');   // ten minutes
  std::atomic<pid_t> tid{0};
  std::thread sender([&] {
    tid = kzt::test::CurrentThreadId();
    throttle.Send(bytes);
  });
  // The sender is inside its wait.
  EXPECT_TRUE(kzt::test::WaitUntil([&] { return tid && kzt::test::ThreadAsleep(tid); },
                                   kzt::test::kEventBound));
  throttle.Disconnect();
  sender.join();
  SUCCEED();
}

}  // namespace
}  // namespace kzt
