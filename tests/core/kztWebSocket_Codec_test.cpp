/*
 * Checks, with fixed byte sequences and round trips, the code that turns WebSocket frames,
 * Hixie-76 frames, server-sent events and delimited TCP messages into bytes and back. Small
 * helpers at the top make wire bytes, attach recording callbacks to a reader and feed it data cut
 * at chosen places. Most reader tests then follow one path: build a stream, feed it whole and in
 * pieces, and compare what the callbacks recorded. Readers keep state between Feed calls, so
 * pieces must be fed in stream order and each independent stream gets a reader of its own.
 */
#include "core/kztWebSocket_Codec.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

using namespace kzt;

namespace {

// Takes ints so that hex literals and characters can be mixed in one brace list without casts;
// each value is cut to its low 8 bits.
TBytes B(std::initializer_list<int> AList) {
  TBytes out;
  for (int v : AList) out.push_back(uint8_t(v));
  return out;
}

TBytes Str(std::string_view s) {
  return TBytes(s.begin(), s.end());
}

TBytes Cat(std::initializer_list<TBytes> AParts) {
  TBytes out;
  for (const TBytes& p : AParts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The step of 7 is odd, so the bytes run through all 256 values before repeating (3, 10, 17, ...).
// A payload shifted by a few bytes or with a part swapped therefore compares unequal, which a
// constant fill would not show.
TBytes Pattern(size_t ALen) {
  TBytes out(ALen);
  for (size_t i = 0; i < ALen; ++i) out[i] = uint8_t(i * 7 + 3);
  return out;
}

// With this key "Hello" goes out as 7f 9f 4d 51 58: 0x48 ^ 0x37 is 0x7f, and the fifth byte uses
// the first key byte again, 0x6f ^ 0x37 = 0x58.
const TkztWSMaskKey kRfcKey = {0x37, 0xfa, 0x21, 0x3d};

// What a reader reported, in order.
struct Collected {
  std::vector<TkztWSFrame> Frames;
  int32_t ErrorCode = 0;
  std::string ErrorText;
  // Counted apart from the code and text, which hold only the last report, so a test can tell one
  // report from a repeated one.
  int Errors = 0;
};

// The callbacks hold AOut by reference, so it must outlive every Feed on the reader. Frames are
// moved out rather than copied, and returning true tells the reader to go on with the next frame.
void Attach(TkztWSFrameReader& AReader, Collected& AOut) {
  AReader.OnFrame = [&AOut](TkztWSFrame& f) {
    AOut.Frames.push_back(std::move(f));
    return true;
  };
  AReader.OnError = [&AOut](int32_t code, const std::string& text) {
    AOut.ErrorCode = code;
    AOut.ErrorText = text;
    ++AOut.Errors;
  };
}

// ASplits holds ascending offsets into AData, not piece lengths: {3, 5} on 8 bytes feeds 3, 2 and
// 3 bytes. The rest after the last cut is fed at the end, so no cuts means a single Feed. Feeding
// goes on after an error, and the caller finds it in the result.
Collected ReadAll(const TBytes& AData, TkztWSFrameReaderSettings ASettings = {},
                  const std::vector<size_t>& ASplits = {}) {
  TkztWSFrameReader reader(ASettings);
  Collected out;
  Attach(reader, out);
  size_t at = 0;
  for (size_t cut : ASplits) {
    reader.Feed(AData.data() + at, cut - at);
    at = cut;
  }
  reader.Feed(AData.data() + at, AData.size() - at);
  return out;
}

// Flattens the frames into one string, so that two reads can be compared at once and a mismatch
// prints readably. OpCode is the message's and FrameOpCode the one on the wire: the last fragment
// of a text message starts with "1/0F". The payload is copied by length, so zero bytes in it are
// kept.
std::string Describe(const std::vector<TkztWSFrame>& AFrames) {
  std::string s;
  for (const TkztWSFrame& f : AFrames) {
    s += std::to_string(f.OpCode) + "/" + std::to_string(f.FrameOpCode) + (f.Fin ? "F" : "-") +
         (f.Rsv1 ? "R" : "-") + (f.Compressed ? "C" : "-") + ":" + std::to_string(f.CloseCode) +
         ":" + f.CloseReason + ":" + std::string(f.Payload.begin(), f.Payload.end()) + "|";
  }
  return s;
}

// ---------------------------------------------------------------------------
// RFC 6455 examples, both ways

TEST(WSFrameCodec, RfcExamplesAreBuiltAndReadByteExact) {
  const TBytes hello = Str("Hello");
  struct Case {
    const char* Name;
    TBytes Wire;
    TOpcode OpCode;
    bool Fin;
    bool Masked;
    TBytes Payload;
  };
  // The order matters, because the wires are later joined into one stream: the last fragment has
  // to follow the first directly, before any new data message. In the first byte 0x80 is FIN and
  // the low four bits are the opcode; in the second 0x80 is the mask bit, so 0x85 means masked
  // with 5 bytes. 0x7E announces a 16-bit length (01 00 = 256) and 0x7F a 64-bit one, both high
  // byte first.
  const Case cases[] = {
      {"unmasked text", B({0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}), opText, true, false, hello},
      {"masked text", B({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}), opText,
       true, true, hello},
      {"first fragment", B({0x01, 0x03, 0x48, 0x65, 0x6c}), opText, false, false, Str("Hel")},
      {"last fragment", B({0x80, 0x02, 0x6c, 0x6f}), opContinuation, true, false, Str("lo")},
      {"unmasked ping", B({0x89, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}), opPing, true, false, hello},
      {"masked pong", B({0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}), opPong,
       true, true, hello},
      {"256-byte binary", Cat({B({0x82, 0x7E, 0x01, 0x00}), Pattern(256)}), opBinary, true, false,
       Pattern(256)},
      {"64 KiB binary",
       Cat({B({0x82, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}), Pattern(65536)}),
       opBinary, true, false, Pattern(65536)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TBytes built = c.Masked ? kztWSBuildFrame(c.OpCode, c.Payload, c.Fin, false, kRfcKey)
                            : kztWSBuildFrame(c.OpCode, c.Payload, c.Fin);
    EXPECT_EQ(built, c.Wire);
  }
  // Read back as one stream: the two fragments form one message.
  TBytes stream;
  for (const Case& c : cases) stream.insert(stream.end(), c.Wire.begin(), c.Wire.end());
  // Default settings accept masked and unmasked frames in the same stream, which this mix relies
  // on.
  Collected got = ReadAll(stream);
  ASSERT_EQ(got.Errors, 0) << got.ErrorText;
  ASSERT_EQ(got.Frames.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Name);
    EXPECT_EQ(got.Frames[i].FrameOpCode, cases[i].OpCode);
    EXPECT_EQ(got.Frames[i].Fin, cases[i].Fin);
    EXPECT_EQ(got.Frames[i].Payload, cases[i].Payload);
  }
  EXPECT_EQ(got.Frames[3].OpCode, opText);  // the continuation keeps the message's opcode
}

TEST(WSFrameCodec, LengthFormsAtTheirBoundaries) {
  struct Case {
    size_t Len;
    TBytes Header;  // unmasked header
  };
  // 125 is the last length that fits the second byte itself, since 126 and 127 there mark the
  // longer forms. So 126 already needs the 16-bit form (00 7E), 65535 is its last value, and 65536
  // takes eight length bytes. The headers are 2, 2, 4, 4 and 10 bytes long.
  const Case cases[] = {
      {0, B({0x82, 0x00})},
      {125, B({0x82, 0x7D})},
      {126, B({0x82, 0x7E, 0x00, 0x7E})},
      {65535, B({0x82, 0x7E, 0xFF, 0xFF})},
      {65536, B({0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Len);
    const TBytes payload = Pattern(c.Len);
    const TBytes plain = kztWSBuildFrame(opBinary, payload);
    ASSERT_EQ(plain.size(), c.Header.size() + c.Len);
    EXPECT_EQ(TBytes(plain.begin(), plain.begin() + c.Header.size()), c.Header);
    EXPECT_EQ(kztWSFrameHeaderSize(c.Len, false), c.Header.size());

    // Passing true instead of a key leaves the choice of key to the builder. The masked bytes
    // cannot be predicted here, so only the size and the mask bit are checked directly; reading
    // the frame back below proves the content.
    const TBytes masked = kztWSBuildFrame(opBinary, payload, true, false, true);
    ASSERT_EQ(masked.size(), c.Header.size() + 4 + c.Len);
    EXPECT_EQ(masked[1], c.Header[1] | 0x80);
    EXPECT_EQ(kztWSFrameHeaderSize(c.Len, true), c.Header.size() + 4);

    Collected got = ReadAll(Cat({plain, masked}));
    ASSERT_EQ(got.Errors, 0) << got.ErrorText;
    ASSERT_EQ(got.Frames.size(), 2u);
    EXPECT_EQ(got.Frames[0].Payload, payload);
    EXPECT_EQ(got.Frames[1].Payload, payload);
  }
}

TEST(WSFrameCodec, AppendsFramesIntoTheCallersBuffer) {
  // The 0xAA already in the buffer must survive, since appending may not clear or overwrite what
  // the caller has collected.
  TBytes out = B({0xAA});
  kztWSAppendFrame(out, opText, kztBytesOf("ab"));
  // An empty payload still gets its mask bit (0x80 with length 0) and the four key bytes.
  kztWSAppendFrame(out, opPing, {}, true, false, &kRfcKey);
  EXPECT_EQ(out, B({0xAA, 0x81, 0x02, 'a', 'b', 0x89, 0x80, 0x37, 0xfa, 0x21, 0x3d}));
  // RSV1 and FIN clear as given.
  EXPECT_EQ(kztWSBuildFrame(opBinary, kztBytesOf("x"), false, true)[0], 0x42);
}

TEST(WSFrameCodec, BuilderRefusesFramesThatCannotBeSent) {
  const TBytes big(126, 'x');
  struct Case {
    const char* Name;
    TOpcode OpCode;
    size_t Len;
    bool Fin;
    bool Rsv1;
  };
  // Each case breaks a single rule and is otherwise sendable, so the exception can come only from
  // the rule it names. The control frame limit is checked from both sides: 126 bytes throw here,
  // while the 125-byte ping below is built as 2 + 125 = 127 bytes.
  const Case cases[] = {
      {"no opcode", opNone, 0, true, false},
      {"reserved opcode", TOpcode(3), 0, true, false},
      {"ping over 125 bytes", opPing, 126, true, false},
      {"close over 125 bytes", opClose, 126, true, false},
      {"fragmented pong", opPong, 0, false, false},
      {"ping with RSV1", opPing, 0, true, true},
      {"continuation with RSV1", opContinuation, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_THROW(kztWSBuildFrame(c.OpCode, std::span(big.data(), c.Len), c.Fin, c.Rsv1),
                 EkztWSFrameError);
  }
  EXPECT_EQ(kztWSBuildFrame(opPing, std::span(big.data(), 125)).size(), 127u);
}

// The code is written as two bytes, high byte first: 1000 is 03 E8 and 4999 is 13 87. -1 stands
// for no code and gives an empty payload, while 70000 does not fit in 16 bits and throws.
TEST(WSFrameCodec, ClosePayloads) {
  EXPECT_EQ(kztWSBuildFrame(opClose, kztWSClosePayload(1000)), B({0x88, 0x02, 0x03, 0xE8}));
  EXPECT_EQ(kztWSBuildFrame(opClose, kztWSClosePayload(-1)), B({0x88, 0x00}));
  EXPECT_EQ(kztWSClosePayload(4999), B({0x13, 0x87}));
  EXPECT_THROW(kztWSClosePayload(70000), EkztWSFrameError);
}

// ---------------------------------------------------------------------------
// Reader: splits

// A mixed conversation: masked text in three fragments with a ping and a pong
// in between, an empty binary, a large binary, a close with a reason.
TBytes Conversation() {
  TBytes s;
  // Two keys are used in turn, so a key or mask position wrongly carried from one frame into the
  // next would garble the payload.
  const TkztWSMaskKey k1 = {1, 2, 3, 4}, k2 = {0xF0, 0x0F, 0x55, 0xAA};
  kztWSAppendFrame(s, opText, kztBytesOf("Hel"), false, false, &k1);
  kztWSAppendFrame(s, opPing, kztBytesOf("p1"), true, false, &k2);
  kztWSAppendFrame(s, opContinuation, kztBytesOf("lo, "), false, false, &k2);
  kztWSAppendFrame(s, opPong, {}, true, false, &k1);
  kztWSAppendFrame(s, opContinuation, kztBytesOf("world"), true, false, &k1);
  kztWSAppendFrame(s, opBinary, {}, true, false, &k2);
  // 70000 bytes need the 64-bit length form, so a split can also fall inside the eight length
  // bytes or the key behind them.
  const TBytes big = Pattern(70000);
  kztWSAppendFrame(s, opBinary, big, true, false, &k1);
  TBytes close = kztWSClosePayload(1001);
  // The reason ends in a two-byte character, so a split can separate its bytes; UTF-8 must be
  // judged on the whole reason and not on each piece.
  const std::string reason = "bye \xC3\xA9";
  close.insert(close.end(), reason.begin(), reason.end());
  kztWSAppendFrame(s, opClose, close, true, false, &k2);
  return s;
}

// The stream read in one Feed is checked against known values first and then serves as the
// reference. Each other split must give the same description, so that no result depends on how the
// network cut the data.
TEST(WSFrameReader, AnySplitGivesTheSameFrames) {
  const TBytes data = Conversation();
  TkztWSFrameReaderSettings server;
  server.MustBeMasked = true;
  const Collected whole = ReadAll(data, server);
  ASSERT_EQ(whole.Errors, 0) << whole.ErrorText;
  ASSERT_EQ(whole.Frames.size(), 8u);
  EXPECT_EQ(whole.Frames[4].OpCode, opText);
  EXPECT_EQ(whole.Frames[4].FrameOpCode, opContinuation);
  EXPECT_EQ(whole.Frames[6].Payload, Pattern(70000));
  EXPECT_EQ(whole.Frames[7].CloseCode, 1001);
  EXPECT_EQ(whole.Frames[7].CloseReason, "bye \xC3\xA9");
  const std::string expected = Describe(whole.Frames);

  std::vector<size_t> every;
  // Cuts run from 1 to size - 1, so each Feed gets exactly one byte and no Feed is empty.
  for (size_t i = 1; i < data.size(); ++i) every.push_back(i);
  const Collected bytewise = ReadAll(data, server, every);
  EXPECT_EQ(bytewise.Errors, 0);
  EXPECT_EQ(Describe(bytewise.Frames), expected);

  // The fixed seed gives the same cuts on each run, so a failing round can be repeated.
  std::mt19937 rng(12345);
  for (int round = 0; round < 50; ++round) {
    std::vector<size_t> cuts;
    size_t at = 0;
    while (true) {
      // Odd rounds cut pieces of 1 to 9 bytes, which often fall inside headers, and even rounds
      // pieces of up to 4000. The added 1 makes each step move forward, so the loop ends.
      at += 1 + rng() % (round % 2 ? 9 : 4000);
      // A cut past the end would make the size of the final Feed in ReadAll wrap around, so the
      // loop stops before recording it.
      if (at >= data.size()) break;
      cuts.push_back(at);
    }
    const Collected split = ReadAll(data, server, cuts);
    ASSERT_EQ(split.Errors, 0) << "round " << round;
    ASSERT_EQ(Describe(split.Frames), expected) << "round " << round;
  }
}

// A small message of one plain frame that arrives whole in one Feed is handed
// on in place (a view, no copy) and takes nothing from the assembly budget;
// everything else is copied and asked for, as before. Frames read the same
// in any split once the views are copied out.
TEST(WSFrameReader, WholeSmallMessagesAreHandedOnInPlace) {
  const TkztWSMaskKey k = {0x11, 0x22, 0x33, 0x44};
  // The limit is inclusive: a payload of exactly this size is still handed on in place, and one
  // byte more is copied. Both sizes are in the list below.
  const size_t most = size_t(TkztWSFrameReader::kPassThroughSize);
  struct TFrame {
    TOpcode Op;
    TBytes Payload;
    bool Fin, Rsv1;
    // A fragment is never in place, not even the final one: "cd" has FIN set but belongs to the
    // message "ab" began. Compressed, control and empty frames are not views either.
    bool InPlace;  // when the whole stream comes in one Feed
  } frames[] = {
      {opText, Str("hello"), true, false, true},
      {opBinary, Pattern(1000), true, false, true},
      {opText, Str("ab"), false, false, false},  // a fragmented message
      {opContinuation, Str("cd"), true, false, false},
      {opBinary, {}, false, false, false},  // an empty first fragment
      {opContinuation, Str("ef"), true, false, false},
      {opText, Str("zz"), true, true, false},  // compressed
      {opBinary, Pattern(most), true, false, true},
      {opBinary, Pattern(most + 1), true, false, false},
      {opPing, Str("p"), true, false, false},
      {opText, {}, true, false, false},  // nothing to hand on
  };
  for (bool masked : {true, false}) {
    SCOPED_TRACE(masked ? "masked" : "unmasked");
    TBytes data;
    for (const TFrame& f : frames)
      kztWSAppendFrame(data, f.Op, f.Payload, f.Fin, f.Rsv1, masked ? &k : nullptr);
    // Reads the same data with the given cuts through a new reader, noting for each frame whether
    // it came as a view and which lengths were asked for. It runs 21 times on one buffer, which
    // works only if reading leaves the bytes as they were: masked payloads would otherwise be
    // unmasked twice.
    auto read = [&](const std::vector<size_t>& ACuts, std::vector<bool>& AInPlace,
                    std::vector<uint64_t>& AAsked) {
      TkztWSFrameReaderSettings settings;
      // Needed for the "zz" frame, since RSV1 without an extension is a protocol error and would
      // end the read.
      settings.ExtensionNegotiated = true;
      TkztWSFrameReader reader(settings);
      reader.OfferViews = true;
      std::vector<TkztWSFrame> got;
      reader.OnFrame = [&](TkztWSFrame& f) {
        // Must be noted before Materialize, which brings the viewed bytes into Payload. The copy
        // in turn has to happen inside the handler, before the frame is kept beyond the call.
        AInPlace.push_back(f.IsView());
        // A view leaves Payload empty, so a handler that reads Payload without materializing first
        // would see no data.
        EXPECT_TRUE(!f.IsView() || f.Payload.empty());
        f.Materialize();
        got.push_back(std::move(f));
        return true;
      };
      // Called with the length of a data frame that has to be copied; returning true grants it.
      reader.OnDataLength = [&](uint64_t ALength) {
        AAsked.push_back(ALength);
        return true;
      };
      size_t at = 0;
      for (size_t cut : ACuts) {
        reader.Feed(data.data() + at, cut - at);
        at = cut;
      }
      reader.Feed(data.data() + at, data.size() - at);
      EXPECT_FALSE(reader.Failed());
      return got;
    };
    std::vector<bool> inPlace;
    std::vector<uint64_t> asked;
    const std::vector<TkztWSFrame> whole = read({}, inPlace, asked);
    ASSERT_EQ(whole.size(), std::size(frames));
    std::vector<uint64_t> expectAsked;
    for (size_t i = 0; i < std::size(frames); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(whole[i].Payload, frames[i].Payload);
      EXPECT_EQ(inPlace[i], frames[i].InPlace);
      // Only data frames that carry bytes and are not views ask, one at a time and each with its
      // own length. For this list that gives 2, 2, 2, 2 and most + 1.
      if (!frames[i].InPlace && !kztIsControlOpcode(frames[i].Op) && !frames[i].Payload.empty())
        expectAsked.push_back(frames[i].Payload.size());
    }
    EXPECT_EQ(asked, expectAsked);

    // A frame cut anywhere is copied; the frames read the same.
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
      std::vector<size_t> cuts;
      for (size_t at = 0;;) {
        at += 1 + rng() % (round % 2 ? 7 : 3000);
        if (at >= data.size()) break;
        cuts.push_back(at);
      }
      std::vector<bool> splitInPlace;
      std::vector<uint64_t> splitAsked;
      // Only the frames are compared here. Which of them arrive whole, and so which are views or
      // ask for room, changes with the cuts.
      const std::vector<TkztWSFrame> split = read(cuts, splitInPlace, splitAsked);
      ASSERT_EQ(Describe(split), Describe(whole)) << "round " << round;
    }
  }
}

// Returning false ends Feed after the current frame, which counts as consumed. The result 3 is
// that frame's 2 header bytes and 1 payload byte, and the caller has to feed the rest again from
// there, as the reader does not keep it.
TEST(WSFrameReader, HandlerCanStopAndReadingResumes) {
  TBytes data;
  kztWSAppendFrame(data, opText, kztBytesOf("a"));
  kztWSAppendFrame(data, opText, kztBytesOf("b"));
  TkztWSFrameReader reader;
  std::vector<std::string> got;
  reader.OnFrame = [&](TkztWSFrame& f) {
    got.emplace_back(f.Payload.begin(), f.Payload.end());
    return false;
  };
  EXPECT_EQ(reader.Feed(data), 3u);
  EXPECT_TRUE(reader.AtFrameStart());
  EXPECT_EQ(reader.Feed(data.data() + 3, data.size() - 3), 3u);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

// A throw out of the handler gives the caller no byte count, yet the frame counts as consumed.
// Feeding from offset 3, the start of the second frame, goes on normally, and the exception does
// not put the reader in the failed state.
TEST(WSFrameReader, ThrowingHandlerLeavesReaderAtNextFrame) {
  TBytes data;
  kztWSAppendFrame(data, opText, kztBytesOf("a"));
  kztWSAppendFrame(data, opText, kztBytesOf("b"));
  TkztWSFrameReader reader;
  int calls = 0;
  reader.OnFrame = [&](TkztWSFrame&) -> bool {
    if (++calls == 1) throw Exception("handler failed");
    return true;
  };
  EXPECT_THROW(reader.Feed(data), Exception);
  EXPECT_EQ(reader.Feed(data.data() + 3, 3), 3u);
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(reader.Failed());
}

// ---------------------------------------------------------------------------
// Reader: violations

TEST(WSFrameReader, ProtocolViolationsCloseWithCodeAndText) {
  const TkztWSMaskKey k = {9, 8, 7, 6};
  auto frame = [&](TOpcode op, std::string_view payload, bool fin = true) {
    return kztWSBuildFrame(op, kztBytesOf(payload), fin, false, k);
  };
  // kztWSClosePayload writes codes such as 0, 999 or 1005 without complaint, so frames with
  // refused codes can be built here; judging the code is left to the reader.
  auto closeFrame = [&](int code, std::string_view reason) {
    TBytes p = kztWSClosePayload(code);
    p.insert(p.end(), reason.begin(), reason.end());
    return kztWSBuildFrame(opClose, p, true, false, k);
  };
  // Frames with raw first bytes, masked with an all-zero key.
  auto raw = [](uint8_t first, uint8_t second) { return B({first, second, 0, 0, 0, 0}); };
  // Meant as a second fragment: 200 + 126 = 326 bytes exceed the message limit of 300, while both
  // fragments stay under the frame limit of 256.
  const std::string tooLong(126, 'x');

  struct Case {
    const char* Name;
    TBytes Wire;
    int32_t Code;
    const char* Text;
    // The defaults describe a server without extensions and limits of 16 MiB a frame and 64 MiB a
    // message, so a case names only what it changes.
    bool Extension = false;
    bool Masked = true;
    uint64_t MaxFrame = uint64_t(16) << 20;
    uint64_t MaxMessage = uint64_t(64) << 20;
  };
  // Raw first bytes are used where the builder would refuse the frame: 0xC1 is FIN, RSV1 and text,
  // 0xA1 has RSV2 instead and 0x91 RSV3. The length cases announce bytes that never come, such as
  // 0x0101 = 257 against a limit of 256, so the reader must refuse on the header alone instead of
  // waiting for payload. A length with the top bit set is malformed (1002); 2^63-1 is well formed
  // and merely too big (1009).
  const Case cases[] = {
      {"reserved data opcode", raw(0x83, 0x80), 1002, "Invalid Control OptCode"},
      {"reserved control opcode", raw(0x8B, 0x80), 1002, "Invalid Control OptCode"},
      {"RSV1 without extension", raw(0xC1, 0x80), 1002,
       "Invalid value of RSV while no Extension Negotiated"},
      {"RSV2", raw(0xA1, 0x80), 1002, "Invalid value of RSV while no Extension Negotiated"},
      {"RSV3 with extension", raw(0x91, 0x80), 1002, "Invalid value of RSV", true},
      {"RSV1 on a ping with extension", raw(0xC9, 0x80), 1002, "Invalid value of RSV", true},
      {"RSV1 on a continuation with extension", Cat({frame(opText, "a", false), raw(0xC0, 0x80)}),
       1002, "Invalid value of RSV", true},
      {"fragmented ping", raw(0x09, 0x80), 1002, "Control Message must not be fragmented"},
      {"fragmented close", raw(0x08, 0x80), 1002, "Control Message must not be fragmented"},
      {"ping with 126-form length", raw(0x89, 0xFE), 1002,
       "Control frames are only allowed to have payload up to and including 125 octets"},
      {"continuation without a start", frame(opContinuation, "x"), 1002,
       "Unfragmented message after continuation frame with FIN"},
      {"continuation after a finished message",
       Cat({frame(opText, "a"), frame(opContinuation, "x")}), 1002,
       "Unfragmented message after continuation frame with FIN"},
      {"text during unfinished message, ping between",
       Cat({frame(opText, "a", false), frame(opPing, "p"), frame(opText, "b")}), 1002,
       "OpCode error, received opText after Continuation not finished"},
      {"binary during unfinished message", Cat({frame(opBinary, "a", false), frame(opBinary, "b")}),
       1002, "OpCode error, received opBinary after Continuation not finished"},
      {"unmasked frame on the server", kztWSBuildFrame(opText, kztBytesOf("a")), 1002,
       "Message is not masked"},
      {"one-byte close", B({0x88, 0x81, 0, 0, 0, 0, 0x03}), 1002,
       "Invalid Payload length for close code"},
      {"close code 0", closeFrame(0, ""), 1002, "Invalid close code"},
      {"close code 999", closeFrame(999, ""), 1002, "Invalid close code"},
      {"close code 1004", closeFrame(1004, ""), 1002, "Invalid close code"},
      {"close code 1006", closeFrame(1006, ""), 1002, "Invalid close code"},
      {"close code 1015", closeFrame(1015, ""), 1002, "Invalid close code"},
      {"close code 1016", closeFrame(1016, ""), 1002, "Invalid close code"},
      {"close code 2999", closeFrame(2999, ""), 1002, "Invalid close code"},
      {"close code 5000", closeFrame(5000, ""), 1002, "Invalid close code"},
      {"close code 999 with a reason", closeFrame(999, "why"), 1002, "Invalid close code"},
      {"close code 1005 with a reason", closeFrame(1005, "why"), 1002, "Invalid close code"},
      {"close reason not UTF-8", closeFrame(1000, "\xC0\x80"), 1007, "Invalid UTF8 message"},
      {"close reason truncated", closeFrame(1000, "ok\xE2\x82"), 1007, "Invalid UTF8 message"},
      {"length with the top bit set", B({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}), 1002,
       "Invalid Payload length"},
      {"frame over the frame limit", B({0x82, 0xFE, 0x01, 0x01}), 1009, "Frame too big", false,
       true, 256},
      {"message over the message limit",
       Cat({frame(opText, std::string(200, 'a'), false), frame(opContinuation, tooLong, false)}),
       1009, "Message too big", false, true, 256, 300},
      {"2^63-1 bytes announced", B({0x82, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       1009, "Frame too big"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TkztWSFrameReaderSettings s;
    s.MustBeMasked = c.Masked;
    s.ExtensionNegotiated = c.Extension;
    s.MaxFrameSize = c.MaxFrame;
    s.MaxMessageSize = c.MaxMessage;
    // Appended garbage must not be read once the reader has failed.
    const TBytes wire = Cat({c.Wire, frame(opText, "after")});
    // Both ways must give the same code and text, so an error may not depend on the whole header
    // arriving in one Feed.
    for (bool bytewise : {false, true}) {
      std::vector<size_t> cuts;
      if (bytewise)
        for (size_t i = 1; i < wire.size(); ++i) cuts.push_back(i);
      TkztWSFrameReader reader(s);
      Collected got;
      Attach(reader, got);
      size_t at = 0;
      for (size_t cut : cuts) {
        reader.Feed(wire.data() + at, cut - at);
        at = cut;
      }
      reader.Feed(wire.data() + at, wire.size() - at);
      // Feeding goes on after the failure, byte by byte in the second pass, so this also proves
      // that a failed reader stays silent.
      EXPECT_EQ(got.Errors, 1);
      EXPECT_EQ(got.ErrorCode, c.Code);
      EXPECT_EQ(got.ErrorText, c.Text);
      EXPECT_TRUE(reader.Failed());
      // Valid frames before the violation may well have been delivered, so only the one appended
      // after it is ruled out.
      for (const TkztWSFrame& f : got.Frames) EXPECT_NE(Str("after"), f.Payload);
    }
  }
}

TEST(WSFrameReader, AcceptedCloseFramesAndLimits) {
  const TkztWSMaskKey k = {9, 8, 7, 6};
  // These are the accepted neighbours of codes refused above: 1014 against 1015, 3000 against 2999
  // and 4999 against 5000.
  for (int code : {1000, 1003, 1007, 1011, 1012, 1013, 1014, 3000, 4999}) {
    SCOPED_TRACE(code);
    for (std::string reason : {"", "r\xC3\xA9sum\xC3\xA9"}) {
      TBytes p = kztWSClosePayload(code);
      p.insert(p.end(), reason.begin(), reason.end());
      Collected got = ReadAll(kztWSBuildFrame(opClose, p, true, false, k));
      ASSERT_EQ(got.Errors, 0) << got.ErrorText;
      ASSERT_EQ(got.Frames.size(), 1u);
      EXPECT_EQ(got.Frames[0].CloseCode, code);
      EXPECT_EQ(got.Frames[0].CloseReason, reason);
    }
  }
  // A close frame without a payload is valid and reported with code 0. A peer cannot send 0
  // itself, as that is refused, so 0 clearly means that no code was given.
  Collected empty = ReadAll(B({0x88, 0x00}));
  ASSERT_EQ(empty.Frames.size(), 1u);
  EXPECT_EQ(empty.Frames[0].CloseCode, 0);

  // Exactly at both limits is accepted.
  TkztWSFrameReaderSettings s;
  // Two fragments of 100 bytes reach both limits exactly. The 125-byte ping between them is over
  // the frame limit but is a control frame and adds nothing to the message. Had the total not
  // started again, the last binary would bring it to 300 and fail.
  s.MaxFrameSize = 100;
  s.MaxMessageSize = 200;
  TBytes wire;
  kztWSAppendFrame(wire, opBinary, Pattern(100), false);
  kztWSAppendFrame(wire, opPing, Pattern(125));  // control frames do not count
  kztWSAppendFrame(wire, opContinuation, Pattern(100), true);
  kztWSAppendFrame(wire, opBinary, Pattern(100), true);  // a new message starts from zero
  Collected got = ReadAll(wire, s);
  EXPECT_EQ(got.Errors, 0) << got.ErrorText;
  EXPECT_EQ(got.Frames.size(), 4u);
}

// Rsv1 is the bit of the single frame, while Compressed belongs to the message: the continuation
// has no RSV1 but inherits the flag from the first fragment. A ping in between neither takes the
// flag nor clears it, and the next message starts without it.
TEST(WSFrameReader, CompressionFlagOfTheMessage) {
  TkztWSFrameReaderSettings s;
  s.ExtensionNegotiated = true;
  TBytes wire;
  kztWSAppendFrame(wire, opText, kztBytesOf("a"), false, true);
  kztWSAppendFrame(wire, opPing, {});
  kztWSAppendFrame(wire, opContinuation, kztBytesOf("b"), true);
  kztWSAppendFrame(wire, opBinary, kztBytesOf("c"), true);
  Collected got = ReadAll(wire, s);
  ASSERT_EQ(got.Errors, 0) << got.ErrorText;
  ASSERT_EQ(got.Frames.size(), 4u);
  EXPECT_TRUE(got.Frames[0].Rsv1 && got.Frames[0].Compressed);
  EXPECT_FALSE(got.Frames[1].Compressed);
  EXPECT_TRUE(!got.Frames[2].Rsv1 && got.Frames[2].Compressed);
  EXPECT_FALSE(got.Frames[3].Compressed);
}

// ---------------------------------------------------------------------------
// UTF-8

TEST(UTF8, StrictValidation) {
  struct Case {
    const char* Name;
    std::string Bytes;
    bool Valid;
  };
  // Several cases sit on both sides of a limit. ED 9F BF is U+D7FF and valid, while ED A0 80 would
  // be the surrogate U+D800. F4 8F BF BF is U+10FFFF, the last code point, and F4 90 80 80 would
  // be one more. Overlong forms spell a character in more bytes than it needs, as C0 80 does for
  // U+0000.
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "Hello, world! 0123456789 abcdefghijklmnopqrstuvwxyz", true},
      {"multilingual",
       "\xCE\xBA\xE1\xBD\xB9\xCF\x83\xCE\xBC\xCE\xB5 \xE6\x97\xA5\xE6\x9C\xAC "
       "\xD0\x9C\xD0\xB8\xD1\x80 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xEF\xBF\xBF",
       true},
      {"smallest three-byte", "\xE0\xA0\x80", true},
      {"last before surrogates", "\xED\x9F\xBF", true},
      {"overlong C0 80", "a\xC0\x80", false},
      {"overlong C1 BF", "\xC1\xBF", false},
      {"overlong E0 80 80", "\xE0\x80\x80", false},
      {"overlong F0 80 80 80", "\xF0\x80\x80\x80", false},
      {"surrogate ED A0 80", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"FF byte", "abc\xFF", false},
      {"lone continuation", "ab\x80", false},
      {"truncated two-byte", "ab\xC3", false},
      {"truncated four-byte", "\xF0\x9F\x98", false},
      {"lone trailing F4", "abc\xF4", false},
      {"bad second byte", "\xE2\x28\xA1", false},
      {"ascii run then bad byte", std::string(40, 'a') + "\x80" + std::string(40, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(kztIsValidUTF8(kztBytesOf(c.Bytes)), c.Valid);
    // Split at every position: the carried state gives the same verdict.
    for (size_t cut = 0; cut <= c.Bytes.size(); ++cut) {
      TkztUTF8Validator v;
      v.Feed(kztBytesOf(std::string_view(c.Bytes).substr(0, cut)));
      v.Feed(kztBytesOf(std::string_view(c.Bytes).substr(cut)));
      EXPECT_EQ(v.Finish(), c.Valid) << "cut at " << cut;
    }
  }
}

TEST(UTF8, FastPathFindsBadBytesAtEveryOffset) {
  // The lengths lie around multiples of 8, 32 and 64, so a bad byte falls both inside whole blocks
  // and in the leftover bytes behind them.
  for (size_t len : {7u, 8u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 129u}) {
    for (size_t at = 0; at < len; ++at) {
      std::string s(len, 'x');
      s[at] = '\x80';
      EXPECT_FALSE(kztIsValidUTF8(kztBytesOf(s))) << len << "/" << at;
      // The bad byte is now replaced by a valid pair at the same place, which can straddle a block
      // edge: at 31 it covers bytes 31 and 32. The test keeps the second byte inside the string,
      // so the last offset is tried only with the bad byte.
      if (at + 2 <= len) {
        s[at] = '\xC3';
        s[at + 1] = '\xA9';
        EXPECT_TRUE(kztIsValidUTF8(kztBytesOf(s))) << len << "/" << at;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Masking

TEST(Masking, MatchesByteByByteReference) {
  const TkztWSMaskKey key = {0x12, 0x34, 0xAB, 0xFE};
  // Every length to 200, then lengths around the wide steps (blocks of 64
  // bytes from 128 on, where the processor has 32-byte vectors).
  std::vector<size_t> lengths;
  for (size_t len = 0; len <= 200; ++len) lengths.push_back(len);
  for (size_t len : {255u, 256u, 257u, 319u, 320u, 1024u, 1031u}) lengths.push_back(len);
  for (size_t len : lengths) {
    // off is the key position of the first byte, and the return value is the position for the next
    // call. With off 3 and 5 bytes, keys 3, 0, 1, 2, 3 are used and (3 + 5) % 4 = 0 comes back.
    for (uint32_t off = 0; off < 4; ++off) {
      TBytes data = Pattern(len), expected = data;
      for (size_t i = 0; i < len; ++i) expected[i] ^= key[(off + i) % 4];
      EXPECT_EQ(kztMaskBytes(data.data(), len, key, off), (off + len) % 4);
      EXPECT_EQ(data, expected) << "length " << len << " offset " << off;
    }
  }
  // Unaligned start inside a buffer, piece by piece (pieces short and long).
  for (size_t piece : {67u, 131u, 333u}) {
    // Masking starts at byte 3 with key position 0, hence i - 3 in the reference; the three bytes
    // before it must stay untouched.
    TBytes buf = Pattern(1000), expected = buf;
    for (size_t i = 3; i < 1000; ++i) expected[i] ^= key[(i - 3) % 4];
    // Carried from piece to piece. Since 67 % 4 is 3, pieces of 67 start at key positions 0, 3, 2,
    // 1 and so on; starting each at 0 would go wrong from the second piece.
    uint32_t off = 0;
    for (size_t at = 3; at < 1000; at += piece)
      off = kztMaskBytes(buf.data() + at, std::min<size_t>(piece, 1000 - at), key, off);
    EXPECT_EQ(buf, expected) << "pieces of " << piece;
  }
}

TEST(Masking, UnmaskingTellsWhetherTheTextIsASCII) {
  // Lengths around the 64- and 8-byte steps; one byte at or above 0x80 at each
  // place must be seen, with or without a key, and the bytes must come out
  // as the plain unmasking gives them.
  const TkztWSMaskKey key = {0x81, 0x7F, 0x00, 0xC3};
  // Two key bytes have the top bit set, so masked bytes mislead: '!' ^ 0x81 is 0xA0, and 0xE9 ^
  // 0x81 is 0x68, which looks like ASCII. The verdict must therefore come from the unmasked bytes.
  for (size_t len :
       {0u, 1u, 7u, 8u, 9u, 63u, 64u, 65u, 72u, 127u, 128u, 130u, 191u, 192u, 200u, 263u}) {
    for (bool masked : {false, true}) {
      for (size_t high = 0; high <= len; ++high) {  // high == len: all ASCII
        std::string plain(len, 'a');
        // Gives '!' to 'z', all below 0x80, so the byte placed at high is the only one that is not
        // ASCII.
        for (size_t i = 0; i < len; ++i) plain[i] = char('!' + i % 90);
        if (high < len) plain[high] = '\xE9';
        TBytes wire(plain.begin(), plain.end());
        if (masked) kztMaskBytes(wire.data(), wire.size(), key);
        // A null key means the bytes are already plain: they are only checked and must come out
        // unchanged.
        const bool ascii = kztMaskBytesASCII(wire.data(), wire.size(), masked ? &key : nullptr);
        EXPECT_EQ(ascii, high == len) << len << "/" << masked << "/" << high;
        EXPECT_EQ(std::string(wire.begin(), wire.end()), plain) << len << "/" << masked;
      }
    }
  }
}

// Each key byte stays below 255, so 0xFF never occurs in a key. That leaves 255^4, over four
// billion keys, and 2000 draws should hardly ever repeat; the bound of 1990 leaves room for a few
// chance repeats.
TEST(Masking, KeysAreRandomAndBelow255) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const TkztWSMaskKey k = kztNewMaskKey();
    for (uint8_t b : k) ASSERT_LT(b, 255);
    seen.insert(uint32_t(k[0]) << 24 | k[1] << 16 | k[2] << 8 | k[3]);
  }
  EXPECT_GT(seen.size(), 1990u);
}

// ---------------------------------------------------------------------------
// Hixie-76

TEST(Hixie76, WriterBytes) {
  // A text runs from 0x00 to 0xFF with no length in front, so a 0xFF inside it would end the frame
  // early; the writer throws instead.
  EXPECT_EQ(kztHixie76TextFrame("hi"), B({0x00, 0x68, 0x69, 0xFF}));
  EXPECT_EQ(kztHixie76TextFrame(""), B({0x00, 0xFF}));
  EXPECT_EQ(kztHixie76CloseFrame(), B({0xFF, 0x00}));
  EXPECT_THROW(kztHixie76TextFrame("a\xFF"), EkztWSFrameError);
}

TEST(Hixie76, ReaderFramesCloseAndLimit) {
  // Holds "hi", a stray 0x42, an empty text, a three-byte character, FF 01 and the closing FF 00.
  // The stray byte and FF 01 produce no event: only FF followed by 00 closes. Fed byte by byte,
  // the two closing bytes also arrive in separate Feeds.
  const TBytes wire = B({0x00, 'h', 'i', 0xFF, 0x42, 0x00, 0xFF, 0x00, 0xE2, 0x82, 0xAC, 0xFF, 0xFF,
                         0x01, 0xFF, 0x00});
  for (size_t step : {wire.size(), size_t(1), size_t(3)}) {
    SCOPED_TRACE(step);
    TkztHixie76Reader reader;
    std::vector<std::string> events;
    reader.OnText = [&](TBytes& t) {
      events.emplace_back("text:" + std::string(t.begin(), t.end()));
      return true;
    };
    reader.OnClose = [&] {
      events.emplace_back("close");
      return true;
    };
    for (size_t at = 0; at < wire.size(); at += step)
      EXPECT_EQ(reader.Feed(wire.data() + at, std::min(step, wire.size() - at)),
                std::min(step, wire.size() - at));
    EXPECT_EQ(events, (std::vector<std::string>{"text:hi", "text:", "text:\xE2\x82\xAC", "close"}));
  }

  TkztHixie76Reader reader;
  // The limit counts payload bytes over the whole frame and not per Feed. "abcd" has exactly 4 and
  // passes; "abc" and then "de" make 5, and the error comes although neither piece is too long
  // alone.
  reader.MaxFrameSize = 4;
  int32_t code = 0;
  std::string text;
  int texts = 0;
  reader.OnText = [&](TBytes&) { return ++texts, true; };
  reader.OnError = [&](int32_t c, const std::string& t) { code = c, text = t; };
  reader.Feed(B({0x00, 'a', 'b', 'c', 'd', 0xFF}));
  EXPECT_EQ(texts, 1);
  reader.Feed(B({0x00, 'a', 'b', 'c'}));
  reader.Feed(B({'d', 'e', 0xFF}));
  EXPECT_EQ(code, 1009);
  EXPECT_EQ(text, "Message too big");
  EXPECT_TRUE(reader.Failed());
  EXPECT_EQ(texts, 1);
}

// ---------------------------------------------------------------------------
// Server-Sent Events

TEST(SSE, HeaderBlockAndEvents) {
  // Compared in full, up to the empty line that ends the headers, because events are written
  // straight after it.
  EXPECT_EQ(kztSSEHeaderBlock(),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/event-stream\r\n"
            "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
            "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\n"
            "Pragma: no-cache\r\n"
            "Connection: close\r\n"
            "\r\n");
  struct Case {
    const char* Text;
    const char* Event;
  };
  // Whatever a text begins with or holds, each of its lines is a data line:
  // no text writes a field or ends an event early.
  const Case cases[] = {
      {"hello", "data: hello\r\n\r\n"},
      {"", "data: \r\n\r\n"},
      {"retry: 1000", "data: retry: 1000\r\n\r\n"},
      {"DATA:x", "data: DATA:x\r\n\r\n"},
      {"Event: Ping\ndata: hi", "data: Event: Ping\r\ndata: data: hi\r\n\r\n"},
      {"id:7", "data: id:7\r\n\r\n"},
      {"identity", "data: identity\r\n\r\n"},
      {"a\nb\r\nc\rd", "data: a\r\ndata: b\r\ndata: c\r\ndata: d\r\n\r\n"},
      {"data: a\r\n\r\nretry: 99999999\r\n\r\ndata: forged",
       "data: data: a\r\ndata: \r\ndata: retry: 99999999\r\ndata: \r\ndata: data: "
       "forged\r\n\r\n"},
  };
  // LF, CRLF and a lone CR each end one line, so "a\nb\r\nc\rd" gives four data lines and not
  // five. Empty lines inside a text become "data: " lines, since a bare empty line would end the
  // event there.
  for (const Case& c : cases) EXPECT_EQ(kztSSEEvent(c.Text), c.Event) << c.Text;
  // The library's own fields go first, as they stand.
  EXPECT_EQ(kztSSEEvent("", "retry: 3000"), "retry: 3000\r\n\r\n");
  // The second argument goes out unchanged ahead of the data lines. As the retry case above shows,
  // fields with an empty text get no data line, while an empty text alone still gives one.
  EXPECT_EQ(kztSSEEvent("hi\nthere", "event: Ping"),
            "event: Ping\r\ndata: hi\r\ndata: there\r\n\r\n");
}

// ---------------------------------------------------------------------------
// Raw-TCP end-of-frame scanner

TEST(TCPFrameScanner, ModesCutMessagesAtTheDelimiter) {
  struct Case {
    const char* Name;
    TtcpEOFScanBuffer Mode;
    std::string Delimiter;
    std::vector<std::string> Reads;
    std::vector<std::string> Messages;
  };
  // Messages keep their delimiter. The latest mode looks only at the end of what has been
  // collected, so "x\r\ny" is held back; the all mode cuts behind each delimiter and holds the
  // remainder, such as the final "c". In "xENEND" the first "EN" is a false start, and the match
  // must begin again at the second E.
  const Case cases[] = {
      {"none: every read", eofScanNone, "\r\n", {"ab", "c\r\nd"}, {"ab", "c\r\nd"}},
      {"latest: read ends with delimiter",
       eofScanLatestBytes,
       "\r\n",
       {"ab", "c\r\n", "x\r\ny"},
       {"abc\r\n"}},
      {"latest: delimiter split across reads",
       eofScanLatestBytes,
       "\r\n",
       {"abc\r", "\n"},
       {"abc\r\n"}},
      {"all: several messages in one read",
       eofScanAllBytes,
       "\r\n",
       {"a\r\nbb\r\nc"},
       {"a\r\n", "bb\r\n"}},
      {"all: delimiter split across reads",
       eofScanAllBytes,
       "||",
       {"ab|", "|cd|", "|"},
       {"ab||", "cd||"}},
      {"all: one byte at a time",
       eofScanAllBytes,
       "END",
       {"x", "E", "N", "E", "N", "D", "y"},
       {"xENEND"}},
      {"empty delimiter delivers each read", eofScanAllBytes, "", {"a", "b"}, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TkztTCPFrameScanner scanner;
    scanner.Mode = c.Mode;
    scanner.EndOfFrame = Str(c.Delimiter);
    std::vector<std::string> got;
    scanner.OnMessage = [&](TBytes& m) {
      got.emplace_back(m.begin(), m.end());
      return true;
    };
    for (const std::string& r : c.Reads) EXPECT_TRUE(scanner.Feed(kztBytesOf(r)));
    EXPECT_EQ(got, c.Messages);
  }
}

// The limit applies to bytes still waiting for a delimiter. Eight bytes may wait, and the newline
// that makes nine completes the message, so it is delivered. Then 4 + 5 = 9 bytes without a
// delimiter fail with 1009.
TEST(TCPFrameScanner, CollectionIsBounded) {
  for (TtcpEOFScanBuffer mode : {eofScanLatestBytes, eofScanAllBytes}) {
    TkztTCPFrameScanner scanner;
    scanner.Mode = mode;
    scanner.EndOfFrame = Str("\n");
    scanner.MaxCollected = 8;
    int32_t code = 0;
    int messages = 0;
    scanner.OnMessage = [&](TBytes&) { return ++messages, true; };
    scanner.OnError = [&](int32_t c, const std::string&) { code = c; };
    EXPECT_TRUE(scanner.Feed(kztBytesOf("12345678")));
    EXPECT_TRUE(scanner.Feed(kztBytesOf("\n")));  // 9 bytes, but delivered
    EXPECT_EQ(messages, 1);
    EXPECT_TRUE(scanner.Feed(kztBytesOf("1234")));
    EXPECT_FALSE(scanner.Feed(kztBytesOf("56789")));
    EXPECT_EQ(code, 1009);
    EXPECT_TRUE(scanner.Failed());
    // The failure drops what was collected, and the scanner stays failed: even a delimiter
    // afterwards delivers nothing.
    EXPECT_EQ(scanner.Collected(), 0u);
    EXPECT_FALSE(scanner.Feed(kztBytesOf("\n")));
    EXPECT_EQ(messages, 1);
  }
}

// The handler stops the scan at the first message only. Unlike the frame reader, the scanner keeps
// the unread rest itself, so the caller must not feed "b;c" again: the next ";" first releases
// "b;" and then completes "c;". Feed returning false thus means either stopped or failed, and
// Failed tells the two apart.
TEST(TCPFrameScanner, StoppedScanKeepsTheRest) {
  TkztTCPFrameScanner scanner;
  scanner.Mode = eofScanAllBytes;
  scanner.EndOfFrame = Str(";");
  std::vector<std::string> got;
  scanner.OnMessage = [&](TBytes& m) {
    got.emplace_back(m.begin(), m.end());
    return got.size() != 1;
  };
  EXPECT_FALSE(scanner.Feed(kztBytesOf("a;b;c")));
  EXPECT_EQ(got, (std::vector<std::string>{"a;"}));
  EXPECT_TRUE(scanner.Feed(kztBytesOf(";")));
  EXPECT_EQ(got, (std::vector<std::string>{"a;", "b;", "c;"}));
}

}  // namespace
