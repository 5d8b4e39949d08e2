// The SChannel handler's record path: 16 KB written and echoed back by
// gnutls-serv over TLS 1.3, beside the OpenSSL handler doing the same with
// the same peer (the baseline), and a plain copy of the bytes.
#include <benchmark/benchmark.h>

#include <memory>

#include "io/kztSSL_SChannel_Indy.h"
#include "platform/net/IdTCPClient.h"
#include "platform/net/kztIdSSLOpenSSL.h"
#include "tests/io/kztSChannelTestPeers.h"
#include "tests/support/kztBenchBaseline.h"

namespace {

using namespace kzt;

kzt_sc::TSChannelCerts& Certs() {
  static kzt_sc::TSChannelCerts certs;
  return certs;
}

// Starts the peer on first use and shares it, so both handlers talk to the same process. It
// returns 0 when the certificates couldn't be made, which callers treat as "no server".
int EchoPort() {
  static std::unique_ptr<kzt_sc::TGnuTLSServer> server;
  if (!server && Certs().Ok)
    server = std::make_unique<kzt_sc::TGnuTLSServer>(
        std::vector<std::string>{"--echo", "--x509certfile", Certs().File("server.pem"),
                                 "--x509keyfile", Certs().File("server.key"), "--priority",
                                 "NORMAL:-VERS-ALL:+VERS-TLS1.3"},
        true);
  return server ? server->Port : 0;
}

// Shared by both handlers so that they do identical work. A range of 16384 gives 16383 letters,
// with the newline making up the last byte.
void RoundTrips(benchmark::State& state, TIdTCPClient& AClient) {
  // Lines: the echo server answers line by line.
  const std::string line(size_t(state.range(0)) - 1, 'a');
  for (auto _ : state) {
    AClient.IOHandler->WriteLn(line);
    std::string back = AClient.IOHandler->ReadLn("\n", 10000, 1 << 20);
    // Only the length is compared, which catches a timeout or a cut line without the cost of
    // checking the content. The break is needed because SkipWithError doesn't leave a running
    // loop.
    if (back.size() != line.size()) {
      state.SkipWithError("the echo differs");
      break;
    }
    benchmark::DoNotOptimize(back.data());
  }
  // Counts each line once, although it crosses the connection in both directions.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_SChannelEcho(benchmark::State& state) {
  const int port = EchoPort();
  if (port == 0) {
    state.SkipWithError("gnutls-serv did not start");
    return;
  }
  TIdTCPClient client;
  auto h = std::make_shared<TkztIdSSLIOHandlerSocketSChannel>();
  // No version is pinned here, but the server's priority string allows only TLS 1.3, so a
  // successful handshake ends there, as in the OpenSSL run.
  h->TLSVersion = tlsUndefined;
  h->Certificate().VerifyCertificate = false;
  h->SetPassThroughMode(false);
  client.IOHandler = h;
  // Connecting stays outside the timed loop, so the handshake is left out of the figures.
  client.Connect("localhost", static_cast<TIdPort>(port));
  RoundTrips(state, client);
  client.Disconnect();
}

void BM_OpenSSLEcho(benchmark::State& state) {
  const int port = EchoPort();
  if (port == 0) {
    state.SkipWithError("gnutls-serv did not start");
    return;
  }
  TIdTCPClient client;
  auto h = std::make_shared<TIdSSLIOHandlerSocketOpenSSL>();
  h->SSLOptions.Mode = sslmClient;
  h->SSLOptions.SetMethod(sslvTLSv1_3);
  h->VerifyServer = false;
  h->Host = "localhost";
  client.IOHandler = h;
  client.Connect("localhost", static_cast<TIdPort>(port));
  // Pass-through means plain text, so TLS is switched on here if connecting hasn't done so
  // already. Otherwise the lines would reach a TLS server unencrypted.
  if (h->GetPassThrough()) h->SetPassThrough(false);
  RoundTrips(state, client);
  client.Disconnect();
}

}  // namespace

BENCHMARK(kzt::test::BM_Memcpy)->Arg(16384);
BENCHMARK(BM_OpenSSLEcho)->Arg(16384);
BENCHMARK(BM_SChannelEcho)->Arg(16384);
