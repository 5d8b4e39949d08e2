// The connection's reader, writer and close path over an in-memory transport.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/kztBase_Helpers.h"
#include "core/kztWebSocket_Classes_Indy.h"
#include "tests/support/kztWSMemoryConnection.h"

using namespace kzt;

namespace {

TBytes B(std::initializer_list<uint8_t> ABytes) {
  return TBytes(ABytes);
}

TBytes Bytes(const std::string& AText) {
  return TBytes(AText.begin(), AText.end());
}

// Frames of a connection's output, as a peer would read them.
std::vector<TkztWSFrame> Frames(const TBytes& AWire) {
  std::vector<TkztWSFrame> frames;
  TkztWSFrameReaderSettings settings;
  settings.ExtensionNegotiated = true;
  TkztWSFrameReader reader(settings);
  reader.OnFrame = [&](TkztWSFrame& AFrame) {
    frames.push_back(std::move(AFrame));
    return true;
  };
  reader.OnError = [](int32_t ACode, const std::string& AText) {
    ADD_FAILURE() << "bad frame in output: " << ACode << " " << AText;
  };
  reader.Feed(AWire);
  EXPECT_TRUE(reader.AtFrameStart());
  return frames;
}

// Records every delivery of a connection.
struct TEvents {
  std::vector<std::string> Texts;
  std::vector<TBytes> Binaries;
  std::vector<std::string> Fragments;  // "opcode:more:payload"

  void Attach(TkztWSConnection& AConnection) {
    AConnection.OnMessage = [this](TkztWSConnection*, const std::string& AText) {
      Texts.push_back(AText);
    };
    AConnection.OnBinary = [this](TkztWSConnection*, TMemoryStream& AStream) {
      Binaries.emplace_back(AStream.Memory(), AStream.Memory() + AStream.GetSize());
    };
    AConnection.OnFragmented = [this](TkztWSConnection*, TMemoryStream& AStream, TOpcode AOpCode,
                                      bool AMore) {
      Fragments.push_back(std::to_string(int(AOpCode)) + ":" + (AMore ? "1" : "0") + ":" +
                          std::string(AStream.Memory(), AStream.Memory() + AStream.GetSize()));
    };
  }
  size_t Count() const { return Texts.size() + Binaries.size() + Fragments.size(); }
};

}  // namespace

// RFC 6455 section 5.7, byte for byte, in both directions.
TEST(WSConnection, Rfc6455ExamplesBothWays) {
  const TBytes hello = B({0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f});
  const TBytes maskedHello = B({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});
  const TBytes fragmented = B({0x01, 0x03, 0x48, 0x65, 0x6c, 0x80, 0x02, 0x6c, 0x6f});
  const TBytes ping = B({0x89, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f});
  const TBytes maskedPong = B({0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});

  {  // Writing, unmasked (server side).
    TkztWSMemoryConnection server(true);
    server.WriteData("Hello");
    EXPECT_EQ(server.TakeOutput(), hello);
    server.WriteData("Hel", 0, stmFirst);
    server.WriteData("lo", 0, stmLast);
    EXPECT_EQ(server.TakeOutput(), fragmented);
    server.SendPing("Hello");
    EXPECT_EQ(server.TakeOutput(), ping);
  }
  {  // Writing, masked (client side): a fresh key, the same frame under it.
    TkztWSMemoryConnection client(false);
    client.WriteData("Hello");
    TBytes out = client.TakeOutput();
    ASSERT_EQ(out.size(), maskedHello.size());
    EXPECT_EQ(out[0], 0x81);
    EXPECT_EQ(out[1], 0x85);
    TkztWSMaskKey key{out[2], out[3], out[4], out[5]};
    for (uint8_t k : key) EXPECT_LT(k, 255);
    kztMaskBytes(out.data() + 6, 5, key);
    EXPECT_EQ(std::string(out.begin() + 6, out.end()), "Hello");
  }
  {  // Reading on the server: the masked text, and the masked pong to our ping.
    TkztWSMemoryConnection server(true);
    TEvents events;
    events.Attach(server);
    server.Feed(maskedHello);
    server.Read();
    ASSERT_EQ(events.Texts, std::vector<std::string>{"Hello"});
    server.SendPing("Hello");
    server.TakeOutput();
    server.Feed(maskedPong);
    server.Read();
    EXPECT_EQ(server.GetPongText(), "Hello");
    EXPECT_TRUE(server.Ping("Hello", 0) == false);  // time-out 0 returns at once
    EXPECT_TRUE(server.Errors.empty());
    EXPECT_FALSE(server.Disconnected.load());
  }
  {  // Reading on the client: unmasked text, fragments, and a ping answered by a pong.
    TkztWSMemoryConnection client(false);
    TEvents events;
    events.Attach(client);
    client.Feed(hello);
    client.Feed(fragmented);
    client.Feed(ping);
    client.Read();
    EXPECT_EQ(events.Texts, (std::vector<std::string>{"Hello", "Hello"}));
    auto frames = Frames(client.TakeOutput());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].FrameOpCode, opPong);
    EXPECT_EQ(frames[0].Payload, Bytes("Hello"));
  }
}

// RFC 7692 section 7.2.3: the compressed frames of the examples.
TEST(WSConnection, Rfc7692ExamplesBothWays) {
  {  // Writing: "Hello" twice with the shared window.
    TkztWSMemoryConnection server(true);
    server.ActivatePerMessageDeflate();
    server.WriteData("Hello");
    EXPECT_EQ(server.TakeOutput(), B({0xc1, 0x07, 0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00}));
    server.WriteData("Hello");
    EXPECT_EQ(server.TakeOutput(), B({0xc1, 0x05, 0xf2, 0x00, 0x11, 0x00, 0x00}));
    server.SendPing("Hello");  // control frames are never compressed
    EXPECT_EQ(server.TakeOutput(), B({0x89, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}));
  }
  const std::vector<TBytes> received = {
      // A message compressed in one frame, then one that shares its window.
      B({0xc1, 0x07, 0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00}),
      B({0xc1, 0x05, 0xf2, 0x00, 0x11, 0x00, 0x00}),
      // A compressed message in two fragments: RSV1 on the first only.
      B({0x41, 0x03, 0xf2, 0x48, 0xcd, 0x80, 0x04, 0xc9, 0xc9, 0x07, 0x00}),
      // A stored block, a block with BFINAL set, and two blocks.
      B({0xc1, 0x0b, 0x00, 0x05, 0x00, 0xfa, 0xff, 0x48, 0x65, 0x6c, 0x6c, 0x6f, 0x00}),
      B({0xc1, 0x08, 0xf3, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00, 0x00}),
      B({0xc1, 0x0d, 0xf2, 0x48, 0x05, 0x00, 0x00, 0x00, 0xff, 0xff, 0xca, 0xc9, 0xc9, 0x07, 0x00}),
  };
  TkztWSMemoryConnection client(false);
  client.ActivatePerMessageDeflate();
  client.ValidateUTF8 = true;
  TEvents events;
  events.Attach(client);
  for (const TBytes& frame : received) client.Feed(frame);
  client.Read();
  EXPECT_TRUE(client.Errors.empty()) << client.Errors.front();
  EXPECT_EQ(events.Texts, std::vector<std::string>(received.size(), "Hello"));
}

// A server that answers client_max_window_bits=8: the client keeps the
// extension, inflates the server's messages and writes its own uncompressed.
TEST(WSConnection, ClientHeldToAnEightBitWindowWritesUncompressed) {
  TkztWSMemoryConnection client(false);
  client.GetExtensions().SetMode(appClient);
  client.GetExtensions().PerMessage_Deflate().Enabled = true;
  client.GetExtensions().DecodeExtensions("permessage-deflate; client_max_window_bits=8");
  TEvents events;
  events.Attach(client);
  client.Feed(B({0xc1, 0x07, 0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00}));
  client.Read();
  EXPECT_TRUE(client.Errors.empty());
  EXPECT_FALSE(client.Disconnected.load());
  EXPECT_EQ(events.Texts, std::vector<std::string>{"Hello"});
  client.WriteData("Hello");
  auto frames = Frames(client.TakeOutput());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_FALSE(frames[0].Compressed);
  EXPECT_EQ(frames[0].Payload, Bytes("Hello"));
}

// A compressed message that does not inflate, or inflates beyond the message
// limit, closes the connection (1007, 1009) and delivers nothing.
TEST(WSConnection, BadCompressedMessagesClose) {
  TkztWSMemoryConnection sender(true);
  sender.ActivatePerMessageDeflate();
  sender.WriteData(std::string(200000, 'z'));
  const TBytes bomb = sender.TakeOutput();
  ASSERT_LT(bomb.size(), 1000u);
  struct TCase {
    TBytes Wire;
    int32_t Code;
  };
  const TCase cases[] = {{B({0xc1, 0x04, 0xff, 0xff, 0xff, 0xff}), 1007}, {bomb, 1009}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Code);
    TkztWSMemoryConnection conn(false);
    conn.ActivatePerMessageDeflate();
    conn.MaxMessageSize = 100000;
    TEvents events;
    events.Attach(conn);
    conn.Feed(c.Wire);
    conn.Read();
    EXPECT_EQ(events.Count(), 0u);
    ASSERT_EQ(conn.Errors.size(), 1u);
    EXPECT_EQ(conn.Errors[0].rfind("Error Deflating Frame: ", 0), 0u);
    auto frames = Frames(conn.TakeOutput());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].CloseCode, c.Code);
  }
}

// Length forms at their edges, written and read back, masked and not.
TEST(WSConnection, FrameLengthEdges) {
  struct TCase {
    size_t Length;
    TBytes Header;  // first bytes after the opcode byte, unmasked
  };
  const TCase cases[] = {
      {0, B({0x00})},
      {125, B({0x7d})},
      {126, B({0x7e, 0x00, 0x7e})},
      {65535, B({0x7e, 0xff, 0xff})},
      {65536, B({0x7f, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
  };
  for (const TCase& c : cases) {
    for (bool serverSide : {true, false}) {
      SCOPED_TRACE(std::to_string(c.Length) + (serverSide ? " server" : " client"));
      TkztWSMemoryConnection writer(serverSide);
      TBytes payload(c.Length);
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
      TBytesStream stream(payload);
      writer.WriteData(stream);
      const TBytes out = writer.TakeOutput();
      ASSERT_GE(out.size(), 1 + c.Header.size());
      EXPECT_EQ(out[0], 0x82);
      EXPECT_EQ(out[1] & 0x80, serverSide ? 0 : 0x80);
      TBytes header(out.begin() + 1, out.begin() + 1 + c.Header.size());
      header[0] &= 0x7f;
      EXPECT_EQ(header, c.Header);
      EXPECT_EQ(out.size(), 1 + c.Header.size() + (serverSide ? 0 : 4) + c.Length);
      EXPECT_EQ(stream.Bytes(), payload);  // the caller's stream is untouched

      TkztWSMemoryConnection reader(!serverSide);
      TEvents events;
      events.Attach(reader);
      // Arrives in small pieces: one read loop per piece.
      for (size_t at = 0; at < out.size(); at += 1000) {
        reader.Feed(
            std::span<const uint8_t>(out).subspan(at, std::min<size_t>(1000, out.size() - at)));
        reader.Read();
      }
      ASSERT_EQ(events.Binaries.size(), 1u);
      EXPECT_EQ(events.Binaries[0], payload);
    }
  }
}

// A small text message that arrives whole is made text straight from the
// bytes read; one that arrives a byte at a time is collected first. Both give
// the handler the same text, sanitized when validation is off.
TEST(WSConnection, TextReadInPlaceMatchesTextCollected) {
  const TkztWSMaskKey key = {0x5a, 0xa5, 0x0f, 0xf0};
  struct TCase {
    const char* Name;
    std::string Text;
    bool Validate;
    std::string Expected;  // empty: closed with 1007 instead
  } cases[] = {
      {"plain", "hello", true, "hello"},
      {"two-byte letters", "h\xC3\xA9llo", true, "h\xC3\xA9llo"},
      {"bad byte, checked", "a\xFFz", true, ""},
      {"bad byte, unchecked", "a\xFFz", false, kztUTF8BytesToString(Bytes("a\xFFz"))},
  };
  for (const TCase& c : cases) {
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.Name) + (bytewise ? ", a byte at a time" : ", whole"));
      TBytes wire;
      kztWSAppendFrame(wire, opText, Bytes(c.Text), true, false, &key);
      TkztWSMemoryConnection conn(true);
      conn.ValidateUTF8 = c.Validate;
      TEvents events;
      events.Attach(conn);
      if (bytewise) {
        for (uint8_t b : wire) {
          conn.Feed(TBytes{b});
          conn.Read();
        }
      } else {
        conn.Feed(wire);
        conn.Read();
      }
      if (c.Expected.empty()) {
        EXPECT_TRUE(events.Texts.empty());
        auto frames = Frames(conn.TakeOutput());
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().CloseCode, 1007);
      } else {
        EXPECT_EQ(events.Texts, std::vector<std::string>{c.Expected});
      }
    }
  }
}

// A text read in place is made in an area its thread keeps between messages.
// A handler that makes another connection deliver a message on the same
// thread gets that message in an area of its own: the outer text stays whole
// for as long as its handler runs, and both come right again afterwards.
TEST(WSConnection, AMessageDeliveredInsideAHandlerLeavesTheOuterTextAlone) {
  const TkztWSMaskKey key = {0x11, 0x22, 0x33, 0x44};
  auto wire = [&](const std::string& AText) {
    TBytes bytes;
    kztWSAppendFrame(bytes, opText, Bytes(AText), true, false, &key);
    return bytes;
  };
  const std::string outerText(300, 'o'), innerText(200, 'i');
  TkztWSMemoryConnection outer(true), inner(true);
  std::vector<std::string> seen;  // in the order the handlers saw them
  inner.OnMessage = [&](TkztWSConnection*, const std::string& AText) { seen.push_back(AText); };
  int depth = 0;
  outer.OnMessage = [&](TkztWSConnection*, const std::string& AText) {
    seen.push_back(AText);
    if (depth++ == 0) {
      inner.Feed(wire(innerText));
      inner.Read();
    }
    seen.push_back(AText);  // after the inner message: still its own text
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first message" : "the areas reused");
    depth = 0;
    seen.clear();
    outer.Feed(wire(outerText));
    outer.Read();
    EXPECT_EQ(seen, (std::vector<std::string>{outerText, innerText, outerText}));
  }
  EXPECT_TRUE(outer.Errors.empty());
  EXPECT_TRUE(inner.Errors.empty());
}

// Each violation closes with its code, drops the socket, and nothing that
// followed it in the same read is delivered.
TEST(WSConnection, ProtocolViolationsClose) {
  struct TCase {
    const char* Name;
    TBytes Wire;  // as the client sends it (server side reads, masks required unless noted)
    int32_t Code;
    std::string Message;
    bool ServerSide = true;
    bool ValidateUTF8 = false;
    uint64_t MaxFrame = uint64_t(16) << 20;
    uint64_t MaxMessage = uint64_t(64) << 20;
  };
  // Masked frames with an all-zero key keep the payload readable.
  const TCase cases[] = {
      {"reserved data opcode", B({0x83, 0x80, 0, 0, 0, 0}), 1002, "Invalid Control OptCode"},
      {"reserved control opcode", B({0x8b, 0x80, 0, 0, 0, 0}), 1002, "Invalid Control OptCode"},
      {"rsv1 without extension", B({0xc1, 0x80, 0, 0, 0, 0}), 1002,
       "Invalid value of RSV while no Extension Negotiated"},
      {"rsv2", B({0xa1, 0x80, 0, 0, 0, 0}), 1002,
       "Invalid value of RSV while no Extension Negotiated"},
      {"unmasked on the server", B({0x81, 0x00}), 1002, "Message is not masked"},
      {"fragmented ping", B({0x09, 0x80, 0, 0, 0, 0}), 1002,
       "Control Message must not be fragmented"},
      {"long ping", B({0x89, 0xfe, 0x00, 0x7e}), 1002,
       "Control frames are only allowed to have payload up to and including 125 octets"},
      {"continuation without start", B({0x80, 0x80, 0, 0, 0, 0}), 1002,
       "Unfragmented message after continuation frame with FIN"},
      {"text inside a fragmented message, ping between",
       B({0x01, 0x81, 0, 0, 0, 0, 'a', 0x89, 0x80, 0, 0, 0, 0, 0x81, 0x80, 0, 0, 0, 0}), 1002,
       "OpCode error, received opText after Continuation not finished"},
      {"length with the top bit set", B({0x82, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 0}), 1002,
       "Invalid Payload length"},
      {"frame over the limit", B({0x82, 0xfe, 0x01, 0x00}), 1009, "Frame too big", true, false,
       255},
      {"message over the limit across fragments",
       B({0x02, 0x8a, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x80, 0x8a, 0, 0, 0, 0}), 1009,
       "Message too big", true, false, 16, 15},
      {"surrogate", B({0x81, 0x83, 0, 0, 0, 0, 0xed, 0xa0, 0x80}), 1007, "Invalid UTF8 message",
       true, true},
      {"overlong", B({0x81, 0x82, 0, 0, 0, 0, 0xc0, 0x80}), 1007, "Invalid UTF8 message", true,
       true},
      {"truncated F4 at the end", B({0x81, 0x81, 0, 0, 0, 0, 0xf4}), 1007, "Invalid UTF8 message",
       true, true},
      {"bad byte in a later fragment",
       B({0x01, 0x81, 0, 0, 0, 0, 'a', 0x80, 0x81, 0, 0, 0, 0, 0xff}), 1007, "Invalid UTF8 message",
       true, true},
      {"close with one byte", B({0x88, 0x81, 0, 0, 0, 0, 0x03}), 1002,
       "Invalid Payload length for close code"},
      {"close code 999", B({0x88, 0x82, 0, 0, 0, 0, 0x03, 0xe7}), 1002, "Invalid close code"},
      {"close code 1005", B({0x88, 0x82, 0, 0, 0, 0, 0x03, 0xed}), 1002, "Invalid close code"},
      {"close code 1006 with a reason", B({0x88, 0x83, 0, 0, 0, 0, 0x03, 0xee, 'x'}), 1002,
       "Invalid close code"},
      {"close code 5000", B({0x88, 0x82, 0, 0, 0, 0, 0x13, 0x88}), 1002, "Invalid close code"},
      {"close reason not UTF-8", B({0x88, 0x83, 0, 0, 0, 0, 0x03, 0xe8, 0xff}), 1007,
       "Invalid UTF8 message"},
  };
  // A well-formed text frame follows every violation: it must not arrive.
  const TBytes after = B({0x81, 0x82, 0, 0, 0, 0, 'o', 'k'});
  const TBytes afterUnmasked = B({0x81, 0x02, 'o', 'k'});
  for (const TCase& c : cases) {
    for (bool raise : {true, false}) {
      SCOPED_TRACE(std::string(c.Name) + (raise ? " raising" : " quiet"));
      TkztWSMemoryConnection conn(c.ServerSide);
      conn.ValidateUTF8 = c.ValidateUTF8;
      conn.RaiseDisconnectExceptions = raise;
      conn.MaxFrameSize = c.MaxFrame;
      conn.MaxMessageSize = c.MaxMessage;
      TEvents events;
      events.Attach(conn);
      if (!c.ServerSide) conn.SendPing("x");  // a ping is outstanding
      conn.TakeOutput();
      conn.Feed(c.Wire);
      conn.Feed(c.ServerSide ? after : afterUnmasked);
      conn.Read();
      EXPECT_EQ(events.Count(), 0u);
      EXPECT_TRUE(conn.Disconnected.load());
      EXPECT_TRUE(conn.CloseStarted());
      EXPECT_EQ(conn.Drops, 1);
      if (raise)
        EXPECT_EQ(conn.Errors, std::vector<std::string>{c.Message});
      else
        EXPECT_TRUE(conn.Errors.empty());
      // One close frame, last (a pong may precede it).
      auto frames = Frames(conn.TakeOutput());
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames.back().FrameOpCode, opClose);
      EXPECT_EQ(frames.back().CloseCode, c.Code);
      for (size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_EQ(frames[i].FrameOpCode, opPong);
    }
  }
}

// Orderly closes: accepted codes are answered with 1000 and recorded.
TEST(WSConnection, ReceivedCloseIsAnswered) {
  struct TCase {
    TBytes Payload;
    int32_t Code;
    std::string Reason;
  };
  const TCase cases[] = {{{}, 0, ""},
                         {B({0x03, 0xe8}), 1000, ""},
                         {B({0x03, 0xf3}), 1011, ""},
                         {B({0x03, 0xf4}), 1012, ""},  // service restart
                         {B({0x03, 0xf5}), 1013, ""},  // try again later
                         {B({0x03, 0xf6}), 1014, ""},  // bad gateway
                         {B({0x0b, 0xb8}), 3000, ""},
                         {B({0x13, 0x87}), 4999, ""},
                         {B({0x0f, 0xa0, 'b', 'y', 'e'}), 4000, "bye"}};
  for (bool serverSide : {false, true}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::to_string(c.Code) + (serverSide ? " server" : " client"));
      TkztWSMemoryConnection conn(serverSide);
      // The server reads masked frames; an all-zero key keeps them readable.
      const uint8_t masked = serverSide ? 0x80 : 0;
      const TBytes key = serverSide ? B({0, 0, 0, 0}) : TBytes{};
      conn.Feed({uint8_t(0x88), uint8_t(masked | c.Payload.size())});
      conn.Feed(key);
      conn.Feed(c.Payload);
      conn.Feed({0x81, uint8_t(masked | 1)});
      conn.Feed(key);
      conn.Feed({'x'});
      TEvents events;
      events.Attach(conn);
      conn.Read();
      EXPECT_EQ(events.Count(), 0u);
      EXPECT_TRUE(conn.Errors.empty());
      EXPECT_EQ(conn.CloseCode.load(), c.Code);
      EXPECT_EQ(conn.CloseReason, c.Reason);
      EXPECT_EQ(conn.Drops, 1);
      auto frames = Frames(conn.TakeOutput());
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].CloseCode, 1000);
    }
  }
}

TEST(WSConnection, FragmentDeliveryModes) {
  struct TCase {
    TwsFragmentedMessages Mode;
    std::vector<std::string> Texts;
    std::vector<std::string> Fragments;
  };
  const TCase cases[] = {
      {frgOnlyBuffer, {"Hello", "x"}, {}},
      {frgOnlyFragmented, {}, {"1:1:Hel", "1:0:lo", "1:0:x"}},
      {frgAll, {"Hello", "x"}, {"1:1:Hel", "1:0:Hello", "1:0:x"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(int(c.Mode));
    TkztWSMemoryConnection conn(false);
    conn.FragmentedMessages = c.Mode;
    TEvents events;
    events.Attach(conn);
    // A ping between the fragments is answered without disturbing them.
    conn.Feed({0x01, 0x03, 'H', 'e', 'l', 0x89, 0x00, 0x80, 0x02, 'l', 'o', 0x81, 0x01, 'x'});
    conn.Read();
    EXPECT_EQ(events.Texts, c.Texts);
    EXPECT_EQ(events.Fragments, c.Fragments);
    EXPECT_EQ(Frames(conn.TakeOutput()).size(), 1u);  // the pong
  }
}

// A 100000-byte text arrives once, whole, whatever the split.
TEST(WSConnection, LargeTextInPieces) {
  TkztWSMemoryConnection writer(false);
  std::string text(100000, 'a');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = 'z';
  writer.WriteData(text, 30000);  // four frames
  const TBytes wire = writer.TakeOutput();
  EXPECT_EQ(Frames(wire).size(), 4u);
  for (size_t piece : {1u, 13u, 16384u, 70000u}) {
    TkztWSMemoryConnection reader(true);
    reader.ValidateUTF8 = true;
    TEvents events;
    events.Attach(reader);
    for (size_t at = 0; at < wire.size(); at += piece) {
      reader.Feed(std::span<const uint8_t>(wire).subspan(at, std::min(piece, wire.size() - at)));
      reader.Read();
    }
    ASSERT_EQ(events.Texts.size(), 1u) << piece;
    EXPECT_EQ(events.Texts[0], text);
  }
}

TEST(WSConnection, WriterFragmentationAndStreaming) {
  TkztWSMemoryConnection conn(true);
  conn.WriteData("0123456789", 4);
  auto frames = Frames(conn.TakeOutput());
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].FrameOpCode, opText);
  EXPECT_FALSE(frames[0].Fin);
  EXPECT_EQ(frames[0].Payload, Bytes("0123"));
  EXPECT_EQ(frames[1].FrameOpCode, opContinuation);
  EXPECT_FALSE(frames[1].Fin);
  EXPECT_EQ(frames[2].FrameOpCode, opContinuation);
  EXPECT_TRUE(frames[2].Fin);
  EXPECT_EQ(frames[2].Payload, Bytes("89"));

  // A size of 0 or less is one frame.
  conn.WriteData("0123456789", -5);
  EXPECT_EQ(Frames(conn.TakeOutput()).size(), 1u);

  TBytesStream a(Bytes("ab")), b(Bytes("cd")), c(Bytes("ef"));
  conn.WriteData(a, 0, stmFirst);
  conn.WriteData(b, 0, stmContinue);
  conn.WriteData(c, 0, stmLast);
  frames = Frames(conn.TakeOutput());
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].FrameOpCode, opBinary);
  EXPECT_EQ(frames[1].FrameOpCode, opContinuation);
  EXPECT_TRUE(frames[2].Fin);

  // Before the handshake and after the close started, nothing is written.
  TkztWSMemoryConnection early(true);
  early.SetEnabled(false);
  early.WriteData("x");
  EXPECT_TRUE(early.TakeOutput().empty());
}

// With compression, a fragmenting write compresses the message once and marks
// only its first frame; streamed pieces leave uncompressed. A peer reads both.
TEST(WSConnection, CompressedWritesReadBack) {
  TkztWSMemoryConnection client(false);
  client.ActivatePerMessageDeflate();
  TkztWSMemoryConnection server(true);
  server.ActivatePerMessageDeflate();
  server.ValidateUTF8 = true;
  TEvents events;
  events.Attach(server);

  std::string text;
  for (int i = 0; i < 400; ++i) text += "compress me " + std::to_string(i) + " ";
  TBytesStream stream(Bytes(text));
  client.WriteData(stream, 64);
  EXPECT_EQ(stream.Bytes(), Bytes(text));
  TBytes wire = client.TakeOutput();
  auto frames = Frames(wire);
  ASSERT_GT(frames.size(), 2u);
  EXPECT_TRUE(frames[0].Rsv1);
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_FALSE(frames[i].Rsv1);
  size_t total = 0;
  for (auto& f : frames) total += f.Payload.size();
  EXPECT_LT(total, text.size() / 2);
  server.Feed(wire);

  client.WriteData("part one ", 0, stmFirst);
  client.WriteData("part two", 0, stmLast);
  client.WriteData(text, 100);  // a fragmented compressed text
  client.WriteData("Hello");
  wire = client.TakeOutput();
  server.Feed(wire);
  server.Read();
  EXPECT_TRUE(server.Errors.empty()) << server.Errors.front();
  ASSERT_EQ(events.Binaries.size(), 1u);
  EXPECT_EQ(events.Binaries[0], Bytes(text));
  EXPECT_EQ(events.Texts, (std::vector<std::string>{"part one part two", text, "Hello"}));
}

TEST(WSConnection, ClosePath) {
  {  // Close sends 1000 and keeps the socket; the read loop stops.
    TkztWSMemoryConnection conn(true);
    conn.Close();
    EXPECT_EQ(conn.TakeOutput(), B({0x88, 0x02, 0x03, 0xe8}));
    EXPECT_TRUE(conn.Disconnected.load());
    EXPECT_EQ(conn.Drops, 0);
    conn.Close(4001);  // one close frame per connection
    EXPECT_TRUE(conn.TakeOutput().empty());
  }
  {  // Disconnect sends the close frame and drops at once; twice is harmless.
    TkztWSMemoryConnection conn(true);
    conn.Disconnect(4002);
    EXPECT_EQ(conn.TakeOutput(), B({0x88, 0x02, 0x0f, 0xa2}));
    EXPECT_EQ(conn.Drops, 1);
    conn.Disconnect();
    EXPECT_EQ(conn.Drops, 1);
    EXPECT_TRUE(conn.TakeOutput().empty());
  }
  {  // No close frame without CleanDisconnect; negative code: empty close.
    TkztWSMemoryConnection conn(true);
    conn.CleanDisconnect = false;
    conn.Disconnect();
    EXPECT_TRUE(conn.TakeOutput().empty());
    TkztWSMemoryConnection other(true);
    other.SendClose(-1);
    EXPECT_EQ(other.TakeOutput(), B({0x88, 0x00}));
  }
  {  // After an error: drop only.
    TkztWSMemoryConnection conn(true);
    conn.DisconnectAfterError();
    EXPECT_TRUE(conn.TakeOutput().empty());
    EXPECT_EQ(conn.Drops, 1);
    conn.Disconnect();
    EXPECT_EQ(conn.Drops, 1);
  }
  {  // A close on a transport without frames goes straight to the close path.
    TkztWSMemoryConnection conn(true);
    conn.Transport = trpSSE;
    conn.Close();
    EXPECT_EQ(conn.Drops, 1);
  }
}

// Each transport call of "read a message, answer it" fails in turn: the
// failure reaches the caller (the socket error itself, or the writer's error
// naming it), nothing is delivered twice or in part, no answer is half written.
TEST(WSConnection, EachFailingTransportCallIsReported) {
  const TBytes request = B({0x81, 0x85, 1, 2, 3, 4, 'h' ^ 1, 'e' ^ 2, 'l' ^ 3, 'l' ^ 4, 'o' ^ 1});
  const std::string reset = std::strerror(ECONNRESET);
  bool completed = false;
  for (int failAt = 0; failAt < 64 && !completed; ++failAt) {
    SCOPED_TRACE(failAt);
    TkztWSMemoryConnection conn(true);
    conn.FailAfter = failAt;
    std::vector<std::string> texts;
    conn.OnMessage = [&](TkztWSConnection* AConnection, const std::string& AText) {
      texts.push_back(AText);
      AConnection->WriteData("re: " + AText);
    };
    conn.Feed(request);
    std::string failure;
    try {
      conn.Read();
    } catch (const EIdSocketError& e) {
      failure = e.Message;
    }
    if (!conn.Errors.empty()) failure = conn.Errors.front();
    EXPECT_LE(texts.size(), 1u);
    for (const std::string& text : texts) EXPECT_EQ(text, "hello");
    const auto frames = Frames(conn.TakeOutput());
    if (failure.empty()) {
      completed = true;
      ASSERT_EQ(texts.size(), 1u);
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(std::string(frames[0].Payload.begin(), frames[0].Payload.end()), "re: hello");
    } else {
      EXPECT_NE(failure.find(reset), std::string::npos) << failure;
      EXPECT_TRUE(frames.empty());
    }
  }
  EXPECT_TRUE(completed);
}

TEST(WSConnection, PingsAndPongs) {
  TkztWSMemoryConnection conn(false);
  EXPECT_THROW(conn.SendPing(std::string(126, 'p')), TkztWSException);
  EXPECT_TRUE(conn.TakeOutput().empty());
  EXPECT_EQ(conn.FirstPing.load(), 0);
  conn.SendPing(std::string(125, 'p'));
  EXPECT_NE(conn.FirstPing.load(), 0);
  EXPECT_FALSE(conn.Ping("a", 0));
  EXPECT_EQ(conn.GetPings().Count(), 2);
  // Pongs match outstanding pings by text, in any order.
  conn.Feed({0x8a, 0x01, 'a'});
  conn.Read();
  EXPECT_EQ(conn.GetPongText(), "a");
  EXPECT_EQ(conn.GetPings().Count(), 1);
  // A pong recorded before a ping was sent does not answer it.
  EXPECT_FALSE(conn.Ping("a", 50));
  EXPECT_FALSE(conn.Ping("", 50));
  // A pong whose text matches no ping of ours is a heartbeat: ignored, the
  // link stays up and the outstanding pings stay.
  const int outstanding = conn.GetPings().Count();
  conn.Feed({0x8a, 0x01, 'y'});
  conn.Feed({0x81, 0x02, 'o', 'k'});
  TEvents events;
  events.Attach(conn);
  conn.Read();
  EXPECT_FALSE(conn.Disconnected.load());
  EXPECT_EQ(events.Texts, std::vector<std::string>{"ok"});
  EXPECT_EQ(conn.GetPings().Count(), outstanding);

  // A ping of N bytes is answered with the same N bytes; a pong with nothing
  // outstanding is ignored.
  TkztWSMemoryConnection server(true);
  server.Feed({0x8a, 0x80, 0, 0, 0, 0});
  server.Feed({0x89, 0x83, 1, 2, 3, 4, 'a' ^ 1, 'b' ^ 2, 'c' ^ 3});
  server.Read();
  EXPECT_FALSE(server.Disconnected.load());
  auto frames = Frames(server.TakeOutput());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Payload, Bytes("abc"));
  EXPECT_NE(server.LastPong.load(), 0);
}

TEST(WSConnection, QueuesAndWaits) {
  TkztWSMemoryConnection conn(true);
  conn.GetQueueOptions().Text().Level = qmLevel1;
  conn.GetQueueOptions().Binary().Level = qmLevel2;
  conn.GetQueueOptions().Ping().Level = qmLevel0;
  conn.WriteData("queued", 3, stmNone);
  TBytesStream stream(Bytes("bin"));
  conn.WriteData(stream);
  conn.Ping("p");
  EXPECT_TRUE(conn.TakeOutput().empty());
  EXPECT_EQ(conn.QueueLevel1().Count(), 1);
  EXPECT_EQ(conn.QueueLevel2().Count(), 1);
  EXPECT_EQ(conn.QueueLevel0().Count(), 1);
  auto item = conn.QueueLevel2().Extract();
  ASSERT_TRUE(item && item->GetStream());
  EXPECT_EQ(item->OpCode, opBinary);
  EXPECT_EQ(item->GetStream()->GetSize(), 3);
  EXPECT_EQ(conn.WriteAndWaitData("w", 0), "");
  EXPECT_EQ(conn.QueueLevel1().Count(), 2);
  conn.SetDisconnected(true);
  EXPECT_EQ(conn.QueueLevel0().Count(), 0);
  EXPECT_EQ(conn.QueueLevel1().Count(), 0);
  conn.SetDisconnected(true);
}

TEST(WSConnection, Subscriptions) {
  TkztWSMemoryConnection conn(true);
  std::vector<std::string> added, removed;
  conn.OnSubscription = [&](TkztWSConnection*, const std::string& S) { added.push_back(S); };
  conn.OnUnSubscription = [&](TkztWSConnection*, const std::string& S) { removed.push_back(S); };
  EXPECT_TRUE(conn.Subscribed(""));
  EXPECT_FALSE(conn.Subscribed("a"));
  conn.DoSubscribe("news,news,Sport two");
  EXPECT_EQ(added, (std::vector<std::string>{"news", "Sport two"}));
  EXPECT_TRUE(conn.Subscribed("none,Sport two"));
  EXPECT_FALSE(conn.Subscribed("sport two"));  // exact case
  conn.DoUnSubscribe("news,absent");
  EXPECT_EQ(removed, std::vector<std::string>{"news"});
  EXPECT_EQ(conn.GetSubscriptions(), std::vector<std::string>{"Sport two"});
}

TEST(WSHandshake, Keys) {
  EXPECT_EQ(TkztWSHandshake::AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The sample handshake of the Hixie-76 draft.
  const TBytes answer = TkztWSHandshake::Hixie76Answer("18x 6]8vM;54 *(5:  {   U1]8  z [  8",
                                                       "1_ tx7X d  <  nw  334J702) 7]o}` 0",
                                                       "546D5B4B20543275");  // "Tm[K T2u"
  EXPECT_EQ(std::string(answer.begin(), answer.end()), "fQJ,fN/4F4!~K~MH");
  uint32_t spaces = 0;
  EXPECT_EQ(TkztWSHandshake::Hixie76KeyNumber("1 2 3", spaces), 123u);
  EXPECT_EQ(spaces, 2u);
  try {
    TkztWSHandshake::Hixie76KeyNumber("12345", spaces);
    FAIL();
  } catch (const TkztWSException& e) {
    EXPECT_EQ(e.Message, "Error decoding sec-webSocket-key.");
  }
}

TEST(WSConnection, Hixie76SseAndRawTcp) {
  {
    TkztWSMemoryConnection conn(true);
    conn.Specification = spHixie76;
    conn.Transport = trpHixie76;
    TEvents events;
    events.Attach(conn);
    conn.WriteData("hi");
    EXPECT_EQ(conn.TakeOutput(), B({0x00, 'h', 'i', 0xff}));
    conn.Feed({0x00, 'h', 'i', 0xff, 0xff, 0x00});
    conn.Read();
    EXPECT_EQ(events.Texts, std::vector<std::string>{"hi"});
    EXPECT_EQ(conn.TakeOutput(), B({0xff, 0x00}));
    // A frame longer than the limit closes.
    conn.MaxFrameSize = 4;
    conn.Feed({0x00, 'a', 'b', 'c', 'd', 'e'});
    conn.Read();
    EXPECT_EQ(conn.Drops, 1);
  }
  {
    TkztWSMemoryConnection conn(true);
    conn.Transport = trpSSE;
    conn.WriteData("hello");
    conn.WriteData("retry: 10");
    const TBytes out = conn.TakeOutput();
    const std::string text(out.begin(), out.end());
    EXPECT_EQ(text.find("HTTP/1.1 200 OK"), 0u);
    EXPECT_EQ(text.rfind("HTTP/1.1"), 0u);  // header block once
    // A text that reads like a field is data all the same.
    EXPECT_NE(text.find("\r\n\r\ndata: hello\r\n\r\ndata: retry: 10\r\n\r\n"), std::string::npos);
    // Binary data has no place in an event stream, queued or not.
    for (TwsQueueMsgLevels level : {qmNone, qmLevel1}) {
      conn.GetQueueOptions().Binary().Level = level;
      TBytesStream data(Bytes("bin"));
      EXPECT_THROW(conn.WriteData(data), TkztWSException);
    }
    EXPECT_TRUE(conn.TakeOutput().empty());
  }
  {
    TkztWSMemoryConnection conn(true);
    conn.Transport = trpTCP;
    conn.TCPEndOfFrameScanBuffer = eofScanAllBytes;
    conn.TCPEndOfFrame = Bytes("\n");
    TEvents events;
    events.Attach(conn);
    conn.Feed(Bytes("one\ntwo\nthr"));
    conn.Read();
    ASSERT_EQ(events.Binaries.size(), 2u);
    EXPECT_EQ(events.Binaries[1], Bytes("two\n"));
    conn.WriteData("raw");
    EXPECT_EQ(conn.TakeOutput(), Bytes("raw"));
  }
}
