// threads: servers, their links and the balancer run on their own threads.
// Two servers linked through a python balancer on loopback: broadcasts and
// writes by identifier cross from one server to the other, connections are
// announced, and a restarted balancer gets every announcement again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/kztWebSocket_Server.h"
#include "tests/client/kztHTTPTestPeers.h"
#include "tests/support/kztTestRawClient.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using namespace std::chrono_literals;
using test::TChild;
using test::TWSClient;

std::unique_ptr<TChild> StartBalancer(int APort) {
  return std::make_unique<TChild>(std::vector<std::string>{
      "/usr/bin/python3", std::string(KZT_SOURCE_DIR) + "/tests/peers/lb_balancer.py", "--port",
      std::to_string(APort), "--echo"});
}

std::unique_ptr<TkztWebSocketHTTPServer> LinkedServer(int ABalancerPort, const std::string& AGuid) {
  auto server = std::make_unique<TkztWebSocketHTTPServer>();
  auto& b = server->GetBindings().Add();
  b.IP = "127.0.0.1";
  b.Port = 0;
  TkztWSLoadBalancerServer_Options& lb = server->GetLoadBalancer();
  lb.Enabled = true;
  lb.Host = "127.0.0.1";
  lb.Port = ABalancerPort;
  lb.AutoRestart = 1;
  lb.Guid = AGuid;
  lb.AutoRegisterBindings = true;
  lb.GetBindings().Add("wss:lb.example:443");
  lb.GetBindings().Add("ws:two-parts");
  return server;
}

int Count(const std::string& AText, const std::string& APart) {
  int n = 0;
  for (size_t at = AText.find(APart); at != std::string::npos; at = AText.find(APart, at + 1)) ++n;
  return n;
}

TEST(ServerLoadBalancer, TwoServersShareTheirClientsThroughTheBalancer) {
  const int lbPort = test::FreePort();
  auto balancer = StartBalancer(lbPort);
  ASSERT_GT(balancer->ReadPort(), 0);
  auto a = LinkedServer(lbPort, "AAAA");
  auto b = LinkedServer(lbPort, "BBBB");
  a->SetActive(true);
  b->SetActive(true);
  ASSERT_TRUE(a->GetActive() && b->GetActive());
  const int portA = a->GetBindings()[0].Port;

  // Each link announces itself, its bindings and then that it is ready.
  ASSERT_TRUE(test::WaitFor([&] {
    balancer->ReadUntil("\x01", 10ms);
    return Count(balancer->Output, "RECORD kzt@lb@server@ready") == 2;
  })) << balancer->Output;
  const std::string& out = balancer->Output;
  EXPECT_EQ(Count(out, "PATH /kzt@load_balancer_client"), 2);
  EXPECT_EQ(Count(out, "{\"method\":\"kzt@lb@server@data\",\"guid\":\"AAAA\"}"), 1) << out;
  EXPECT_EQ(
      Count(out, "\"host\":\"127.0.0.1\",\"port\":" + std::to_string(portA) + ",\"ssl\":false"), 1)
      << out;
  EXPECT_EQ(Count(out, "\"host\":\"lb.example\",\"port\":443,\"ssl\":true"), 2) << out;
  EXPECT_EQ(Count(out, "two-parts"), 0) << out;

  // A client on A; its arrival is announced.
  TWSClient x(portA, "/x", "");
  ASSERT_TRUE(x.Open);
  std::string guidX;
  ASSERT_TRUE(test::WaitFor([&] {
    if (auto c = a->GetConnectionByIndex(0); c && c->GetEnabled()) guidX = c->GetGuid();
    return !guidX.empty();
  }));
  EXPECT_TRUE(balancer->ReadUntil("\"active\":true,\"guid\":\"" + guidX + "\""))
      << balancer->Output;

  // A binary broadcast made on B reaches the client on A byte for byte,
  // without the record's header.
  const std::string binary(
      "BIN\x00\xff"
      "0000000000PAYLOAD",
      22);
  {
    TStringStream stream(binary);
    b->Broadcast(stream, "", "", "", "", 0, stmNone);
  }
  std::vector<std::string> binaries = x.ReadUntil("op2:" + binary);
  ASSERT_FALSE(binaries.empty());
  EXPECT_EQ(binaries.back(), "op2:" + binary);
  EXPECT_EQ(binaries.size(), 1u);

  // A broadcast made on B reaches the client on A once; a write by
  // identifier made on B reaches it too (it comes after the broadcast).
  b->Broadcast("hello from B", "", "", "", "");
  // An identifier no server holds: handed to the balancer, written nowhere.
  EXPECT_TRUE(b->WriteData("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "lost"));
  EXPECT_TRUE(b->WriteData(guidX, "just for x"));
  std::vector<std::string> frames = x.ReadUntil("text:just for x");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), "text:just for x");
  int hellos = 0;
  for (const std::string& f : frames) hellos += f == "text:hello from B";
  EXPECT_EQ(hellos, 1);
  EXPECT_EQ(std::count(frames.begin(), frames.end(), "text:lost"), 0);

  // After a restart of the balancer both links come back and announce
  // everything again, the client on A included.
  balancer.reset();
  balancer = StartBalancer(lbPort);
  ASSERT_GT(balancer->ReadPort(), 0);
  EXPECT_TRUE(test::WaitFor(
      [&] {
        balancer->ReadUntil("\x01", 10ms);
        return Count(balancer->Output, "RECORD kzt@lb@server@ready") == 2;
      },
      kzt::test::kEventBound))
      << balancer->Output;
  EXPECT_EQ(Count(balancer->Output, "\"active\":true,\"guid\":\"" + guidX + "\""), 1);
  b->Broadcast("again", "", "", "", "");
  frames = x.ReadUntil("text:again");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), "text:again");

  a->SetActive(false);
  b->SetActive(false);
}

// A binding that serves TLS is announced with "ssl":true, so the clients the
// balancer sends there speak TLS to it.
TEST(ServerLoadBalancer, ATLSBindingIsAnnouncedAsTLS) {
  test::TTempDir dir;
  test::TTestCertificate certificate(dir);
  ASSERT_TRUE(certificate.Made());
  const int lbPort = test::FreePort();
  auto balancer = StartBalancer(lbPort);
  ASSERT_GT(balancer->ReadPort(), 0);
  auto server = LinkedServer(lbPort, "TTTT");
  server->GetLoadBalancer().GetBindings().Clear();
  server->GetSSLOptions().CertFile = certificate.CertFile;
  server->GetSSLOptions().KeyFile = certificate.KeyFile;
  server->SetSSL(true);
  server->SetActive(true);
  ASSERT_TRUE(server->GetActive());
  const int port = server->GetBindings()[0].Port;
  ASSERT_TRUE(test::WaitFor([&] {
    balancer->ReadUntil("\x01", 10ms);
    return Count(balancer->Output, "RECORD kzt@lb@server@ready") == 1;
  })) << balancer->Output;
  EXPECT_EQ(Count(balancer->Output,
                  "\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) + ",\"ssl\":true"),
            1)
      << balancer->Output;
  server->SetActive(false);
}

TEST(ServerLoadBalancer, WithTheLinkDownABroadcastReachesNoLocalClient) {
  test::TRefusedPort nobody;  // the balancer is absent: its link stays down
  auto server = LinkedServer(nobody.Port, "");
  server->GetLoadBalancer().AutoRestart = 0;
  std::vector<std::string> errors;
  std::mutex lock;
  server->OnLoadBalancerError = [&](TkztWSServer_Indy_Base* Sender, const std::string& E) {
    EXPECT_EQ(Sender, server.get());
    std::lock_guard<std::mutex> guard(lock);
    errors.push_back(E);
  };
  std::string guid;  // guarded by lock: the client's, once the application heard of it
  server->OnConnect = [&](TkztWSConnection* c) {
    std::lock_guard<std::mutex> guard(lock);
    guid = c->GetGuid();
  };
  server->SetActive(true);
  ASSERT_TRUE(server->GetActive());
  TWSClient x(server->GetBindings()[0].Port, "/x", "");
  ASSERT_TRUE(x.Open);
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard<std::mutex> guard(lock);
    return !guid.empty();
  }));
  server->Broadcast("nobody hears this", "", "", "", "");
  // A write to a connection held here is local and arrives; one to an
  // identifier held nowhere is refused while the link is down.
  EXPECT_FALSE(server->WriteData("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "lost"));
  EXPECT_TRUE(server->WriteData(guid, "local"));
  std::vector<std::string> frames = x.ReadUntil("text:local");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front(), "text:local");
  server->SetActive(false);
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_FALSE(errors.empty());
}

}  // namespace
}  // namespace kzt
