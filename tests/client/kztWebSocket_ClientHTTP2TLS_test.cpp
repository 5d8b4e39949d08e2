// threads
// WebSocket over HTTP/2 on TLS from the client component, on both TLS
// handlers (OpenSSL and SChannel): a python3-h2 server that chooses "h2" by
// ALPN gets the extended CONNECT; a python3-websockets server that chooses
// "http/1.1", or chooses nothing, gets the HTTP/1.1 upgrade.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/kztWebSocket_Client.h"
#include "io/kztSSL_SChannel.h"
#include "tests/io/kztSChannelTestPeers.h"
#include "tests/support/kztClientRecorder.h"
#include "tests/support/kztClientTestPeers.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using namespace std::chrono_literals;
using test::TPeerServer;
using test::TRecorder;

kzt_sc::TSChannelCerts& Certs() {
  static kzt_sc::TSChannelCerts certs;
  return certs;
}

// The client's TLS handler, trusting the test CA.
struct TRoad {
  const char* Name;
  std::function<void(TkztWSClient&)> Setup;
};

const std::vector<TRoad>& Roads() {
  static const std::vector<TRoad> roads = {
      {"OpenSSL",
       [](TkztWSClient& C) {
         C.GetTLSOptions().IOHandler = iohOpenSSL;
         C.GetTLSOptions().RootCertFile = Certs().File("ca.pem");
       }},
      {"SChannel", [](TkztWSClient& C) { C.GetTLSOptions().IOHandler = iohSChannel; }},
  };
  return roads;
}

class ClientHTTP2TLS : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Certs().Ok);
    kztSetCertStoreRoot(Certs().Stores);  // the test CA is in the user's Root store
    kztSetSystemRootsFile("");
  }
};

// A server started with AKind and AArgs (plus the test certificate) and a
// client on ARoad with RFC8441 on, not yet connected.
struct TTLSLink {
  TTLSLink(const TRoad& ARoad, const std::string& AKind, std::vector<std::string> AArgs = {})
      : Server(AKind, WithCert(std::move(AArgs))) {
    Events.Attach(Client);
    Client.GetSpecifications().RFC8441 = true;
    Client.GetTLSOptions().VerifyCertificate = true;
    ARoad.Setup(Client);
    Client.SetURL("wss://localhost:" + std::to_string(Server.Port) + "/room");
  }
  static std::vector<std::string> WithCert(std::vector<std::string> AArgs) {
    AArgs.insert(AArgs.end(),
                 {"--cert", Certs().File("server.pem"), "--key", Certs().File("server.key")});
    return AArgs;
  }
  TPeerServer Server;
  TRecorder Events;  // outlives the client, whose threads report to it
  TkztWSClient Client;
};

// Text and binary travel over the stream; either side's close ends the
// stream and the link, the server's with its code.
TEST_F(ClientHTTP2TLS, HTTP2ChosenByALPNCarriesTheWebSocket) {
  struct TCase {
    const char* Name;
    std::function<void(TkztWSClient&)> Close;
    int32_t Code;  // 0: not checked
  } cases[] = {
      {"the server's close", [](TkztWSClient& C) { C.WriteData("close 4001"); }, 4001},
      {"our close", [](TkztWSClient& C) { EXPECT_TRUE(C.Disconnect(kzt::test::kEventBoundMs)); },
       0},
  };
  for (const TRoad& road : Roads()) {
    for (const TCase& k : cases) {
      SCOPED_TRACE(std::string(road.Name) + ", " + k.Name);
      TTLSLink link(road, "h2");
      ASSERT_GT(link.Server.Port, 0);
      TRecorder& events = link.Events;
      ASSERT_TRUE(link.Client.Connect(kzt::test::kEventBoundMs)) << events.Dump();
      ASSERT_TRUE(events.WaitFor("connect")) << events.Dump();
      auto connection = link.Client.GetConnection();
      ASSERT_TRUE(connection);
      EXPECT_EQ(connection->GetALPNProtocol(), "h2");
      EXPECT_EQ(connection->Transport.load(), trpRFC8441);

      // The request as the server decoded it: the scheme is https.
      link.Client.WriteData("request");
      ASSERT_TRUE(events.WaitFor("t:")) << events.Dump();
      const std::string request = "\n" + events.First("t:") + "\n";
      for (const char* line :
           {":method: CONNECT", ":protocol: websocket", ":scheme: https", ":path: /room"})
        EXPECT_NE(request.find(std::string("\n") + line + "\n"), std::string::npos)
            << line << " in" << request;

      link.Client.WriteData("over h2");
      TMemoryStream bin;
      const uint8_t bytes[] = {0, 255, 1};
      bin.WriteBuffer(bytes, sizeof bytes);
      link.Client.WriteData(bin);
      ASSERT_TRUE(events.WaitFor("t:over h2")) << events.Dump();
      ASSERT_TRUE(events.WaitFor("b:")) << events.Dump();
      EXPECT_EQ(events.First("b:"), std::string("\0\xff\x01", 3));

      k.Close(link.Client);
      ASSERT_TRUE(events.WaitFor("disconnect")) << events.Dump();
      EXPECT_EQ(events.Count("disconnect"), 1);
      if (k.Code) {
        EXPECT_EQ(connection->CloseCode.load(), k.Code);
      }
      EXPECT_EQ(events.Count("exception"), 0) << events.Dump();
      EXPECT_EQ(events.Count("error"), 0) << events.Dump();
    }
  }
}

// A server that chooses HTTP/1.1, or nothing, by ALPN: the client falls back
// to the HTTP/1.1 upgrade on the same TLS link, even with HTTP/2 prior
// knowledge set (that option is for cleartext links only).
TEST_F(ClientHTTP2TLS, AnotherALPNChoiceGetsThePlainUpgrade) {
  struct TCase {
    const char* Name;
    std::vector<std::string> ServerArgs;
    std::vector<std::string> Offered;  // added to the client's ALPN list
    const char* Chosen;
    bool PriorKnowledge;  // cleartext's option, which a TLS link ignores
  } cases[] = {
      {"http/1.1 chosen", {"--alpn", "http/1.1"}, {"http/1.1"}, "http/1.1", false},
      {"no ALPN on the server", {}, {}, "", false},
      {"no ALPN, prior knowledge set", {}, {}, "", true},
  };
  for (const TRoad& road : Roads()) {
    for (const TCase& k : cases) {
      SCOPED_TRACE(std::string(road.Name) + ", " + k.Name);
      TTLSLink link(road, "python", k.ServerArgs);
      ASSERT_GT(link.Server.Port, 0);
      for (const std::string& p : k.Offered) link.Client.GetTLSOptions().GetALPNProtocols().Add(p);
      link.Client.HTTP2PriorKnowledge = k.PriorKnowledge;
      TRecorder& events = link.Events;
      ASSERT_TRUE(link.Client.Connect(kzt::test::kEventBoundMs)) << events.Dump();
      auto connection = link.Client.GetConnection();
      ASSERT_TRUE(connection);
      EXPECT_EQ(connection->GetALPNProtocol(), k.Chosen);
      EXPECT_EQ(connection->Transport.load(), trpRFC6455);
      link.Client.WriteData("over http/1.1");
      ASSERT_TRUE(events.WaitFor("t:over http/1.1")) << events.Dump();
      EXPECT_TRUE(link.Client.Disconnect(kzt::test::kEventBoundMs));
      EXPECT_EQ(events.Count("error"), 0) << events.Dump();
    }
  }
}

}  // namespace
}  // namespace kzt
