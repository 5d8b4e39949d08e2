/*
 * Checks the WebSocket compression extensions by joining a client object and a server object in
 * memory, with no socket involved. Header text is negotiated first, then payloads pass from one
 * end's EncodeHeader and WriteStream to the other's DecodeHeader and ReadStream. Both ends keep a
 * sliding window between messages unless context takeover is off, so payloads have to be received
 * in the order they were sent. Other tests feed hand-written header values or raw bytes to a
 * single end, to pin down parsing, limits and errors. The last test also swaps payloads with a
 * Python script through temporary files.
 */
#include "core/kztWebSocket_Extensions.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

namespace kzt {
namespace {

// The trailing space belongs to the prefix: ValueOf cuts by this length, so the values compared in
// the tests start at the extension name.
const std::string kHeader = "Sec-WebSocket-Extensions: ";

TBytes B(const std::string& S) {
  return TBytes(S.begin(), S.end());
}
// Takes ints so that literals such as 0xf2 need no casts; each value is narrowed to one byte, so
// keep them within 0 to 255.
TBytes Hex(std::initializer_list<int> V) {
  return TBytes(V.begin(), V.end());
}

// A wrong prefix is reported but does not stop the test, and the first 26 characters are cut off
// regardless. A line shorter than that makes substr throw.
std::string ValueOf(const std::string& Line) {
  EXPECT_EQ(Line.rfind(kHeader, 0), 0u) << Line;
  return Line.substr(kHeader.size());
}

// The server fields govern data the server sends, the client fields data the client sends. Field
// order matters: the Python test fills this by position, and designated initializers must follow
// the declaration order.
struct Settings {
  int ServerBits = 15, ClientBits = 15;
  bool ServerNoContext = false, ClientNoContext = false;
};

// Both ends live on the heap, so moving a Pair leaves the objects where they are. Offer and Answer
// hold the header values without their prefix.
struct Pair {
  std::unique_ptr<TkztWSExtensions> Client = std::make_unique<TkztWSExtensions>();
  std::unique_ptr<TkztWSExtensions> Server = std::make_unique<TkztWSExtensions>();
  std::string Offer, Answer;
};

// Runs the handshake's negotiation between a client with these settings and
// a server with default ones, through the header texts.
Pair Negotiate(const Settings& S) {
  Pair P;
  P.Client->SetMode(appClient);
  auto& C = P.Client->PerMessage_Deflate();
  C.Enabled = true;
  C.SetServerMaxWindowBits(S.ServerBits);
  C.SetClientMaxWindowBits(S.ClientBits);
  C.ServerNoContextTakeOver = S.ServerNoContext;
  C.ClientNoContextTakeOver = S.ClientNoContext;
  P.Server->SetMode(appServer);
  P.Server->PerMessage_Deflate().Enabled = true;
  std::vector<std::string> Lines;
  // The offer is built from the settings made above, so they have to be complete before this call.
  P.Client->WriteHeader(Lines);
  EXPECT_EQ(Lines.size(), 1u);
  P.Offer = ValueOf(Lines.at(0));
  // The server must read the offer before it writes its own header, because its answer depends on
  // what was offered.
  P.Server->DecodeExtensions(P.Offer);
  Lines.clear();
  P.Server->WriteHeader(Lines);
  EXPECT_EQ(Lines.size(), 1u);
  P.Answer = ValueOf(Lines.at(0));
  P.Client->DecodeExtensions(P.Answer);
  EXPECT_TRUE(P.Client->PerMessage_Deflate().Active);
  EXPECT_TRUE(P.Server->PerMessage_Deflate().Active);
  return P;
}

// 0x81 is a final text frame. EncodeHeader must add RSV1 (0x40), giving 0xC1, so this helper suits
// an end that is expected to compress. An end that sends plain data fails the check here.
TBytes Send(TkztWSExtensions& From, const TBytes& Plain) {
  TBytes Data = Plain;
  uint8_t First = 0x81;
  From.EncodeHeader(First);
  EXPECT_EQ(First, 0xC1);
  From.WriteStream(Data);
  return Data;
}

// The header byte has to go in first: its RSV1 bit decides whether ReadStream inflates the payload
// or leaves it alone. Exceptions from inflating pass through to the caller, which the failure
// tests rely on.
TBytes Receive(TkztWSExtensions& To, const TBytes& Payload) {
  TBytes Data = Payload;
  To.DecodeHeader(0xC1);
  To.ReadStream(Data);
  return Data;
}

TEST(PerMessageDeflate, Rfc7692ExamplesCompressByteExact) {
  Pair P = Negotiate({});
  // One message, then the same message again sharing the sliding window.
  EXPECT_EQ(Send(*P.Server, B("Hello")), Hex({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00}));
  // The window already holds "Hello", so the compressor can point back to it and needs 5 bytes
  // instead of 7.
  EXPECT_EQ(Send(*P.Server, B("Hello")), Hex({0xf2, 0x00, 0x11, 0x00, 0x00}));
  // Without context takeover every message compresses alike.
  Pair N = Negotiate({.ServerNoContext = true});
  EXPECT_NE(N.Answer.find("server_no_context_takeover"), std::string::npos);
  // The second round is the one that counts: a window kept from the first would yield the 5-byte
  // form seen above.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(Send(*N.Server, B("Hello")), Hex({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00}));
}

TEST(PerMessageDeflate, Rfc7692ExamplesDecompress) {
  // Each payload is a different DEFLATE encoding of the same five letters. The final-block row
  // starts with 0xf3 instead of 0xf2, which sets the lowest bit, DEFLATE's last-block flag. The
  // two-block row keeps a 00 00 ff ff marker in its middle, which must not be mistaken for the end
  // of the message.
  const struct {
    const char* Name;
    TBytes Payload;
  } Cases[] = {
      {"one block", Hex({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00})},
      {"stored block", Hex({0x00, 0x05, 0x00, 0xfa, 0xff, 0x48, 0x65, 0x6c, 0x6c, 0x6f, 0x00})},
      {"final block", Hex({0xf3, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00, 0x00})},
      {"two blocks",
       Hex({0xf2, 0x48, 0x05, 0x00, 0x00, 0x00, 0xff, 0xff, 0xca, 0xc9, 0xc9, 0x07, 0x00})},
  };
  for (const auto& C : Cases) {
    // A new pair for each case leaves only this case's "Hello" in the window. With a shared pair,
    // an earlier case could supply the text that the back reference below needs.
    Pair P = Negotiate({});
    EXPECT_EQ(Receive(*P.Client, C.Payload), B("Hello")) << C.Name;
    // The window carries over to the next message, also after a peer's final
    // block ended its stream.
    EXPECT_EQ(Receive(*P.Client, Hex({0xf2, 0x00, 0x11, 0x00, 0x00})), B("Hello")) << C.Name;
  }
}

TEST(PerMessageDeflate, ContextTakeoverShortensRepeats) {
  const TBytes Text = B(std::string(
      "The quick brown fox jumps over the lazy dog while the five boxing wizards jump quickly!!"));
  Pair P = Negotiate({});
  // The declarators run left to right, so First is compressed with an empty window and Second can
  // refer back to it. The client must therefore inflate First before Second.
  TBytes First = Send(*P.Server, Text), Second = Send(*P.Server, Text);
  EXPECT_LT(Second.size() * 4, First.size());
  EXPECT_EQ(Receive(*P.Client, First), Text);
  EXPECT_EQ(Receive(*P.Client, Second), Text);
  Pair N = Negotiate({.ServerNoContext = true});
  EXPECT_EQ(Send(*N.Server, Text), Send(*N.Server, Text));
}

TEST(PerMessageDeflate, Negotiation) {
  // Texts are compared exactly, including parameter order and the space that follows the first
  // semicolon in offers but not in answers. A server window of 15 is left out of both texts, while
  // a client window of 15 is offered without a value and answered as 15.
  const struct {
    const char* Name;
    Settings Client;
    const char* Offer;
    const char* Answer;
  } Cases[] = {
      {"defaults",
       {},
       "permessage-deflate; client_max_window_bits",
       "permessage-deflate;client_max_window_bits=15"},
      {"client window and server context",
       {.ClientBits = 10, .ServerNoContext = true},
       "permessage-deflate; client_max_window_bits=10;server_no_context_takeover",
       "permessage-deflate;client_max_window_bits=10;server_no_context_takeover"},
      {"everything",
       {.ServerBits = 12, .ClientBits = 11, .ServerNoContext = true, .ClientNoContext = true},
       "permessage-deflate; "
       "client_max_window_bits=11;client_no_context_takeover;server_max_window_bits=12;server_no_"
       "context_takeover",
       "permessage-deflate;client_max_window_bits=11;client_no_context_takeover;server_max_window_"
       "bits=12;server_no_context_takeover"},
      // Our compressor cannot run an 8-bit window, so it never asks for one.
      {"eight bits offered as nine",
       {.ClientBits = 8},
       "permessage-deflate; client_max_window_bits=9",
       "permessage-deflate;client_max_window_bits=9"},
  };
  for (const auto& C : Cases) {
    Pair P = Negotiate(C.Client);
    EXPECT_EQ(P.Offer, C.Offer) << C.Name;
    EXPECT_EQ(P.Answer, C.Answer) << C.Name;
    EXPECT_TRUE(P.Client->ExtensionNegotiated()) << C.Name;
    EXPECT_EQ(P.Server->List(), std::vector<std::string>{"permessage-deflate"}) << C.Name;
  }
}

TEST(PerMessageDeflate, ServerDecodesOffers) {
  // The rows cover lenient parsing: names match in any case, a value may be quoted or have spaces
  // around its equals sign, and unknown parameters are skipped. A declined offer leaves the
  // extension inactive and yields no header line at all.
  const struct {
    const char* Offer;
    bool Active;
    const char* Answer;
  } Cases[] = {
      {"PerMessage-Deflate", true, "permessage-deflate"},
      {"permessage-deflate; client_max_window_bits=\"12\"", true,
       "permessage-deflate;client_max_window_bits=12"},
      {"permessage-deflate; unknown=1; server_max_window_bits = 10", true,
       "permessage-deflate;server_max_window_bits=10"},
      // An 8-bit server window is declined; the next offer is taken instead.
      {"permessage-deflate; server_max_window_bits=8, permessage-deflate; client_max_window_bits",
       true, "permessage-deflate;client_max_window_bits=15"},
      {"permessage-deflate; server_max_window_bits=8", false, ""},
      {"foo, bar", false, ""},
  };
  for (const auto& C : Cases) {
    TkztWSExtensions S;
    S.SetMode(appServer);
    S.PerMessage_Deflate().Enabled = true;
    S.DecodeExtensions(C.Offer);
    EXPECT_EQ(S.PerMessage_Deflate().Active, C.Active) << C.Offer;
    EXPECT_EQ(S.ExtensionNegotiated(), C.Active) << C.Offer;
    std::vector<std::string> Lines;
    S.WriteHeader(Lines);
    if (C.Active) {
      ASSERT_EQ(Lines.size(), 1u) << C.Offer;
      EXPECT_EQ(ValueOf(Lines[0]), C.Answer) << C.Offer;
      // Just one row grants a server window, of 10 bits. The other accepted rows must still report
      // 15, including the one where an offer of 8 was declined first, so a refused value must not
      // linger in the settings.
      const bool Ten = std::string(C.Answer).find("server_max_window_bits=10") != std::string::npos;
      EXPECT_EQ(S.PerMessage_Deflate().GetServerMaxWindowBits(), Ten ? 10 : 15) << C.Offer;
    } else {
      EXPECT_TRUE(Lines.empty()) << C.Offer;
    }
  }
}

TEST(PerMessageDeflate, BadWindowBits) {
  // Window bits run from 8 to 15, so 7 and 16 are the nearest values outside. They raise a plain
  // Exception, whereas text that is no number raises EConvertError. A null Message means the
  // wording is not checked.
  const struct {
    const char* Offer;
    const char* Class;
    const char* Message;
  } Cases[] = {
      {"permessage-deflate; client_max_window_bits=7", "Exception",
       "Invalid Value for WindowBits 7"},
      {"permessage-deflate; server_max_window_bits=16", "Exception",
       "Invalid Value for WindowBits 16"},
      {"permessage-deflate; server_max_window_bits=ten", "EConvertError", nullptr},
  };
  for (const auto& C : Cases) {
    TkztWSExtensions S;
    S.SetMode(appServer);
    S.PerMessage_Deflate().Enabled = true;
    try {
      S.DecodeExtensions(C.Offer);
      ADD_FAILURE() << C.Offer;
    } catch (const Exception& E) {
      EXPECT_STREQ(E.ClassName(), C.Class);
      if (C.Message) {
        EXPECT_EQ(E.Message, C.Message);
      }
    }
  }
  TkztWSExtension_DeflateFrame F;
  // A rejected value must leave the old one in place, hence the check for 15 afterwards. The lower
  // bound, 8, is accepted by this setter.
  EXPECT_THROW(F.SetWindowBits(16), Exception);
  EXPECT_EQ(F.GetWindowBits(), 15);
  F.SetWindowBits(8);
  EXPECT_EQ(F.GetWindowBits(), 8);
}

TEST(Extensions, ChoiceBetweenTheTwo) {
  const struct {
    const char* Offer;
    std::vector<std::string> Active;
    std::vector<std::string> Answer;
  } Cases[] = {
      {"x-webkit-deflate-frame", {"x-webkit-deflate-frame"}, {"x-webkit-deflate-frame"}},
      {"permessage-deflate, x-webkit-deflate-frame",
       {"permessage-deflate"},
       {"permessage-deflate"}},
      // Both flag compression with RSV1: only one may be used.
      {"x-webkit-deflate-frame, permessage-deflate",
       {"permessage-deflate"},
       {"permessage-deflate"}},
  };
  for (const auto& C : Cases) {
    TkztWSExtensions S;
    S.SetMode(appServer);
    S.PerMessage_Deflate().Enabled = true;
    S.DeflateFrame().Enabled = true;
    S.DecodeExtensions(C.Offer);
    EXPECT_EQ(S.List(), C.Active) << C.Offer;
    std::vector<std::string> Lines;
    S.WriteHeader(Lines);
    std::vector<std::string> Values;
    for (auto& L : Lines) Values.push_back(ValueOf(L));
    EXPECT_EQ(Values, C.Answer) << C.Offer;
  }
  // A client may offer both, each on a header line of its own with permessage-deflate first;
  // settling on one is the server's part.
  TkztWSExtensions Client;
  Client.SetMode(appClient);
  Client.PerMessage_Deflate().Enabled = true;
  Client.DeflateFrame().Enabled = true;
  std::vector<std::string> Lines;
  Client.WriteHeader(Lines);
  EXPECT_EQ(Lines, (std::vector<std::string>{kHeader + "permessage-deflate; client_max_window_bits",
                                             kHeader + "x-webkit-deflate-frame"}));
}

TEST(Extensions, AssignAndEmptyPayloads) {
  TkztWSExtensions Source;
  Source.SetMode(appServer);
  // This refers to the object inside Source, so the changes below are what Assign has to carry
  // over. The numbers differ from each other, so a mix-up of two fields would show.
  auto& Pm = Source.PerMessage_Deflate();
  Pm.Enabled = true;
  Pm.MemLevel = 4;
  Pm.SetServerMaxWindowBits(11);
  Pm.SetClientMaxWindowBits(12);
  Pm.ServerNoContextTakeOver = true;
  Pm.MaxDecompressedSize = 1000;
  Source.DeflateFrame().Enabled = true;
  Source.DeflateFrame().SetWindowBits(10);
  TkztWSExtensions Copy;
  Copy.Assign(Source);
  EXPECT_EQ(Copy.GetMode(), appServer);
  EXPECT_EQ(Copy.PerMessage_Deflate().Mode, appServer);
  EXPECT_EQ(Copy.PerMessage_Deflate().MemLevel, 4);
  EXPECT_EQ(Copy.PerMessage_Deflate().GetServerMaxWindowBits(), 11);
  EXPECT_EQ(Copy.PerMessage_Deflate().GetClientMaxWindowBits(), 12);
  EXPECT_TRUE(Copy.PerMessage_Deflate().ServerNoContextTakeOver);
  EXPECT_FALSE(Copy.PerMessage_Deflate().ClientNoContextTakeOver);
  EXPECT_EQ(Copy.PerMessage_Deflate().MaxDecompressedSize, 1000);
  EXPECT_TRUE(Copy.DeflateFrame().Enabled);
  EXPECT_EQ(Copy.DeflateFrame().GetWindowBits(), 10);
  // Being enabled is not enough to count as compressing: no negotiation has taken place here.
  EXPECT_FALSE(Copy.Compression());

  Pair P = Negotiate({});
  TBytes Empty;
  // An empty message must stay empty in both directions. On the receiving side this holds even
  // though the header announces compression.
  P.Server->WriteStream(Empty);
  EXPECT_TRUE(Empty.empty());
  P.Client->DecodeHeader(0xC1);
  P.Client->ReadStream(Empty);
  EXPECT_TRUE(Empty.empty());
  // A message without RSV1 passes through untouched.
  TBytes Plain = B("not compressed");
  // The last header this client saw was 0xC1, so this also shows that a new header replaces the
  // earlier RSV1 state. If it stuck, the plain text would be inflated as if it were compressed.
  P.Client->DecodeHeader(0x81);
  P.Client->ReadStream(Plain);
  EXPECT_EQ(Plain, B("not compressed"));
}

// Extension objects are made only when something needs them; a copy reads the
// same settings whether or not its source (or the copy itself) ever made one.
TEST(Extensions, AssignReadsTheSameWhetherOrNotTheExtensionsWereMade) {
  struct Case {
    const char* Name;
    // Runs on the source after its mode is set and before Assign, and decides which extension
    // objects exist by then.
    std::function<void(TkztWSExtensions&)> SetSource;
    bool CopyMadeBefore;  // the copy had its extensions made (and changed) first
  };
  const Case cases[] = {
      {"source never made any", [](TkztWSExtensions&) {}, false},
      {"source made them, settings of new ones",
       [](TkztWSExtensions& S) {
         (void)S.DeflateFrame();
         (void)S.PerMessage_Deflate();
       },
       false},
      {"one setting changed", [](TkztWSExtensions& S) { S.PerMessage_Deflate().MemLevel = 1; },
       false},
      {"enabled", [](TkztWSExtensions& S) { S.DeflateFrame().Enabled = true; }, false},
      {"a smaller cap", [](TkztWSExtensions& S) { S.DeflateFrame().MaxDecompressedSize = 10; },
       false},
      {"copy made before, source never made any", [](TkztWSExtensions&) {}, true},
      {"copy made before, source enabled",
       [](TkztWSExtensions& S) { S.PerMessage_Deflate().Enabled = true; }, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    TkztWSExtensions Source;
    Source.SetMode(appServer);
    k.SetSource(Source);
    TkztWSExtensions Copy;
    // Gives the copy values of its own that Assign has to overwrite. With a source that never made
    // any extension, Enabled must return to false and MemLevel must lose its 3.
    if (k.CopyMadeBefore) {
      Copy.DeflateFrame().Enabled = true;
      Copy.PerMessage_Deflate().MemLevel = 3;
    }
    Copy.Assign(Source);
    // Reading through const references picks the const accessors. The non-const ones are what the
    // cases above use to make the extensions, so calling them here would blur the difference under
    // test.
    const TkztWSExtensions& S = Source;
    const TkztWSExtensions& C = Copy;
    EXPECT_EQ(C.GetMode(), appServer);
    EXPECT_EQ(C.DeflateFrame().Mode, S.DeflateFrame().Mode);
    EXPECT_EQ(C.DeflateFrame().Mode, appServer);
    EXPECT_EQ(C.DeflateFrame().Enabled, S.DeflateFrame().Enabled);
    EXPECT_EQ(C.DeflateFrame().MaxDecompressedSize, S.DeflateFrame().MaxDecompressedSize);
    EXPECT_EQ(C.DeflateFrame().GetWindowBits(), S.DeflateFrame().GetWindowBits());
    EXPECT_EQ(C.PerMessage_Deflate().Mode, appServer);
    EXPECT_EQ(C.PerMessage_Deflate().Enabled, S.PerMessage_Deflate().Enabled);
    EXPECT_EQ(C.PerMessage_Deflate().MemLevel, S.PerMessage_Deflate().MemLevel);
    EXPECT_EQ(C.PerMessage_Deflate().GetServerMaxWindowBits(),
              S.PerMessage_Deflate().GetServerMaxWindowBits());
    EXPECT_FALSE(C.Compression());
    EXPECT_TRUE(C.List().empty());
  }
  // A list that never made an extension offers, accepts and compresses nothing.
  TkztWSExtensions Unmade;
  // The accessors are deliberately not called on this object, so both names in the offer are known
  // ones that must still be ignored.
  Unmade.SetMode(appServer);
  Unmade.DecodeExtensions("permessage-deflate, x-webkit-deflate-frame");
  std::vector<std::string> Lines;
  Unmade.WriteHeader(Lines);
  EXPECT_TRUE(Lines.empty());
  TBytes Out;
  EXPECT_FALSE(Unmade.Compress(B("text"), Out));
  EXPECT_FALSE(Unmade.ExtensionNegotiated());
}

TEST(Extensions, Failures) {
  // Corrupt data.
  Pair P = Negotiate({});
  try {
    Receive(*P.Client, Hex({0xff, 0xff, 0xff, 0xff}));
    ADD_FAILURE();
  } catch (const EDecompressionError& E) {
    // The number is zlib's own code: -3 is Z_DATA_ERROR, and the -2 expected further down is
    // Z_STREAM_ERROR.
    EXPECT_EQ(E.Message, "ZLib Error (-3)");
  }
  // Without a side the codec refuses.
  TkztWSExtension_PerMessage_Deflate None;
  TBytes Out;
  const TBytes In = B("x");
  try {
    None.Compress(In, Out);
    ADD_FAILURE();
  } catch (const ECompressionError& E) {
    EXPECT_EQ(E.Message, "ZLib Error (-2)");
  }
  EXPECT_THROW(None.Decompress(In, Out), EDecompressionError);
}

TEST(Extensions, DecompressionIsCapped) {
  const TBytes Zeros(4 * 1024 * 1024, 0);
  // Runs once for each extension, as each carries a cap of its own.
  for (bool Frame : {false, true}) {
    TkztWSExtensions S, C;
    S.SetMode(appServer);
    C.SetMode(appClient);
    for (auto* E : {&S, &C}) {
      if (Frame)
        E->DeflateFrame().Enabled = true;
      else
        E->PerMessage_Deflate().Enabled = true;
    }
    // Both ends read the bare name directly instead of exchanging headers, since it is valid both
    // as an offer and as an answer.
    S.DecodeExtensions(Frame ? "x-webkit-deflate-frame" : "permessage-deflate");
    C.DecodeExtensions(Frame ? "x-webkit-deflate-frame" : "permessage-deflate");
    TBytes Bomb = Send(S, Zeros);
    // 4 MiB of zeros must shrink to less than a hundredth, under 41944 bytes, or the payload would
    // not show a small input growing large.
    ASSERT_LT(Bomb.size() * 100, Zeros.size());
    // Exactly at the cap is allowed, one byte beyond is not.
    C.PerMessage_Deflate().MaxDecompressedSize = Zeros.size();
    C.DeflateFrame().MaxDecompressedSize = Zeros.size();
    EXPECT_EQ(Receive(C, Bomb), Zeros);
    // Compresses a second message rather than replaying the first, because both windows have moved
    // on by now. The client's cap then drops to 4194303, one byte short of the output.
    TBytes Again = Send(S, Zeros);
    C.PerMessage_Deflate().MaxDecompressedSize = Zeros.size() - 1;
    C.DeflateFrame().MaxDecompressedSize = Zeros.size() - 1;
    try {
      Receive(C, Again);
      ADD_FAILURE();
    } catch (const EkztDecompressionTooBig& E) {
      EXPECT_EQ(E.Message, "ZLib Error (-4)");
    }
  }
}

TEST(DeflateFrame, RoundTripsAtBufferSizedBoundaries) {
  TkztWSExtensions S, C;
  S.SetMode(appServer);
  C.SetMode(appClient);
  S.DeflateFrame().Enabled = C.DeflateFrame().Enabled = true;
  // The server reads no window limit in its offer, so this client must cope with a larger window
  // than the 9 bits set here.
  C.DeflateFrame().SetWindowBits(9);  // the peer's window is not ours to limit
  S.DecodeExtensions("x-webkit-deflate-frame");
  C.DecodeExtensions("x-webkit-deflate-frame; max_window_bits=10");
  std::mt19937 Rng(7);
  // The sizes sit just below, at and just above 64 KiB, plus 128 KiB and two small ones. The same
  // two ends serve all of them, so the windows carry over from size to size.
  for (size_t Size : {1u, 4096u, 65535u, 65536u, 65537u, 131072u}) {
    TBytes Plain(Size);
    // Eight random letters carry 3 bits per byte, so 131072 bytes shrink to about 49152 at best.
    // Compressed and plain data are thus both large. The fixed seed gives the same bytes on every
    // run.
    for (auto& b : Plain) b = "abcdefgh"[Rng() % 8];
    EXPECT_EQ(Receive(C, Send(S, Plain)), Plain) << Size;
    EXPECT_EQ(Receive(S, Send(C, Plain)), Plain) << Size;
  }
}

TEST(PerMessageDeflate, ServerInflatesWhatTheClientMaySend) {
  // The server would like small client windows and no client context, but a
  // client that did not agree may use 15 bits and keep its context.
  TkztWSExtensions S, C;
  S.SetMode(appServer);
  S.PerMessage_Deflate().Enabled = true;
  S.PerMessage_Deflate().SetClientMaxWindowBits(9);
  S.PerMessage_Deflate().ClientNoContextTakeOver = true;
  S.DecodeExtensions("permessage-deflate");
  C.SetMode(appClient);
  C.PerMessage_Deflate().Enabled = true;
  C.DecodeExtensions("permessage-deflate");
  std::mt19937 Rng(3);
  // Random bytes do not compress by themselves, but the repeated block can be matched 20000 bytes
  // back. That distance exceeds a 9-bit window (512) and even a 14-bit one (16384), yet fits into
  // 15 bits (32768). The later rounds therefore fail if the server inflates with its own wish of 9
  // bits or drops the context.
  TBytes Block(20000);
  for (auto& b : Block) b = static_cast<uint8_t>(Rng());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Receive(S, Send(C, Block)), Block);
  // A server that granted an 8-bit window inflates with it.
  TkztWSExtensions Client8;
  Client8.SetMode(appClient);
  Client8.PerMessage_Deflate().Enabled = true;
  // A client accepts this because it only has to inflate with the 8-bit window; it is the
  // compressor that cannot run one.
  Client8.DecodeExtensions("permessage-deflate; server_max_window_bits=8");
  EXPECT_TRUE(Client8.Compression());
  EXPECT_EQ(Receive(Client8, Hex({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00})), B("Hello"));
  // A server that holds the client to 8 bits: the client cannot decline the
  // answer, so it inflates what the server sends and sends uncompressed.
  TkztWSExtensions Held;
  Held.SetMode(appClient);
  Held.PerMessage_Deflate().Enabled = true;
  Held.DecodeExtensions("permessage-deflate; client_max_window_bits=8");
  EXPECT_TRUE(Held.Compression());
  EXPECT_EQ(Receive(Held, Hex({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00})), B("Hello"));
  uint8_t First = 0x81;
  Held.EncodeHeader(First);
  EXPECT_EQ(First, 0x81);  // no RSV1
  TBytes Out;
  EXPECT_FALSE(Held.Compress(B("Hello"), Out));
  TBytes Data = B("Hello");
  Held.WriteStream(Data);
  EXPECT_EQ(Data, B("Hello"));
  // A later negotiation without the limit compresses again.
  Held.PerMessage_Deflate().Active = false;
  // The bare name decoded next carries no window value, so the 8 from the earlier answer is
  // replaced by hand first.
  Held.PerMessage_Deflate().SetClientMaxWindowBits(15);
  Held.DecodeExtensions("permessage-deflate");
  EXPECT_TRUE(Held.PerMessage_Deflate().SendsCompressed());
  // A server still declines an offer that would hold it to 8 bits.
  TkztWSExtensions Server8;
  Server8.SetMode(appServer);
  Server8.PerMessage_Deflate().Enabled = true;
  Server8.DecodeExtensions("permessage-deflate; server_max_window_bits=8");
  EXPECT_FALSE(Server8.Compression());
}

// Message series that exercise context takeover: tiny, repeated, long enough
// to slide the window, and incompressible.
std::vector<TBytes> Messages(unsigned Seed) {
  // The generator's sequence is fixed by the C++ standard, so a seed always gives the same
  // messages. The calls below share it, so reordering them changes the data.
  std::mt19937 Rng(Seed);
  const char* Words[] = {"socket", "frame", "deflate ", "window ", "message", " context", "take",
                         "over",   ", ",    "server",   "client",  "\n",      "{\"a\":1}"};
  auto Text = [&](size_t N) {
    std::string S;
    while (S.size() < N) S += Words[Rng() % std::size(Words)];
    // Whole words overshoot the wanted length, so the surplus is cut off.
    S.resize(N);
    return B(S);
  };
  std::vector<TBytes> M;
  M.push_back(B("x"));
  M.push_back(Text(100));
  // An exact repeat right after the original, the simplest case for context takeover. Passing an
  // element of the vector itself is allowed, even when push_back has to reallocate.
  M.push_back(M.back());
  M.push_back(Text(16000));
  TBytes Noise(2000);
  for (auto& b : Noise) b = static_cast<uint8_t>(Rng());
  M.push_back(Noise);
  // The plain text now adds up to 1 + 100 + 100 + 16000 + 2000 + 16000 = 34201 bytes, more than
  // the 32768 of a 15-bit window, so even the largest window slides.
  M.push_back(Text(16000));
  return M;
}

// Lowest byte first: 0x01020304 is stored as 04 03 02 01. The read loop at the end of the last
// test has to use the same order.
void PutU32(std::string& S, uint32_t V) {
  for (int i = 0; i < 4; ++i) S.push_back(static_cast<char>(V >> (8 * i)));
}

TEST(PerMessageDeflate, RoundTripsWithPythonZlibForEveryParameterCombination) {
  const char* Python = "/usr/bin/python3";
  // Where the interpreter is missing or not executable, the test is skipped rather than failed.
  if (access(Python, X_OK) != 0) GTEST_SKIP() << "no " << Python;

  struct Section {
    Settings S;
    bool ServerToClient;
    std::vector<TBytes> Plain;
  };
  std::vector<Section> Sections;
  // Binary input for the script: a section count, then for each section three single bytes and a
  // message count, followed by the messages. A message is its plain text and its compressed
  // payload, each preceded by a 4-byte length.
  std::string Job;
  std::vector<std::string> Combos;
  // 7 server windows times 7 client windows times 4 flag settings make 196 connections, and with
  // two directions each, 392 sections. The range starts at 9 because the compressor cannot run an
  // 8-bit window.
  for (int Sb = 9; Sb <= 15; ++Sb)
    for (int Cb = 9; Cb <= 15; ++Cb)
      for (int Flags = 0; Flags < 4; ++Flags) {
        Settings S{Sb, Cb, (Flags & 1) != 0, (Flags & 2) != 0};
        Pair P = Negotiate(S);
        // Each connection adds exactly two sections, server to client first. The check of the
        // script's output steps by two and depends on this.
        for (bool ServerToClient : {true, false}) {
          auto& From = ServerToClient ? *P.Server : *P.Client;
          auto& To = ServerToClient ? *P.Client : *P.Server;
          // The running section number serves as the seed, so each section gets messages of its
          // own.
          Section Sec{S, ServerToClient, Messages(Sections.size())};
          // The limits that apply are those of the sending side, since it is the sender's window
          // the receiver has to match.
          const int Bits = ServerToClient ? Sb : Cb;
          const bool NoContext = ServerToClient ? S.ServerNoContext : S.ClientNoContext;
          Job.push_back(static_cast<char>(Bits));
          Job.push_back(NoContext ? 1 : 0);
          // With two sections per connection, this is 0 for server to client and 1 for client to
          // server.
          Job.push_back(Sections.size() % 2 ? 1 : 0);
          PutU32(Job, Sec.Plain.size());
          for (const TBytes& M : Sec.Plain) {
            TBytes Payload = Send(From, M);
            ASSERT_EQ(Receive(To, Payload), M);
            PutU32(Job, M.size());
            Job.append(M.begin(), M.end());
            PutU32(Job, Payload.size());
            Job.append(Payload.begin(), Payload.end());
          }
          Sections.push_back(std::move(Sec));
        }
      }
  std::string Header;
  PutU32(Header, Sections.size());
  // The count is known only after the loops, so it is put in front here.
  Job = Header + Job;

  // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char Dir[] = "/tmp/kzt_deflate_XXXXXX";
  ASSERT_NE(mkdtemp(Dir), nullptr);
  const std::string JobPath = std::string(Dir) + "/job", OutPath = std::string(Dir) + "/out";
  // The temporary stream closes at the end of this statement, so the data is on file before the
  // script starts.
  std::ofstream(JobPath, std::ios::binary) << Job;
  const std::string Cmd = std::string(Python) + " " + KZT_SOURCE_DIR +
                          "/tests/core/fixtures/deflate_peer.py " + JobPath + " " + OutPath;
  ASSERT_EQ(std::system(Cmd.c_str()), 0) << Cmd;
  std::ifstream In(OutPath, std::ios::binary);
  std::string Out((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  std::remove(JobPath.c_str());
  std::remove(OutPath.c_str());
  rmdir(Dir);

  // Fresh connections take Python's payloads in the same direction.
  size_t Pos = 0;
  // The output is a plain run of length-prefixed payloads without section marks, so it is read in
  // the order the job was written. Both sections of a connection share one new pair, whose windows
  // start empty.
  for (size_t i = 0; i < Sections.size(); i += 2) {
    Pair P = Negotiate(Sections[i].S);
    for (size_t k = i; k < i + 2; ++k) {
      auto& To = Sections[k].ServerToClient ? *P.Client : *P.Server;
      for (const TBytes& M : Sections[k].Plain) {
        ASSERT_LE(Pos + 4, Out.size());
        uint32_t Len = 0;
        // The cast to uint8_t prevents sign extension: where char is signed, a byte of 0xF0 would
        // otherwise widen to 0xFFFFFFF0 and spoil the upper bytes of the length.
        for (int b = 0; b < 4; ++b) Len |= uint32_t(uint8_t(Out[Pos + b])) << (8 * b);
        Pos += 4;
        ASSERT_LE(Pos + Len, Out.size());
        TBytes Payload(Out.begin() + Pos, Out.begin() + Pos + Len);
        Pos += Len;
        ASSERT_EQ(Receive(To, Payload), M) << "section " << k;
      }
    }
  }
  // Leftover bytes would mean that the script wrote more than one payload per message.
  EXPECT_EQ(Pos, Out.size());
}

}  // namespace
}  // namespace kzt
