// kzt-http-server PORT ROOT [--upload DIR] [--max-upload BYTES]
//                 [--forward URL] [--forward-timeout MS]
//                 [--engine default|epoll] [--threads N]
// Serves the files of ROOT with the server component (its document root),
// and the built-in browser files with the WebSocket and Server-Sent-Events
// transports of the test page: every message is echoed to its sender. With
// --upload, multipart uploads are stored in temporary files in DIR and
// decoded into it (--max-upload: the largest upload taken, 413 above). With
// --forward, requests under "/fwd/" are sent on to URL followed by the rest
// of the path; a failed forward carries its reason in "X-Kzt-Forward-Error".
// --engine epoll serves every connection from the epoll engine's IO threads
// (--threads of them; 0, the default, is twice the number of processors
// the process may run on)
// instead of a thread per connection.
// PORT 0 takes a free port. Prints "listening on PORT" once it accepts
// connections and stops cleanly on SIGINT or SIGTERM.
// --tls CERT KEY serves https and wss on the port, and HTTP/2 to clients
// that ask for it by ALPN.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/kztWebSocket_Server.h"

using namespace kzt;

namespace {

bool ParseNumber(const char* AText, long long AMax, long long& AValue) {
  char* end = nullptr;
  errno = 0;
  AValue = std::strtoll(AText, &end, 10);
  return errno == 0 && end != AText && *end == '\0' && AValue >= 0 && AValue <= AMax;
}

int Usage() {
  std::fprintf(
      stderr,
      "usage: kzt-http-server PORT ROOT [--upload DIR] [--max-upload BYTES]\n"
      "                       [--forward URL] [--forward-timeout MS] [--push PATH LINK]...\n"
      "                       [--engine default|epoll] [--threads N] [--tls CERT KEY]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  long long port = 0;
  if (!ParseNumber(argv[1], 65535, port)) {
    std::fprintf(stderr, "kzt-http-server: bad port %s\n", argv[1]);
    return 2;
  }
  std::string root = argv[2];
  std::string cert, key;
  std::string upload;
  long long maxUpload = 0;
  std::string forward;
  long long forwardTimeOut = 30000;
  std::vector<std::pair<std::string, std::string>> pushes;
  TwsIOHandler engine = iohDefault;
  long long threads = 0;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--upload") == 0 && i + 1 < argc) {
      upload = argv[++i];
      if (upload.back() != '/') upload += '/';
    } else if (std::strcmp(argv[i], "--max-upload") == 0 && i + 1 < argc) {
      if (!ParseNumber(argv[++i], INT64_MAX, maxUpload)) {
        std::fprintf(stderr, "kzt-http-server: bad size %s\n", argv[i]);
        return 2;
      }
    } else if (std::strcmp(argv[i], "--forward") == 0 && i + 1 < argc) {
      forward = argv[++i];
    } else if (std::strcmp(argv[i], "--forward-timeout") == 0 && i + 1 < argc) {
      if (!ParseNumber(argv[++i], INT32_MAX, forwardTimeOut)) {
        std::fprintf(stderr, "kzt-http-server: bad time-out %s\n", argv[i]);
        return 2;
      }
    } else if (std::strcmp(argv[i], "--engine") == 0 && i + 1 < argc) {
      const char* name = argv[++i];
      if (std::strcmp(name, "epoll") == 0) {
        engine = iohEPOLL;
      } else if (std::strcmp(name, "default") != 0) {
        std::fprintf(stderr, "kzt-http-server: unknown engine %s\n", name);
        return 2;
      }
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      if (!ParseNumber(argv[++i], 64, threads)) {
        std::fprintf(stderr, "kzt-http-server: bad thread count %s\n", argv[i]);
        return 2;
      }
    } else if (std::strcmp(argv[i], "--push") == 0 && i + 2 < argc) {
      pushes.emplace_back(argv[i + 1], argv[i + 2]);
      i += 2;
    } else if (std::strcmp(argv[i], "--tls") == 0 && i + 2 < argc) {
      cert = argv[++i];
      key = argv[++i];
    } else {
      std::fprintf(stderr, "kzt-http-server: unknown argument %s\n", argv[i]);
      return Usage();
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
    server.DocumentRoot = root;
    server.GetIOHandlerOptions().IOHandlerType = engine;
    server.GetIOHandlerOptions().GetEPOLL().EPOLLThreads = static_cast<int32_t>(threads);
    server.GetOptions().HTMLFiles = true;
    server.GetFallBack().GetServerSentEvents().Enabled = true;
    // HTTP/2 with prior knowledge on the same port.
    server.GetHTTP2Options().Enabled = true;
    for (const auto& [path, link] : pushes) {
      const std::string links = server.PushPromisePreLoadLinks(path);
      server.PushPromiseAddPreLoadLinks(path, links.empty() ? link : links + "," + link);
    }
    if (!upload.empty()) {
      TkztHTTPUploadFilesServer& files = server.GetHTTPUploadFiles();
      files.StreamType = pstFileStream;
      files.SaveDirectory = upload;
      files.RemoveBoundaries = true;
      files.MaxSize = maxUpload;
      // Larger uploads than the HTTP server's default body limit.
      server.GetIndyServer()->Limits.MaxBodySize =
          maxUpload > 0 ? maxUpload : server.GetIndyServer()->Limits.MaxBodySize;
    }
    if (!forward.empty()) {
      server.ForwardHTTPTimeOut = static_cast<int32_t>(forwardTimeOut);
      server.OnBeforeForwardHTTP = [&forward](TkztWSConnection*, TIdHTTPRequestInfo& rq,
                                              TkztWSServerForwardHTTP& f) {
        if (rq.URI.rfind("/fwd/", 0) != 0) return;
        f.Enabled = true;
        f.URL = forward;
        f.Document = rq.URI.substr(4);
      };
      server.OnAfterForwardHTTP = [](TkztWSConnection*, TIdHTTPRequestInfo&,
                                     TIdHTTPResponseInfo& rs, const std::exception* e) {
        if (e) rs.CustomHeaders.AddValue("X-Kzt-Forward-Error", e->what());
      };
    }
    if (!cert.empty()) {
      server.GetSSLOptions().CertFile = cert;
      server.GetSSLOptions().KeyFile = key;
      server.SetSSL(true);
    }
    server.OnMessage = [](TkztWSConnection* c, const std::string& t) { c->WriteData(t); };
    server.OnBinary = [](TkztWSConnection* c, TMemoryStream& s) { c->WriteData(s); };
    // What the document root does not hold.
    server.OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
      if (rq.CommandType == hcPOST) {
        rs.ContentText = "received\n";
        rs.ContentType = "text/plain";
        return;
      }
      rs.ResponseNo = 404;
      rs.ContentType = "text/plain";
      rs.ContentText = "kzt-http-server: no file " + rq.Document + "\n";
    };
    try {
      server.SetActive(true);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kzt-http-server: %s\n", e.what());
      return 1;
    }
    std::string host;
    int32_t listening = static_cast<int32_t>(port);
    server.GetMonitorAddress(host, listening);
    std::printf("listening on %d\n", listening);
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    try {
      server.SetActive(false);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kzt-http-server: %s\n", e.what());
      rc = 1;
    }
  }
  return rc;
}
