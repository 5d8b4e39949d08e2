// threads
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/kztTCP_Client.h"
#include "client/kztWebSocket_Client.h"
#include "core/kztBase_Helpers.h"
#include "tests/support/kztClientTestPeers.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using namespace std::chrono_literals;
using test::TPeerServer;
using test::TRawListener;
using test::WaitUntil;

// One client connection driven by a TCP client and its read thread, the
// way the component drives it.
class TLink {
 public:
  // The handlers run on the read thread while the test polls from its own. Text and binary go into
  // one list, marked "t:" and "b:", so a single comparison checks kind, content and order of
  // arrival.
  TLink() {
    Conn->OnMessage = [this](TkztWSConnection*, const std::string& AText) {
      std::lock_guard<std::mutex> lock(FLock);
      FMessages.push_back("t:" + AText);
    };
    Conn->OnBinary = [this](TkztWSConnection*, TMemoryStream& AStream) {
      std::lock_guard<std::mutex> lock(FLock);
      FMessages.push_back("b:" + std::string(reinterpret_cast<const char*>(AStream.Memory()),
                                             size_t(AStream.GetSize())));
    };
    Conn->OnEnabled = [this](TkztWSConnectionClient*) { ++FEnabled; };
    Conn->OnBeforeDisconnect = [this](TkztWSConnectionClient*) { ++FBeforeDisconnect; };
    // The handshake starts only once the socket is up. From then on incoming bytes move through
    // ReadData, which calls the message handlers above in turn.
    Tcp->OnConnected = [this] { Conn->DoInitialize(Tcp); };
    Tcp->OnRead = [this] { Conn->ReadData(false); };
    // An ordinary close by the server also arrives here as an exception, so a filled FErrors does
    // not by itself mean that something failed.
    Tcp->OnReadException = [this](const Exception& e) {
      std::lock_guard<std::mutex> lock(FLock);
      FErrors.push_back(e.Message);
    };
  }
  // The link is taken down in the body, before any member is destroyed. FLock and the lists are
  // declared last, so they would otherwise go first, while Tcp still had handlers that use them.
  // An exception leaving a destructor would end the program, hence the catch.
  ~TLink() {
    try {
      Tcp->Disconnect(false);
    } catch (...) {
    }
  }

  // Both objects get their address before Tcp->Connect(), because OnConnected hands Conn straight
  // to DoInitialize.
  void Connect(int APort) {
    Conn->Host = "127.0.0.1";
    Conn->Port = APort;
    Tcp->Host = "127.0.0.1";
    Tcp->Port = TIdPort(APort);
    Tcp->Connect();
  }
  // Enabled is set just before OnEnabled runs: wait for both.
  bool WaitEnabled() {
    auto enabled = [this] { return Conn->GetEnabled() && FEnabled.load() > 0; };
    // An error ends the wait early instead of using up the whole time limit. The second enabled()
    // then turns that early exit into false.
    return WaitUntil([&] { return enabled() || !Errors().empty(); }) && enabled();
  }
  // Returns a copy made under the lock, so a caller can index it while the read thread goes on
  // appending.
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(FLock);
    return FMessages;
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> lock(FLock);
    return FErrors;
  }
  // ACount is the total since the link was made, not the number of new messages: the list is never
  // cleared.
  bool WaitMessages(size_t ACount) {
    return WaitUntil([&] { return Messages().size() >= ACount; });
  }
  bool WaitError() {
    return WaitUntil([&] { return !Errors().empty(); });
  }

  std::shared_ptr<TkztIdTCPClient> Tcp = std::make_shared<TkztIdTCPClient>();
  std::shared_ptr<TkztWSConnectionClient> Conn = std::make_shared<TkztWSConnectionClient>();
  std::atomic<int> FEnabled{0}, FBeforeDisconnect{0};

 private:
  std::mutex FLock;  // guards FMessages, FErrors
  std::vector<std::string> FMessages;
  std::vector<std::string> FErrors;
};

// The python peer is always used. Node joins only where it is installed, so a machine without it
// runs fewer rounds instead of failing.
std::vector<std::string> PeerKinds() {
  std::vector<std::string> kinds{"python"};
  if (test::NodePeerInstalled()) kinds.push_back("node");
  return kinds;
}

TEST(ClientConnectionPeers, EchoPingAndCloseCode) {
  for (const std::string& kind : PeerKinds())
    for (bool deflate : {false, true}) {
      SCOPED_TRACE(kind + (deflate ? " deflate" : ""));
      TPeerServer server(
          kind, deflate ? std::vector<std::string>{"--deflate"} : std::vector<std::string>{});
      ASSERT_GT(server.Port, 0);
      TLink link;
      // Compression is agreed during the handshake, so it has to be switched on before Connect.
      link.Conn->GetExtensions().PerMessage_Deflate().Enabled = deflate;
      link.Connect(server.Port);
      ASSERT_TRUE(link.WaitEnabled()) << (link.Errors().empty() ? "" : link.Errors()[0]);
      EXPECT_EQ(link.FEnabled.load(), 1);
      EXPECT_EQ(link.Conn->GetExtensions().Compression(), deflate);

      // A payload above 65535 bytes needs the 64-bit length field when it travels as one
      // uncompressed frame.
      const std::string big(100000, 'z');
      link.Conn->WriteData("hello");
      TMemoryStream bin;
      // The zero byte would cut a C string short and 0x81 cannot begin a UTF-8 character, so these
      // bytes come back intact only if they are handled by length and not as text.
      const uint8_t bytes[] = {0, 1, 2, 255, 0x81};
      bin.WriteBuffer(bytes, sizeof bytes);
      link.Conn->WriteData(bin);
      // The 18 characters split as 4+4+4+4+2, yet must come back as the single entry got[2].
      link.Conn->WriteData("fragmented message", 4);  // 4-byte fragments
      link.Conn->WriteData(big);
      ASSERT_TRUE(link.WaitMessages(4));
      const std::vector<std::string> got = link.Messages();
      EXPECT_EQ(got[0], "t:hello");
      EXPECT_EQ(got[1], "b:" + std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
      EXPECT_EQ(got[2], "t:fragmented message");
      EXPECT_EQ(got[3], "t:" + big);

      EXPECT_TRUE(link.Conn->Ping("are you there", kzt::test::kEventBoundMs))
          << link.Conn->Disconnected.load() << " "
          << (link.Errors().empty() ? "" : link.Errors()[0]);

      // The server takes our close frame (masked, with its code) and ends
      // the link, which the read thread reports as a quiet close.
      link.Conn->Close(4001);
      // Checked without waiting: Close must have set the flag by the time it returns. The error
      // below comes from the read thread and needs a wait.
      EXPECT_TRUE(link.Conn->Disconnected.load());
      EXPECT_TRUE(link.WaitError());
      // Comparing the whole list also proves that no earlier step reported an error.
      EXPECT_EQ(link.Errors(), std::vector<std::string>{"Connection Closed Gracefully."});
    }
}

TEST(ClientConnectionPeers, DeflateParameterSets) {
  struct Case {
    const char* Name;
    // A plain function pointer is enough, since none of the lambdas captures anything.
    void (*Set)(TkztWSExtension_PerMessage_Deflate&);
  } cases[] = {
      {"defaults", [](TkztWSExtension_PerMessage_Deflate&) {}},
      {"client no context takeover",
       [](TkztWSExtension_PerMessage_Deflate& d) { d.ClientNoContextTakeOver = true; }},
      {"server no context takeover",
       [](TkztWSExtension_PerMessage_Deflate& d) { d.ServerNoContextTakeOver = true; }},
      {"client window 10",
       [](TkztWSExtension_PerMessage_Deflate& d) { d.SetClientMaxWindowBits(10); }},
      {"server window 10",
       [](TkztWSExtension_PerMessage_Deflate& d) { d.SetServerMaxWindowBits(10); }},
      {"all four",
       [](TkztWSExtension_PerMessage_Deflate& d) {
         d.ClientNoContextTakeOver = d.ServerNoContextTakeOver = true;
         d.SetClientMaxWindowBits(9);
         d.SetServerMaxWindowBits(9);
       }},
  };
  std::string text;
  // Each piece is 11 characters, so the text is 4400 bytes, longer than a window of 9 bits (512
  // bytes) or 10 bits (1024). It repeats every 77 bytes, so even the smallest window finds
  // matches.
  for (int i = 0; i < 400; ++i) text += "message " + std::to_string(i % 7) + "; ";
  for (const std::string& kind : PeerKinds()) {
    // One server takes all the cases of its kind in turn, each over a new link with fresh
    // compression state.
    TPeerServer server(kind, {"--deflate"});
    ASSERT_GT(server.Port, 0);
    for (const Case& k : cases) {
      SCOPED_TRACE(kind + ": " + k.Name);
      TLink link;
      TkztWSExtension_PerMessage_Deflate& deflate = link.Conn->GetExtensions().PerMessage_Deflate();
      deflate.Enabled = true;
      k.Set(deflate);
      link.Connect(server.Port);
      ASSERT_TRUE(link.WaitEnabled()) << (link.Errors().empty() ? "" : link.Errors()[0]);
      // The echoes would match without compression too, so the test means nothing unless it was
      // really agreed.
      ASSERT_TRUE(link.Conn->GetExtensions().Compression());
      // The same text three times: the second and third lean on the history
      // unless a side dropped it.
      for (int i = 0; i < 3; ++i) link.Conn->WriteData(text + std::to_string(i));
      ASSERT_TRUE(link.WaitMessages(3)) << (link.Errors().empty() ? "" : link.Errors()[0]);
      // The number at the end makes the three texts differ, so a lost or swapped message shows.
      for (int i = 0; i < 3; ++i) EXPECT_EQ(link.Messages()[i], "t:" + text + std::to_string(i));
      EXPECT_TRUE(link.Errors().empty());
    }
  }
}

TEST(ClientConnectionPeers, Subprotocols) {
  for (const std::string& kind : PeerKinds()) {
    SCOPED_TRACE(kind);
    TPeerServer server(kind, {"--subprotocol", "chat"});
    ASSERT_GT(server.Port, 0);
    {
      TLink link;
      link.Conn->Protocol = "superchat,chat";
      link.Connect(server.Port);
      ASSERT_TRUE(link.WaitEnabled()) << (link.Errors().empty() ? "" : link.Errors()[0]);
      // After the handshake Protocol holds the server's one choice in place of the list that was
      // offered.
      EXPECT_EQ(link.Conn->Protocol, "chat");
      link.Conn->WriteData("x");
      EXPECT_TRUE(link.WaitMessages(1));
    }
    {
      // The server knows none of ours, so it names none: refused.
      TLink link;
      link.Conn->Protocol = "mqtt";
      link.Connect(server.Port);
      ASSERT_TRUE(link.WaitError());
      EXPECT_EQ(link.Errors()[0], "Protocol not supported .");
      EXPECT_FALSE(link.Conn->GetEnabled());
    }
  }
}

TEST(ClientConnectionPeers, BasicAuthentication) {
  TPeerServer server("python", {"--basic", "ana:s3cret"});
  ASSERT_GT(server.Port, 0);
  struct Case {
    const char* Password;
    // An empty Error marks the case that must connect. The other must fail with exactly this text.
    const char* Error;
  } cases[] = {{"s3cret", ""},
               {"wrong", "Error Decoding Header: Switching Protocols [HTTP/1.1 401 Unauthorized]"}};
  for (const Case& k : cases) {
    TLink link;
    auto& auth = link.Conn->GetAuthentication();
    auth.Enabled = true;
    auth.GetBasic().Enabled = true;
    auth.User = "ana";
    auth.Password = k.Password;
    link.Connect(server.Port);
    if (*k.Error) {
      ASSERT_TRUE(link.WaitError());
      EXPECT_EQ(link.Errors()[0], k.Error);
    } else {
      EXPECT_TRUE(link.WaitEnabled()) << (link.Errors().empty() ? "" : link.Errors()[0]);
    }
  }
}

// A write made before the 101 answer waits for it; nothing reaches the
// server ahead of the answer.
TEST(ClientConnection, WriteBeforeHandshakeWaitsForTheAnswer) {
  TRawListener listener;
  ASSERT_GT(listener.Port, 0);
  TLink link;
  // Only the server thread writes these, and the test reads them after join(), so they need no
  // lock.
  std::string early, afterAnswer;
  std::thread server([&] {
    const int fd = listener.Accept();
    if (fd < 0) return;
    const std::string head = test::ReadHead(fd);
    const size_t at = head.find("Sec-WebSocket-Key: ");
    // The header name with its colon and space is 19 characters, and the key, 16 bytes in base64,
    // is 24.
    const std::string key = head.substr(at + 19, 24);
    // Anything that arrives in this window came before the answer.
    pollfd p{fd, POLLIN, 0};
    // Silence for 200 ms is the expected result. The pause also keeps the handshake open while the
    // writer starts.
    if (poll(&p, 1, 200) > 0) {
      char buf[256];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) early.assign(buf, size_t(n));
    }
    test::WriteAll(fd,
                   "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                       TkztWSHandshake::AcceptKey(key) + "\r\n\r\n");
    // The waiting write: a masked text frame of 5 bytes (2 + 4 + 5).
    while (afterAnswer.size() < 11) {
      pollfd q{fd, POLLIN, 0};
      // The bounded wait lets the thread finish, and join() return, even if the frame never comes.
      if (poll(&q, 1, test::kEventBoundMs) <= 0) break;
      char buf[64];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      afterAnswer.append(buf, size_t(n));
    }
    close(fd);
  });
  link.Connect(listener.Port);
  std::thread writer([&] { link.Conn->WriteData("early"); });
  writer.join();
  server.join();
  EXPECT_EQ(early, "");
  ASSERT_GE(afterAnswer.size(), 11u);
  // 0x81 is the final-frame bit 0x80 plus opcode 1, text. 0x85 below is the mask bit 0x80 plus the
  // length 5.
  EXPECT_EQ(uint8_t(afterAnswer[0]), 0x81);
  EXPECT_EQ(uint8_t(afterAnswer[1]), 0x85);  // masked, 5 bytes
}

// Against a server of the test's own: fragments and a ping from the server,
// masked frames and the close code from the client.
TEST(ClientConnection, FragmentsPingAndCloseFrameOnTheWire) {
  TRawListener listener;
  // Declared before the link, whose read thread fills them.
  std::vector<std::string> fragments;
  std::mutex fragmentsLock;  // guards fragments
  TLink link;
  link.Conn->FragmentedMessages = frgAll;
  link.Conn->OnFragmented = [&](TkztWSConnection*, TMemoryStream& AStream, TOpcode,
                                bool AContinuation) {
    std::lock_guard<std::mutex> lock(fragmentsLock);
    // "+" marks a message with more to come and "." its end. The stream holds everything gathered
    // so far, not just the newest piece.
    fragments.push_back(
        std::string(reinterpret_cast<const char*>(AStream.Memory()), size_t(AStream.GetSize())) +
        (AContinuation ? "+" : "."));
  };
  test::TClientFrame pong, close;
  std::thread server([&] {
    const int fd = listener.Accept();
    if (fd < 0) return;
    const std::string head = test::ReadHead(fd);
    const size_t at = head.find("Sec-WebSocket-Key: ");
    // The frames follow the answer in the same write, so the client may read them along with the
    // header and must not drop them. The ping sits between the fragments "ab" and "cd", which the
    // protocol allows for control frames, and must not disturb the message.
    test::WriteAll(fd,
                   "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                       TkztWSHandshake::AcceptKey(head.substr(at + 19, 24)) + "\r\n\r\n" +
                       test::ServerFrame(0x01, "ab") + test::ServerFrame(0x89, "hb") +
                       test::ServerFrame(0x00, "cd") + test::ServerFrame(0x80, "ef"));
    // The pong comes first because the test calls Close only after the whole message, and so the
    // ping within it, has been read.
    test::ReadClientFrame(fd, pong);
    test::ReadClientFrame(fd, close);
    ::close(fd);
  });
  link.Connect(listener.Port);
  ASSERT_TRUE(link.WaitMessages(1));
  EXPECT_EQ(link.Messages()[0], "t:abcdef");
  {
    std::lock_guard<std::mutex> lock(fragmentsLock);
    // No wait is needed here: the last OnFragmented call must come before the OnMessage call that
    // ended the wait above.
    EXPECT_EQ(fragments, (std::vector<std::string>{"ab+", "abcd+", "abcdef."}));
  }
  link.Conn->Close(4001);
  server.join();
  EXPECT_EQ(pong.First, 0x8A);
  EXPECT_TRUE(pong.Masked);
  EXPECT_EQ(pong.Payload, "hb");
  EXPECT_EQ(close.First, 0x88);
  EXPECT_TRUE(close.Masked);
  // The code travels high byte first: 0x0F * 256 + 0xA1 = 3840 + 161 = 4001.
  EXPECT_EQ(close.Payload, std::string("\x0f\xa1", 2));  // 4001
}

TEST(ClientConnection, WriteBeforeAFailedHandshakeFails) {
  TRawListener listener;
  TLink link;
  link.Conn->HandshakeTimeout = 5000;
  std::thread server([&] {
    const int fd = listener.Accept();
    if (fd < 0) return;
    test::ReadHead(fd);
    test::WriteAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    // Held open until the client drops it.
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 10000);
    close(fd);
  });
  link.Connect(listener.Port);
  // The refusal shows twice: as an exception in the thread that writes, and through
  // OnReadException on the read thread.
  EXPECT_THROW(link.Conn->WriteData("x"), TkztWSException);
  ASSERT_TRUE(link.WaitError());
  EXPECT_EQ(link.Errors()[0],
            "Error Decoding Header: Switching Protocols [HTTP/1.1 404 Not Found]");
  // Dropping the link wakes the server thread from its poll. The destructor of link would do so
  // only after join(), which could then wait the full 10 seconds.
  link.Tcp->Disconnect(false);
  server.join();
}

}  // namespace
}  // namespace kzt
