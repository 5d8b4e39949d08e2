// threads
#include "platform/net/IdLogFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net/IdTCPClient.h"
#include "platform/net/IdTCPServer.h"
#include "tests/support/kztIdTestServer.h"
#include "tests/support/kztTestFiles.h"
#include "tests/support/kztTestLogLines.h"

namespace kzt {
namespace {

namespace fs = std::filesystem;

using test::BindLoopback;
using test::EchoLines;
using test::kLogStamp;
using test::LogLines;
using test::ReadFile;
using test::TTempDir;

// Records what reaches the next link of the chain.
class TRecorder : public TIdConnectionIntercept {
 public:
  // Copies the bytes and leaves ABuffer untouched. Nothing is passed on, so the recorder has to be
  // the last link.
  void Receive(TIdBytes& ABuffer) override { Received.append(ABuffer.begin(), ABuffer.end()); }
  void Send(TIdBytes& ABuffer) override { Sent.append(ABuffer.begin(), ABuffer.end()); }
  std::string Received, Sent;
};

// Built from iterators, so a zero byte in the text is kept like any other.
TIdBytes Bytes(const std::string& S) {
  return TIdBytes(S.begin(), S.end());
}

TEST(IdLogFile, ClientLogsStatusSentAndReceivedTrafficAsLines) {
  TTempDir dir;
  TIdTCPServer server;
  BindLoopback(server);
  EchoLines(server);
  server.SetActive(true);

  auto log = std::make_shared<TIdLogFile>();
  log->Filename = dir.File("client.log");
  log->SetActive(true);
  TIdTCPClient client;
  // The handler is created by hand so that the log is attached before Connect; otherwise the
  // "Connected." line would be missed.
  client.IOHandler = std::make_shared<TIdIOHandlerStack>();
  client.IOHandler->Intercept = log;
  client.ReadTimeout = 10000;
  client.Connect("127.0.0.1", server.Bindings[0].Port);
  client.WriteLn("ping");
  EXPECT_EQ(client.ReadLn(), "ping");
  client.Disconnect();
  // Switched off only after Disconnect, whose status line is expected too, and before the file is
  // read.
  log->SetActive(false);
  server.SetActive(false);

  auto lines = LogLines(ReadFile(log->Filename));
  // One line per event: connect, send, receive, disconnect. The line end of "ping" appears as
  // <EOL> and does not start a new line in the file.
  ASSERT_EQ(lines.size(), 4u) << ReadFile(log->Filename);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("Stat " + kLogStamp + ": Connected\\.")));
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("Sent " + kLogStamp + ": ping<EOL>")));
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("Recv " + kLogStamp + ": ping<EOL>")));
  EXPECT_TRUE(std::regex_match(lines[3], std::regex("Stat " + kLogStamp + ": Disconnected\\.")));
}

TEST(IdLogFile, DataTextFollowsLogTimeAndReplaceCRLF) {
  // Only a CR directly followed by an LF is a pair, so the closing "\n\r" of the second case gives
  // <LF><CR>. Without LogTime the stamp disappears but the space before the colon stays. The
  // binary strings need explicit lengths, 2 and 7 + 2 = 9, because a plain literal would end at
  // its zero byte.
  struct Case {
    const char* Name;
    bool LogTime, ReplaceCRLF;
    std::string Data, Line;
  } cases[] = {
      {"pair becomes EOL", false, true, "a\r\nb", "Sent : a<EOL>b"},
      {"lone CR and LF", false, true, "a\rb\nc\n\r", "Sent : a<CR>b<LF>c<LF><CR>"},
      {"kept raw", false, false, "a\r\nb", "Sent : a\r\nb"},
      {"binary bytes kept", false, false, std::string("\0\xff", 2),
       std::string("Sent : \0\xff", 9)},
  };
  for (const auto& c : cases) {
    TTempDir dir;
    TIdLogFile log;
    log.Filename = dir.File("x.log");
    log.LogTime = c.LogTime;
    log.ReplaceCRLF = c.ReplaceCRLF;
    log.SetActive(true);
    TIdBytes data = Bytes(c.Data);
    log.Send(data);
    log.SetActive(false);
    // The record itself always ends in CR LF, whatever ReplaceCRLF does to line breaks inside the
    // data.
    EXPECT_EQ(ReadFile(log.Filename), c.Line + "\r\n") << c.Name;
  }
}

// Credentials and tokens in HTTP traffic reach the log redacted; the names
// around them, and everything else, stay as they were.
TEST(IdLogFile, SecretsOfHTTPTrafficAreRedacted) {
  // What ends a secret depends on where it stands: the line end in a header, & or a space in a
  // query or form, the closing quote in JSON. An escaped quote does not close the value, so a\"b
  // is replaced as a whole. Names must match completely, which leaves new_password alone, and an
  // empty value gets no marker.
  struct Case {
    const char* Name;
    std::string Data, Line;
  } cases[] = {
      {"basic credentials", "GET / HTTP/1.1\r\nAuthorization: Basic YWxpY2U6cHc=\r\nHost: x",
       "GET / HTTP/1.1\r\nAuthorization: Basic [redacted]\r\nHost: x"},
      {"bearer token, any case", "proxy-authorization: Bearer abc.def\r\n",
       "proxy-authorization: Bearer [redacted]\r\n"},
      {"sign-in query", "GET /a?request_type=sign-in&username=al&password=p%40ss&id=1 HTTP/1.1",
       "GET /a?request_type=sign-in&username=al&password=[redacted]&id=1 HTTP/1.1"},
      {"token form",
       "grant_type=authorization_code&code=c&client_id=i&client_secret=s3&refresh_token=r",
       "grant_type=authorization_code&code=c&client_id=i&client_secret=[redacted]&refresh_token="
       "[redacted]"},
      {"token answer",
       R"({"token_type":"Bearer","access_token":"a\"b","refresh_token" : "r","expires_in":1})",
       R"({"token_type":"Bearer","access_token":"[redacted]","refresh_token" : "[redacted]",)"
       R"("expires_in":1})"},
      {"cut at the end", "password=abc", "password=[redacted]"},
      {"longer names and plain text stay", "new_password=x passwords", "new_password=x passwords"},
      {"empty values stay empty", "password=&access_token=", "password=&access_token="},
  };
  for (const auto& c : cases) {
    // Each case is checked twice: on the function alone, then through a log, to show that Receive
    // applies it before writing.
    EXPECT_EQ(IdLogRedactSecrets(c.Data), c.Line) << c.Name;
    TTempDir dir;
    TIdLogFile log;
    log.Filename = dir.File("x.log");
    log.LogTime = false;
    // Line breaks stay raw so that the file can be compared with the same expected text as the
    // direct call.
    log.ReplaceCRLF = false;
    log.SetActive(true);
    TIdBytes data = Bytes(c.Data);
    log.Receive(data);
    log.SetActive(false);
    EXPECT_EQ(ReadFile(log.Filename), "Recv : " + c.Line + "\r\n") << c.Name;
  }
}

TEST(IdLogFile, BytesPassOnUnchangedAndOnlyAnActiveLogWrites) {
  TTempDir dir;
  auto recorder = std::make_shared<TRecorder>();
  TIdLogFile log;
  log.Filename = dir.File("x.log");
  log.Intercept = recorder;
  TIdBytes a = Bytes("before"), b = Bytes("during"), c = Bytes("after");
  log.Send(a);  // not active yet: no file at all
  EXPECT_FALSE(fs::exists(log.Filename));
  log.SetActive(true);
  log.Receive(b);
  log.SetActive(false);
  log.Send(c);
  // Both sends happened while the log was inactive and still reached the next link. The file holds
  // one line only, from the Receive in between.
  EXPECT_EQ(recorder->Sent, "beforeafter");
  EXPECT_EQ(recorder->Received, "during");
  auto lines = LogLines(ReadFile(log.Filename));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("Recv " + kLogStamp + ": during")));

  // A second activation appends.
  log.SetActive(true);
  log.Send(c);
  log.SetActive(false);
  // The earlier line plus the new one; a file truncated on activation would hold just 1.
  EXPECT_EQ(LogLines(ReadFile(log.Filename)).size(), 2u);
}

TEST(IdLogFile, AFileThatCannotBeOpenedFailsAtActivation) {
  TTempDir dir;
  // Activation does not create missing parent directories, so the first path fails like the
  // others.
  for (std::string name : {dir.File("missing/dir/x.log"), std::string(), dir.File("")}) {
    TIdLogFile log;
    log.Filename = name;
    EXPECT_THROW(log.SetActive(true), EFOpenError) << name;
    EXPECT_FALSE(log.GetActive());
    TIdBytes data = Bytes("x");
    // The failed activation left the log inactive, so sending must neither throw nor write.
    log.Send(data);  // inactive: nothing happens

    TIdServerInterceptLogFile serverLog;
    serverLog.Filename = name;
    // Written out instead of EXPECT_THROW because the message is checked as well. ADD_FAILURE does
    // not leave the test, so the remaining checks and names still run.
    try {
      serverLog.SetActive(true);
      ADD_FAILURE() << "no exception for " << name;
    } catch (const EFOpenError& e) {
      EXPECT_NE(std::string(e.Message).find("Cannot open file"), std::string::npos);
    }
    EXPECT_FALSE(serverLog.GetActive());
  }
}

// Clients of one server send long lines at once; the server's one file must
// hold every byte of every connection, in order, in whole lines that each
// start with that connection's address and port.
TEST(IdServerInterceptLogFile, ConcurrentConnectionsWriteWholeLinesIntoOneFile) {
  TTempDir dir;
  auto serverLog = std::make_shared<TIdServerInterceptLogFile>();
  serverLog->Filename = dir.File("server.log");
  serverLog->SetActive(true);
  TIdTCPServer server;
  BindLoopback(server);
  EchoLines(server);
  server.Intercept = serverLog;
  server.SetActive(true);
  TIdPort port = server.Bindings[0].Port;

  constexpr int kClients = 6, kLines = 20;
  std::vector<std::future<std::pair<std::string, std::string>>> clients;
  for (int i = 0; i < kClients; ++i) {
    // i and port are copied: the loop changes i while the clients are already running.
    clients.push_back(std::async(std::launch::async, [i, port] {
      TIdTCPClient client;
      client.ReadTimeout = 10000;
      client.Connect("127.0.0.1", port);
      // The client's local port is the one the server sees as its peer, so this text equals the
      // prefix of the connection's lines in the server log. It is read while the client is still
      // connected.
      std::string id = "127.0.0.1:" + std::to_string(client.Binding()->Port);
      std::string all;
      for (int n = 0; n < kLines; ++n) {
        // Lengths run from 3000 to 3000 + 19 * 97 = 4843. The letter identifies the client and the
        // number at the end the line, so mixed or reordered output cannot match.
        std::string text(3000 + n * 97, static_cast<char>('a' + i));
        text += std::to_string(n);
        client.WriteLn(text);
        EXPECT_EQ(client.ReadLn(), text);
        all += text + "<EOL>";
      }
      client.Disconnect();
      return std::make_pair(id, all);
    }));
  }
  std::map<std::string, std::string> expected;
  // get() waits for the client to finish, so all traffic is over before the server is stopped.
  for (auto& c : clients) expected.insert(c.get());
  // The server stops first, so connections that are closing can still write to an active log.
  server.SetActive(false);
  serverLog->SetActive(false);

  // Parsed by hand: the lines are long for std::regex.
  std::map<std::string, std::string> received, sent;
  std::regex stamp(kLogStamp);
  for (const auto& l : LogLines(ReadFile(serverLog->Filename))) {
    size_t space = l.find(' ');
    ASSERT_NE(space, std::string::npos) << l.substr(0, 200);
    // A line reads "address:port Recv stamp: data". The kind is taken with its trailing space,
    // five characters in all.
    std::string id = l.substr(0, space), kind = l.substr(space + 1, 5);
    ASSERT_TRUE(id.rfind("127.0.0.1:", 0) == 0) << l.substr(0, 200);
    ASSERT_TRUE(kind == "Recv " || kind == "Sent " || kind == "Stat ") << l.substr(0, 200);
    // The search starts behind the kind, at space + 6, and looks for a colon followed by a space,
    // so the colon in the address is never taken for the end of the stamp.
    size_t colon = l.find(": ", space + 6);
    ASSERT_NE(colon, std::string::npos) << l.substr(0, 200);
    ASSERT_TRUE(std::regex_match(l.substr(space + 6, colon - space - 6), stamp))
        << l.substr(0, 200);
    std::string data = l.substr(colon + 2);
    // One message may be spread over several log lines, so the pieces are joined per connection in
    // file order.
    if (kind == "Recv ") received[id] += data;
    if (kind == "Sent ") sent[id] += data;
  }
  // Comparing whole maps also catches a missing or an unexpected connection. Sent must equal the
  // same map because the server echoes every line.
  EXPECT_EQ(received, expected);
  EXPECT_EQ(sent, expected);
}

}  // namespace
}  // namespace kzt
