// threads: the server forwards on its connection threads to a python https peer
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

#include "client/kztHTTP_Client.h"
#include "server/kztWebSocket_Server.h"
#include "tests/client/kztHTTPTestPeers.h"

namespace kzt {
namespace {

using namespace kzt::test;

// A forward to an https server checks its certificate and name unless the
// forwarding options say otherwise.
TEST(ServerForwardTLS, TheOtherServersCertificateIsCheckedUnlessSwitchedOff) {
  // One TLS peer serves all the cases, while each case gets a fresh forwarding server, so only the
  // URL and the TLS options differ. The test's own client speaks plain HTTP to that server, and
  // TLS is used only on the hop behind it.
  TTempDir dir;
  TTestCertificate certificate(dir);  // self-signed, for "localhost" only
  ASSERT_TRUE(certificate.Made());
  THTTPPeer backend({"--tls", certificate.CertFile, certificate.KeyFile});
  ASSERT_GT(backend.Port, 0);
  const std::string port = std::to_string(backend.Port);
  // Status is what the plain client sees. The second case uses the name the certificate carries,
  // so only the missing trust can fail it; the last case cures that by naming the certificate
  // itself as the root.
  struct {
    const char* Name;
    std::string URL;
    std::function<void(TkztTCPTLS_Options&)> Setup;
    int Status;
  } cases[] = {
      {"a wrong name, self-signed, default options", "https://127.0.0.1:" + port, nullptr, 500},
      {"self-signed, default options", "https://localhost:" + port, nullptr, 500},
      {"verification switched off", "https://127.0.0.1:" + port,
       [](TkztTCPTLS_Options& O) { O.VerifyCertificate = false; }, 200},
      {"trusted and named", "https://localhost:" + port,
       [&](TkztTCPTLS_Options& O) { O.RootCertFile = certificate.CertFile; }, 200},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TkztWebSocketHTTPServer server;
    auto& binding = server.GetBindings().Add();
    binding.IP = "127.0.0.1";
    // The kernel picks the port, which is read back from the binding once the server is active.
    binding.Port = 0;
    std::mutex lock;
    std::string failure;  // guarded by lock
    server.OnBeforeForwardHTTP = [&](TkztWSConnection*, TIdHTTPRequestInfo&,
                                     TkztWSServerForwardHTTP& AForward) {
      AForward.Enabled = true;
      AForward.URL = c.URL;
      AForward.Document = "/echo";
      // A null Setup keeps the default options; calling an empty std::function would throw.
      if (c.Setup) c.Setup(AForward.GetTLSOptions());
    };
    server.OnAfterForwardHTTP = [&](TkztWSConnection*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&,
                                    const std::exception* E) {
      std::lock_guard guard(lock);
      // E is null when the forward succeeded, so failure then stays empty.
      if (E) failure = E->what();
    };
    server.SetActive(true);
    ASSERT_TRUE(server.GetActive());
    TkztIdHTTP http;
    http.ReadTimeout = 20000;
    std::string body;
    int status = 0;
    try {
      body = http.Get("http://127.0.0.1:" + std::to_string(server.GetBindings()[0].Port) + "/x");
      status = http.Response.ResponseCode;
    } catch (const EIdHTTPProtocolException& E) {
      // A 500 makes Get raise, so the status comes from the exception and body stays empty.
      status = E.ErrorCode;
    }
    EXPECT_EQ(status, c.Status);
    std::lock_guard guard(lock);
    if (c.Status == 200) {
      // The client asked for /x; seeing /echo shows that the handler's Document was forwarded
      // instead.
      EXPECT_NE(body.find("\"path\": \"/echo\""), std::string::npos) << body;
      EXPECT_EQ(failure, "");
    } else {
      EXPECT_NE(failure.find("certificate"), std::string::npos) << failure;
    }
    server.SetActive(false);
  }
}

}  // namespace
}  // namespace kzt
