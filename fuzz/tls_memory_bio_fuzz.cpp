// The server side of TLS in memory-BIO mode, as the epoll engine drives it:
// whatever bytes a peer sends, in whatever pieces, are fed to the handshake
// and to the decrypting read; a bad stream ends in an error or a failed
// read, never a crash, and the output handed back stays bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/net/kztIdSSLOpenSSL.h"
#include "tests/platform/net/kztTLSTestCerts.h"

using namespace kzt;

namespace {

std::shared_ptr<TIdSSLContext> ServerContext() {
  static kzt_test::TTestCerts certs;
  static std::shared_ptr<TIdSSLContext> context = [] {
    TIdSSLOptions options;
    options.CertFile = certs.ServerCert;
    options.KeyFile = certs.ServerKey;
    options.Mode = sslmServer;
    options.SetMethod(sslvSSLv23);
    auto c = std::make_shared<TIdSSLContext>();
    c->ApplyOptions(options);
    c->SetupContext(sslCtxServer);
    return c;
  }();
  return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::shared_ptr<TIdSSLContext> context = ServerContext();
  TIdSSLContextOwner owner;
  TIdSSLSocket socket(&owner);
  socket.IO = true;
  size_t sent = 0;
  socket.OnSSLIO_HandShake = [&](TIdSSLSocket*, const TIdBytes& b) { sent += b.size(); };
  socket.OnSSLIO_Write = [&](TIdSSLSocket*, const TIdBytes& b) { sent += b.size(); };
  socket.Accept(nullptr, context->Context(), 0);
  // The first byte chooses the piece size: one byte up to 256.
  const size_t piece = size > 0 ? static_cast<size_t>(data[0]) + 1 : 1;
  size_t at = size > 0 ? 1 : 0;
  try {
    while (at < size && !socket.IOSSL_HandShake()) {
      const size_t n = std::min(piece, size - at);
      socket.DoIOSSL_HandShake(TIdBytes(data + at, data + at + n));
      at += n;
    }
    while (at < size) {
      const size_t n = std::min(piece, size - at);
      TIdBytes plain;
      const ptrdiff_t got = socket.RecvIO(TIdBytes(data + at, data + at + n), plain);
      if (got > 0 && static_cast<size_t>(got) != plain.size()) std::abort();
      if (got < 0) break;
      at += n;
    }
  } catch (const std::exception&) {
    // a refused stream
  }
  // A handshake answer is a few kilobytes, whatever came in.
  if (sent > 64 * 1024) std::abort();
  return 0;
}
