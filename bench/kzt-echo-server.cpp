// kzt-echo-server PORT [--deflate] [--engine default|epoll] [--threads N] [--tls CERT KEY]
// A server component that echoes every text and binary message unchanged,
// for load tests with kzt-wsload, peers and conformance suites. It runs the
// library in its strictest mode: invalid UTF-8 closes with 1007 and every
// protocol error is answered with a close frame before the TCP close.
// PORT 0 lets the kernel choose. Prints "listening on PORT" once it accepts
// connections and stops cleanly on SIGINT or SIGTERM.
// --engine epoll serves every connection from the epoll engine's IO threads
// (--threads of them; 0, the default, is twice the number of processors
// the process may run on)
// instead of a thread per connection.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/kztWebSocket_Server.h"

using namespace kzt;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: kzt-echo-server PORT [--deflate] [--engine default|epoll] [--threads N] "
                 "[--tls CERT KEY]\n");
    return 2;
  }
  char* end = nullptr;
  long port = std::strtol(argv[1], &end, 10);
  if (*end != '\0' || port < 0 || port > 65535) {
    std::fprintf(stderr, "kzt-echo-server: bad port %s\n", argv[1]);
    return 2;
  }
  bool deflate = false;
  TwsIOHandler engine = iohDefault;
  long threads = 0;
  std::string cert, key;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--deflate") == 0) {
      deflate = true;
    } else if (std::strcmp(argv[i], "--engine") == 0 && i + 1 < argc) {
      const char* name = argv[++i];
      if (std::strcmp(name, "epoll") == 0) {
        engine = iohEPOLL;
      } else if (std::strcmp(name, "default") != 0) {
        std::fprintf(stderr, "kzt-echo-server: unknown engine %s\n", name);
        return 2;
      }
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || threads < 0 || threads > 64) {
        std::fprintf(stderr, "kzt-echo-server: bad thread count %s\n", argv[i]);
        return 2;
      }
    } else if (std::strcmp(argv[i], "--tls") == 0 && i + 2 < argc) {
      cert = argv[++i];
      key = argv[++i];
    } else {
      std::fprintf(stderr, "kzt-echo-server: unknown argument %s\n", argv[i]);
      return 2;
    }
  }

  // The signals are taken by sigwait below; every thread the server starts
  // inherits this mask, so none of them is interrupted.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  int rc = 0;
  {
    TkztWebSocketHTTPServer server;
    server.SetPort(static_cast<int32_t>(port));
    server.GetExtensions().PerMessage_Deflate().Enabled = deflate;
    server.GetExtensions().DeflateFrame().Enabled = deflate;
    server.GetOptions().ValidateUTF8 = true;
    server.GetOptions().CleanDisconnect = true;
    server.GetIOHandlerOptions().IOHandlerType = engine;
    server.GetIOHandlerOptions().GetEPOLL().EPOLLThreads = static_cast<int32_t>(threads);
    server.OnMessage = [](TkztWSConnection* c, const std::string& t) { c->WriteData(t); };
    server.OnBinary = [](TkztWSConnection* c, TMemoryStream& s) { c->WriteData(s); };
    try {
      if (!cert.empty()) {
        server.GetSSLOptions().CertFile = cert;
        server.GetSSLOptions().KeyFile = key;
        server.SetSSL(true);
      }
      server.SetActive(true);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kzt-echo-server: %s\n", e.what());
      return 1;
    }
    if (server.GetBindings().Count() > 0) port = server.GetBindings()[0].Port;
    std::printf("listening on %ld\n", port);
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    try {
      server.SetActive(false);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kzt-echo-server: %s\n", e.what());
      rc = 1;
    }
  }
  return rc;
}
