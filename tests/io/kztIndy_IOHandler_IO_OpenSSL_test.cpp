// threads: TLS on the epoll engine against real TLS peers on loopback.
#include "io/kztIndy_IOHandler_IO_OpenSSL.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io/kztIndy_IOHandler_IO_Server_OpenSSL.h"
#include "io/kztIndy_Scheduler_IO.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdSocketOptions.h"
#include "tests/platform/net/kztTLSTestCerts.h"
#include "tests/support/kztTestText.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using kzt::test::Contains;
using kzt::test::WaitUntil;
using kzt_test::Certs;
using kzt_test::RunShell;

const std::string kPeer =
    "/usr/bin/python3 " + std::string(KZT_SOURCE_DIR) + "/tests/peers/tls_split_peer.py";

// A TCP server on the engine with TLS that echoes what each pass finds and
// records how its connections end.
class TTLSEngineServer {
 public:
  TTLSEngineServer() {
    auto& binding = Server.Bindings.Add();
    binding.IP = "127.0.0.1";
    binding.Port = 0;
    Handler = std::make_shared<TkztIdServerIOHandlerOpenSSLIOCP>();
    Handler->SSLOptions.CertFile = Certs().ServerCert;
    Handler->SSLOptions.KeyFile = Certs().ServerKey;
    Handler->SSLOptions.SetMethod(sslvSSLv23);
    Handler->SSLOptions.Mode = sslmServer;
    Handler->Engine().SetThreads(2);
    Server.IOHandler = Handler;
    Server.Scheduler = std::make_shared<TkztIdSchedulerOfIO>();
    Server.OnDisconnect = [this](TIdContext*) { Disconnects++; };
    Server.OnException = [this](TIdContext*, const std::exception& AError) {
      std::lock_guard<std::mutex> lock(Lock);
      (dynamic_cast<const EIdSocketError*>(&AError) ? Resets : Others).push_back(AError.what());
    };
    Server.OnExecute = [this](TIdContext* AContext) {
      TIdIOHandler& io = *AContext->Connection()->IOHandler;
      io.CheckForDataOnSource(0);
      const std::string data = io.InputBuffer.ExtractToString(io.InputBuffer.Size());
      if (data == "flood") Flooded = true;
      if (!data.empty() && data != "flood") io.Write(data);
    };
  }
  ~TTLSEngineServer() { Server.SetActive(false); }

  void Activate() {
    Server.SetActive(true);
    Port = Server.Bindings[0].Port;
  }
  std::string Peer(const std::string& AMode, const std::string& AMessage,
                   const std::string& AMore = "") {
    return RunShell("timeout 120 " + kPeer + " 127.0.0.1 " + std::to_string(Port) + " '" +
                    Certs().CA + "' " + AMode + " '" + AMessage + "' " + AMore + " 2>&1");
  }
  std::vector<std::string> ResetErrors() {
    std::lock_guard<std::mutex> lock(Lock);
    return Resets;
  }
  std::vector<std::string> OtherErrors() {
    std::lock_guard<std::mutex> lock(Lock);
    return Others;
  }

  TIdTCPServer Server;
  std::shared_ptr<TkztIdServerIOHandlerOpenSSLIOCP> Handler;
  std::atomic<int> Disconnects{0};
  std::atomic<bool> Flooded{false};
  int Port = 0;

 private:
  std::mutex Lock;  // guards Resets, Others
  std::vector<std::string> Resets, Others;
};

class TLSEngine : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Certs().Ok); }
};

TEST_F(TLSEngine, RecordsSplitAcrossSegmentsAreServedNotTakenForAClose) {
  TTLSEngineServer server;
  server.Activate();
  struct TCase {
    const char* Name;
    int Chunk;    // bytes per TCP segment, handshake and records alike
    int DelayMS;  // between segments
  } cases[] = {{"whole records", 65536, 0},
               {"one byte per segment", 1, 1},
               {"a record header split from its body", 3, 5},
               {"odd pieces", 7, 2}};
  int ended = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string out = server.Peer("echo", "split record " + std::to_string(c.Chunk),
                                        std::to_string(c.Chunk) + " " + std::to_string(c.DelayMS));
    EXPECT_TRUE(Contains(out, "echo: split record " + std::to_string(c.Chunk))) << out;
    EXPECT_TRUE(Contains(out, "done")) << out;
    ++ended;
    EXPECT_TRUE(WaitUntil([&] { return server.Disconnects.load() == ended; }));
  }
  // A graceful end is no failure.
  EXPECT_TRUE(server.ResetErrors().empty());
}

TEST_F(TLSEngine, AResetReadsAsAResetAndACloseAsAClose) {
  TTLSEngineServer server;
  server.Activate();
  struct TCase {
    const char* Mode;
    size_t Resets;  // reset errors reported once the connection is gone
  } cases[] = {{"echo", 0}, {"reset", 1}};
  int ended = 0;
  size_t resets = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Mode);
    const std::string out = server.Peer(c.Mode, "before the end");
    EXPECT_TRUE(Contains(out, "echo: before the end")) << out;
    ++ended;
    resets += c.Resets;
    EXPECT_TRUE(WaitUntil([&] { return server.Disconnects.load() == ended; }));
    EXPECT_EQ(server.ResetErrors().size(), resets);
  }
}

TEST_F(TLSEngine, AFailedHandshakeLeavesNothingBehindForAnotherConnectionOnItsThread) {
  // One IO thread serves every connection: what OpenSSL noted about one
  // connection's failed handshake must not be taken for a failure of another
  // connection's next read on that thread.
  TTLSEngineServer server;
  server.Handler->Engine().SetThreads(1);
  server.Activate();
  const std::string port = std::to_string(server.Port);
  struct TCase {
    const char* Name;
    std::string Command;
  } failures[] = {
      {"bytes that are not TLS",
       "/usr/bin/python3 -c \"import socket; s = socket.create_connection(('127.0.0.1', " + port +
           ")); s.sendall(b'GET / HTTP/1.1\\r\\n\\r\\n'); s.settimeout(5); s.recv(99)\""},
      {"no cipher suite in common",
       "openssl s_client -tls1_3 -ciphersuites TLS_AES_128_CCM_8_SHA256 -connect 127.0.0.1:" +
           port + " < /dev/null"},
  };
  auto handshakesDone = [&] {
    size_t done = 0;
    auto& contexts = server.Server.Contexts.LockList();
    for (auto& context : contexts) {
      auto* tls =
          dynamic_cast<TkztIndy_IOHandler_IO_OpenSSL*>(context->Connection()->IOHandler.get());
      if (tls && tls->SSL_HandShake()) ++done;
    }
    server.Server.Contexts.UnlockList();
    return done;
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.Name);
    // The peer pauses a second after each flight (the end of its handshake
    // included); meanwhile another connection fails on the same thread.
    std::string out;
    std::thread peer([&] { out = server.Peer("echo", "after a failure", "65536 1000"); });
    ASSERT_TRUE(WaitUntil([&] { return handshakesDone() == 1; }));
    RunShell("timeout 120 " + f.Command + " > /dev/null 2>&1");
    // The failed connection is gone (the peer's may have ended too on a busy
    // machine, where the command starts slowly).
    EXPECT_TRUE(
        WaitUntil([&] { return server.Server.Contexts.Count() <= 1; }, kzt::test::kEventBound));
    peer.join();
    EXPECT_TRUE(Contains(out, "echo: after a failure")) << out;
    EXPECT_TRUE(WaitUntil([&] { return server.Server.Contexts.Count() == 0; }));
  }
}

// Runs ACommand with AText (plain characters) on its input, which stays open
// until the text has come back in the command's output (the echo), or 30 s.
std::string PipedPeer(const std::string& AText, const std::string& ACommand) {
  return RunShell("out=$(mktemp); (printf " + AText + "; n=0; until grep -qF -- " + AText +
                  " \"$out\" || [ $n -ge 300 ]; do sleep 0.1; n=$((n+1)); done) | timeout 40 " +
                  ACommand + " > \"$out\" 2>&1; cat \"$out\"; rm -f \"$out\"");
}

TEST_F(TLSEngine, CommandLinePeersWithSmallRecordsAndEachVersion) {
  TTLSEngineServer server;
  server.Activate();
  const std::string message(3000, 'm');  // six 512-byte records and a bit
  struct TCase {
    const char* Name;
    std::string Command;
    const char* Version;
  } cases[] = {
      {"openssl, 512-byte records", "openssl s_client -max_send_frag 512", nullptr},
      {"openssl TLS 1.2", "openssl s_client -tls1_2", "TLSv1.2"},
      {"openssl TLS 1.3", "openssl s_client -tls1_3", "TLSv1.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string out =
        PipedPeer(message, c.Command + " -connect 127.0.0.1:" + std::to_string(server.Port) +
                               " -servername localhost -CAfile '" + Certs().CA + "'");
    EXPECT_TRUE(Contains(out, message)) << out.substr(0, 2000);
    if (c.Version) {
      EXPECT_TRUE(Contains(out, std::string("New, ") + c.Version)) << out;
    }
  }
  const std::string gnutls =
      PipedPeer("gnutls-peer", "gnutls-cli --x509cafile '" + Certs().CA + "' -p " +
                                   std::to_string(server.Port) + " localhost");
  EXPECT_TRUE(Contains(gnutls, "Handshake was completed")) << gnutls;
  EXPECT_TRUE(Contains(gnutls, "gnutls-peer")) << gnutls;
}

TEST_F(TLSEngine, APeerThatStopsReadingDuringABroadcastCostsOnlyItsOwnConnection) {
  TTLSEngineServer server;
  server.Server.OnConnect = [](TIdContext* AContext) {
    // Long enough that a peer only slowed down by a busy machine keeps up.
    IdSetSendTimeout(AContext->Binding()->Handle(), 5000);
  };
  server.Activate();
  constexpr size_t kBroadcast = 10 * 1024 * 1024;
  // Both peers say "flood" (not echoed); the stalled one then reads nothing
  // for twelve seconds, well past its send time-out.
  std::thread stalled([&] { server.Peer("stall", "flood", "65536 0 12000"); });
  ASSERT_TRUE(WaitUntil([&] { return server.Flooded.load(); }));
  std::string sunk;
  std::thread sink(
      [&] { sunk = server.Peer("sink", "flood", "65536 0 " + std::to_string(kBroadcast)); });
  ASSERT_TRUE(WaitUntil([&] { return server.Server.Contexts.Count() == 2; }));
  // The broadcast: 10 MB to every connection from a thread of its own.
  std::atomic<int> failed{0};
  std::string why;
  {
    auto& contexts = server.Server.Contexts.LockList();
    std::vector<std::shared_ptr<TIdContext>> all(contexts.begin(), contexts.end());
    server.Server.Contexts.UnlockList();
    const std::string block(1 << 20, 'b');
    for (auto& context : all) {
      try {
        for (size_t sent = 0; sent < kBroadcast; sent += block.size())
          context->Connection()->IOHandler->Write(block);
      } catch (const std::exception& e) {
        failed++;
        why += std::to_string(&context - all.data()) + " port " +
               std::to_string(context->Binding()->PeerPort) + ": " + e.what() + "\n";
      }
    }
  }
  sink.join();
  EXPECT_TRUE(Contains(sunk, "sunk: " + std::to_string(kBroadcast))) << sunk;
  // The writes never wait for the stalled peer: what it does not take waits
  // in its outbox, so the writer sees its drop only when it came first.
  EXPECT_LE(failed.load(), 1) << why << sunk;
  // Its connection alone is gone; the server still serves.
  EXPECT_TRUE(WaitUntil([&] { return server.Disconnects.load() == 2; }));
  EXPECT_TRUE(Contains(server.Peer("echo", "after the broadcast"), "echo: after the broadcast"));
  stalled.join();
}

TEST_F(TLSEngine, StopListeningMakesNoEngine) {
  TkztIdServerIOHandlerOpenSSLIOCP handler;
  handler.StopListening();
  EXPECT_EQ(handler.Engine().IOEngine(), nullptr);
  handler.Shutdown();
  EXPECT_EQ(handler.Engine().IOEngine(), nullptr);
}

}  // namespace
}  // namespace kzt
