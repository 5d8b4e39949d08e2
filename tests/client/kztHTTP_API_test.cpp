/*
 * Drives TkztHTTPAPI_client against a python HTTP peer and checks both what goes over the wire and
 * how failures come back. The /echo page describes the request it received, so searching the reply
 * text shows the method, body and headers that were sent. The plain tests share the suite's one
 * peer, while the TLS test makes its own certificate and starts its own peer. Failures are checked
 * first as exceptions, then as calls to OnHTTPAPIException.
 */
#include "client/kztHTTP_API.h"

#include <gtest/gtest.h>

#include "tests/client/kztHTTPTestPeers.h"
#include "tests/support/kztTestText.h"

namespace kzt {
namespace {

using namespace kzt::test;

class RESTClientTest : public THTTPPeerTest {};

TEST_F(RESTClientTest, EachCallSendsItsMethodBodyAndHeaders) {
  TkztHTTPAPI_client api;
  TStringList headers;
  headers.Add("Content-Type: application/json");
  headers.Add("X-Api: 7");
  const std::string url = Peer->URL("/echo");
  struct Case {
    const char* Method;
    std::function<std::string()> Call;
    const char* Body;
  };
  const Case cases[] = {
      {"GET", [&] { return api.Get(url, &headers); }, ""},
      {"POST", [&] { return api.Post(url, "{}", &headers); }, "{}"},
      {"PUT", [&] { return api.Put(url, "put", &headers); }, "put"},
      {"PATCH", [&] { return api.Patch(url, "patch", &headers); }, "patch"},
      {"DELETE", [&] { return api.Delete(url, &headers, "del"); }, "del"},
  };
  for (const Case& c : cases) {
    std::string reply = c.Call();
    EXPECT_TRUE(Contains(reply, std::string("\"method\": \"") + c.Method + "\"")) << reply;
    EXPECT_TRUE(Contains(reply, std::string("\"body\": \"") + c.Body + "\"")) << reply;
    EXPECT_TRUE(Contains(reply, "[\"X-Api\", \"7\"]")) << reply;
    // GET is given the same header list but sends no body, so its Content-Type is left unchecked;
    // the four cases with a body must carry it.
    if (*c.Body) {
      EXPECT_TRUE(Contains(reply, "[\"Content-Type\", \"application/json\"]")) << reply;
    }
  }
  // Without headers, and a DELETE without a body sends no content at all.
  std::string reply = api.Delete(url);
  EXPECT_TRUE(Contains(reply, "\"method\": \"DELETE\"")) << reply;
  EXPECT_FALSE(Contains(reply, "Content-Length")) << reply;
  EXPECT_FALSE(Contains(reply, "Content-Type")) << reply;
}

TEST_F(RESTClientTest, ErrorStatusEndsWithTheReplyText) {
  TkztHTTPAPI_client api;
  try {
    api.Get(Peer->URL("/gone"));
    FAIL() << "no exception";
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.Message, "HTTP/1.1 404 Not Found. gone");
    EXPECT_EQ(e.ErrorCode, 404);
  }
}

TEST_F(RESTClientTest, AHandlerTakesEveryFailureAndTheCallReturnsEmpty) {
  TkztHTTPAPI_client api;
  std::vector<std::string> seen;
  api.OnHTTPAPIException = [&](TkztHTTPAPI_client* Sender, std::exception& E) {
    EXPECT_EQ(Sender, &api);
    seen.push_back(E.what());
  };
  EXPECT_EQ(api.Get(Peer->URL("/gone")), "");
  TRefusedPort nobody;
  EXPECT_EQ(api.Post("http://127.0.0.1:" + std::to_string(nobody.Port) + "/", "x"), "");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "HTTP/1.1 404 Not Found. gone");
  // A refused connection has no HTTP status line to compare, so this only asks that the handler
  // got some text.
  EXPECT_FALSE(seen[1].empty());
  // A handler that raises lets its exception through.
  api.OnHTTPAPIException = [](TkztHTTPAPI_client*, std::exception&) {
    throw std::runtime_error("from handler");
  };
  // The handler replaces the 404 error with its own exception type, so seeing runtime_error here
  // proves that the throw came from the handler.
  EXPECT_THROW(api.Get(Peer->URL("/gone")), std::runtime_error);
}

TEST(RESTClientTLS, FreshComponentUsesTLS12AndItsOptions) {
  TkztHTTPAPI_client api;
  EXPECT_EQ(api.GetTLSOptions().Version, tls1_2);
  EXPECT_TRUE(api.GetTLSOptions().VerifyCertificate);
  TTempDir dir;
  TTestCertificate cert(dir);
  ASSERT_TRUE(cert.Made());
  THTTPPeer peer({"--tls", cert.CertFile, cert.KeyFile});
  ASSERT_GT(peer.Port, 0);
  std::string url = "https://localhost:" + std::to_string(peer.Port) + "/echo";
  EXPECT_THROW(api.Get(url), EIdOSSLConnectError);  // the CA is not known yet
  api.GetTLSOptions().RootCertFile = cert.CertFile;
  api.Log = true;
  api.LogFileName = dir.File("api.log");
  EXPECT_TRUE(Contains(api.Get(url), "\"method\": \"GET\""));
  EXPECT_TRUE(Contains(ReadFile(dir.File("api.log")), "GET /echo HTTP/1.1"));
}

}  // namespace
}  // namespace kzt
