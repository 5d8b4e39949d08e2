// threads
// Hostile peers on loopback against the server's memory bounds: oversized
// request heads, frames and messages over the caps and the close code that
// precedes the TCP close, the common budget of messages being assembled, and
// what an ended (parked) connection still holds.
#include <gtest/gtest.h>
#include <link.h>
#include <zlib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/kztWebSocket_Server.h"
#include "tests/support/kztTestRawClient.h"
#include "tests/support/kztTestSockets.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using namespace std::chrono_literals;
using test::ClientFrame;
using test::TRawClient;
using test::WaitUntil;

std::string UpgradeRequest(const std::string& AExtra = {}) {
  return "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         AExtra + "\r\n";
}

std::string Lines(int ACount) {
  std::string lines;
  for (int i = 0; i < ACount; ++i) lines += "X-Line-" + std::to_string(i) + ": v\r\n";
  return lines;
}

// A masked frame head for a payload of ALength bytes that follows as it is
// (the mask is zero).
std::string FrameHead(uint8_t AFirstByte, uint64_t ALength) {
  return test::MaskedFrameHead(AFirstByte, ALength);
}

// permessage-deflate payload of ASize zero bytes.
std::string DeflatedZeros(size_t ASize) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(1 << 20, '\0');
  std::string out, buf(1 << 16, '\0');
  for (size_t left = ASize;;) {
    const size_t n = std::min(left, zeros.size());
    left -= n;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = uInt(n);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = uInt(buf.size());
      deflate(&z, left == 0 ? Z_SYNC_FLUSH : Z_NO_FLUSH);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
    if (left == 0) break;
  }
  deflateEnd(&z);
  out.resize(out.size() - 4);  // the 00 00 FF FF tail
  return out;
}

// The server's frames in AIn as opcode and payload; a cut last frame is left out.
std::vector<std::pair<int, std::string>> ServerFrames(const std::string& AIn) {
  std::vector<std::pair<int, std::string>> frames;
  for (auto& f : test::SplitServerFrames(AIn))
    frames.emplace_back(f.First & 0x0F, std::move(f.Payload));
  return frames;
}

int CloseCodeOf(const std::string& APayload) {
  return APayload.size() >= 2 ? (uint8_t(APayload[0]) << 8) | uint8_t(APayload[1]) : 0;
}

struct TSettings {
  int64_t HeadSize = 0;      // 0: the default
  int32_t HeadLines = 0;     // 0: the default
  int64_t Assembly = 0;      // 0: the default
  int32_t MaxParked = 0;     // 0: the default
  int64_t IdleRelease = -1;  // below 0: the default
  bool Deflate = false;
};

// An echo server with the given limits on 127.0.0.1; records its disconnects
// and keeps the connections it saw, as late holders do.
class THostileServer {
 public:
  explicit THostileServer(const TSettings& ASettings) {
    Server = std::make_unique<TkztWebSocketHTTPServer>();
    auto& binding = Server->GetBindings().Add();
    binding.IP = "127.0.0.1";
    binding.Port = 0;
    if (ASettings.HeadSize) Server->MaxRequestHeadSize = ASettings.HeadSize;
    if (ASettings.HeadLines) Server->MaxRequestHeadLines = ASettings.HeadLines;
    if (ASettings.Assembly) Server->MaxAssemblyMemory = ASettings.Assembly;
    if (ASettings.IdleRelease >= 0) Server->IdleBufferReleaseDelay = ASettings.IdleRelease;
    if (ASettings.MaxParked)
      Server->GetOptimizations().GetConnectionsFree().MaxParked = ASettings.MaxParked;
    Server->GetExtensions().PerMessage_Deflate().Enabled = ASettings.Deflate;
    Server->GetOptions().CleanDisconnect = true;
    Server->OnMessage = [](TkztWSConnection* c, const std::string& t) { c->WriteData(t); };
    Server->OnBinary = [](TkztWSConnection* c, TMemoryStream& s) { c->WriteData(s); };
    Server->OnConnect = [this](TkztWSConnection* c) {
      std::lock_guard<std::mutex> lock(FLock);
      FSeen.push_back(c->shared_from_this());
    };
    Server->OnDisconnect = [this](TkztWSConnection*, int32_t) {
      std::lock_guard<std::mutex> lock(FLock);
      ++FDisconnects;
    };
    Server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& rs) {
      rs.ContentType = "text/plain";
      rs.ContentText = "plain";
    };
    Server->SetActive(true);
    Port = Server->GetBindings()[0].Port;
  }
  ~THostileServer() { Server.reset(); }

  int Disconnects() {
    std::lock_guard<std::mutex> lock(FLock);
    return FDisconnects;
  }
  std::vector<TkztWSConnectionRef> Seen() {
    std::lock_guard<std::mutex> lock(FLock);
    return FSeen;
  }

  std::unique_ptr<TkztWebSocketHTTPServer> Server;
  int Port = 0;

 private:
  std::mutex FLock;                        // guards FSeen, FDisconnects
  std::vector<TkztWSConnectionRef> FSeen;  // every upgraded connection
  int FDisconnects = 0;
};

// Upgrades AClient; the answer's head is taken out of what it received.
bool Upgrade(TRawClient& AClient, const std::string& AExtra = {}) {
  AClient.Send(UpgradeRequest(AExtra));
  const std::string in = AClient.ReadUntil("\r\n\r\n");
  const size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos || in.rfind("HTTP/1.1 101", 0) != 0) return false;
  AClient.Received.erase(0, end + 4);
  return true;
}

TEST(HostileHeads, OneLimitForEveryKindOfRequest) {
  const std::string plain = "GET /x HTTP/1.1\r\nHost: a\r\n";
  struct TCase {
    const char* Name;
    TSettings Settings;
    std::string Request;
    const char* Answer;  // the start of the answer
    bool Closed;         // the server closes after it
  } cases[] = {
      {"upgrade head above the size limit",
       {},
       UpgradeRequest("X-Pad: " + std::string(70000, 'a') + "\r\n"),
       "HTTP/1.1 431",
       true},
      {"upgrade head with more lines than the limit",
       {},
       UpgradeRequest(Lines(150)),
       "HTTP/1.1 431",
       true},
      {"upgrade head at the line limit", {}, UpgradeRequest(Lines(95)), "HTTP/1.1 101", false},
      {"upgrade head that never ends",
       {},
       "GET /chat HTTP/1.1\r\nX-Pad: " + std::string(70000, 'a'),
       "HTTP/1.1 431",
       true},
      {"plain request above the size limit",
       {},
       plain + "X-Pad: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431",
       true},
      {"plain request with more lines than the limit",
       {},
       plain + Lines(150) + "\r\n",
       "HTTP/1.1 431",
       true},
      {"a raised size limit takes a large upgrade head",
       {.HeadSize = 256 * 1024},
       UpgradeRequest("X-Pad: " + std::string(70000, 'a') + "\r\n"),
       "HTTP/1.1 101",
       false},
      {"a lowered size limit refuses a small upgrade head",
       {.HeadSize = 100},
       UpgradeRequest(),
       "HTTP/1.1 431",
       true},
      {"a raised line limit takes a plain request with many lines",
       {.HeadLines = 200},
       plain + Lines(150) + "\r\n",
       "HTTP/1.1 200",
       false},
      {"a lowered line limit refuses a plain request",
       {.HeadLines = 2},
       plain + Lines(3) + "\r\n",
       "HTTP/1.1 431",
       true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    THostileServer server(c.Settings);
    TRawClient client(server.Port);
    ASSERT_TRUE(client.Connected);
    client.Send(c.Request);
    client.ReadUntil("\r\n\r\n");
    EXPECT_EQ(client.Received.rfind(c.Answer, 0), 0u) << client.Received.substr(0, 80);
    if (c.Closed) {
      client.ReadUntil({});
      EXPECT_TRUE(client.PeerClosed);
    }
  }
}

TEST(HostileFrames, ViolationsAreAnsweredWithACloseCodeBeforeTheTCPClose) {
  const std::string bomb = DeflatedZeros((size_t(64) << 20) + 4096);
  struct TCase {
    const char* Name;
    TSettings Settings;
    std::string Extensions;  // offered in the upgrade
    std::string Bytes;       // sent after the upgrade
    int Code;
  } cases[] = {
      {"frame above the frame cap", {}, "", FrameHead(0x82, (uint64_t(16) << 20) + 1), 1009},
      {"reserved bit without an extension", {}, "", "\xC2\x80" + std::string(4, '\0'), 1002},
      {"unmasked frame", {}, "", "\x82\x05hello", 1002},
      {"unknown opcode", {}, "", ClientFrame(0x3, "x"), 1002},
      {"continuation without a message", {}, "", ClientFrame(0x0, "x"), 1002},
      {"deflate bomb above the message cap",
       {.Deflate = true},
       "Sec-WebSocket-Extensions: permessage-deflate\r\n",
       FrameHead(0xC2, bomb.size()) + bomb,
       1009},
      {"deflate bomb above the assembly budget",
       {.Assembly = 1 << 20, .Deflate = true},
       "Sec-WebSocket-Extensions: permessage-deflate\r\n",
       FrameHead(0xC2, DeflatedZeros(2 << 20).size()) + DeflatedZeros(2 << 20),
       1013},
      {"message above the assembly budget",
       {.Assembly = 64 * 1024},
       "",
       ClientFrame(0x2, std::string(100 * 1024, 'b')),
       1013},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    THostileServer server(c.Settings);
    TRawClient client(server.Port);
    ASSERT_TRUE(Upgrade(client, c.Extensions));
    client.Send(c.Bytes);
    // A failure detector only: inflating the bomb takes seconds in a
    // sanitizer build on a busy machine.
    client.ReadUntil({}, 120s);
    EXPECT_TRUE(client.PeerClosed);
    const auto frames = ServerFrames(client.Received);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().first, 0x8);
    EXPECT_EQ(CloseCodeOf(frames.back().second), c.Code);
  }
}

TEST(HostileFrames, TheBudgetIsSharedAndGivenBack) {
  THostileServer server({.Assembly = 1 << 20});
  // A holds 700 KB of an unfinished message; the ping's answer shows the
  // server has read it.
  TRawClient a(server.Port);
  ASSERT_TRUE(Upgrade(a));
  a.Send(ClientFrame(0x2, std::string(700 * 1024, 'a'), false) + ClientFrame(0x9, "p"));
  a.ReadUntil("\x8A\x01p");
  // B's 500 KB do not fit beside them.
  TRawClient b(server.Port);
  ASSERT_TRUE(Upgrade(b));
  b.Send(ClientFrame(0x2, std::string(500 * 1024, 'b')));
  b.ReadUntil({});
  auto frames = ServerFrames(b.Received);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(CloseCodeOf(frames.back().second), 1013);
  // A finishes its message and gets it back whole.
  a.Send(ClientFrame(0x0, "end"));
  a.Read(a.Received.size() + 700 * 1024 + 3 + 10);
  frames = ServerFrames(a.Received);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().second.size(), 700u * 1024 + 3);
  // Once A is done, C's 500 KB fit.
  a.Reset();
  ASSERT_TRUE(WaitUntil([&] { return server.Disconnects() >= 2; }));
  TRawClient c(server.Port);
  ASSERT_TRUE(Upgrade(c));
  c.Send(ClientFrame(0x2, std::string(500 * 1024, 'c')));
  c.Read(500 * 1024 + 4);
  frames = ServerFrames(c.Received);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].second.size(), 500u * 1024);
  EXPECT_TRUE(WaitUntil([&] { return server.Server->GetAssemblyBudget()->Used() == 0; }));
}

TEST(HostileParking, AnEndedConnectionHoldsNoBuffers) {
  struct TCase {
    const char* Name;
    std::string Extensions;
    std::string Bytes;  // sent before the reset
  } cases[] = {
      {"half a fragmented message", "",
       ClientFrame(0x2, std::string(1 << 20, 'h'), false) + ClientFrame(0x9, "p")},
      {"half a large frame", "", FrameHead(0x82, 4 << 20) + std::string(1 << 20, 'h')},
      {"compressed traffic", "Sec-WebSocket-Extensions: permessage-deflate\r\n",
       FrameHead(0xC2, DeflatedZeros(1 << 20).size()) + DeflatedZeros(1 << 20)},
      {"a whole binary message", "", ClientFrame(0x2, std::string(1 << 20, 'w'))},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    THostileServer server({.Deflate = true});
    {
      TRawClient client(server.Port);
      ASSERT_TRUE(Upgrade(client, c.Extensions));
      client.Send(c.Bytes);
      // The server has read what was sent (a large frame's head is not
      // answered, so nothing else shows it).
      ASSERT_TRUE(
          WaitUntil([&] { return test::PeerHasReadAll(client.Socket()); }, kzt::test::kEventBound));
      client.Reset();
    }
    ASSERT_TRUE(WaitUntil([&] { return server.Disconnects() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return server.Server->ParkedCount() == 1; }));
    const auto seen = server.Seen();
    ASSERT_EQ(seen.size(), 1u);
    auto* connection = dynamic_cast<TkztWSConnection_Base_Indy*>(seen[0].get());
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->HeldBufferBytes(), 0u);
    // The last binary message is no longer kept either.
    EXPECT_EQ(connection->GetMsgBinaryReceived().size(), 0u);
    EXPECT_TRUE(WaitUntil([&] { return server.Server->GetAssemblyBudget()->Used() == 0; }));
  }
}

// A connection that has gone quiet gives back its read and write areas after
// the set delay; one still inside the delay keeps them for its next message.
// Read straight from its socket, a plain connection holds no read area even
// between two messages: only a compressed answer's area is kept then.
TEST(HostileIdle, AQuietConnectionGivesBackItsBuffersAfterTheDelay) {
  enum TExpect { Released, Kept, NoneHeld };
  struct TCase {
    const char* Name;
    int64_t Delay;
    bool Deflate;
    TExpect Expect;  // within the waits below
  } cases[] = {
      {"at once", 0, false, Released},
      {"after a short delay", 200, false, Released},
      {"nothing held while the delay runs", 60000, false, NoneHeld},
      {"compressed, after a short delay", 200, true, Released},
      {"compressed, not while the delay runs", 60000, true, Kept},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    THostileServer server({.IdleRelease = c.Delay, .Deflate = c.Deflate});
    TRawClient client(server.Port);
    ASSERT_TRUE(
        Upgrade(client, c.Deflate ? "Sec-WebSocket-Extensions: permessage-deflate\r\n" : ""));
    const size_t head = client.Received.size();
    // The answer is compressed when deflate was agreed: one whole frame back.
    auto echo = [&] {
      const size_t before = client.Received.size();
      client.Send(ClientFrame(0x2, std::string(1024, 'e')));
      return WaitUntil([&] {
        client.Read(client.Received.size() + 1, std::chrono::milliseconds(50));
        return ServerFrames(client.Received.substr(before)).size() == 1;
      });
    };
    ASSERT_TRUE(echo());
    ASSERT_GT(client.Received.size(), head);
    const auto seen = server.Seen();
    ASSERT_EQ(seen.size(), 1u);
    auto* connection = dynamic_cast<TkztWSConnection_Indy*>(seen[0].get());
    ASSERT_NE(connection, nullptr);
    TIdIOHandler& io = *connection->GetTCPConnection()->IOHandler;
    // The input buffer and then the write areas go last, each published
    // atomically: once both are gone, the reader's other areas went before.
    switch (c.Expect) {
      case Released:
        ASSERT_TRUE(WaitUntil(
            [&] { return io.InputBuffer.Capacity() == 0 && !connection->HoldsWriteAreas(); }));
        EXPECT_EQ(connection->HeldBufferBytes(), 0u);
        // The next message is served as before.
        EXPECT_TRUE(echo());
        break;
      case NoneHeld:
        // Given back as soon as the answer is out, long before the delay.
        EXPECT_TRUE(WaitUntil(
            [&] { return io.InputBuffer.Capacity() == 0 && !connection->HoldsWriteAreas(); }));
        break;
      case Kept:
        std::this_thread::sleep_for(300ms);  // the pause under test: kept within the delay
        EXPECT_TRUE(connection->HoldsWriteAreas());
        break;
    }
  }
}

// A write from another thread (a compressed broadcast) to a connection whose
// peer is quiet leaves no write area held: the connection's thread sleeps on
// its socket and would not wake to give it back before the peer sends again.
TEST(HostileIdle, AWriteFromAnotherThreadLeavesNoAreaWithAQuietConnection) {
  THostileServer server({.IdleRelease = 60000, .Deflate = true});
  TRawClient client(server.Port);
  ASSERT_TRUE(Upgrade(client, "Sec-WebSocket-Extensions: permessage-deflate\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return server.Seen().size() == 1; }));
  auto* connection = dynamic_cast<TkztWSConnection_Indy*>(server.Seen()[0].get());
  ASSERT_NE(connection, nullptr);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += std::to_string(i * 7919 % 10007);
  auto frames = [&](size_t ACount) {
    return WaitUntil([&] {
      client.Read(client.Received.size() + 1, std::chrono::milliseconds(50));
      return ServerFrames(client.Received).size() == ACount;
    });
  };
  server.Server->Broadcast(text, "", "", "", "");
  ASSERT_TRUE(frames(1));
  EXPECT_TRUE(WaitUntil([&] { return !connection->HoldsWriteAreas(); }));
  // The connection goes on as before: its own answer is compressed too.
  client.Send(ClientFrame(0x1, "after"));
  EXPECT_TRUE(frames(2));
}

// A connection's thread makes each message's text in the area it kept from
// the one before: kept while the connection is busy, given back when it goes
// quiet, and never kept for a message above the kept size. The area it
// receives into goes the same way.
TEST(HostileIdle, AQuietConnectionsThreadGivesBackItsTextArea) {
  enum TExpect { Released, Kept, NoneKept };
  struct TCase {
    const char* Name;
    int64_t Delay;
    size_t Size;
    TExpect Expect;
  } cases[] = {
      {"kept while the delay runs", 60000, 1024, Kept},
      {"given back after a short delay", 200, 1024, Released},
      {"none kept above the kept size", 60000, TkztWSConnection_Base_Indy::SpareTextCapacity + 1,
       NoneKept},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const size_t before = TkztWSConnection_Base_Indy::ThreadsHoldingSpareText();
    const size_t receivingBefore = TkztWSConnection_Base_Indy::ThreadsHoldingReceiveArea();
    THostileServer server({.IdleRelease = c.Delay});
    TRawClient client(server.Port);
    ASSERT_TRUE(Upgrade(client));
    const std::string text(c.Size, 't');
    auto echo = [&] {
      client.Received.clear();
      client.Send(ClientFrame(0x1, text));
      return WaitUntil([&] {
        client.Read(client.Received.size() + 1, std::chrono::milliseconds(50));
        const auto frames = ServerFrames(client.Received);
        return frames.size() == 1 && frames[0].first == 0x1 && frames[0].second == text;
      });
    };
    ASSERT_TRUE(echo());
    auto holding = [] { return TkztWSConnection_Base_Indy::ThreadsHoldingSpareText(); };
    auto receiving = [] { return TkztWSConnection_Base_Indy::ThreadsHoldingReceiveArea(); };
    switch (c.Expect) {
      case Kept:
        ASSERT_TRUE(WaitUntil([&] { return holding() == before + 1; }));
        std::this_thread::sleep_for(300ms);  // the pause under test: kept within the delay
        EXPECT_EQ(holding(), before + 1);
        EXPECT_TRUE(echo());
        // This message came straight from the socket (the first may have been
        // read with the handshake's bytes): its receive area is kept as well.
        EXPECT_TRUE(WaitUntil([&] { return receiving() == receivingBefore + 1; }));
        break;
      case Released:
        ASSERT_TRUE(WaitUntil([&] { return holding() == before + 1; }));
        ASSERT_TRUE(
            WaitUntil([&] { return holding() == before && receiving() == receivingBefore; }));
        // The next message is served as before, and its areas given back again.
        EXPECT_TRUE(echo());
        EXPECT_TRUE(WaitUntil([&] { return holding() == before + 1; }));
        EXPECT_TRUE(
            WaitUntil([&] { return holding() == before && receiving() == receivingBefore; }));
        break;
      case NoneKept:
        // The answer to a ping sent behind the message shows that the
        // connection's thread is done with the message.
        client.Send(ClientFrame(0x9, "p"));
        ASSERT_TRUE(
            test::Contains(client.ReadUntil("\x8A\x01p", kzt::test::kEventBound), "\x8A\x01p"));
        EXPECT_EQ(holding(), before);
        break;
    }
  }
}

// Every connection thread carries its own copy of the program's thread-local
// variables, zero-filled and so resident from its start: a large one there
// costs each idle connection that much.
TEST(HostileIdle, TheThreadLocalBlockOfEachThreadStaysSmall) {
  size_t block = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* AInfo, size_t, void* ABlock) {
        if (AInfo->dlpi_name && AInfo->dlpi_name[0] != '\0') return 0;  // the program only
        for (int i = 0; i < AInfo->dlpi_phnum; ++i)
          if (AInfo->dlpi_phdr[i].p_type == PT_TLS)
            *static_cast<size_t*>(ABlock) = AInfo->dlpi_phdr[i].p_memsz;
        return 1;
      },
      &block);
  EXPECT_LE(block, 2048u);
}

TEST(HostileParking, ParkingIsBoundedInCount) {
  THostileServer server({.MaxParked = 2});
  for (int i = 0; i < 5; ++i) {
    TRawClient client(server.Port);
    ASSERT_TRUE(Upgrade(client));
    client.Reset();
    ASSERT_TRUE(WaitUntil([&] { return server.Disconnects() == i + 1; }));
  }
  EXPECT_EQ(server.Server->ParkedCount(), 2);
}

}  // namespace
}  // namespace kzt
