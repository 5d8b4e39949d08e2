// threads
// Our connection against independent WebSocket peers (python3-websockets and
// node 'ws') over loopback, in both directions, with and without compression.
// A tiny test server answers the upgrade with the accept key and runs the
// connection's read loop; a tiny test client does the same from our side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "core/kztBase_Helpers.h"
#include "core/kztWebSocket_Classes_Indy.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdTCPClient.h"
#include "platform/net/IdTCPServer.h"
#include "tests/support/kztTestChild.h"
#include "tests/support/kztTestWait.h"

using namespace kzt;
using namespace std::chrono_literals;
using kzt::test::TChild;

namespace {

const std::string kPeers = std::string(KZT_SOURCE_DIR) + "/tests/peers/";

// A peer in a child process; closing its input stops a peer server.
std::unique_ptr<TChild> StartPeer(std::vector<std::string> AArgs) {
  auto peer = std::make_unique<TChild>(std::move(AArgs), false);
  peer->StopGrace = 5s;
  return peer;
}

// The JSON lines of both peers in one form: no blank after ':' or ','.
std::string Joined(const std::string& AOutput) {
  // Python's JSON writer puts a blank after these separators and node's does not. For example
  // {"event": "closed", "code": 4001} becomes {"event":"closed","code":4001}, so one search text
  // serves both peers.
  return kztReplaceAll(kztReplaceAll(AOutput, "\": ", "\":"), ", \"", ",\"");
}

bool NodePeersReady() {
  // A function-local static runs the install script once per process and keeps the result, failure
  // included, for the later node cases.
  static const bool ready = [] {
    return std::system(("bash " + kPeers + "install-node-peers.sh >/dev/null 2>&1").c_str()) == 0;
  }();
  return ready;
}

std::vector<std::string> PeerCommand(const std::string& APeer) {
  if (APeer == "python") return {"/usr/bin/python3", kPeers + "ws_peer.py"};
  return {"/usr/bin/node", kPeers + "ws_peer.js"};
}

// --- Our side as the server.

class TTestServerConnection : public TkztWSConnection_Indy {
 public:
  std::string GetURL() override { return "/"; }
  // Reads the request head up to its blank line, at most 100 lines, then answers with the accept
  // key derived from the client's key. The compression answer is built from the client's offer,
  // and frame traffic is enabled last.
  void DoHandshake() override {
    TIdIOHandler& io = *GetTCPConnection()->IOHandler;
    for (int i = 0; i < 100; ++i) {
      const std::string line = io.ReadLn("\n", kzt::test::kEventBoundMs);
      if (line.empty()) break;
      GetHeadersRequest().AddLine(line);
    }
    const std::string key = GetHeadersRequest().Values("Sec-WebSocket-Key");
    const std::string offer = GetHeadersRequest().Values("Sec-WebSocket-Extensions");
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        TkztWSHandshake::AcceptKey(key) + "\r\n";
    // A server may only accept extensions the client offered, so without an offer no extension
    // line is sent. The offer is decoded before WriteHeader so that the answer can reflect it.
    if (!offer.empty()) {
      GetExtensions().SetMode(appServer);
      GetExtensions().PerMessage_Deflate().Enabled = true;
      GetExtensions().DecodeExtensions(offer);
      std::vector<std::string> lines;
      GetExtensions().WriteHeader(lines);
      for (const auto& l : lines) answer += l + "\r\n";
    }
    // The extra line end is the blank line that closes the head. Frames may only follow the 101
    // answer, hence the switch to frame mode comes after this write.
    io.Write(answer + "\r\n");
    Transport = trpRFC6455;
    SetEnabled(true);
  }
};

// Outlives the connections so that the test can look at their outcome. Each finished connection
// overwrites the close fields, while Errors gathers the messages of all of them.
struct TServerRecord {
  std::mutex Lock;
  int32_t CloseCode = 0;  // of the last connection, guarded by Lock
  std::string CloseReason;
  std::string PongText;
  std::vector<std::string> Errors;
};

// Echoes messages. "close:N" closes with code N; "frag:..." is echoed in
// 3-byte fragments; "ping:..." sends a ping first.
void RunEchoConnection(TIdContext* AContext, TServerRecord& ARecord) {
  auto conn = std::make_shared<TTestServerConnection>();
  conn->AssignTCPConnection(AContext->ConnectionPtr());
  conn->ValidateUTF8 = true;
  conn->OnMessage = [](TkztWSConnection* C, const std::string& AText) {
    // rfind with position 0 is a prefix test. "close:4001" leaves "4001" behind the six prefix
    // characters, and the return means that this message is not echoed.
    if (AText.rfind("close:", 0) == 0) return C->Close(std::stoi(AText.substr(6)));
    if (AText.rfind("ping:", 0) == 0) C->SendPing(AText.substr(5));
    // A "ping:" text falls through to here and is echoed too. "frag:0123456789" has 15 bytes, so
    // it is cut into five fragments that the peer must join into one message.
    C->WriteData(AText, AText.rfind("frag:", 0) == 0 ? 3 : 0);
  };
  conn->OnBinary = [](TkztWSConnection* C, TMemoryStream& AStream) { C->WriteData(AStream); };
  TIdTCPConnection& tcp = *AContext->Connection();
  try {
    // Bounds the whole connection, so a peer that goes silent cannot keep the loop running.
    const auto deadline = std::chrono::steady_clock::now() + kzt::test::kEventBound;
    while (!conn->Disconnected.load() && std::chrono::steady_clock::now() < deadline) {
      // One receive can bring several frames, so the socket is waited on only when nothing is
      // buffered. The short wait lets the loop look at Disconnected and the deadline again.
      if (tcp.IOHandler->InputBufferIsEmpty()) tcp.IOHandler->CheckForDataOnSource(50);
      if (tcp.IOHandler->InputBufferIsEmpty()) {
        if (!tcp.Connected()) break;
        continue;
      }
      conn->ReadData(true);
    }
  } catch (const std::exception& e) {
    // An exception is kept for the test to report instead of leaving through the server's
    // callback. The close fields below are still recorded afterwards.
    std::lock_guard<std::mutex> lock(ARecord.Lock);
    ARecord.Errors.push_back(e.what());
  }
  {
    std::lock_guard<std::mutex> lock(ARecord.Lock);
    ARecord.CloseCode = conn->CloseCode.load();
    ARecord.CloseReason = conn->CloseReason;
    ARecord.PongText = conn->GetPongText();
  }
  tcp.Disconnect();
}

// The parameters are the peer's name, "python" or "node", and whether compression is offered.
class WSInterop : public ::testing::TestWithParam<std::tuple<std::string, bool>> {
 protected:
  // A machine where the node packages cannot be installed skips the node cases instead of failing
  // them. Skipping in SetUp keeps the test body from running.
  void SetUp() override {
    if (std::get<0>(GetParam()) == "node" && !NodePeersReady())
      GTEST_SKIP() << "node peers could not be installed";
  }
};

// Runs the peer as a scripted client against the echo server twice. In the first run our side
// starts the close, in the second the peer does, and the events the peer prints show what it saw.
TEST_P(WSInterop, PeerClientAgainstOurServer) {
  const auto [peer, deflate] = GetParam();
  // Declared before the server so that it is destroyed after it: the callback holds a reference to
  // it.
  TServerRecord record;
  TIdTCPServer server;
  auto& binding = server.Bindings.Add();
  binding.IP = "127.0.0.1";
  // Port 0 lets the system pick a free port. The real number is known only once the server is
  // active, so the URL is built after that.
  binding.Port = 0;
  server.OnExecute = [&record](TIdContext* AContext) { RunEchoConnection(AContext, record); };
  server.SetActive(true);
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.Bindings[0].Port) + "/";

  const std::string big(3000, 'b');  // above node's compression threshold
  // The peer's script: each send is followed by a wait for one echo. The last wait gets no echo,
  // since the server answers "close:4001" by closing. The large text is spliced in unescaped,
  // which works because it holds only the letter b.
  const std::string steps =
      R"([{"send":"hello"},{"recv":1},{"send_hex":"00ff10"},{"recv":1},)"
      R"({"send_fragments":["ab","cd","ef"]},{"recv":1},{"send":"frag:0123456789"},{"recv":1},)"
      R"({"send":"ping:srv"},{"recv":1},{"ping":"pp"},{"send":")" +
      big + R"("},{"recv":1},{"send":"close:4001"},{"recv":1}])";
  std::vector<std::string> args = PeerCommand(peer);
  args.insert(args.end(), {"client", url, steps});
  if (deflate) args.push_back("--deflate");
  auto process = StartPeer(args);
  ASSERT_TRUE(process->Running());
  // The output is drained before waiting for the exit, because a child blocked on a full pipe
  // would never end.
  process->ReadToEnd(kzt::test::kEventBound);
  const std::string out = Joined(process->Output);
  EXPECT_TRUE(process->WaitExit(kzt::test::kEventBound));

  EXPECT_NE(out.find(R"("event":"open")"), std::string::npos) << out;
  if (deflate) {
    EXPECT_NE(out.find("permessage-deflate"), std::string::npos) << out;
  }
  // Each text is searched on its own, so the order of the events is not checked here.
  for (const char* want :
       {R"("type":"text","data":"hello")", R"("type":"binary","data":"00ff10")",
        R"("type":"text","data":"abcdef")", R"("type":"text","data":"frag:0123456789")",
        R"("type":"text","data":"ping:srv")", R"("event":"pong")",
        R"("event":"closed","code":4001)"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  EXPECT_NE(out.find(big), std::string::npos);
  EXPECT_EQ(out.find(R"("event":"error")"), std::string::npos) << out;

  // The peer closes with its own code: we record it and answer 1000.
  std::vector<std::string> args2 = PeerCommand(peer);
  args2.insert(args2.end(),
               {"client", url, R"([{"send":"x"},{"recv":1},{"close":4000,"reason":"bye"}])"});
  if (deflate) args2.push_back("--deflate");
  auto closer = StartPeer(args2);
  closer->ReadToEnd(kzt::test::kEventBound);
  const std::string out2 = Joined(closer->Output);
  // The two sides see different codes: the peer sent 4000, which the record must hold, and gets
  // 1000 back from our side.
  EXPECT_NE(out2.find(R"("event":"closed","code":1000)"), std::string::npos) << out2;
  // Stopped before Lock is taken, because a connection that is still finishing needs Lock to write
  // its record.
  server.SetActive(false);
  std::lock_guard<std::mutex> lock(record.Lock);
  EXPECT_EQ(record.CloseCode, 4000);
  EXPECT_EQ(record.CloseReason, "bye");
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(record.Errors.empty()) << record.Errors.front();
}

// --- Our side as the client.

class TTestClientConnection : public TkztWSConnection_Indy {
 public:
  std::string GetURL() override { return "/"; }
  // Empty because the test exchanges the upgrade heads itself on the TCP connection before it
  // enables the frames.
  void DoHandshake() override {}
};

// Upgrades by hand, sends text and binary messages whole, in fragments and as a stream, and
// compares the echoes. A reader thread collects them until it is joined; the closing exchange is
// then read directly from the socket.
TEST_P(WSInterop, OurClientAgainstPeerServer) {
  const auto [peer, deflate] = GetParam();
  std::vector<std::string> args = PeerCommand(peer);
  args.push_back("server");
  if (deflate) args.push_back("--deflate");
  auto process = StartPeer(args);
  ASSERT_TRUE(process->Running());
  const int port = process->ReadPort();
  ASSERT_NE(port, 0);

  auto tcp = std::make_shared<TIdTCPClient>();
  tcp->ReadTimeout = 10000;
  tcp->Connect("127.0.0.1", TIdPort(port));
  auto conn = std::make_shared<TTestClientConnection>();
  conn->AssignTCPConnection(tcp);
  // RFC 6455 requires a client to mask its frames, and a server has to fail the connection when
  // they are not.
  conn->Masked = true;
  conn->ValidateUTF8 = true;
  conn->Transport = trpRFC6455;

  // Handshake by hand: the client component does this for real.
  const std::string key = kztEncodeBase64("0123456789abcdef", true);
  // The closing blank line is left out here, so the extension offer can still be appended. It is
  // added when the request is written.
  std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: " +
                        key + "\r\nSec-WebSocket-Version: 13\r\n";
  if (deflate) {
    // The client mode makes WriteHeader produce an offer; the test server above uses appServer to
    // produce an answer.
    conn->GetExtensions().SetMode(appClient);
    conn->GetExtensions().PerMessage_Deflate().Enabled = true;
    std::vector<std::string> lines;
    conn->GetExtensions().WriteHeader(lines);
    for (const auto& l : lines) request += l + "\r\n";
  }
  tcp->IOHandler->Write(request + "\r\n");
  TIdHeaderList answer;
  // The status line is read apart so that the list below holds only header fields.
  const std::string status = tcp->IOHandler->ReadLn("\n", kzt::test::kEventBoundMs);
  ASSERT_EQ(status.rfind("HTTP/1.1 101", 0), 0u) << status;
  for (int i = 0; i < 100; ++i) {
    const std::string l = tcp->IOHandler->ReadLn("\n", kzt::test::kEventBoundMs);
    if (l.empty()) break;
    answer.AddLine(l);
  }
  ASSERT_EQ(answer.Values("Sec-WebSocket-Accept"), TkztWSHandshake::AcceptKey(key));
  if (deflate) {
    // The peer must have accepted the offer, and its answer is decoded before any frame flows,
    // because both sides must use the agreed parameters from the first message on.
    ASSERT_NE(answer.Values("Sec-WebSocket-Extensions"), "");
    conn->GetExtensions().DecodeExtensions(answer.Values("Sec-WebSocket-Extensions"));
    ASSERT_TRUE(conn->GetExtensions().Compression());
  }
  conn->SetEnabled(true);

  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> texts;  // guarded by lock
  std::vector<TBytes> binaries;    // guarded by lock
  conn->OnMessage = [&](TkztWSConnection*, const std::string& AText) {
    std::lock_guard<std::mutex> l(lock);
    texts.push_back(AText);
    changed.notify_all();
  };
  conn->OnBinary = [&](TkztWSConnection*, TMemoryStream& AStream) {
    std::lock_guard<std::mutex> l(lock);
    binaries.emplace_back(AStream.Memory(), AStream.Memory() + AStream.GetSize());
    changed.notify_all();
  };
  std::atomic<bool> stop{false};
  // Needs no lock: the reader thread writes it and the test looks at it only after join.
  std::string readError;
  std::thread reader([&] {
    try {
      while (!stop.load() && !conn->Disconnected.load()) {
        // The wait is short so that stop is noticed soon. ReadData is called only when bytes have
        // arrived.
        if (tcp->IOHandler->InputBufferIsEmpty()) tcp->IOHandler->CheckForDataOnSource(20);
        if (!tcp->IOHandler->InputBufferIsEmpty()) conn->ReadData(false);
      }
    } catch (const std::exception& e) {
      readError = e.what();
    }
  });
  // Returns false when the time-out passes first. The counts are checked under the lock, so an
  // echo that came before the call is not missed.
  auto waitFor = [&](size_t ATexts, size_t ABinaries) {
    std::unique_lock<std::mutex> l(lock);
    return changed.wait_for(l, kzt::test::kEventBound,
                            [&] { return texts.size() >= ATexts && binaries.size() >= ABinaries; });
  };

  // 2000 pieces give 18890 bytes, so both the 1000-byte and the 777-byte limit used below split it
  // many times.
  std::string big;
  for (int i = 0; i < 2000; ++i) big += "data " + std::to_string(i) + " ";
  conn->WriteData("hello");
  TBytesStream bin(TBytes{0, 1, 2, 255});
  conn->WriteData(bin);
  conn->WriteData(big, 1000);  // fragmented (and compressed once as a whole)
  // These two calls form one message, "stream end". With "hello" and the large text that makes the
  // three texts, beside two binaries, that waitFor expects.
  conn->WriteData("stream ", 0, stmFirst);
  conn->WriteData("end", 0, stmLast);
  TBytesStream bigBin(TBytes(big.begin(), big.end()));
  conn->WriteData(bigBin, 777);
  // The pong comes in through the reader thread, which therefore has to be running while this
  // waits.
  EXPECT_TRUE(conn->Ping("are you there", kzt::test::kEventBoundMs));
  ASSERT_TRUE(waitFor(3, 2));
  {
    std::lock_guard<std::mutex> l(lock);
    EXPECT_EQ(texts, (std::vector<std::string>{"hello", big, "stream end"}));
    EXPECT_EQ(binaries[0], (TBytes{0, 1, 2, 255}));
    EXPECT_EQ(binaries[1], TBytes(big.begin(), big.end()));
  }
  // The reader has to be gone before the close, since the loop below takes bytes from the same
  // input buffer.
  stop = true;
  reader.join();
  EXPECT_EQ(readError, "");

  // Close with a code: the peer answers with a close frame of its own.
  conn->Close(4002);
  TkztWSFrameReader frames;
  int32_t answered = -1;
  frames.OnFrame = [&](TkztWSFrame& AFrame) {
    if (AFrame.FrameOpCode == opClose) answered = AFrame.CloseCode;
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + kzt::test::kEventBound;
  while (answered < 0 && std::chrono::steady_clock::now() < deadline) {
    tcp->IOHandler->CheckForDataOnSource(50);
    TBytes bytes;
    tcp->IOHandler->InputBuffer.ExtractToBytes(bytes, tcp->IOHandler->InputBuffer.Size());
    frames.Feed(bytes);
    // Tested after the bytes were fed, so a close frame that arrives together with the end of the
    // connection still counts.
    if (tcp->IOHandler->ClosedGracefully() && tcp->IOHandler->InputBufferIsEmpty()) break;
  }
  EXPECT_EQ(answered, 4002);
  tcp->Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Peers, WSInterop,
                         ::testing::Combine(::testing::Values("python", "node"), ::testing::Bool()),
                         [](const auto& AInfo) {
                           // Gives names such as "node_deflate"; the test library accepts only
                           // letters, digits and underscores here.
                           return std::get<0>(AInfo.param) +
                                  (std::get<1>(AInfo.param) ? "_deflate" : "_plain");
                         });

}  // namespace

namespace {

// The HTTP/1.1 writers, as a client reads them off the socket.
TEST(WSHTTPWriters, AnswersOnTheWire) {
  // Each client sends one word that selects a writer, and the server closes after the answer. The
  // client can then read to the end of the connection and compare every byte.
  TIdTCPServer server;
  auto& binding = server.Bindings.Add();
  binding.IP = "127.0.0.1";
  binding.Port = 0;
  std::mutex lock;
  std::string refused;  // guarded by lock
  server.OnExecute = [&](TIdContext* AContext) {
    auto conn = std::make_shared<TTestServerConnection>();
    conn->AssignTCPConnection(AContext->ConnectionPtr());
    const std::string what =
        AContext->Connection()->IOHandler->ReadLn("\n", kzt::test::kEventBoundMs);
    TStringList extra;
    extra.Add("X-One: 1");
    if (what == "redirect") conn->WriteHTTPRedirect("/x", &extra);
    if (what == "status") conn->WriteHTTPStatus(404, "Not Found", nullptr);
    if (what == "text") conn->WriteHTTPResponseText("body", "text/plain", 0, &extra);
    if (what == "inject") {
      try {
        // The CR LF would start a second header line. The writer must refuse the whole answer,
        // which is why the "inject" row expects no bytes at all.
        conn->WriteHTTPRedirect("/x\r\nSet-Cookie: a=b", nullptr);
      } catch (const TkztWSException& e) {
        std::lock_guard<std::mutex> l(lock);
        refused = e.Message;
      }
    }
    AContext->Connection()->Disconnect();
  };
  server.SetActive(true);
  struct TCase {
    std::string Ask, Want;
  };
  const TCase cases[] = {
      {"redirect",
       "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nLocation: /x\r\nX-One: 1\r\n"
       "Server: kztWebSockets 2023.2.0\r\n\r\n"},
      {"status", "HTTP/1.1 404 Not Found\r\n\r\n"},
      {"text",
       "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/plain\r\nX-One: 1\r\n"
       "Server: kztWebSockets 2023.2.0\r\n\r\nbody"},
      {"inject", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Ask);
    TIdTCPClient client;
    client.ReadTimeout = 5000;
    client.Connect("127.0.0.1", server.Bindings[0].Port);
    client.IOHandler->WriteLn(c.Ask);
    std::string got;
    // The expected answers carry no Content-Length, so the server's close marks their end. The
    // deadline covers a connection that stays open.
    const auto deadline = std::chrono::steady_clock::now() + kzt::test::kEventBound;
    while (!client.IOHandler->ClosedGracefully() && std::chrono::steady_clock::now() < deadline)
      client.IOHandler->CheckForDataOnSource(50);
    got = client.IOHandler->InputBuffer.AsString();
    EXPECT_EQ(got, c.Want);
    client.Disconnect();
  }
  server.SetActive(false);
  EXPECT_EQ(refused, "Header line holds CR or LF");
}

}  // namespace
