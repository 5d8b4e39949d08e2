// threads
#include "core/kztWebSocket_Classes_LogFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/kztWebSocket_Classes_Indy.h"
#include "platform/Classes.h"
#include "platform/net/IdTCPClient.h"
#include "platform/net/IdTCPServer.h"
#include "tests/support/kztIdTestServer.h"
#include "tests/support/kztTestFiles.h"
#include "tests/support/kztTestLogLines.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using kzt::test::WaitUntil;
using test::BindLoopback;
using test::kLogStamp;
using test::LogLines;
using test::ReadFile;
using test::TTempDir;

// The pattern must cover the whole line, so a stray prefix, a second entry glued to the end or
// leftover bytes make the check fail. kLogStamp is joined in as regex text, whereas literal text
// with special characters goes through Quote first.
bool Matches(const std::string& ALine, const std::string& APattern) {
  return std::regex_match(ALine, std::regex(APattern));
}

std::string Quote(const std::string& AText) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(AText, special, R"(\$&)");
}

TIdBytes Bytes(const std::string& S) {
  return TIdBytes(S.begin(), S.end());
}

// An active log in ADir that leaves line breaks to the log, as the components set it.
template <class T>
std::shared_ptr<T> OpenLog(const TTempDir& ADir, const std::string& AName, bool AUnMaskFrames) {
  // The settings are in place before SetActive(true), so the log already has its file name and
  // flags when it starts. Callers call SetActive(false) before they read the file.
  auto log = std::make_shared<T>();
  log->Filename = ADir.File(AName);
  log->ReplaceCRLF = false;
  log->UnMaskFrames = AUnMaskFrames;
  log->SetActive(true);
  return log;
}

// A source of the same class hands over UnMaskFrames. The base class has no such flag, so
// assigning from it copies the shared fields and leaves the target's own default.
TEST(kztWSLogFile, UnMasksByDefaultAndAssignCopiesItOnlyFromItsOwnClass) {
  TkztWSLogFile source;
  EXPECT_TRUE(source.UnMaskFrames);
  source.Enabled = true;
  source.FileName = "a.log";
  source.UnMaskFrames = false;

  TkztWSLogFile target;
  target.Assign(source);
  EXPECT_TRUE(target.Enabled);
  EXPECT_EQ(target.FileName, "a.log");
  EXPECT_FALSE(target.UnMaskFrames);

  // UnMaskFrames of the target was never touched, so true here is the constructor's default
  // surviving Assign.
  TkztTCPLogFile plain;
  plain.FileName = "b.log";
  TkztWSLogFile other;
  other.Assign(plain);
  EXPECT_EQ(other.FileName, "b.log");
  EXPECT_FALSE(other.Enabled);
  EXPECT_TRUE(other.UnMaskFrames);
}

// Codes without a name of their own, such as 3 and 0x0F, fall back to the same "none" as opNone,
// so a caller gets printable text for them as well.
TEST(kztWSLogFile, OpcodeNames) {
  const std::pair<int, const char*> cases[] = {
      {opContinuation, "continuation"},
      {opText, "text"},
      {opBinary, "binary"},
      {opClose, "close"},
      {opPing, "ping"},
      {opPong, "pong"},
      {3, "none"},
      {0x0F, "none"},
      {opNone, "none"},
  };
  // EXPECT_STREQ compares the characters; comparing the const char* values directly would only
  // compare addresses.
  for (auto [code, name] : cases)
    EXPECT_STREQ(kztOpcodeLogName(static_cast<TOpcode>(code)), name) << code;
}

// The four string writers stamp their lines although LogTime is off. The raw Send obeys the flag
// and leaves the stamp's place empty, which gives "Sent : e" with the blank before the colon kept.
TEST(kztIdLogFileBase, LineWritersStampWithTheDateAndTimeEvenWithoutLogTime) {
  TTempDir dir;
  TkztIdLogFileClient log;
  log.Filename = dir.File("c.log");
  log.LogTime = false;      // applies to raw traffic only
  log.ReplaceCRLF = false;  // as the components set it
  log.SetActive(true);
  log.LogSendString("a");
  log.LogRecvString("b");
  log.LogSendDecodedString("c");
  log.LogRecvDecodedString("d");
  TIdBytes raw = Bytes("e");
  log.Send(raw);
  log.SetActive(false);
  auto lines = LogLines(ReadFile(log.Filename));
  // ASSERT stops the test on a wrong count, because the checks below index the vector directly.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(Matches(lines[0], "Sent " + kLogStamp + ": a"));
  EXPECT_TRUE(Matches(lines[1], "Recv " + kLogStamp + ": b"));
  EXPECT_TRUE(Matches(lines[2], "Sent " + kLogStamp + ": c"));
  EXPECT_TRUE(Matches(lines[3], "Recv " + kLogStamp + ": d"));
  EXPECT_EQ(lines[4], "Sent : e");
}

// A decoded payload stays on its line: its line breaks are marked as in the
// raw lines, so a peer's data cannot forge lines of the log.
TEST(kztWSIdLogFileClient, DecodedPayloadLineBreaksAreMarked) {
  TTempDir dir;
  TkztWSIdLogFileClient log;
  log.Filename = dir.File("c.log");
  log.ReplaceCRLF = false;  // as the components set it
  log.UnMaskFrames = true;
  log.SetActive(true);
  // The text holds all three kinds of line break: CR LF becomes <EOL>, a lone LF becomes <LF> and
  // a lone CR becomes <CR>. The marking happens even though ReplaceCRLF is false. If one break got
  // through, the count of two lines below would fail.
  kztLogSentTextFrame(&log, opText, "a\r\nSent forged\nb\rc", false);
  TStringStream stream("p\nq");
  kztLogSentStreamFrame(&log, opBinary, stream, false);
  log.SetActive(false);
  auto lines = LogLines(ReadFile(log.Filename));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(Matches(lines[0], "Sent " + kLogStamp + ": \\[text\\] a<EOL>Sent forged<LF>b<CR>c"))
      << lines[0];
  EXPECT_TRUE(Matches(lines[1], "Sent " + kLogStamp + ": \\[binary\\] p<LF>q")) << lines[1];
}

// Writes that the connection makes when it sends one frame, in its order.
void WriteFrame(TIdTCPClient& AClient, const TIdBytes& AFrame) {
  // The raw logging flag goes back on only after WriteBufferClose, since buffered bytes can reach
  // the intercept as late as that flush. Turning it on earlier could log the masked bytes next to
  // the decoded line.
  auto* intercept = AClient.IOHandler->Intercept.get();
  kztSetLogSentData(intercept, false);
  AClient.IOHandler->WriteBufferOpen();
  AClient.IOHandler->Write(AFrame);
  AClient.IOHandler->WriteBufferClose();
  kztSetLogSentData(intercept, true);
}

// Runs the same calls with UnMaskFrames on and off. When it is on, the decoded line replaces the
// masked bytes; when it is off, the masked bytes are logged and the decoding calls add nothing,
// even though WriteFrame switches the flag in both rounds.
TEST(kztWSIdLogFileClient, SentFramesAreLoggedDecodedInPlaceOfTheirMaskedBytes) {
  TIdTCPServer server;
  BindLoopback(server);
  server.OnExecute = [](TIdContext* AContext) {
    auto& io = *AContext->Connection()->IOHandler;
    io.CheckForDataOnSource(100);
    io.InputBuffer.Clear();
  };
  server.SetActive(true);

  // With this key "hi" goes out as "ik": 0x68 xor 1 is 0x69 and 0x69 xor 2 is 0x6B. A CR or LF
  // among the masked bytes would split the raw line and upset the line count below.
  const TkztWSMaskKey key = {1, 2, 3, 4};  // keeps CR and LF out of the masked bytes
  const std::string hi = "hi", data = "da\r\nta";
  TIdBytes textFrame = kztWSBuildFrame(opText, kztBytesOf(hi), true, false, key);
  TIdBytes binFrame = kztWSBuildFrame(opBinary, kztBytesOf("data"), true, false, key);

  for (bool unmask : {true, false}) {
    SCOPED_TRACE(unmask);
    TTempDir dir;
    auto log = OpenLog<TkztWSIdLogFileClient>(dir, "client.log", unmask);
    TIdTCPClient client;
    client.IOHandler = std::make_shared<TIdIOHandlerStack>();
    client.IOHandler->Intercept = log;
    client.Connect("127.0.0.1", server.Bindings[0].Port);

    client.IOHandler->Write(std::string("GET / HTTP/1.1"));  // not a frame: raw
    WriteFrame(client, textFrame);
    kztLogSentTextFrame(log.get(), opText, hi, false);
    WriteFrame(client, binFrame);
    // The frame on the wire carries "data" while this stream holds "da\r\nta". Writing and logging
    // are separate calls, so the expected decoded line comes from the stream and not from the
    // bytes sent.
    TStringStream stream(data);
    // Starting at 2 proves two things when the log decodes: the whole stream is logged, not just
    // the part from the position on, and the position is put back afterwards.
    stream.SetPosition(2);
    kztLogSentStreamFrame(log.get(), opBinary, stream, false);
    EXPECT_EQ(stream.GetPosition(), 2);
    EXPECT_TRUE(log->SentData);
    // The client disconnects while the log is still active, because the last expected line is the
    // "Disconnected." status.
    client.Disconnect();
    log->SetActive(false);

    auto lines = LogLines(ReadFile(log->Filename));
    std::vector<std::string> expected = {"Stat " + kLogStamp + ": Connected\\.",
                                         "Sent " + kLogStamp + ": GET / HTTP/1\\.1"};
    if (unmask) {
      expected.push_back("Sent " + kLogStamp + ": \\[text\\] hi");
      // The payload's own line break is marked, as in raw lines.
      expected.push_back("Sent " + kLogStamp + ": \\[binary\\] da<EOL>ta");
    } else {
      expected.push_back("Sent " + kLogStamp + ": " +
                         Quote(std::string(textFrame.begin(), textFrame.end())));
      expected.push_back("Sent " + kLogStamp + ": " +
                         Quote(std::string(binFrame.begin(), binFrame.end())));
    }
    expected.push_back("Stat " + kLogStamp + ": Disconnected\\.");
    ASSERT_EQ(lines.size(), expected.size()) << ReadFile(log->Filename);
    for (size_t i = 0; i < lines.size(); ++i)
      EXPECT_TRUE(Matches(lines[i], expected[i])) << lines[i] << " vs " << expected[i];
  }
  server.SetActive(false);
}

// Only the exact log class counts, wherever it stands in the chain; received
// frames on a client and sent frames on a server stay raw only.
TEST(kztWSIdLogFileClient, HooksFindTheExactLogClassInTheChain) {
  // Adds nothing to its base, so only its type can make the hooks pass it over.
  class TDerivedLog : public TkztWSIdLogFileClient {};
  TTempDir dir;
  auto front = std::make_shared<TIdConnectionIntercept>();  // stands for a throttle
  auto log = std::make_shared<TkztWSIdLogFileClient>();
  front->Intercept = log;
  log->Filename = dir.File("a.log");
  log->UnMaskFrames = true;
  log->SetActive(true);
  // The call is made on the front intercept, yet the flag changes on the log behind it, which
  // shows that the hooks follow the Intercept links.
  kztSetLogSentData(front.get(), false);
  EXPECT_FALSE(log->SentData);
  kztSetLogSentData(front.get(), true);
  kztLogSentTextFrame(front.get(), opPing, "p", false);
  TStringStream received("r");
  // Writes nothing, since this is a client log. The count of one line below covers it: only the
  // ping may appear.
  kztLogReceivedFrame(front.get(), opText, received);

  TDerivedLog derived;
  derived.Filename = dir.File("b.log");
  derived.UnMaskFrames = true;
  derived.SetActive(true);
  kztSetLogSentData(&derived, false);
  // SentData keeps its initial true because the hook did not take the derived object for a log.
  EXPECT_TRUE(derived.SentData);
  kztLogSentTextFrame(&derived, opText, "x", false);
  kztLogSentTextFrame(nullptr, opText, "x", false);  // no intercept: nothing to do
  derived.SetActive(false);
  log->SetActive(false);

  auto lines = LogLines(ReadFile(log->Filename));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(Matches(lines[0], "Sent " + kLogStamp + ": \\[ping\\] p"));
  EXPECT_EQ(ReadFile(derived.Filename), "");
}

// The line order matters here: connection status, raw input, the decoded line if unmasking is on,
// then the raw reply. Decoded received lines carry "<<--" where raw ones carry "Recv".
TEST(kztWSIdLogFileServer, ReceivedFramesAreLoggedDecodedWithThePeersAddressAndPort) {
  for (bool unmask : {true, false}) {
    SCOPED_TRACE(unmask);
    TTempDir dir;
    auto serverLog = OpenLog<TkztWSIdLogFileServer>(dir, "server.log", unmask);
    TIdTCPServer server;
    BindLoopback(server);
    server.Intercept = serverLog;
    // Carries the stream position from the server's thread to the test. A promise accepts one
    // value only, so the client must send just one line per round.
    std::promise<int64_t> rewound;
    server.OnExecute = [&rewound](TIdContext* AContext) {
      auto& io = *AContext->Connection()->IOHandler;
      std::string line = io.ReadLn();
      if (io.ReadLnTimedOut()) return;
      // As the frame reader hands over a delivered message: read to its end.
      TStringStream payload(line);
      payload.Seek(0, soEnd);
      kztLogReceivedFrame(io.Intercept.get(), opText, payload);
      // Must leave no trace on a server log. A line from it would stand before "Sent ... ok" and
      // shift the comparison below.
      kztLogSentTextFrame(io.Intercept.get(), opText, "not on a server", false);
      rewound.set_value(payload.GetPosition());
      io.WriteLn("ok");
    };
    server.SetActive(true);

    TIdTCPClient client;
    client.ReadTimeout = 10000;
    client.Connect("127.0.0.1", server.Bindings[0].Port);
    // The client's local port is the peer port that the server sees, so this is the prefix
    // expected on the server's lines.
    std::string id = "127.0.0.1:" + std::to_string(client.Binding()->Port);
    client.WriteLn("hello");
    EXPECT_EQ(client.ReadLn(), "ok");
    // "hello" has 5 characters and the handler moved the stream to its end. Logging leaves it at
    // 0, ready to be read again; without unmasking it stays at 5.
    EXPECT_EQ(rewound.get_future().get(), unmask ? 0 : 5);  // untouched when not logged
    client.Disconnect();
    server.SetActive(false);
    serverLog->SetActive(false);

    // Raw lines end where the data had its own line break: drop the empty rest.
    std::vector<std::string> lines;
    // WriteLn sends "hello" with CR LF and the log adds its own line end after it, so an empty
    // line follows the raw one.
    for (auto& l : LogLines(ReadFile(serverLog->Filename)))
      if (!l.empty()) lines.push_back(l);
    std::string raw = Quote(id) + " Recv " + kLogStamp + ": hello";
    std::vector<std::string> expected = {Quote(id) + " Stat " + kLogStamp + ": Connected\\.", raw};
    if (unmask) expected.push_back(Quote(id) + " <<-- " + kLogStamp + ": \\[text\\] hello");
    expected.push_back(Quote(id) + " Sent " + kLogStamp + ": ok");
    // More lines may follow the expected ones, for instance when the connection closes, so only
    // the leading lines are compared.
    ASSERT_GE(lines.size(), expected.size()) << ReadFile(serverLog->Filename);
    for (size_t i = 0; i < expected.size(); ++i)
      EXPECT_TRUE(Matches(lines[i], expected[i])) << lines[i] << " vs " << expected[i];
  }
}

// Writers on many threads share one client log, and many connections one
// server file: every line must come out whole.
TEST(kztIdLogFileBase, ConcurrentWritersNeverTearLines) {
  TTempDir dir;
  TkztWSIdLogFileClient log;
  log.Filename = dir.File("client.log");
  log.ReplaceCRLF = false;
  log.UnMaskFrames = true;
  log.SetActive(true);
  // 6 threads with 200 entries each must give exactly 1200 lines; a lost or split entry changes
  // that count.
  constexpr int kThreads = 6, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      // Letter and length both depend on the thread: thread 0 writes 1000 times 'a', thread 5
      // writes 4885 times 'f'. A line's first letter therefore tells how long it has to be.
      std::string text(1000 + t * 777, static_cast<char>('a' + t));
      for (int n = 0; n < kLines; ++n) {
        // Odd rounds take the decoded path and even rounds the raw one, so both kinds of writer
        // compete for the same file.
        if (n % 2) {
          kztLogSentTextFrame(&log, opText, text, false);
        } else {
          TIdBytes raw = Bytes(text);
          log.Send(raw);
        }
      }
    });
  for (auto& t : threads) t.join();
  log.SetActive(false);

  auto lines = LogLines(ReadFile(log.Filename));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::regex head("Sent " + kLogStamp + ": (\\[text\\] )?");
  for (const auto& l : lines) {
    // The first ": " ends the stamp, and a "[text] " tag of 7 characters may follow. Only this
    // short head goes through the regex; the long body is compared as a plain string.
    size_t colon = l.find(": ");
    ASSERT_NE(colon, std::string::npos);
    size_t start = colon + 2;
    if (l.compare(start, 7, "[text] ") == 0) start += 7;
    ASSERT_TRUE(std::regex_match(l.substr(0, start), head)) << l.substr(0, 60);
    std::string body = l.substr(start);
    ASSERT_FALSE(body.empty());
    int t = body[0] - 'a';
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // A body cut short or mixed with another thread's letters differs from the string rebuilt from
    // its first letter.
    EXPECT_EQ(body, std::string(1000 + t * 777, body[0])) << l.substr(0, 60);
  }
}

// Each client sends its own letter and length over its own connection, and the decoded lines are
// counted per peer and payload. Raw traffic goes into the same file but is left out of the count.
TEST(kztWSIdLogFileServer, ConnectionsLogDecodedFramesConcurrentlyIntoOneFile) {
  TTempDir dir;
  auto serverLog = OpenLog<TkztWSIdLogFileServer>(dir, "server.log", true);
  TIdTCPServer server;
  BindLoopback(server);
  server.Intercept = serverLog;
  server.OnExecute = [](TIdContext* AContext) {
    auto& io = *AContext->Connection()->IOHandler;
    std::string line = io.ReadLn();
    if (io.ReadLnTimedOut() || line.empty()) return;
    TStringStream payload(line);
    kztLogReceivedFrame(io.Intercept.get(), opBinary, payload);
    io.WriteLn("ok");
  };
  server.SetActive(true);
  TIdPort port = server.Bindings[0].Port;

  constexpr int kClients = 6, kFrames = 30;
  std::vector<std::future<std::string>> clients;
  // std::launch::async gives every client its own thread. Without it the calls could be deferred
  // and run one after another in get().
  for (int i = 0; i < kClients; ++i)
    clients.push_back(std::async(std::launch::async, [i, port] {
      TIdTCPClient client;
      client.ReadTimeout = 10000;
      client.Connect("127.0.0.1", port);
      std::string id = "127.0.0.1:" + std::to_string(client.Binding()->Port);
      for (int n = 0; n < kFrames; ++n) {
        client.WriteLn(std::string(2000 + i * 501, static_cast<char>('a' + i)));
        // Waiting for the reply keeps one connection's frames in step, so the competition for the
        // file is between connections.
        EXPECT_EQ(client.ReadLn(), "ok");
      }
      client.Disconnect();
      // Has the same form as the key built from a log line below, so the two maps can be compared
      // directly.
      return id + " " + std::string(2000 + i * 501, static_cast<char>('a' + i));
    }));
  std::map<std::string, int> expected;  // "id payload" -> frames
  // get() blocks until the client has finished, so the server is stopped only after all replies
  // have arrived.
  for (auto& c : clients) expected[c.get()] = kFrames;
  server.SetActive(false);
  serverLog->SetActive(false);

  std::map<std::string, int> decoded;
  for (const auto& l : LogLines(ReadFile(serverLog->Filename))) {
    size_t arrow = l.find(" <<-- ");
    if (arrow == std::string::npos || arrow > 30) continue;  // raw traffic
    size_t tag = l.find(": [binary] ", arrow);
    ASSERT_NE(tag, std::string::npos) << l.substr(0, 80);
    ASSERT_TRUE(std::regex_match(l.substr(arrow + 6, tag - arrow - 6), std::regex(kLogStamp)));
    // 6 is the length of " <<-- " and 11 that of ": [binary] ", which leaves the bare stamp for
    // the check above and the bare payload for the key.
    ++decoded[l.substr(0, arrow) + " " + l.substr(tag + 11)];
  }
  // Comparing whole maps catches lost and doubled lines through the counts, and damaged ones
  // through keys that nobody expected.
  EXPECT_EQ(decoded, expected);
}

// A WebSocket connection on a real TCP connection, past its handshake.
class TTestConnection : public TkztWSConnection_Indy {
 public:
  // Transport and masking are set before SetEnabled(true), so the connection has its protocol and
  // role when it is enabled. Masked follows the side, since RFC 6455 has clients mask their frames
  // and servers not.
  TTestConnection(std::shared_ptr<TIdTCPConnection> ATCPConnection, bool AClientSide) {
    AssignTCPConnection(std::move(ATCPConnection));
    Transport = trpRFC6455;
    Masked = AClientSide;
    SetEnabled(true);
  }
  // Together with the empty DoHandshake this stands in for a negotiated request. The handshake
  // override puts no bytes on the wire or in the log, which the byte counts in the tests rely on.
  std::string GetURL() override { return "/"; }
  void DoHandshake() override {}
};

TEST(kztWSConnection_Indy, ServerLogsAReceivedMessageDecodedWithThePeer) {
  for (bool unmask : {true, false}) {
    SCOPED_TRACE(unmask);
    TTempDir dir;
    auto serverLog = OpenLog<TkztWSIdLogFileServer>(dir, "server.log", unmask);
    TIdTCPServer server;
    BindLoopback(server);
    server.Intercept = serverLog;
    // Written on the server's thread and polled by the test, hence atomic. The handler holds it by
    // reference, so the server is stopped before the round ends.
    std::atomic<int64_t> received{0};
    server.OnConnect = [](TIdContext* AContext) {
      // Kept with the context, so later OnExecute calls for this client continue with the same
      // connection and its byte count. The cast in OnExecute relies on this being the type stored.
      AContext->SetData(std::make_shared<TTestConnection>(AContext->ConnectionPtr(), false));
    };
    server.OnExecute = [&received](TIdContext* AContext) {
      auto connection = std::static_pointer_cast<TTestConnection>(AContext->GetData());
      connection->ReadData(true);
      received = connection->RecBytes.load();
    };
    server.SetActive(true);

    TIdTCPClient client;
    client.Connect("127.0.0.1", server.Bindings[0].Port);
    std::string id = "127.0.0.1:" + std::to_string(client.Binding()->Port);
    const TkztWSMaskKey key = {7, 7, 7, 7};
    // With every key byte 7, "hello" travels as "obkkh", so a plain "hello" in the log can only
    // come from decoding.
    client.IOHandler->Write(kztWSBuildFrame(opText, kztBytesOf("hello"), true, false, key));
    // 11 bytes are 2 of header, 4 of mask key and 5 of payload. The count is copied after ReadData
    // returns, so the frame has been handled before the client disconnects.
    ASSERT_TRUE(WaitUntil([&] { return received.load() == 11; }));
    client.Disconnect();
    server.SetActive(false);
    serverLog->SetActive(false);

    std::string log = ReadFile(serverLog->Filename);
    std::smatch m;
    bool decoded = std::regex_search(
        log, m, std::regex(Quote(id) + " <<-- " + kLogStamp + ": \\[text\\] hello\r\n"));
    EXPECT_EQ(decoded, unmask) << log;
    // The masked bytes are in the raw line either way.
    EXPECT_NE(log.find(id + " Recv "), std::string::npos);
  }
}

// Sends through the connection itself and keeps what the server receives, so the log can be
// compared with the bytes that really went over the wire.
TEST(kztWSConnection_Indy, ClientLogsASentFrameDecodedInsteadOfItsMaskedBytes) {
  TIdTCPServer server;
  BindLoopback(server);
  std::mutex lock;
  std::string wire;  // guarded by lock
  server.OnExecute = [&](TIdContext* AContext) {
    auto& io = *AContext->Connection()->IOHandler;
    io.CheckForDataOnSource(50);
    // Takes whatever has arrived so far. TCP may deliver the line and the frame together or in
    // pieces, so the bytes are appended until the test has enough.
    std::string bytes = io.InputBuffer.ExtractToString(io.InputBuffer.Size());
    std::lock_guard<std::mutex> guard(lock);
    wire += bytes;
  };
  server.SetActive(true);

  for (bool unmask : {true, false}) {
    SCOPED_TRACE(unmask);
    {
      std::lock_guard<std::mutex> guard(lock);
      // Both rounds share the server, so bytes of the first must not count towards the second.
      wire.clear();
    }
    TTempDir dir;
    auto log = OpenLog<TkztWSIdLogFileClient>(dir, "client.log", unmask);
    auto client = std::make_shared<TIdTCPClient>();
    client->IOHandler = std::make_shared<TIdIOHandlerStack>();
    client->IOHandler->Intercept = log;
    client->Connect("127.0.0.1", server.Bindings[0].Port);
    auto connection = std::make_shared<TTestConnection>(client, true);
    connection->WriteTransportLine("GET / HTTP/1.1");  // the handshake stays raw
    connection->SendText("hi", 0, stmNone);
    // The line is 14 characters plus CR LF, which makes 16; the frame is 2 of header, 4 of mask
    // key and 2 of payload, which makes 8.
    const size_t total = 16 + 8;  // the line and a masked frame of 2 bytes
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> guard(lock);
      return wire.size() >= total;
    }));
    std::string frame;
    {
      std::lock_guard<std::mutex> guard(lock);
      // The wait ends as soon as enough bytes are there; this check also rejects extra ones.
      ASSERT_EQ(wire.size(), total);
      // The test does not choose the mask key here, so the frame to look for in the log has to be
      // taken from the wire.
      frame = wire.substr(16);
    }
    EXPECT_TRUE(log->SentData);
    connection.reset();
    client->Disconnect();
    log->SetActive(false);

    std::string text = ReadFile(log->Filename);
    EXPECT_TRUE(
        std::regex_search(text, std::regex("Sent " + kLogStamp + ": GET / HTTP/1\\.1\r\n")));
    bool decoded = std::regex_search(text, std::regex("Sent " + kLogStamp + ": \\[text\\] hi\r\n"));
    // A plain search, because the frame's bytes could have a meaning in a regex.
    bool raw = text.find(": " + frame + "\r\n") != std::string::npos;
    EXPECT_EQ(decoded, unmask) << text;
    // Together with the check above, exactly one form of the frame may appear: decoded with
    // unmasking on, masked with it off.
    EXPECT_EQ(raw, !unmask) << text;
  }
  server.SetActive(false);
}

}  // namespace
}  // namespace kzt
