// threads
#include "core/kztBase_Helpers.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kzt;

namespace {

// Checks the core helpers one behaviour at a time: freeing objects, digests, text and list
// handling, encodings, edits on bytes and streams, and handing work to the main thread. Expected
// results are mostly literals, so a helper is held to a fixed answer and not to its own inverse.
// The small functions at the top turn test data into bytes or readable text, and the two structs
// make destruction observable. Two tests touch state that outlives them, the OpenSSL folder
// setting and the main-thread dispatcher; the latter needs no dispatcher at its start, then
// installs, pumps and shuts one down.
TBytes B(std::string_view s) {
  return TBytes(s.begin(), s.end());
}

// Two lower-case digits per byte with a leading zero, so 0x0A gives "0a". The digest literals are
// lower case to match.
std::string Hex(const TBytes& b) {
  std::string out;
  for (uint8_t v : b) out += Format("%02x", v);
  return out;
}

// Takes the length from the stream because its memory carries no terminator. The result covers the
// whole content, whatever the position.
std::string StreamText(TMemoryStream& s) {
  return std::string(reinterpret_cast<const char*>(s.Memory()), static_cast<size_t>(s.GetSize()));
}

// Counts destructor runs in a variable of the caller, which must outlive the object. Freeing twice
// would show as 2.
struct Tracked {
  explicit Tracked(int& ACounter) : Counter(ACounter) {}
  ~Tracked() { ++Counter; }
  int& Counter;
};

// Destructors are noexcept by default, so without noexcept(false) the throw would end the process
// before a helper could catch it.
struct Throwing {
  ~Throwing() noexcept(false) { throw Exception("boom"); }
};

}  // namespace

TEST(BaseHelpers, FreeAndNilEmptiesTheVariableFirst) {
  int destroyed = 0;
  auto p = std::make_unique<Tracked>(destroyed);
  kztFreeAndNil(p);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(destroyed, 1);
  kztFreeAndNil(p);  // nil: nothing happens
  EXPECT_EQ(destroyed, 1);

  auto t = std::make_unique<Throwing>();
  // The destructor's exception has to stop inside the helper, since one that escaped would fail
  // the test here.
  kztTryFreeAndNil(t);
  EXPECT_EQ(t, nullptr);
}

TEST(BaseHelpers, DigestsOfAbc) {
  const TBytes abc = B("abc");
  EXPECT_EQ(Hex(kztHashSHA256(abc)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(kztHashSHA384(abc)),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
            "8086072ba1e7cc2358baeca134c825a7");
  EXPECT_EQ(Hex(kztHashSHA512(abc)),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(Hex(kztHashSHA256({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The input is hex text, so "616263" stands for the bytes of "abc". Unlike the literals above,
  // this result is upper case.
  EXPECT_EQ(kztMD5OfHex("616263"), "900150983CD24FB0D6963F7D28E17F72");
}

// The handshake answer is the SHA-1 of the client key joined to the protocol's fixed GUID. The 20
// digest bytes become 40 hex digits and then 28 Base64 characters; encoding the digits themselves
// would give 56.
TEST(BaseHelpers, WebSocketAcceptKeyThroughHexAndBase64) {
  const std::string input = "dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest(input.data(), input.size(), md, &len, EVP_sha1(), nullptr), 1);
  const std::string hex = Hex(TBytes(md, md + len));
  EXPECT_EQ(kztHexToBase64(hex), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(BaseHelpers, GuidsAre32UpperHexVersion4AndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string g = kztNewGuid();
    // An assertion, not an expectation, so that g[12] below is not read from a short string.
    ASSERT_EQ(g.size(), 32u);
    EXPECT_EQ(g.find_first_not_of("0123456789ABCDEF"), std::string::npos) << g;
    // With no dashes, the version digit follows the first 8 + 4 digits, which puts it at index 12.
    EXPECT_EQ(g[12], '4') << g;
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(BaseHelpers, TickDiffAcrossTheWrap) {
  // The first tick lies 6 below 2^32, so 6 steps reach zero and 5 more reach the second: 11. This
  // needs unsigned 32-bit subtraction.
  EXPECT_EQ(kztGetTickDiff(4294967290u, 5u), 11u);
  EXPECT_EQ(kztGetTickDiff(100u, 250u), 150u);
  EXPECT_EQ(kztGetTickDiff(7u, 7u), 0u);
  const uint64_t a = kztGetTicks();
  // Equal values are allowed because both reads can fall in the same tick.
  EXPECT_LE(a, kztGetTicks());
}

TEST(BaseHelpers, DateTimeToUnixText) {
  // The local time that is 1970-01-01 00:00:07.045 UTC, whatever the zone.
  const time_t seven = 7;
  tm local{};
  localtime_r(&seven, &local);
  // tm counts years from 1900 and months from 0, hence the two corrections. The last argument adds
  // 45 milliseconds.
  const TDateTime dt = EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                      local.tm_hour, local.tm_min, local.tm_sec, 45);
  // Whole seconds drop the 45 ms; the millisecond form is 7 * 1000 + 45 = 7045.
  EXPECT_EQ(kztDateTimeToUnixText(dt, false), "7");
  EXPECT_EQ(kztDateTimeToUnixText(dt, true), "7045");
  // Dates before 1970 stay negative. Just the sign is checked, because the exact number depends on
  // the local zone.
  EXPECT_EQ(kztDateTimeToUnixText(EncodeDate(1960, 6, 1), false).front(), '-');
}

TEST(BaseHelpers, TextHelpers) {
  // Matching runs from the left without overlap: the first two letters become "b" and the last "a"
  // remains.
  EXPECT_EQ(kztReplaceAll("aaa", "aa", "b"), "ba");
  // Inserted text is not searched again; otherwise each new dot would be replaced without end.
  EXPECT_EQ(kztReplaceAll("a.b.c", ".", ".."), "a..b..c");
  EXPECT_EQ(kztReplaceAll("Abc", "a", "x"), "Abc");
  EXPECT_EQ(kztReplaceAll("abc", "", "x"), "abc");
  EXPECT_TRUE(kztContainsText("Sec-WebSocket-Protocol", "websocket"));
  EXPECT_FALSE(kztContainsText("abc", "abd"));
  EXPECT_TRUE(kztStartsText("Authorization: Basic x", "authorization:"));
  EXPECT_FALSE(kztStartsText("Auth", "Authorization"));
  EXPECT_TRUE(kztMatchesMask("/Chat/Room", "/chat/*"));
  // Empty text yields -1 instead of an error, whereas trailing characters after valid digits
  // throw.
  EXPECT_EQ(kztTextToInt64(""), -1);
  EXPECT_EQ(kztTextToInt64("12"), 12);
  EXPECT_THROW(kztTextToInt64("12x"), EConvertError);
}

TEST(BaseHelpers, ListsTrimsAndLineBreaks) {
  // One rule for every comma list the library reads (subprotocols, header
  // tokens, connection identifiers, extension parameters): items are cut at
  // the delimiter, white space around them goes, empty items are dropped,
  // blanks inside an item stay.
  struct {
    const char* List;
    char Delimiter;
    std::vector<std::string> Items;
  } lists[] = {
      {"", ',', {}},
      {" , ,\t", ',', {}},
      {"chat", ',', {"chat"}},
      {"chat, echo", ',', {"chat", "echo"}},
      {" chat ,\techo\t,", ',', {"chat", "echo"}},
      {"a,,b", ',', {"a", "b"}},
      {"two words, x", ',', {"two words", "x"}},
      {"\"quoted, item\"", ',', {"\"quoted", "item\""}},
      {"permessage-deflate; client_max_window_bits=10 ;",
       ';',
       {"permessage-deflate", "client_max_window_bits=10"}},
  };
  for (const auto& c : lists) {
    SCOPED_TRACE(c.List);
    // Quotes do not shield a delimiter, so the quoted row comes back as two items, each with one
    // quote mark.
    EXPECT_EQ(kztSplitList(c.List, c.Delimiter), c.Items);
    std::vector<std::string> visited;
    // Refusing each item forces a walk to the end, so the visitor must see exactly what the
    // splitter returns, and the search reports false.
    EXPECT_FALSE(kztFindListItem(c.List, c.Delimiter, [&](std::string_view AItem) {
      visited.emplace_back(AItem);
      return false;
    }));
    EXPECT_EQ(visited, c.Items);
  }
  // The search stops at the first item the visitor accepts.
  int seen = 0;
  EXPECT_TRUE(kztFindListItem("a, b, c", ',', [&](std::string_view AItem) {
    ++seen;
    return AItem == "b";
  }));
  // "b" matches because the blank before it is trimmed first; "c" is not visited.
  EXPECT_EQ(seen, 2);

  struct {
    const char* Text;
    const char* Trimmed;
  } trims[] = {
      {"", ""},
      {" \t\r\n", ""},
      {" a b ", "a b"},
      {"\tvalue\r\n", "value"},
      {"\x01x\x01", "\x01x\x01"},  // only white space goes
  };
  for (const auto& c : trims) EXPECT_EQ(kztTrim(c.Text), c.Trimmed) << c.Text;

  // A lone CR or a lone LF is enough, at any place in the text.
  for (const char* text : {"a\rb", "a\nb", "\r", "x\r\n"}) EXPECT_TRUE(kztHoldsLineBreak(text));
  for (const char* text : {"", "a b", "a\tb"}) EXPECT_FALSE(kztHoldsLineBreak(text));
}

TEST(BaseHelpers, EscapeJSONString) {
  struct Case {
    const char* In;
    const char* Out;
  };
  const Case cases[] = {
      {"say \"hi\"/\t\xC3\xA9", "say \\\"hi\\\"\\/\\t\\u00E9"},
      {"\b\f\n\r\\", "\\b\\f\\n\\r\\\\"},
      {"\x01\x7F~", "\\u0001\\u007F~"},
      {"\xE2\x82\xAC", "\\u20AC"},
      {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},  // surrogate pair above U+FFFF
      {"a\xFFz", "a\\uFFFDz"},                 // malformed byte
  };
  // Output is plain ASCII. For the surrogate row, U+1F600 minus 0x10000 is 0xF600: its upper ten
  // bits, 0x3D, give D83D and its lower ten, 0x200, give DE00.
  for (const auto& c : cases) EXPECT_EQ(kztEscapeJSONString(c.In), c.Out) << c.In;
  // The explicit length keeps the zero byte, at which a plain C string would end.
  EXPECT_EQ(kztEscapeJSONString(std::string("\0x", 2)), "\\u0000x");
}

TEST(BaseHelpers, HexConversions) {
  EXPECT_EQ(kztHexToBytes("00fFa5"), (TBytes{0x00, 0xFF, 0xA5}));
  EXPECT_EQ(kztHexToBytes("abc"), (TBytes{0xAB}));  // trailing odd digit ignored
  EXPECT_THROW(kztHexToBytes("zz"), EConvertError);
  // The first digit is valid here, so the second must be checked as well.
  EXPECT_THROW(kztHexToBytes("0g"), EConvertError);
  EXPECT_EQ(kztHexToString("414243ff"), "ABC\xFF");
  struct Case {
    const char* Hex;
    const char* Base64;
  };
  // One, two and three bytes cover each padding case: two signs, one sign, none.
  const Case cases[] = {{"", ""}, {"4d", "TQ=="}, {"4d61", "TWE="}, {"4d616e", "TWFu"}};
  for (const auto& c : cases) EXPECT_EQ(kztHexToBase64(c.Hex), c.Base64) << c.Hex;
}

TEST(BaseHelpers, Base64Rfc4648VectorsBothWays) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(kztEncodeBase64(plain, true), encoded);
    EXPECT_EQ(kztEncodeBase64(plain, false), encoded);
    EXPECT_EQ(kztDecodeBase64(encoded), plain);
  }
  // Long input stays on one line.
  EXPECT_EQ(kztEncodeBase64(std::string(100, 'a'), true).find('\n'), std::string::npos);
  // Line breaks and blanks are skipped.
  EXPECT_EQ(kztDecodeBase64("Zm9v\r\nYmFy "), "foobar");
  // Basic credentials with a non-ASCII password come back byte for byte.
  const std::string credentials = "j\xC3\xBCrgen:p\xC3\xA4ss\xE2\x82\xAC";
  EXPECT_EQ(kztDecodeBase64(kztEncodeBase64(credentials, true)), credentials);
}

TEST(BaseHelpers, Utf8Conversions) {
  const std::string text = "h\xC3\xA9llo \xE2\x82\xAC";
  EXPECT_EQ(kztUTF8BytesToString(kztStringToUTF8Bytes(text)), text);
  // 0xC3 opens a two-byte sequence that is cut off, so U+FFFD (EF BF BD) takes its place and the
  // "a" survives.
  EXPECT_EQ(kztUTF8BytesToString(TBytes{'a', 0xC3}), "a\xEF\xBF\xBD");
  EXPECT_EQ(kztBytesToString(B("plain")), "plain");
  TMemoryStream s;
  s.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  s.SetPosition(3);  // read from the start whatever the position
  EXPECT_EQ(kztUTF8StreamToString(s), text);
}

TEST(BaseHelpers, AppendAndMoveBytes) {
  TBytes dst{1, 2};
  kztAppendBytes({}, dst);
  EXPECT_EQ(dst, (TBytes{1, 2}));
  kztAppendBytes({3}, dst);
  // Source and target are the same array, so growing it may move the bytes still to be read. The
  // three bytes must come out doubled.
  kztAppendBytes(dst, dst);
  EXPECT_EQ(dst, (TBytes{1, 2, 3, 1, 2, 3}));
  uint8_t out[3] = {9, 9, 9};
  const uint8_t in[3] = {1, 2, 3};
  kztMoveBytes(in, out, 0);
  // A negative count copies nothing; converted to an unsigned size it would be enormous.
  kztMoveBytes(in, out, -5);
  EXPECT_EQ(out[0], 9);
  kztMoveBytes(in, out, 2);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(out[2], 9);
}

TEST(BaseHelpers, FoldersAndOpenSSLSetting) {
  const std::string folder = kztProgramFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  // Finding the test binary there proves the folder is the program's own, so this name must follow
  // the build target's name.
  EXPECT_EQ(access((folder + "kztBase_Helpers_test").c_str(), X_OK), 0);
  kztSetOpenSSLFolder("/opt/ssl/");
  EXPECT_EQ(kztGetOpenSSLFolder(), "/opt/ssl/");
  kztSetOpenSSLFolder("");
}

TEST(BaseHelpers, KeepStreamTail) {
  TStringStream s("0123456789");
  kztKeepStreamTail(s, 3);
  EXPECT_EQ(s.DataString(), "789");
  // The position ends behind the kept bytes, so a following write appends.
  EXPECT_EQ(s.GetPosition(), 3);
  kztKeepStreamTail(s, 50);  // more than there is keeps everything
  EXPECT_EQ(s.DataString(), "789");
  kztKeepStreamTail(s, 0);
  EXPECT_EQ(s.GetSize(), 0);
}

TEST(BaseHelpers, StreamHeaderRoundTrip) {
  TMemoryStream s;
  s.WriteBuffer("xyz", 3);
  kztWriteStreamHeader("abc", s);
  EXPECT_EQ(s.GetPosition(), 0);
  // Ten decimal digits give the header's length, then come header and payload. Writing puts 13
  // bytes before "xyz"; reading removes them again.
  EXPECT_EQ(StreamText(s), "0000000003abcxyz");
  std::string header;
  kztReadStreamHeader(s, header);
  EXPECT_EQ(header, "abc");
  EXPECT_EQ(StreamText(s), "xyz");
  EXPECT_EQ(s.GetPosition(), 0);

  // A header with an empty payload, and an empty header (which reads as none).
  TMemoryStream e;
  kztWriteStreamHeader("only", e);
  kztReadStreamHeader(e, header);
  EXPECT_EQ(header, "only");
  EXPECT_EQ(e.GetSize(), 0);
  kztWriteStreamHeader("", e);
  EXPECT_EQ(StreamText(e), "0000000000");
  kztReadStreamHeader(e, header);
  EXPECT_EQ(header, "");
}

TEST(BaseHelpers, StreamHeaderBadInputsAreNoHeader) {
  const char* cases[] = {
      "",                  // empty
      "00000",             // shorter than the length field
      "0000000009abc",     // length runs past the end
      "9999999999abc",     // a lying, huge length
      "00000x0003abcxyz",  // not digits
      "-000000003abcxyz",  // a sign is not a digit
      " 000000003abcxyz",  // nor is a blank
  };
  for (const char* c : cases) {
    TStringStream s(c);
    // Starting away from zero, where the text is long enough, shows that a rejected stream gets
    // its old position back.
    s.SetPosition(2 < s.GetSize() ? 2 : 0);
    const int64_t position = s.GetPosition();
    // The old value must be cleared even when no header is found.
    std::string header = "stale";
    kztReadStreamHeader(s, header);
    EXPECT_EQ(header, "") << c;
    EXPECT_EQ(s.DataString(), c);
    EXPECT_EQ(s.GetPosition(), position) << c;
  }
}

TEST(BaseHelpers, DelimitedStringListSplitsOnlyAtTheDelimiter) {
  TkztDelimitedStringList l;
  // Blanks around items are kept here, unlike in kztSplitList.
  l.SetDelimitedText("chat, superchat ,x y");
  EXPECT_EQ(std::vector<std::string>(l.begin(), l.end()),
            (std::vector<std::string>{"chat", " superchat ", "x y"}));
  // The delimiter in force at the call counts, and the new items replace the earlier three.
  l.Delimiter = ';';
  l.SetDelimitedText("a,b;c");
  EXPECT_EQ(std::vector<std::string>(l.begin(), l.end()), (std::vector<std::string>{"a,b", "c"}));
}

TEST(BaseHelpers, MainThreadWrappers) {
  // Without a dispatcher both run at once on the caller.
  int ran = 0;
  kztQueueToMainThread([&] { ++ran; });
  kztSynchronizeToMainThread([&] { ++ran; });
  EXPECT_EQ(ran, 2);

  // Must precede the worker, whose calls would otherwise run on its own thread.
  MainThread::Install();
  std::atomic<bool> done{false};
  std::string caught;
  auto alive = NewAliveToken();
  std::thread worker([&] {
    kztQueueToMainThread([&] { ++ran; }, alive);
    try {
      // The worker waits here until the main thread pumps, and the exception is rethrown on the
      // worker. Joining without pumping would therefore hang.
      kztSynchronizeToMainThread([] { throw EConvertError("bad"); });
    } catch (const EConvertError& e) {
      caught = e.Message;
    }
    done = true;
  });
  for (int i = 0; i < 500 && !done; ++i) MainThread::Pump(10);
  worker.join();
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(caught, "bad");

  // Work for an owner that is gone is dropped.
  kztQueueToMainThread([&] { ++ran; }, alive);
  // Released after queueing but before pumping, so the work is already waiting when its owner
  // disappears.
  alive.reset();
  MainThread::Pump(0);
  EXPECT_EQ(ran, 3);
  MainThread::Shutdown();
}
