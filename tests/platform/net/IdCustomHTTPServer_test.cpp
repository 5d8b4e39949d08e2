// threads
#include "platform/net/IdCustomHTTPServer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "platform/Classes.h"
#include "tests/support/kztTestShell.h"

using namespace kzt;

namespace {

using kzt::test::RunShell;

// Each test gets its own server, set up here but not started, so a test can still change options
// or handlers before it calls SetActive(true).
class HTTPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& b = Server.Bindings.Add();
    b.IP = "127.0.0.1";
    // Port 0 lets the kernel pick a free port. Url() and Port() read the number back from the
    // binding, so they are of use once the server is active.
    b.Port = 0;
    Server.KeepAlive = true;
    Server.ServerSoftware = "kztWebSockets 2023.2.0";
    // KeepAliveAndLimitsWithPython steps just over this with a 1001-byte body, and over the header
    // limit below with a 5000-byte value.
    Server.Limits.MaxBodySize = 1000;
    Server.Limits.MaxHeaderBlockSize = 4096;
    Server.OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo& Rs) {
      Rs.ContentType = "text/plain";
      Rs.ContentText = Rq.Command + " " + Rq.Document + " q=" + Rq.Params.Values("q") +
                       " user=" + (Rq.AuthExists ? Rq.AuthUsername + ":" + Rq.AuthPassword : "-");
      // The cast is unchecked: it relies on the server storing a posted body in a TStringStream.
      if (Rq.PostStream)
        Rs.ContentText += " body=" + static_cast<TStringStream&>(*Rq.PostStream).DataString();
    };
    // DELETE ends up here rather than in OnCommandGet; 202 shows that the handler's own status
    // reaches the client.
    Server.OnCommandOther = [](TIdContext*, TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo& Rs) {
      Rs.ResponseNo = 202;
      Rs.ContentText = "other " + Rq.Command;
    };
  }
  // Runs after a failed assertion too, so the server is stopped before the fixture's members go.
  void TearDown() override { Server.SetActive(false); }
  std::string Url(const std::string& APath) {
    return "http://127.0.0.1:" + std::to_string(Server.Bindings[0].Port) + APath;
  }
  std::string Port() { return std::to_string(Server.Bindings[0].Port); }

  TIdCustomHTTPServer Server;
};

}  // namespace

TEST_F(HTTPServerTest, CurlReachesBothHandlers) {
  Server.SetActive(true);
  EXPECT_EQ(RunShell("curl -s -m 60 '" + Url("/a%20b?q=x+y") + "'"), "GET /a b q=x y user=-");
  // With -d curl posts a form, so q comes from the body. The password keeps its colon because the
  // credentials are split at the first one.
  EXPECT_EQ(RunShell("curl -s -m 60 -u 'ann:pa:ss' -d 'q=form' '" + Url("/p") + "'"),
            "POST /p q=form user=ann:pa:ss body=q=form");
  EXPECT_EQ(RunShell("curl -s -m 60 -X DELETE -w ' %{http_code}' '" + Url("/d") + "'"),
            "other DELETE 202");
  // HEAD also goes to OnCommandGet. The length is that of the unsent text "HEAD /h q= user=-", 17
  // bytes.
  std::string head = RunShell("curl -s -m 60 -I '" + Url("/h") + "'");
  EXPECT_NE(head.find("Server: kztWebSockets 2023.2.0"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: 17"), std::string::npos) << head;
}

TEST_F(HTTPServerTest, KeepAliveAndLimitsWithPython) {
  Server.SetActive(true);
  // http.client drops its socket when an answer ends the connection, so a socket still there after
  // three requests shows that they shared one. The last request goes over a raw socket to send a
  // header line without a colon.
  const std::string script = R"(
import http.client, socket, sys
port = int(sys.argv[1])
c = http.client.HTTPConnection('127.0.0.1', port, timeout=60)
for i in range(3):
    c.request('GET', '/k?q=%d' % i)
    r = c.getresponse(); print(r.status, r.read().decode())
print(c.sock is not None)
c.request('POST', '/big', body=b'x' * 1001)
r = c.getresponse(); print(r.status, r.getheader('Connection'))
c.close()
c = http.client.HTTPConnection('127.0.0.1', port, timeout=60)
c.putrequest('GET', '/'); c.putheader('X-Big', 'y' * 5000); c.endheaders()
r = c.getresponse(); print(r.status)
s = socket.create_connection(('127.0.0.1', port), timeout=60)
s.sendall(b'GET / HTTP/1.1\r\nBad Header\r\n\r\n')
print(s.recv(100).split(b'\r\n')[0].decode())
)";
  // The quoted PYEOF keeps the shell from expanding anything in the script; the port follows as
  // sys.argv[1].
  std::string out =
      RunShell("/usr/bin/python3 -c \"$(cat <<'PYEOF'\n" + script + "\nPYEOF\n)\" " + Port());
  EXPECT_EQ(out,
            "200 GET /k q=0 user=-\n200 GET /k q=1 user=-\n200 GET /k q=2 user=-\nTrue\n"
            "413 close\n431\nHTTP/1.1 400 Bad Request\n");
}

// A body refused by its head (here: over the size limit) may still be on
// its way when the answer leaves. The server ends its side after the answer
// and drops what comes until the peer ends, instead of closing on it, which
// would answer the peer's next sends with a reset: a client still sending
// (curl) then fails with a broken pipe instead of reading the 413.
TEST_F(HTTPServerTest, ARefusedBodyStillComingIsDroppedBeforeTheClose) {
  Server.SetActive(true);
  // The 20 sends of 15000 bytes make up the announced 300000. A reset during them or in the final
  // recv raises an OSError, whose type name is then printed in place of "sent".
  const std::string script = R"(
import socket, sys
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=60)
s.sendall(b'POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n')
got = b''
while chunk := s.recv(65536):  # the answer and its end, before any of the body
    got += chunk
sent = 'sent'
try:
    for i in range(300000 // 15000):
        s.sendall(b'x' * 15000)
    s.shutdown(socket.SHUT_WR)
    s.recv(1)
except OSError as e:
    sent = type(e).__name__
print(got.split(b'\r\n')[0].decode(), sent)
)";
  std::string out =
      RunShell("/usr/bin/python3 -c \"$(cat <<'PYEOF'\n" + script + "\nPYEOF\n)\" " + Port());
  EXPECT_EQ(out, "HTTP/1.1 413 Payload Too Large sent\n");
}

TEST_F(HTTPServerTest, SessionsFollowTheCookie) {
  Server.SessionState = true;
  Server.AutoStartSession = true;
  Server.OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo& Rs) {
    ASSERT_TRUE(Rq.Session);
    // Requests of one session share its Content, so the lock covers the whole read, increment and
    // write. A missing "n" counts as 0, which makes the first answer 1.
    std::lock_guard<std::mutex> lock(Rq.Session->Lock);
    int n = std::atoi(Rq.Session->Content.Values("n").c_str()) + 1;
    Rq.Session->Content.SetValue("n", std::to_string(n));
    Rs.ContentText = std::to_string(n);
  };
  Server.SetActive(true);
  std::string jar = ::testing::TempDir() + "http_session_jar_" + Port();
  std::string cmd = "curl -s -m 60 -b " + jar + " -c " + jar + " '" + Url("/") + "'";
  // A jar left by an earlier run would send an old cookie with the first request.
  std::remove(jar.c_str());
  EXPECT_EQ(RunShell(cmd), "1");
  EXPECT_EQ(RunShell(cmd), "2");
  // Without the jar no cookie is sent, so a second session starts at 1 and the list holds two.
  EXPECT_EQ(RunShell("curl -s -m 60 '" + Url("/") + "'"), "1");
  EXPECT_EQ(Server.SessionList().Count(), 2u);
  std::remove(jar.c_str());
}
