// threads: the server with TLS on, against real peers on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io/kztIndy_IOHandler_IO_Server_OpenSSL.h"
#include "server/kztWebSocket_Server.h"
#include "tests/platform/net/kztTLSTestCerts.h"
#include "tests/support/kztTestText.h"

namespace kzt {
namespace {

using kzt::test::Contains;
using kzt::test::ShellQuote;
using kzt_test::Certs;
using kzt_test::RunShell;

// Leaves the server configured with TLS but not running, so a test can change options before
// Activate. The client helpers run command-line tools against Port, which is valid only after
// Activate.
class TTLSServerFixture : public ::testing::Test {
 protected:
  void SetUp() override { SetUpWith(iohDefault); }
  // The same server on a chosen road: the thread per connection, or the engine.
  void SetUpWith(TwsIOHandler ARoad) {
    ASSERT_TRUE(Certs().Ok);
    Server = std::make_unique<TkztWebSocketHTTPServer>();
    Server->GetIOHandlerOptions().IOHandlerType = ARoad;
    auto& b = Server->GetBindings().Add();
    b.IP = "127.0.0.1";
    // Port 0 lets the system pick a free port; Activate reads the real number back.
    b.Port = 0;
    Server->OnMessage = [](TkztWSConnection* c, const std::string& t) { c->WriteData(t); };
    Server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
      rs.ContentType = "text/plain";
      rs.ContentText = "hello " + rq.Document;
    };
    Server->OnError = [this](TkztWSConnection*, const std::string& e) {
      std::lock_guard<std::mutex> lock(FLock);
      Errors.push_back(e);
    };
    Server->GetSSLOptions().CertFile = Certs().ServerCert;
    Server->GetSSLOptions().KeyFile = Certs().ServerKey;
    Server->SetSSL(true);
  }
  // Members are destroyed in reverse order, which would take Errors and FLock away before Server.
  // Destroying the server here first keeps OnError, which captures this, from touching them after
  // they are gone.
  void TearDown() override { Server.reset(); }
  void Activate() {
    Server->SetActive(true);
    ASSERT_TRUE(Server->GetActive());
    Port = Server->GetBindings()[0].Port;
  }
  // printf takes AInput as its format string, so a percent sign or a backslash in it would be
  // interpreted. timeout ends a client whose server never closes the link.
  std::string SClient(const std::string& AArgs, const std::string& AInput = "hello") {
    return RunShell("printf " + ShellQuote(AInput) +
                    " | timeout 120 openssl s_client -connect 127.0.0.1:" + std::to_string(Port) +
                    " -servername localhost -CAfile '" + Certs().CA + "' " + AArgs + " 2>&1");
  }
  // -ign_eof keeps s_client reading after its input has ended; without it the client could quit
  // before the answer came. Connection: close then has the server end the link, which ends the
  // client.
  std::string HttpGet(const std::string& AArgs = {}) {
    return SClient("-ign_eof " + AArgs,
                   "GET /x HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  }

  std::unique_ptr<TkztWebSocketHTTPServer> Server;
  int Port = 0;
  std::mutex FLock;
  std::vector<std::string> Errors;  // guarded by FLock
};

// Every TLS behaviour holds on both roads.
class TTLSRoadFixture : public TTLSServerFixture,
                        public ::testing::WithParamInterface<TwsIOHandler> {
 protected:
  void SetUp() override { SetUpWith(GetParam()); }
};

// Runs each TEST_P three times. The names become part of the test names, so they must be unique
// and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Roads, TTLSRoadFixture, ::testing::Values(iohDefault, iohEPOLL, iohIOCP),
                         [](const ::testing::TestParamInfo<TwsIOHandler>& AInfo) {
                           switch (AInfo.param) {
                             case iohEPOLL:
                               return std::string("Epoll");
                             case iohIOCP:
                               return std::string("IOCPAlias");
                             default:
                               return std::string("ThreadPerConnection");
                           }
                         });

TEST_P(TTLSRoadFixture, WssPeersExchangeMessages) {
  Activate();
  const std::string dir = std::string(KZT_SOURCE_DIR) + "/tests/peers/";
  std::vector<std::string> peers{"/usr/bin/python3 " + dir + "ws_peer.py"};
  // The python peer runs in any case. The node one depends on a module that may not be installed,
  // and its absence shortens the test instead of failing it.
  if (access((dir + "node_modules/ws/package.json").c_str(), R_OK) == 0)
    peers.push_back("node " + dir + "ws_peer.js");
  else
    std::printf("node 'ws' not installed: the node peer is skipped\n");
  const std::string url = "wss://localhost:" + std::to_string(Port) + "/chat";
  for (const auto& peer : peers) {
    const std::string out =
        RunShell(peer + " client " + url + " " +
                 ShellQuote(R"([{"send":"over tls"},{"recv":1},{"close":1000}])") + " --cafile '" +
                 Certs().CA + "' 2>&1");
    // The peers write their JSON with or without a blank after the colon, so both spellings count.
    EXPECT_TRUE(Contains(out, R"("event": "open")") || Contains(out, R"("event":"open")")) << out;
    EXPECT_TRUE(Contains(out, "over tls")) << peer << "\n" << out;
  }
}

TEST_P(TTLSRoadFixture, AFrameRightBehindTheUpgradeRequestIsAnswered) {
  // The request rides with the last handshake message, and the frame follows
  // at once or a moment later: often it arrives in the pass that upgrades.
  Activate();
  const std::string peer = "/usr/bin/python3 " + std::string(KZT_SOURCE_DIR) +
                           "/tests/peers/tls_split_peer.py 127.0.0.1 " + std::to_string(Port) +
                           " '" + Certs().CA + "' upgrades 'behind the upgrade' 65536 0 30";
  const std::string out = RunShell("timeout 300 " + peer + " 2>&1");
  // Thirty rounds, as in the peer's last argument. The line end belongs to the search: without it,
  // the answer to round 10 would also satisfy round 1.
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(Contains(out, "echo: behind the upgrade " + std::to_string(i) + "\n")) << i << "\n"
                                                                                       << out;
}

TEST_P(TTLSRoadFixture, HttpsAnswersCurlAndVersionsFollowTheOptions) {
  Activate();
  const std::string out = RunShell("curl -s --max-time 60 --cacert '" + Certs().CA +
                                   "' https://localhost:" + std::to_string(Port) + "/page 2>&1");
  EXPECT_EQ(out, "hello /page");
  EXPECT_TRUE(Contains(HttpGet("-tls1_2"), "New, TLSv1.2"));
  EXPECT_TRUE(Contains(HttpGet("-tls1_3"), "New, TLSv1.3"));
  EXPECT_TRUE(Contains(HttpGet(), "New, TLSv1.3"));  // negotiated: the newest

  struct Case {
    TwsTLSVersions Version;
    const char* Accepted;
    const char* Refused;
  };
  // Each row pins the server to one version and tries both. A refused handshake shows only as a
  // missing page, since s_client's own error text is not compared.
  const Case cases[] = {{tls1_2, "-tls1_2", "-tls1_3"}, {tls1_3, "-tls1_3", "-tls1_2"}};
  for (const auto& c : cases) {
    Server->SetActive(false);
    Server->GetSSLOptions().Version = c.Version;
    Activate();
    EXPECT_TRUE(Contains(HttpGet(c.Accepted), "hello /x")) << c.Accepted;
    EXPECT_FALSE(Contains(HttpGet(c.Refused), "hello /x")) << c.Refused;
  }
}

TEST_P(TTLSRoadFixture, ALPNOffersHTTP2OnlyWhenEnabled) {
  std::mutex lock;  // guards offered, written on connection threads
  std::vector<std::string> offered;
  Server->OnSSLALPNSelect = [&](TkztWSServer_Indy_Base*, const std::vector<std::string>& p,
                                std::string& chosen) {
    std::lock_guard<std::mutex> guard(lock);
    offered = p;
    // The handler answers http/1.1 throughout. In the first half that decides; once HTTP/2 is
    // enabled, a client offering h2 gets h2 in spite of it.
    chosen = "http/1.1";
  };
  Activate();
  EXPECT_TRUE(Contains(HttpGet("-alpn h2,http/1.1"), "ALPN protocol: http/1.1"));
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(offered, (std::vector<std::string>{"h2", "http/1.1"}));
  }
  Server->SetActive(false);
  Server->GetHTTP2Options().Enabled = true;
  Activate();
  // SClient is enough here: the protocol is settled in the handshake, and an HTTP/1.1 request
  // would mean nothing on an h2 link.
  EXPECT_TRUE(Contains(SClient("-alpn h2,http/1.1"), "ALPN protocol: h2"));
  // A client that does not offer h2 still gets the handler's choice.
  EXPECT_TRUE(Contains(HttpGet("-alpn http/1.1"), "ALPN protocol: http/1.1"));
  Server->SetActive(false);  // joins the connection threads that used `offered`
}

TEST_P(TTLSRoadFixture, HTTP2ByALPNForCurlNghttpAndH2load) {
  Server->GetHTTP2Options().Enabled = true;
  Activate();
  const std::string port = std::to_string(Port);
  const std::string ca = "'" + Certs().CA + "'";
  // curl names the protocol it spoke after the body.
  EXPECT_EQ(RunShell("curl -s --max-time 60 --http2 --cacert " + ca + " -w ' %{http_version}' " +
                     "https://localhost:" + port + "/page 2>&1"),
            "hello /page 2");
  EXPECT_EQ(RunShell("curl -s --max-time 60 --http1.1 --cacert " + ca +
                     " -w ' %{http_version}' https://localhost:" + port + "/page 2>&1"),
            "hello /page 1.1");
  const std::string nghttp =
      RunShell("nghttp -v -t 10 https://localhost:" + port + "/n 2>&1 < /dev/null");
  EXPECT_TRUE(Contains(nghttp, "The negotiated protocol: h2")) << nghttp;
  EXPECT_TRUE(Contains(nghttp, "hello /n")) << nghttp;
  // Many streams over a few connections.
  const std::string load =
      RunShell("h2load -n 200 -c 4 -m 10 https://localhost:" + port + "/load 2>&1");
  // 200 requests over 4 connections are 50 on each, with up to 10 open at once, so streams overlap
  // within a connection.
  EXPECT_TRUE(Contains(load, "200 succeeded, 0 failed")) << load;
  EXPECT_TRUE(Contains(load, "Application protocol: h2")) << load;
}

// Goes through two phases on one server: a failed activation must leave it off but usable, and the
// same object then starts with the right password and demands a client certificate.
TEST_P(TTLSRoadFixture, KeyPasswordsAndClientCertificates) {
  Server->GetSSLOptions().KeyFile = Certs().ServerKeyEncrypted;
  Server->GetSSLOptions().Password = "wrong";
  try {
    Server->SetActive(true);
    ADD_FAILURE() << "a wrong password was accepted";
  } catch (const std::exception& e) {
    // rfind with start 0 can match only at the beginning, so this is a prefix test; the message
    // may go on with more detail.
    EXPECT_EQ(std::string(e.what()).rfind("Could not load key, check password.", 0), 0u)
        << e.what();
  }
  EXPECT_FALSE(Server->GetActive());
  Server->GetSSLOptions().Password = Certs().Password;
  Server->GetSSLOptions().RootCertFile = Certs().CA;
  Server->GetSSLOptions().VerifyCertificate = true;
  Server->GetSSLOptions().GetVerifyCertificate_Options().FailIfNoCertificate = true;
  Activate();
  // Under TLS 1.3 a client can finish its side of the handshake before the server rejects it, so
  // the page, not the handshake, is what gets checked.
  EXPECT_FALSE(Contains(HttpGet(), "hello /x"));
  const std::string with =
      HttpGet("-cert '" + Certs().ClientCert + "' -key '" + Certs().ClientKey + "'");
  EXPECT_TRUE(Contains(with, "hello /x")) << with;
}

// Option 0 means TLS on whatever port is asked about, another value TLS on that port alone: 443
// gives TLS on 443 and plain text on 80.
TEST_P(TTLSRoadFixture, TheTLSPortQueryDecidesPerPort) {
  struct Case {
    int32_t SSLPort;
    uint16_t Port;
    bool UseSSL;
  };
  const Case cases[] = {{0, 80, true}, {0, 443, true}, {443, 443, true}, {443, 80, false}};
  for (const auto& c : cases) {
    Server->GetSSLOptions().Port = c.SSLPort;
    // Starts at the opposite of the expected value, so a query that leaves the flag alone fails.
    bool useSSL = !c.UseSSL;
    Server->HandleQuerySSLPort(c.Port, useSSL);
    EXPECT_EQ(useSSL, c.UseSSL) << c.SSLPort << " " << c.Port;
  }
  // A TLS port elsewhere leaves this one plain.
  Server->GetSSLOptions().Port = 1;
  Activate();
  EXPECT_EQ(RunShell("curl -s --max-time 60 http://127.0.0.1:" + std::to_string(Port) + "/p"),
            "hello /p");
}

// Follows the TLS handler as SetSSL changes, without a running server until the last step: it must
// vanish from the component and from the Indy server under it, and then be the one that the
// application supplies.
TEST_F(TTLSServerFixture, SwitchingTLSAndHandlerEvents) {
  EXPECT_TRUE(Server->GetSSL());
  ASSERT_NE(Server->GetSSLIOHandler(), nullptr);
  Server->SetSSL(false);
  EXPECT_FALSE(Server->GetSSL());
  EXPECT_EQ(Server->GetSSLIOHandler(), nullptr);
  EXPECT_EQ(Server->GetIndyServer()->IOHandler, nullptr);

  auto supplied = std::make_shared<TkztIdServerIOHandlerSSLOpenSSL>();
  // Both events append to one list, so two entries are expected for one switch: the request for a
  // handler and the notice that it is ready.
  std::vector<TwsSSLHandler> kinds;
  Server->OnSSLGetHandler = [&](TkztWSServer_Indy_Base*, TwsSSLHandler k,
                                std::shared_ptr<TIdServerIOHandlerSSLOpenSSL>& h) {
    kinds.push_back(k);
    h = supplied;
  };
  Server->OnSSLAfterCreateHandler = [&](TkztWSServer_Indy_Base*, TwsSSLHandler k,
                                        TIdServerIOHandlerSSLOpenSSL* h) {
    kinds.push_back(k);
    EXPECT_EQ(h, supplied.get());
  };
  Server->SetSSL(true);
  EXPECT_EQ(Server->GetSSLIOHandler(), supplied);
  EXPECT_EQ(kinds, (std::vector<TwsSSLHandler>{sslServer, sslServer}));
  Activate();
  EXPECT_TRUE(Contains(HttpGet(), "hello /x"));
}

TEST_F(TTLSServerFixture, EachRoadGetsItsOwnTLSHandler) {
  // Switched on for the thread-per-connection road, then served by the
  // engine: the handler is made again for the engine, and back.
  Activate();
  EXPECT_NE(dynamic_cast<TkztIdServerIOHandlerSSLOpenSSL*>(Server->GetSSLIOHandler().get()),
            nullptr);
  Server->SetActive(false);
  Server->GetIOHandlerOptions().IOHandlerType = iohEPOLL;
  Activate();
  EXPECT_NE(dynamic_cast<TkztIdServerIOHandlerOpenSSLIOCP*>(Server->GetSSLIOHandler().get()),
            nullptr);
  EXPECT_TRUE(Server->GetSSL());
  EXPECT_TRUE(Contains(HttpGet(), "hello /x"));
  Server->SetActive(false);
  Server->GetIOHandlerOptions().IOHandlerType = iohDefault;
  Activate();
  EXPECT_NE(dynamic_cast<TkztIdServerIOHandlerSSLOpenSSL*>(Server->GetSSLIOHandler().get()),
            nullptr);
  EXPECT_TRUE(Contains(HttpGet(), "hello /x"));

  // A handler the application supplies must fit the road.
  Server->SetActive(false);
  Server->GetIOHandlerOptions().IOHandlerType = iohEPOLL;
  // Supplies the class that the thread-per-connection road uses. The engine has to refuse it at
  // activation, with an exception and the server left inactive, instead of failing later on a live
  // connection.
  Server->OnSSLGetHandler = [](TkztWSServer_Indy_Base*, TwsSSLHandler,
                               std::shared_ptr<TIdServerIOHandlerSSLOpenSSL>& AHandler) {
    AHandler = std::make_shared<TkztIdServerIOHandlerSSLOpenSSL>();
  };
  try {
    Server->SetActive(true);
    ADD_FAILURE() << "a blocking TLS handler was taken for the engine";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "The TLS handler does not serve the epoll engine.");
  }
  EXPECT_FALSE(Server->GetActive());
}

TEST_F(TTLSServerFixture, ThePoolSchedulerOutlivesActivations) {
  Server->SetSSL(false);
  Server->SetThreadPool(true);
  Server->GetThreadPoolOptions().PoolSize = 3;
  Server->GetThreadPoolOptions().MaxThreads = 7;
  Activate();
  // This copy keeps the scheduler alive, so the later comparison cannot be misled by a new object
  // at the same address.
  auto first = Server->GetIndyServer()->Scheduler;
  ASSERT_NE(dynamic_cast<TIdSchedulerOfThreadPool*>(first.get()), nullptr);
  EXPECT_TRUE(Server->GetThreadPool());
  Server->SetActive(false);
  Server->GetThreadPoolOptions().PoolSize = 5;
  Activate();
  EXPECT_EQ(Server->GetIndyServer()->Scheduler, first);
  auto* pool = static_cast<TIdSchedulerOfThreadPool*>(first.get());
  // PoolSize was changed from 3 to 5 while the server was off, so the kept scheduler must take
  // over the options at the next activation. MaxThreads was left at 7.
  EXPECT_EQ(pool->PoolSize, 5);
  EXPECT_EQ(pool->MaxThreads, 7);
  EXPECT_EQ(RunShell("curl -s --max-time 60 http://127.0.0.1:" + std::to_string(Port) + "/p"),
            "hello /p");
  Server->SetActive(false);
  Server->SetThreadPool(false);
  EXPECT_FALSE(Server->GetThreadPool());
}

}  // namespace
}  // namespace kzt
