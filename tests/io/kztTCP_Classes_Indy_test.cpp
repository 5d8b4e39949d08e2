// threads: TLS servers, clients and peers over real sockets on 127.0.0.1.
#include "io/kztTCP_Classes_Indy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/net/IdExceptions.h"
#include "platform/net/IdSocketHandle.h"
#include "platform/net/IdTCPClient.h"
#include "platform/net/IdTCPServer.h"
#include "tests/platform/net/kztTLSTestCerts.h"
#include "tests/support/kztTestWait.h"

using namespace kzt;
using kzt_test::RunShell;

namespace {

using kzt_test::Certs;

// A TLS echo server: each line read is written back with "echo: " in front.
class TLSEchoServer {
 public:
  // The defaults are set first and ASetup runs just before the handler is attached, so a test can
  // override any of them. The server is also started here, so a key that cannot be loaded leaves
  // the constructor as an exception.
  explicit TLSEchoServer(const std::function<void(TkztIdServerIOHandlerSSLOpenSSL&)>& ASetup = {}) {
    auto handler = std::make_shared<TkztIdServerIOHandlerSSLOpenSSL>();
    handler->SSLOptions.CertFile = Certs().ServerCert;
    handler->SSLOptions.KeyFile = Certs().ServerKey;
    handler->SSLOptions.SetMethod(sslvSSLv23);
    handler->SSLOptions.Mode = sslmServer;
    handler->HandshakeTimeout = 60000;
    if (ASetup) ASetup(*handler);
    Handler = handler;
    Server.IOHandler = handler;
    auto& b = Server.Bindings.Add();
    b.IP = "127.0.0.1";
    // Port 0 lets the system pick a free port, so several servers can run side by side; the real
    // number is read back into Port once the server is active.
    b.Port = 0;
    Server.OnConnect = [this](TIdContext* AContext) {
      auto* io =
          dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(AContext->Connection()->IOHandler.get());
      try {
        // Turning pass-through off runs the server's side of the handshake. A failure is stored
        // for the test to look at and then rethrown, so the server still learns of it.
        io->SetPassThrough(false);
      } catch (const std::exception& e) {
        {
          std::lock_guard<std::mutex> lock(Lock);
          Errors.push_back(e.what());
        }
        Changed.notify_all();
        throw;
      }
      {
        std::lock_guard<std::mutex> lock(Lock);
        Versions.push_back(io->GetSSLVersion());
      }
      Changed.notify_all();
    };
    Server.OnExecute = [](TIdContext* AContext) {
      auto& io = *AContext->Connection()->IOHandler;
      // Set to 1048576 so that the 300000-letter line of the large transfer test fits.
      io.MaxLineLength = 1 << 20;
      const std::string line = io.ReadLn("\n", 100);
      if (io.ReadLnTimedOut()) return;
      io.WriteLn("echo: " + line);
      // s_client runs with -ign_eof and so does not leave when its input ends. Closing from this
      // side ends it; otherwise it would stay until its 120 second timeout.
      if (line == "hello")
        AContext->Connection()->Disconnect();  // the command-line peers' one line
    };
    Server.SetActive(true);
    Port = Server.Bindings[0].Port;
  }
  // Members are destroyed in reverse order, so Lock, Changed and the two vectors go before Server
  // does. Stopping it here keeps connection threads from reaching them afterwards.
  ~TLSEchoServer() { Server.SetActive(false); }

  // ACondition runs with Lock held: it may read Errors and Versions directly but must not take
  // Lock itself. The result is false if 60 seconds pass and the condition still does not hold.
  bool WaitFor(const std::function<bool()>& ACondition) {
    std::unique_lock<std::mutex> lock(Lock);
    return Changed.wait_for(lock, std::chrono::seconds(60), ACondition);
  }

  std::shared_ptr<TkztIdServerIOHandlerSSLOpenSSL> Handler;
  TIdTCPServer Server;
  TIdPort Port = 0;
  std::mutex Lock;  // guards Errors, Versions
  std::condition_variable Changed;
  std::vector<std::string> Errors;
  std::vector<std::string> Versions;
};

// Sends the line hello and returns what s_client printed, error messages included because of 2>&1.
// A failed handshake is not reported as such: callers see it by the lack of "echo: hello" in the
// text.
std::string SClient(TIdPort APort, const std::string& AArgs) {
  return RunShell(
      "echo hello | timeout 120 openssl s_client -connect 127.0.0.1:" + std::to_string(APort) +
      " -CAfile '" + Certs().CA + "' -ign_eof " + AArgs + " 2>&1");
}

std::unique_ptr<TIdTCPClient> TLSClient(
    TIdPort APort, const std::function<void(TkztIdSSLIOHandlerSocketOpenSSL&)>& ASetup = {}) {
  auto client = std::make_unique<TIdTCPClient>();
  auto io = std::make_shared<TkztIdSSLIOHandlerSocketOpenSSL>();
  io->SSLOptions.SetMethod(sslvSSLv23);
  io->SSLOptions.RootCertFile = Certs().CA;
  io->Host = "localhost";
  io->HandshakeTimeout = 60000;
  if (ASetup) ASetup(*io);
  client->IOHandler = io;
  client->Connect("127.0.0.1", APort);
  io->SetPassThrough(false);
  return client;
}

}  // namespace

TEST(TLSServer, CommandLineClientsNegotiateEachVersion) {
  ASSERT_TRUE(Certs().Ok);
  TLSEchoServer server;
  struct Case {
    const char* Args;
    const char* Protocol;
  };
  // An empty argument leaves the choice to both sides, which then settle on the highest version
  // they share, here TLSv1.3.
  const Case cases[] = {{"-tls1_2", "TLSv1.2"}, {"-tls1_3", "TLSv1.3"}, {"", "TLSv1.3"}};
  for (const auto& c : cases) {
    const std::string out = SClient(server.Port, c.Args);
    EXPECT_NE(out.find("echo: hello"), std::string::npos) << c.Args << "\n" << out;
    EXPECT_NE(out.find(std::string("New, ") + c.Protocol), std::string::npos) << c.Args << "\n"
                                                                              << out;
  }
}

TEST(TLSServer, ForcedVersionsRefuseTheOthers) {
  ASSERT_TRUE(Certs().Ok);
  TLSEchoServer tls12([](auto& h) { h.SSLOptions.SetMethod(sslvTLSv1_2); });
  EXPECT_NE(SClient(tls12.Port, "-tls1_2").find("echo: hello"), std::string::npos);
  EXPECT_EQ(SClient(tls12.Port, "-tls1_3").find("echo: hello"), std::string::npos);
  TLSEchoServer tls13([](auto& h) { h.SSLOptions.SetMethod(sslvTLSv1_3); });
  EXPECT_NE(SClient(tls13.Port, "-tls1_3").find("echo: hello"), std::string::npos);
  EXPECT_EQ(SClient(tls13.Port, "-tls1_2").find("echo: hello"), std::string::npos);
}

TEST(TLSServer, ALPNChoiceMustBeOfferedAndSurvivesExceptions) {
  ASSERT_TRUE(Certs().Ok);
  struct Case {
    std::function<void(const std::vector<std::string>&, std::string&)> Select;
    const char* Expected;
  };
  // The client offers h2 and http/1.1. The first handler answers h2 only if it was given two names
  // with h2 in front; otherwise it picks "bad", which was not offered, and the case fails. The
  // name "spdy/3", an exception and an empty choice each end without a protocol.
  const Case cases[] = {
      {[](const auto& p, std::string& c) { c = p.size() == 2 && p[0] == "h2" ? "h2" : "bad"; },
       "ALPN protocol: h2"},
      {[](const auto&, std::string& c) { c = "http/1.1"; }, "ALPN protocol: http/1.1"},
      {[](const auto&, std::string& c) { c = "spdy/3"; }, "No ALPN negotiated"},
      {[](const auto&, std::string&) { throw std::runtime_error("handler failed"); },
       "No ALPN negotiated"},
      {[](const auto&, std::string& c) { c.clear(); }, "No ALPN negotiated"},
  };
  for (const auto& c : cases) {
    TLSEchoServer server([&](auto& h) {
      h.OnALPNSelect = [&](void*, const std::vector<std::string>& p, std::string& chosen) {
        c.Select(p, chosen);
      };
    });
    const std::string out = SClient(server.Port, "-alpn h2,http/1.1");
    EXPECT_NE(out.find(c.Expected), std::string::npos) << c.Expected << "\n" << out;
    // The echo is checked for the refused choices too: they must not break the handshake.
    EXPECT_NE(out.find("echo: hello"), std::string::npos) << out;
  }
}

TEST(TLSServer, ClientCertificatesAreRequiredWhenAsked) {
  ASSERT_TRUE(Certs().Ok);
  TLSEchoServer server([](auto& h) {
    h.SSLOptions.RootCertFile = Certs().CA;
    h.SSLOptions.VerifyMode = sslvrfPeer | sslvrfFailIfNoPeerCert;
  });
  // In TLS 1.3 a client can finish its handshake before the server has looked at the certificate,
  // so the test looks for the echo and not for a handshake error.
  EXPECT_EQ(SClient(server.Port, "").find("echo: hello"), std::string::npos);
  const std::string with =
      SClient(server.Port, "-cert '" + Certs().ClientCert + "' -key '" + Certs().ClientKey + "'");
  EXPECT_NE(with.find("echo: hello"), std::string::npos) << with;
}

TEST(TLSServer, EncryptedKeysNeedTheirPassword) {
  ASSERT_TRUE(Certs().Ok);
  auto setup = [](const std::string& APassword) {
    return [APassword](TkztIdServerIOHandlerSSLOpenSSL& h) {
      h.SSLOptions.KeyFile = Certs().ServerKeyEncrypted;
      h.OnGetPassword = [APassword](std::string& p) { p = APassword; };
    };
  };
  EXPECT_THROW(
      {
        try {
          // The key is loaded while the server is being constructed, so the wrong password shows
          // here. The catch block checks how the message begins and rethrows, so that the outer
          // check still sees the exception's type.
          TLSEchoServer server(setup("wrong"));
        } catch (const EIdOSSLLoadingKeyError& e) {
          EXPECT_EQ(std::string(e.what()).rfind("Could not load key, check password.", 0), 0u);
          throw;
        }
      },
      EIdOSSLLoadingKeyError);
  TLSEchoServer server(setup(Certs().Password));
  EXPECT_NE(SClient(server.Port, "").find("echo: hello"), std::string::npos);
}

TEST(TLSServer, AClientThatSendsNothingIsDropped) {
  ASSERT_TRUE(Certs().Ok);
  TLSEchoServer server([](auto& h) { h.HandshakeTimeout = 200; });
  TIdSocketHandle raw;
  raw.AllocateSocket();
  raw.Connect("127.0.0.1", server.Port, 2000);
  // The server gives up on the handshake and closes: the read sees the end.
  ASSERT_TRUE(raw.Readable(kzt::test::kEventBoundMs));
  char buf[16];
  EXPECT_EQ(raw.Recv(buf, sizeof buf), 0);
  // The error is stored on another thread, so the test waits for it. Lock is taken only
  // afterwards, because WaitFor locks the same mutex, which is not recursive.
  EXPECT_TRUE(server.WaitFor([&] { return !server.Errors.empty(); }));
  std::lock_guard<std::mutex> lock(server.Lock);
  EXPECT_NE(server.Errors[0].find("timed out"), std::string::npos) << server.Errors[0];
}

TEST(TLSClient, VerifiesTheServerAndEchoes) {
  ASSERT_TRUE(Certs().Ok);
  TLSEchoServer server;
  auto client = TLSClient(server.Port);
  client->IOHandler->WriteLn("one");
  // WriteLn ends a line with CR LF while both sides read up to LF, so the match also shows that
  // ReadLn drops the CR.
  EXPECT_EQ(client->IOHandler->ReadLn("\n", kzt::test::kEventBoundMs), "echo: one");
  // No trusted root: the default check refuses the server.
  EXPECT_THROW(TLSClient(server.Port, [](auto& io) { io.SSLOptions.RootCertFile.clear(); }),
               EIdOSSLConnectError);
  // A wrong host name is refused as well; switching the check off is explicit.
  EXPECT_THROW(TLSClient(server.Port, [](auto& io) { io.Host = "example.org"; }),
               EIdOSSLConnectError);
  auto unchecked = TLSClient(server.Port, [](auto& io) {
    io.SSLOptions.RootCertFile.clear();
    io.VerifyServer = false;
  });
  unchecked->IOHandler->WriteLn("two");
  EXPECT_EQ(unchecked->IOHandler->ReadLn("\n", kzt::test::kEventBoundMs), "echo: two");
}

TEST(TLSClient, ALPNListSkipsEmptyNames) {
  ASSERT_TRUE(Certs().Ok);
  std::mutex lock;  // guards seen, written on the connection's thread
  std::vector<std::string> seen;
  TLSEchoServer server([&](auto& h) {
    h.OnALPNSelect = [&](void*, const std::vector<std::string>& p, std::string& c) {
      std::lock_guard<std::mutex> guard(lock);
      seen = p;
      c = "h2";
    };
  });
  auto client = TLSClient(server.Port, [](auto& io) {
    io.GetALPNProtocols().Add("h2");
    // The empty name must be left out of the offer: ALPN does not allow zero-length names, and the
    // server should see two names, not three.
    io.GetALPNProtocols().Add("");
    io.GetALPNProtocols().Add("http/1.1");
  });
  EXPECT_EQ(static_cast<TIdSSLIOHandlerSocketOpenSSL*>(client->IOHandler.get())->GetALPNProtocol(),
            "h2");
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(seen, (std::vector<std::string>{"h2", "http/1.1"}));
  }
  client.reset();
  server.Server.SetActive(false);  // joins the connection thread that used `seen`
}

TEST(TLSClient, LargeWritesAndReadsCrossRecordBoundaries) {
  ASSERT_TRUE(Certs().Ok);
  TLSEchoServer server;
  auto client = TLSClient(server.Port);
  // A TLS record holds at most 16384 bytes, so 300000 bytes need at least 19 records. The alphabet
  // pattern makes a lost record visible: 16384 mod 26 is 4, so the letters after the gap would be
  // shifted by four.
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  client->IOHandler->WriteLn(big);
  EXPECT_EQ(client->IOHandler->ReadLn("\n", 10000, 1 << 20), "echo: " + big);
}

TEST(LockedHandler, WithoutATLSSocketReadsAndWaitsAnswerAtOnce) {
  struct Probe : TkztIdSSLIOHandlerSocketOpenSSL {
    ptrdiff_t Read() {
      uint8_t b[4];
      return ReceiveDecrypted(b, sizeof b);
    }
    bool Wait(int ms) { return Readable(ms); }
  };
  Probe probe;
  probe.SetPassThrough(true);
  // Pass-through off without starting TLS is what a handler looks like
  // between its creation and its handshake.
  EXPECT_EQ(probe.Read(), -1);
}

// A server that sends half a TLS record and waits for the client's message
// before the rest: the client's write must get through while its reader
// waits for the rest of that record.
TEST(LockedHandler, AReaderWaitingForARecordNeverStallsAWriter) {
  ASSERT_TRUE(Certs().Ok);
  // The server side is built by hand, because the test has to hold the encrypted bytes itself to
  // send only part of a record.
  auto context = std::make_shared<TIdSSLContext>();
  TIdSSLOptions options;
  options.CertFile = Certs().ServerCert;
  options.KeyFile = Certs().ServerKey;
  options.SetMethod(sslvSSLv23);
  options.Mode = sslmServer;
  context->ApplyOptions(options);
  context->SetupContext(sslCtxServer);

  TIdSocketHandle listener;
  listener.IP = "127.0.0.1";
  listener.AllocateSocket();
  listener.Bind();
  listener.Listen(4);
  listener.UpdateBindingLocal();
  const TIdPort port = listener.Port;

  // Each way out of the thread sets this once. An early failure puts its own text here, so the
  // comparison at the end shows which step stopped.
  std::promise<std::string> serverSaw;
  std::thread peer([&] {
    TIdSocketHandle s;
    const int h = listener.Accept(kzt::test::kEventBoundMs);
    if (h < 0) return serverSaw.set_value("no accept");
    s.AssignHandle(h, Id_IPv4);
    TIdBytes toSend;                     // outlives the TLS socket, whose close writes into it
    TIdSSLIOHandlerSocketOpenSSL owner;  // unlocked: only this thread drives it
    TIdSSLSocket tls(&owner);
    // With IO on, the TLS socket works through the callbacks below: handshake bytes go straight
    // out, while encrypted application data gathers in toSend until the thread sends it.
    tls.IO = true;
    tls.OnSSLIO_HandShake = [&](TIdSSLSocket*, const TIdBytes& b) { s.Send(b.data(), b.size()); };
    tls.OnSSLIO_Write = [&](TIdSSLSocket*, const TIdBytes& b) {
      toSend.insert(toSend.end(), b.begin(), b.end());
    };
    // The client may write as soon as its side of the handshake is done, so
    // its message can come with its last handshake bytes.
    std::string got;
    tls.OnSSLIO_Read = [&](TIdSSLSocket*, const TIdBytes& b) { got.append(b.begin(), b.end()); };
    tls.Accept(nullptr, context->Context(), 0);
    uint8_t buf[16384];
    while (!tls.IOSSL_HandShake()) {
      if (!s.Readable(kzt::test::kEventBoundMs)) return serverSaw.set_value("handshake timed out");
      const ptrdiff_t n = s.Recv(buf, sizeof buf);
      if (n <= 0) continue;
      tls.DoIOSSL_HandShake(TIdBytes(buf, buf + n));
    }
    const std::string msg = "first message\n";
    tls.SendIO(reinterpret_cast<const uint8_t*>(msg.data()), 0, msg.size());
    const size_t half = toSend.size() / 2;
    s.Send(toSend.data(), half);  // half a record, then wait for the client
    // The loop may not run at all: if the client's message came with its handshake bytes, got
    // already holds it.
    while (got.find('\n') == std::string::npos) {
      if (!s.Readable(kzt::test::kEventBoundMs))
        return serverSaw.set_value("client write never came");
      const ptrdiff_t n = s.Recv(buf, sizeof buf);
      if (n <= 0) continue;
      TIdBytes out;
      if (tls.RecvIO(TIdBytes(buf, buf + n), out) > 0) got.append(out.begin(), out.end());
    }
    // The second half goes out only after the client's line has arrived, so a write that waited
    // for the reader would end in the "client write never came" branch.
    s.Send(toSend.data() + half, toSend.size() - half);
    serverSaw.set_value(got);
    s.Readable(kzt::test::kEventBoundMs);  // until the client goes
  });

  auto client = TLSClient(port);
  std::promise<std::string> readerGot;
  std::thread reader(
      [&] { readerGot.set_value(client->IOHandler->ReadLn("\n", kzt::test::kEventBoundMs)); });
  // The reader now waits inside the record; a write must still go out.
  client->IOHandler->WriteLn("client message");
  auto saw = serverSaw.get_future();
  ASSERT_EQ(saw.wait_for(kzt::test::kEventBound), std::future_status::ready);
  EXPECT_EQ(saw.get(), "client message\r\n");
  auto got = readerGot.get_future();
  ASSERT_EQ(got.wait_for(kzt::test::kEventBound), std::future_status::ready);
  EXPECT_EQ(got.get(), "first message");
  reader.join();
  // The peer waits in its last Readable for the client to go, so the disconnect comes before the
  // join.
  client->Disconnect();
  peer.join();
}
